// A program that is not linked with the task library: it loads, by path, a second library under
// the DT_SONAME of one it needs, then loads the task library with dlopen (through the frame-name
// plugin), then unloads the second library. Text later placed where that library was must be
// copied by the frames it names: only the library the program needs is the program's to lend, and
// neither the plugin nor anything it brought.
// Exits 0 when every check holds, 1 otherwise, 77 when the check cannot be made here.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" const char* frameNameSonameText();

namespace {

int g_failures = 0;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what);
  ++g_failures;
}

template <class F>
F symbol(void* handle, const char* name) {
  return reinterpret_cast<F>(::dlsym(handle, name));
}

}  // namespace

int main() {
  void* second = ::dlopen(ASYNCTASK_NAME_SONAME_SECOND, RTLD_NOW | RTLD_LOCAL);
  if (!second) {
    std::fprintf(stderr, "cannot load the second library: %s\n", ::dlerror());
    return 1;
  }
  const char* secondText = symbol<const char* (*)()>(second, "frameNameSonameText")();
  if (secondText == frameNameSonameText()) {
    std::fprintf(stderr, "the loader gave back the library the program needs\n");
    return 77;
  }

  void* plugin = ::dlopen(ASYNCTASK_NAME_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    std::fprintf(stderr, "cannot load the plugin: %s\n", ::dlerror());
    return 1;
  }
  // The frames are the plugin's: this program only holds them.
  struct Frame;
  auto createNamed = symbol<Frame* (*)(const char*)>(plugin, "pluginCreateFrameNamed");
  auto destroy = symbol<void (*)(Frame*)>(plugin, "pluginDeleteFrame");
  auto isPermanent = symbol<bool (*)(const Frame*)>(plugin, "pluginFrameNameIsPermanent");
  auto nameText = symbol<const char* (*)(const Frame*)>(plugin, "pluginFrameNameText");
  if (!createNamed || !destroy || !isPermanent || !nameText) return 1;

  // The plugin loaded the task library, so neither is the program's: the plugin's literal is copied.
  auto pluginText = symbol<const char* (*)()>(plugin, "pluginFrameName");
  if (!pluginText) return 1;
  Frame* pluginNamed = createNamed(pluginText());
  check(!isPermanent(pluginNamed), "the literal of a plugin loaded with dlopen is not lent");
  destroy(pluginNamed);

  Frame* own = createNamed(frameNameSonameText());
  check(isPermanent(own), "the text of a library the program needs is lent");
  destroy(own);

  ::dlclose(second);
  const long page = ::sysconf(_SC_PAGESIZE);
  void* base =
      reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(secondText) & ~static_cast<uintptr_t>(page - 1));
  void* p = ::mmap(base, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || p != base) {
    std::fprintf(stderr, "the second library's pages are still mapped or taken\n");
    return 77;
  }
  char* text = const_cast<char*>(secondText);
  std::strcpy(text, "text placed where the second library was");
  Frame* later = createNamed(text);
  check(!isPermanent(later), "text where an unloaded library of a needed name was is not lent");
  std::memset(text, '#', std::strlen(text));
  check(std::strcmp(nameText(later), "text placed where the second library was") == 0,
        "the frame keeps its name");
  destroy(later);
  ::munmap(p, static_cast<size_t>(page));
  return g_failures == 0 ? 0 : 1;
}
