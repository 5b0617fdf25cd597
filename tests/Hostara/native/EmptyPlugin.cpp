// A library without the plug-in exports.
extern "C" __attribute__((visibility("default"))) int NotAPlugin() { return 1; }
