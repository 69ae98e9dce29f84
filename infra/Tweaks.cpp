// Configuration service. Keys are stored lower-cased; m_mutex guards both maps and is never held
// while a warning is written, so a sink may read configuration without deadlocking: loading
// collects its warnings and they are written once the lock is released.
// The file and the environment come from outside the program, so loading trusts neither: the file
// must be a regular file (a FIFO or a device would block or never end), at most kMaxFileBytes are
// read, keys are plain names of bounded length, and a value with control bytes or beyond
// kMaxValueLength is dropped (its key then reads as its default). Warnings show outside text
// escaped and shortened, so a binary or huge entry cannot flood or garble the log.
#include "Tweaks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Log.h"

extern char** environ;

template class Singleton<Tweaks, Tweaks>;
template class Singleton<DynamicTweaks, DynamicTweaks>;

namespace {

const char kEnvPrefix[] = "ASYNCTASK_";
const char kConfigFileVar[] = "ASYNCTASK_CONFIG";

const size_t kMaxFileBytes = 1 << 20;
const size_t kMaxKeyLength = 128;
const size_t kMaxValueLength = 4096;
// How much of an outside text a warning shows.
const size_t kShownLength = 64;

// The keys read by the library and its infrastructure, lower-cased. Another key from the file or
// the environment is kept (a program may read its own keys) but warned about: it is most often a
// misspelt one of these.
const char* const kKnownKeys[] = {"t_asynctaskassertonwrongpriority",
                                  "t_asynctasktrackerenable",
                                  "t_asynctaskverbosestates",
                                  "t_memshieldcheckintervalms",
                                  "t_qelpriorityqueueprintintervalms",
                                  "t_numthreadsforasyncoverthread",
                                  "t_workqueueverboselogs",
                                  "t_executorwithretrieserrorwaitms",
                                  "t_loglevel",
                                  "t_logfile",
                                  "t_logfilelevel",
                                  "t_timercallbackthreads",
                                  "t_timermaxcallbackthreads",
                                  "t_dlcleasetimeoutms",
                                  "t_dumprequest",
                                  "t_dumpsignal",
                                  "t_dumpfile",
                                  "t_frameprofile",
                                  "t_tracefile",
                                  "t_tracebufferevents"};

std::string trim(const std::string& s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return s.substr(begin, end - begin);
}

std::string lower(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decimal, or hexadecimal after "0x"; a leading zero does not mean octal. Surrounding blanks are
// allowed, anything else is not.
bool parseInteger(const std::string& raw, long long& out) {
  const std::string text = trim(raw);
  if (text.empty()) return false;
  size_t pos = 0;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') {
    negative = text[pos] == '-';
    ++pos;
  }
  int base = 10;
  if (text.size() - pos > 2 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  if (pos >= text.size()) return false;
  unsigned long long magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(c)) {
      digit = std::tolower(c) - 'a' + 10;
    } else {
      return false;
    }
    if (magnitude > (ULLONG_MAX - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) return false;
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  if (magnitude > static_cast<unsigned long long>(LLONG_MAX)) return false;
  out = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  return true;
}

bool isKnownKey(const std::string& normalized) {
  for (const char* known : kKnownKeys)
    if (normalized == known) return true;
  return false;
}

// Outside text as a warning shows it: printable ASCII as is, any other byte as \xNN, and cut
// after kShownLength bytes with the full length given.
std::string shown(const std::string& text) {
  std::string out;
  const size_t n = text.size() < kShownLength ? text.size() : kShownLength;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
  }
  if (text.size() > n) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

bool isKeyText(const std::string& key) {
  if (key.empty() || key.size() > kMaxKeyLength) return false;
  for (char ch : key) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool hasControlBytes(const std::string& value) {
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

void warn(const char* function, const std::string& text) {
  // While no Logger exists the warning goes straight to standard error: the Logger's own
  // construction reads configuration, and creating it from here could re-enter that creation.
  if (!Logger::peekInstance()) {
    std::fprintf(stderr, "asynctask: %s\n", text.c_str());
    return;
  }
  if (Logger::isLevelEnabled(WarnLevel))
    LogItem(LogModuleCommon, WarnLevel, function, 3) << text << std::endl;
}

// Checks one entry from outside and stores it in loaded; where names the entry in warnings.
void storeEntry(const std::string& where, const std::string& rawKey, const std::string& rawValue,
                std::map<std::string, std::string>& loaded, std::vector<std::string>& warnings) {
  const std::string key = trim(rawKey);
  if (key.empty()) {
    warnings.push_back(where + ": no key before \"=\": ignored");
    return;
  }
  if (!isKeyText(key)) {
    warnings.push_back(where + ": bad key \"" + shown(key) + "\": ignored");
    return;
  }
  const std::string value = trim(rawValue);
  const std::string normalized = lower(key);
  if (value.size() > kMaxValueLength) {
    // A value from a lower source must not show through: the warning promises the default.
    loaded.erase(normalized);
    warnings.push_back(where + ": the value of key \"" + key + "\" is longer than " +
                       std::to_string(kMaxValueLength) + " bytes: ignored, the default is used");
    return;
  }
  if (hasControlBytes(value)) {
    loaded.erase(normalized);
    warnings.push_back(where + ": the value \"" + shown(value) + "\" of key \"" + key +
                       "\" holds control bytes: ignored, the default is used");
    return;
  }
  if (!isKnownKey(normalized)) warnings.push_back(where + ": unknown key \"" + key + "\"");
  loaded[normalized] = value;
}

// Reads the configuration file into text; false (with a warning) when there is none to read.
bool readConfigFile(const std::string& path, std::string& text, std::vector<std::string>& warnings) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    warnings.push_back("cannot open the configuration file \"" + shown(path) + "\": " + std::strerror(errno) +
                       ": no value taken from it");
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    warnings.push_back("the configuration file \"" + shown(path) +
                       "\" is not a regular file: no value taken from it");
    return false;
  }
  text.clear();
  char buf[8192];
  bool truncated = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      warnings.push_back("cannot read the configuration file \"" + shown(path) +
                         "\": " + std::strerror(errno) + ": the rest of it is ignored");
      break;
    }
    if (n == 0) break;
    const size_t room = kMaxFileBytes - text.size();
    if (static_cast<size_t>(n) > room) {
      text.append(buf, room);
      truncated = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (truncated) {
    // A line cut in the middle would be read as a wrong value: drop it.
    const size_t lastNewline = text.rfind('\n');
    text.erase(lastNewline == std::string::npos ? 0 : lastNewline + 1);
    warnings.push_back("the configuration file \"" + shown(path) + "\" is larger than " +
                       std::to_string(kMaxFileBytes) + " bytes: the lines after that are ignored");
  }
  return true;
}

bool parseBool(const std::string& raw, bool& out) {
  const std::string text = lower(trim(raw));
  if (text == "true" || text == "1" || text == "yes" || text == "on") {
    out = true;
    return true;
  }
  if (text == "false" || text == "0" || text == "no" || text == "off") {
    out = false;
    return true;
  }
  return false;
}

// `used` names what is taken instead: "the default 5", "the maximum 256".
void warnBadValue(const char* function, const std::string& key, const std::string& value,
                  const std::string& used) {
  warn(function, "bad value \"" + shown(value) + "\" for key \"" + shown(key) + "\": using " + used);
}

}  // namespace

Tweaks::Tweaks() {
  std::vector<std::string> warnings;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    loadLocked(warnings);
  }
  for (const std::string& text : warnings) warn(__PRETTY_FUNCTION__, text);
}

std::string Tweaks::normalize(const std::string& key) { return lower(trim(key)); }

void Tweaks::loadLocked(std::vector<std::string>& warnings) {
  m_loaded.clear();
  // The file first, so that the environment overrides it.
  const char* path = std::getenv(kConfigFileVar);
  std::string text;
  if (path && *path && readConfigFile(path, text, warnings)) {
    const std::string where = shown(path) + " line ";
    size_t begin = 0;
    for (u32 lineNo = 1; begin < text.size(); ++lineNo) {
      size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(begin, end - begin);
      begin = end + 1;
      const size_t hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      if (trim(line).empty()) continue;
      const size_t eq = line.find('=');
      if (eq == std::string::npos) {
        warnings.push_back(where + std::to_string(lineNo) + ": \"" + shown(trim(line)) +
                           "\" is not \"key = value\": ignored");
        continue;
      }
      storeEntry(where + std::to_string(lineNo), line.substr(0, eq), line.substr(eq + 1), m_loaded, warnings);
    }
  }
  const size_t prefixLen = sizeof(kEnvPrefix) - 1;
  for (char** env = environ; env && *env; ++env) {
    const std::string entry(*env);
    if (entry.compare(0, prefixLen, kEnvPrefix) != 0) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq <= prefixLen) continue;
    const std::string name = entry.substr(prefixLen, eq - prefixLen);
    if (lower(name) == "config") continue;
    storeEntry("environment variable " + shown(entry.substr(0, eq)), name, entry.substr(eq + 1), m_loaded,
               warnings);
  }
}

bool Tweaks::lookup(const std::string& key, std::string& value) const {
  const std::string k = normalize(key);
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_overrides.find(k);
  if (it != m_overrides.end()) {
    value = it->second;
    return true;
  }
  it = m_loaded.find(k);
  if (it != m_loaded.end()) {
    value = it->second;
    return true;
  }
  return false;
}

s32 Tweaks::intVal(const std::string& key, const DefaultTweakValue<int>& def) {
  std::string text;
  if (!lookup(key, text)) return def.m_value;
  long long value = 0;
  if (!parseInteger(text, value) || value < INT32_MIN || value > INT32_MAX) {
    warnBadValue(__PRETTY_FUNCTION__, key, text, "the default " + std::to_string(def.m_value));
    return def.m_value;
  }
  return static_cast<s32>(value);
}

u32 Tweaks::uintVal(const std::string& key, const DefaultTweakValue<unsigned int>& def) {
  std::string text;
  if (!lookup(key, text)) return def.m_value;
  long long value = 0;
  if (!parseInteger(text, value) || value < 0 || value > static_cast<long long>(UINT32_MAX)) {
    warnBadValue(__PRETTY_FUNCTION__, key, text, "the default " + std::to_string(def.m_value));
    return def.m_value;
  }
  return static_cast<u32>(value);
}

bool Tweaks::boolVal(const std::string& key, const DefaultTweakValue<bool>& def) {
  std::string text;
  if (!lookup(key, text)) return def.m_value;
  bool value = false;
  if (!parseBool(text, value)) {
    warnBadValue(__PRETTY_FUNCTION__, key, text, def.m_value ? "the default true" : "the default false");
    return def.m_value;
  }
  return value;
}

namespace {
// Clamps a parsed value into [minValue, maxValue], warning when it was outside.
template <class T>
T clampConfigured(const char* function, const std::string& key, const std::string& text, long long value,
                  T minValue, T maxValue) {
  if (value < static_cast<long long>(minValue)) {
    warnBadValue(function, key, text, "the minimum " + std::to_string(minValue));
    return minValue;
  }
  if (value > static_cast<long long>(maxValue)) {
    warnBadValue(function, key, text, "the maximum " + std::to_string(maxValue));
    return maxValue;
  }
  return static_cast<T>(value);
}
}  // namespace

// Both range readers: the value as configured, the default when it does not parse, and the nearer
// bound when it lies outside [minValue, maxValue].
template <class T>
T Tweaks::valInRange(const char* function, const std::string& key, T def, T minValue, T maxValue) {
  std::string text;
  if (!lookup(key, text)) return def;
  long long value = 0;
  if (!parseInteger(text, value)) {
    warnBadValue(function, key, text, "the default " + std::to_string(def));
    return def;
  }
  return clampConfigured<T>(function, key, text, value, minValue, maxValue);
}

s32 Tweaks::intValInRange(const std::string& key, const DefaultTweakValue<int>& def, s32 minValue,
                          s32 maxValue) {
  return valInRange<s32>(__PRETTY_FUNCTION__, key, def.m_value, minValue, maxValue);
}

u32 Tweaks::uintValInRange(const std::string& key, const DefaultTweakValue<unsigned int>& def, u32 minValue,
                           u32 maxValue) {
  return valInRange<u32>(__PRETTY_FUNCTION__, key, def.m_value, minValue, maxValue);
}

std::string Tweaks::stringVal(const std::string& key, const std::string& def) {
  std::string text;
  if (!lookup(key, text)) return def;
  return text;
}

void Tweaks::set(const std::string& key, const std::string& value) {
  const std::string k = normalize(key);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_overrides[k] = value;
}

void Tweaks::clear(const std::string& key) {
  const std::string k = normalize(key);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_overrides.erase(k);
}

void Tweaks::clearAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_overrides.clear();
}

void Tweaks::reload() {
  std::vector<std::string> warnings;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    loadLocked(warnings);
  }
  for (const std::string& text : warnings) warn(__PRETTY_FUNCTION__, text);
}
