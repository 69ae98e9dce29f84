// The segment checksum of asynctask-copy: XXH3 (64 bits) when the tool is built with xxHash
// (Debian: libxxhash-dev), otherwise a built-in 64-bit multiply-xorshift hash over 8-byte words,
// slower but enough to catch a copy that differs from its source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef ASYNCTASK_COPY_HAVE_XXHASH
#include <xxhash.h>
#endif

namespace copytool {

// The name of the checksum in use, for the report.
inline const char* checksumName() {
#ifdef ASYNCTASK_COPY_HAVE_XXHASH
  return "XXH3";
#else
  return "built-in 64-bit";
#endif
}

inline uint64_t checksum64(const void* data, size_t length, uint64_t seed = 0) {
#ifdef ASYNCTASK_COPY_HAVE_XXHASH
  return XXH3_64bits_withSeed(data, length, seed);
#else
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  auto mix = [](uint64_t h) {
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ULL;
    h ^= h >> 32;
    return h;
  };
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  uint64_t h = seed ^ (static_cast<uint64_t>(length) * kMul);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, bytes + i, length - i);
  h = (h ^ tail ^ (static_cast<uint64_t>(length - i) << 56)) * kMul;
  return mix(h);
#endif
}

}  // namespace copytool
