// A stand-in environment library of the portable tax disk for the plug-in's
// device members. Its answers come from `fake-oxb.ini` beside the library
// file ("<Export>=<int>", a missing one is 0, and "<Export>.answer=<text>",
// the answer items it writes into the caller's buffer, also for the exports
// that take the buffer as a plain text); every call is appended to
// `fake-oxb-calls.log` beside it as "<Export> <texts passed>".
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/Export.h"

namespace {

constexpr size_t kBufferSize = 1048576;

std::string OwnFolder() {
  Dl_info info{};
  static const char anchor = 0;
  if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  return path.substr(0, path.rfind('/'));
}

std::string Lookup(const std::string& key, const std::string& fallback) {
  std::ifstream in(OwnFolder() + "/fake-oxb.ini");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return fallback;
}

std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

// Logs the call, writes the answer items over the buffer, answers the
// configured result.
int Call(const char* name, const std::string& args, char* buffer) {
  std::ofstream(OwnFolder() + "/fake-oxb-calls.log", std::ios::app) << name << ' ' << args << '\n';
  const std::string answer = Lookup(std::string(name) + ".answer", "");
  if (!answer.empty() && buffer != nullptr) {
    const size_t n = std::min(answer.size(), kBufferSize - 1);
    std::memcpy(buffer, answer.data(), n);
    buffer[n] = '\0';
  }
  return std::atoi(Lookup(name, "0").c_str());
}

}  // namespace

VL_EXPORT int OXBIsInsert() { return Call("OXBIsInsert", "", nullptr); }
VL_EXPORT int OXBExistApp(const char* a, const char* b, const char* p) {
  return Call("OXBExistApp", Text(a) + " " + Text(b) + " " + Text(p), const_cast<char*>(p));
}
#define FAKE_TEXT(name) \
  VL_EXPORT int name(const char* p) { return Call(#name, Text(p), const_cast<char*>(p)); }
FAKE_TEXT(OXBRemovableDisk)
FAKE_TEXT(OXBAppMirrorPath)
FAKE_TEXT(OXBAddTaxpayer)
FAKE_TEXT(OXBDelTaxpayer)
FAKE_TEXT(OXBGetTaxpayer)
FAKE_TEXT(OXBModifyTaxpayer)
FAKE_TEXT(OXBControlShowNew)
#undef FAKE_TEXT
VL_EXPORT int OXBPullOut(unsigned long window, char** p) {
  return Call("OXBPullOut", std::to_string(window) + " " + Text(*p), *p);
}
VL_EXPORT int GetOXBVersion(char** p) { return Call("GetOXBVersion", Text(*p), *p); }
VL_EXPORT int GetOXBLocalMirrorPath(char** p) { return Call("GetOXBLocalMirrorPath", Text(*p), *p); }
VL_EXPORT int GetOXBUserDataPath(const char* c, char** p) {
  return Call("GetOXBUserDataPath", Text(c) + " " + Text(*p), *p);
}
VL_EXPORT int GetOXBLocalAppPath(const char* c, char** p) {
  return Call("GetOXBLocalAppPath", Text(c) + " " + Text(*p), *p);
}
