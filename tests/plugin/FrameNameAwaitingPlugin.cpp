// A library linked never to be unloaded that the frame-name tests fail to load: it needs a library
// that the loader looks for first where the test puts a FIFO, so the loader, having mapped this
// one, waits on opening its dependency until the test writes something that is no library.
extern "C" int frameNameFifoDependency();

extern "C" __attribute__((visibility("default"))) int frameNameAwaitingPlugin() {
  return frameNameFifoDependency();
}
