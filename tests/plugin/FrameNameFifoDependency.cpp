// The dependency of FrameNameAwaitingPlugin.cpp. Built only so that the plugin can be linked; the
// loader never finds this file, since the plugin looks for it only where the test puts a FIFO.
extern "C" __attribute__((visibility("default"))) int frameNameFifoDependency() { return 1; }
