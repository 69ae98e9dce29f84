// Configuration service.
//  - Tweaks (Singleton<Tweaks, Tweaks>): named values, keys compared without regard to case.
//    Sources, strongest first: values set through set(); environment variables named
//    "ASYNCTASK_<key>" (the part after the prefix is the key, any case); the configuration file
//    named by the environment variable "ASYNCTASK_CONFIG" (lines "key = value", '#' starts a
//    comment); the caller's default. A value that does not parse as the asked type logs a warning
//    naming the key and the value, and the default is used; a value outside the range a caller
//    states (intValInRange, uintValInRange) logs the same warning and the nearer bound is used.
//    Loading warns about every entry it cannot take (naming the file line or the variable): a line
//    that is not "key = value", a key that is not a plain name, a value with control bytes or too
//    long (the key then reads as its default), an unknown key (kept), a missing or unreadable file,
//    or one that is not a regular file or is too large (only its first MiB is read).
//  - DefaultTweakValue<T>: the caller's default (m_valid, m_value).
//  - DynamicTweaks (Singleton<DynamicTweaks, DynamicTweaks>): settings that may be flipped at any
//    time from any thread while others read them (atomic fields, relaxed ordering).
// All operations are thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Defs.h"
#include "Singleton.h"

template <class T>
struct DefaultTweakValue {
  DefaultTweakValue() : m_valid(false), m_value() {}
  DefaultTweakValue(bool valid, T value) : m_valid(valid), m_value(value) {}
  bool m_valid;
  T m_value;
};

class Tweaks : public Singleton<Tweaks, Tweaks> {
 public:
  Tweaks();

  s32 intVal(const std::string& key, const DefaultTweakValue<int>& def);
  u32 uintVal(const std::string& key, const DefaultTweakValue<unsigned int>& def);
  bool boolVal(const std::string& key, const DefaultTweakValue<bool>& def);
  std::string stringVal(const std::string& key, const std::string& def);
  // As intVal and uintVal, for settings with a stated range (thread counts, for instance): a
  // configured value below minValue or above maxValue logs the bad-value warning, naming the
  // bound, and that bound is used. Text that does not parse gives the default, as above.
  s32 intValInRange(const std::string& key, const DefaultTweakValue<int>& def, s32 minValue, s32 maxValue);
  u32 uintValInRange(const std::string& key, const DefaultTweakValue<unsigned int>& def, u32 minValue,
                     u32 maxValue);

  // Overrides a key for the rest of the process (or until clear()); for embedding programs and tests.
  void set(const std::string& key, const std::string& value);
  void clear(const std::string& key);
  void clearAll();
  // Reads the environment and the configuration file again (values set through set() stay).
  void reload();

  // The raw text of a key and whether it is configured at all.
  bool lookup(const std::string& key, std::string& value) const;

 private:
  template <class T>
  T valInRange(const char* function, const std::string& key, T def, T minValue, T maxValue);
  static std::string normalize(const std::string& key);
  // Fills m_loaded; the warnings are written by the caller once m_mutex is released.
  void loadLocked(std::vector<std::string>& warnings);

  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_overrides;  // from set()
  std::map<std::string, std::string> m_loaded;     // from the environment and the file
};

class DynamicTweaks : public Singleton<DynamicTweaks, DynamicTweaks> {
 public:
  DynamicTweaks() : t_printAsyncTaskFrames(false), t_IOVerboseLogs(false) {}
  std::atomic<bool> t_printAsyncTaskFrames;
  std::atomic<bool> t_IOVerboseLogs;
};

extern template class Singleton<Tweaks, Tweaks>;
extern template class Singleton<DynamicTweaks, DynamicTweaks>;
