// A stand-in environment library of the portable tax disk for the plug-in's
// device members. Its answers come from `fake-oxb.ini` beside the library
// file ("<Export>=<int>", a missing one is 0, and "<Export>.answer=<text>",
// the answer items it writes into the caller's buffer, also for the exports
// that take the buffer as a plain text); every call is appended to
// `fake-oxb-calls.log` beside it as "<Export> <texts passed>".
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Export.h"
#include "support/HangBound.h"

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

// ---- the jobs' exports ----------------------------------------------------------
// "<Export>.progress" holds progress texts separated by "|", each passed to
// the progress function with "%TAG%" replaced by the call's Tag item; with
// "<Export>.thread=1" they come from a thread of the library's own. With
// "<Export>.wait=<file>" the call waits for that file (bounded only against
// a hang) before its reports. With "<Export>.atexit=1" the reports come
// only once the process has begun to end (this library's exit handler ran:
// it was loaded after the plug-in, so its handler runs before the plug-in's
// unload), and with "<Export>.every=<ms>" that long apart.

namespace {

std::atomic<bool> g_exiting{false};
struct TExitWatch {
  ~TExitWatch() { g_exiting = true; }
} g_exitWatch;

std::string TagOf(const char* params) {
  const std::string list = params != nullptr ? params : "";
  size_t at = 0;
  while (at < list.size()) {
    if (list.compare(at, 4, "Tag=") == 0) return list.substr(at + 4, list.find(';', at) - at - 4);
    const size_t next = list.find(';', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return {};
}

void Report(const char* name, void (*progress)(const char*), const char* params) {
  const std::string wait = Lookup(std::string(name) + ".wait", "");
  const auto deadline = std::chrono::steady_clock::now() + vltest::kHangBound;
  while (!wait.empty() && ::access(wait.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(10000);
  }
  const std::string tag = TagOf(params);
  std::vector<std::string> texts;
  std::string script = Lookup(std::string(name) + ".progress", "");
  size_t start = 0;
  while (!script.empty() && start <= script.size()) {
    const size_t bar = std::min(script.find('|', start), script.size());
    std::string text = script.substr(start, bar - start);
    if (const size_t at = text.find("%TAG%"); at != std::string::npos) text.replace(at, 5, tag);
    texts.push_back(text);
    start = bar + 1;
  }
  const bool atExit = Lookup(std::string(name) + ".atexit", "") == "1";
  const int every = std::atoi(Lookup(std::string(name) + ".every", "0").c_str());
  auto run = [&] {
    while (atExit && !g_exiting && std::chrono::steady_clock::now() < deadline) ::usleep(2000);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0 && every > 0) std::this_thread::sleep_for(std::chrono::milliseconds(every));
      progress(texts[i].c_str());
    }
  };
  if (Lookup(std::string(name) + ".thread", "") == "1") {
    std::thread(run).join();
  } else {
    run();
  }
}

}  // namespace

VL_EXPORT int OXBAddApp(unsigned long window, int32_t display, void (*progress)(const char*), const char* p) {
  const int result = Call("OXBAddApp", std::to_string(window) + " " + std::to_string(display) + " " + Text(p),
                          nullptr);
  Report("OXBAddApp", progress, p);
  Call("OXBAddApp.end", "", const_cast<char*>(p));
  return result;
}
VL_EXPORT int OXBInstallApp(unsigned long window, const char* id, int32_t display, void (*progress)(const char*),
                            const char* p) {
  const int result = Call("OXBInstallApp",
                          std::to_string(window) + " " + Text(id) + " " + std::to_string(display) + " " + Text(p),
                          nullptr);
  Report("OXBInstallApp", progress, p);
  Call("OXBInstallApp.end", "", const_cast<char*>(p));
  return result;
}
VL_EXPORT int OXBAppRuning(unsigned long window, void (*progress)(const char*), char** p) {
  const int result = Call("OXBAppRuning", std::to_string(window) + " " + Text(*p), nullptr);
  Report("OXBAppRuning", progress, *p);
  Call("OXBAppRuning.end", "", *p);
  return result;
}
