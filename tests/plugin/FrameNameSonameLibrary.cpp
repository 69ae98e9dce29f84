// A small library built twice under one DT_SONAME: the late-load probe needs one copy and loads
// the other by path, which the loader then maps as a second object of the same name.
#ifndef FRAME_NAME_SONAME_TEXT
#define FRAME_NAME_SONAME_TEXT "the library the probe needs"
#endif

extern "C" __attribute__((visibility("default"))) const char* frameNameSonameText() {
  return FRAME_NAME_SONAME_TEXT;
}
