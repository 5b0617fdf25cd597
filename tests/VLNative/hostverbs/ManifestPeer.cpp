// A library for the plug-in's tests: one export, and the manifest resource
// its build adds.
extern "C" __attribute__((visibility("default"))) int VLPeerAnswer() { return 42; }
