// A stand-in environment library. Its answers come from `fake-oxb.ini`
// beside the library file ("<Export>=<int>" and "<Export>.answer=<text>",
// one per line; a missing answer is 0), and every call is appended to
// `fake-oxb-calls.log` beside it as "<Export> <texts passed>".
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/OXBExt/f_OXBAppsafeExtInterface.h"
#include "platform/Export.h"

namespace {

// dladdr on the address of a static object in this library returns the path of the library itself,
// not of the program that loaded it. A path of /tmp/t/libx.so gives /tmp/t; a failed lookup or a
// path without a slash gives the current folder.
std::string OwnFolder() {
  Dl_info info{};
  static const char anchor = 0;
  if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The file is read again on each call, so the answers can change while the library stays loaded.
// The first matching line wins, and a missing file yields no lines, hence the fallback.
std::string Lookup(const std::string& key, const std::string& fallback) {
  std::ifstream in(OwnFolder() + "/fake-oxb.ini");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The '=' is part of the comparison, so looking up OXBAddApp does not stop at a line that
    // starts with "OXBAddApp.answer=".
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return fallback;
}

int Answer(const char* name, const std::string& args) {
  // The temporary stream is closed at the end of this statement, so the line is written out before
  // the answer is looked up.
  std::ofstream(OwnFolder() + "/fake-oxb-calls.log", std::ios::app) << name << ' ' << args << '\n';
  return std::atoi(Lookup(name, "0").c_str());
}

std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

// Reads the parameter list from the caller's buffer and writes the answer
// items into it, within the buffer's size.
int VarParams(const char* name, char** aFuncParams, const std::string& more = {}) {
  // The buffer carries both the input and the answer, so the input is copied out before anything
  // is written.
  const std::string params = aFuncParams != nullptr ? Text(*aFuncParams) : "(null)";
  const int result = Answer(name, more + params);
  const std::string answer = Lookup(std::string(name) + ".answer", "");
  if (!answer.empty() && aFuncParams != nullptr && *aFuncParams != nullptr) {
    // One byte stays reserved for the terminator; a longer answer is cut.
    const size_t n = std::min(answer.size(), oxbext::kFuncParamsBufferSize - 1);
    std::memcpy(*aFuncParams, answer.data(), n);
    (*aFuncParams)[n] = '\0';
  }
  return result;
}

}  // namespace

using oxbext::OXBWindowHandle;
using oxbext::TCallBack;

// exportName serves as symbol name, log entry and ini key, while method only tells the C++
// functions apart. The declaration stands separately because GCC accepts an asm label on a
// declaration but not on a definition.
#define FAKE_DEFINE(method, exportName) \
  VL_EXPORT int method##_fake(char** p) __asm__(exportName); \
  int method##_fake(char** p) { return VarParams(exportName, p); }
OXB_EXPORTS_VARPARAMS(FAKE_DEFINE)
#undef FAKE_DEFINE
#define FAKE_DEFINE(method, exportName) \
  VL_EXPORT int method##_fake(OXBWindowHandle, char** p) __asm__(exportName); \
  int method##_fake(OXBWindowHandle, char** p) { return VarParams(exportName, p); }
OXB_EXPORTS_WND_VARPARAMS(FAKE_DEFINE)
#undef FAKE_DEFINE
#define FAKE_DEFINE(method, exportName) \
  VL_EXPORT int method##_fake(OXBWindowHandle, TCallBack cb, char** p) __asm__(exportName); \
  int method##_fake(OXBWindowHandle, TCallBack cb, char** p) { \
    if (cb != nullptr) cb(exportName); \
    return VarParams(exportName, p); \
  }
OXB_EXPORTS_WND_CALLBACK_VARPARAMS(FAKE_DEFINE)
#undef FAKE_DEFINE
#define FAKE_DEFINE(method, exportName) \
  VL_EXPORT int method##_fake(const char* p) __asm__(exportName); \
  int method##_fake(const char* p) { return Answer(exportName, Text(p)); }
OXB_EXPORTS_TEXT(FAKE_DEFINE)
#undef FAKE_DEFINE
#define FAKE_DEFINE(method, exportName) \
  VL_EXPORT int method##_fake(const char* c, char** p) __asm__(exportName); \
  int method##_fake(const char* c, char** p) { return VarParams(exportName, p, Text(c) + " "); }
OXB_EXPORTS_TEXT_VARPARAMS(FAKE_DEFINE)
#undef FAKE_DEFINE

#ifndef FAKE_OXB_PARTIAL
#define FAKE_DEFINE(method, exportName) \
  VL_EXPORT int method##_fake() __asm__(exportName); \
  int method##_fake() { return Answer(exportName, ""); }
OXB_EXPORTS_NONE(FAKE_DEFINE)
#undef FAKE_DEFINE
VL_EXPORT int OXBIsInsert() { return Answer("OXBIsInsert", ""); }
#endif

// The log records just whether a form was passed, since a pointer value would differ from run to
// run.
VL_EXPORT int OXBControlShow(OXBWindowHandle, void* form, char** p) {
  return VarParams("OXBControlShow", p, form != nullptr ? "form " : "noform ");
}
VL_EXPORT int OXBUDiskMonit(OXBWindowHandle, oxbext::TCallUDiskMonit cb, char** p) {
  // The callback runs before the call is logged, so anything it calls in this library appears
  // first in the log.
  if (cb != nullptr) cb("OXBUDiskMonit");
  return VarParams("OXBUDiskMonit", p);
}
VL_EXPORT int OXBSpecBaseSynLoaclMirror(char** p, TCallBack cb) {
  if (cb != nullptr) cb("OXBSpecBaseSynLoaclMirror");
  return VarParams("OXBSpecBaseSynLoaclMirror", p);
}
VL_EXPORT int OXBSyncLocalDataToPub(oxbext::TDataMgrCallback cb, char** p) {
  // The callback's reply goes into the log ahead of the parameters: reply x and parameters p log
  // as "x p". A null callback adds nothing, a null reply adds "(null)".
  const std::string back = cb != nullptr ? Text(cb("ask")) + " " : std::string();
  return VarParams("OXBSyncLocalDataToPub", p, back);
}
VL_EXPORT int OXBExistApp(const char* a, const char* b, const char* c) {
  return Answer("OXBExistApp", Text(a) + " " + Text(b) + " " + Text(c));
}
VL_EXPORT int OXBAddApp(OXBWindowHandle, int32_t progress, TCallBack, const char* p) {
  // The callback is accepted but not called. Progress 5 and text p log as "OXBAddApp 5 p".
  return Answer("OXBAddApp", std::to_string(progress) + " " + Text(p));
}
VL_EXPORT int OXBInstallApp(OXBWindowHandle, const char* id, int32_t progress, TCallBack, const char* p) {
  return Answer("OXBInstallApp", Text(id) + " " + std::to_string(progress) + " " + Text(p));
}
