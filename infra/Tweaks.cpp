// Configuration service. Keys are stored lower-cased; m_mutex guards both maps and is never held
// while a warning is written, so a sink may read configuration without deadlocking.
#include "Tweaks.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Log.h"

extern char** environ;

template class Singleton<Tweaks, Tweaks>;
template class Singleton<DynamicTweaks, DynamicTweaks>;

namespace {

const char kEnvPrefix[] = "ASYNCTASK_";
const char kConfigFileVar[] = "ASYNCTASK_CONFIG";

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
  std::ostringstream text;
  text << "bad value \"" << value << "\" for key \"" << key << "\": using " << used;
  // While no Logger exists the warning goes straight to standard error: the Logger's own
  // construction reads configuration, and creating it from here could re-enter that creation.
  if (!Logger::peekInstance()) {
    std::fprintf(stderr, "asynctask: %s\n", text.str().c_str());
    return;
  }
  if (Logger::isLevelEnabled(WarnLevel))
    LogItem(LogModuleCommon, WarnLevel, function, 3) << text.str() << std::endl;
}

}  // namespace

Tweaks::Tweaks() {
  std::lock_guard<std::mutex> lock(m_mutex);
  loadLocked();
}

std::string Tweaks::normalize(const std::string& key) { return lower(trim(key)); }

void Tweaks::loadLocked() {
  m_loaded.clear();
  // The file first, so that the environment overrides it.
  const char* path = std::getenv(kConfigFileVar);
  if (path && *path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const size_t hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = normalize(line.substr(0, eq));
      if (key.empty()) continue;
      m_loaded[key] = trim(line.substr(eq + 1));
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
    m_loaded[normalize(name)] = trim(entry.substr(eq + 1));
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

s32 Tweaks::intValInRange(const std::string& key, const DefaultTweakValue<int>& def, s32 minValue,
                          s32 maxValue) {
  std::string text;
  if (!lookup(key, text)) return def.m_value;
  long long value = 0;
  if (!parseInteger(text, value)) {
    warnBadValue(__PRETTY_FUNCTION__, key, text, "the default " + std::to_string(def.m_value));
    return def.m_value;
  }
  return clampConfigured<s32>(__PRETTY_FUNCTION__, key, text, value, minValue, maxValue);
}

u32 Tweaks::uintValInRange(const std::string& key, const DefaultTweakValue<unsigned int>& def, u32 minValue,
                           u32 maxValue) {
  std::string text;
  if (!lookup(key, text)) return def.m_value;
  long long value = 0;
  if (!parseInteger(text, value)) {
    warnBadValue(__PRETTY_FUNCTION__, key, text, "the default " + std::to_string(def.m_value));
    return def.m_value;
  }
  return clampConfigured<u32>(__PRETTY_FUNCTION__, key, text, value, minValue, maxValue);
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
  std::lock_guard<std::mutex> lock(m_mutex);
  loadLocked();
}
