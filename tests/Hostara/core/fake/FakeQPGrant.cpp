// Records every call of the upgrade client library's exports into the file
// named by FAKE_QPGRANT_LOG, one line per call: the export, its text
// arguments and the parameter list, separated by tabs, and whether the
// parameter buffer has the agreed 102,400 bytes. RegBackgroundUpdate and
// UpgradeOnline write a changed list back, as the real library does.
// When FAKE_QPGRANT_BLOCK names an export, that export blocks after
// recording its call until the file named by FAKE_QPGRANT_RELEASE exists
// (at most two minutes), then records "<export> returned".
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/Export.h"

namespace {

constexpr size_t kBufferSize = 102400;

// "buffer=ok" when the buffer holds at least kBufferSize bytes; the last
// byte is written, so a shorter buffer is also caught by the sanitizers.
std::string CheckBuffer(char** params) {
  if (params == nullptr || *params == nullptr) return "buffer=null";
  const bool big = malloc_usable_size(*params) >= kBufferSize;
  const bool zeroTail = (*params)[kBufferSize - 1] == '\0';
  (*params)[kBufferSize - 1] = '\0';
  return big && zeroTail ? "buffer=ok" : "buffer=bad";
}

void Record(const std::string& line) {
  const char* path = std::getenv("FAKE_QPGRANT_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

void WriteBack(char** params, const std::string& text) {
  std::memcpy(*params, text.c_str(), text.size() + 1);
}

void MaybeBlock(const char* name) {
  const char* block = std::getenv("FAKE_QPGRANT_BLOCK");
  const char* release = std::getenv("FAKE_QPGRANT_RELEASE");
  if (block == nullptr || release == nullptr || std::strcmp(block, name) != 0) return;
  for (int i = 0; i < 12000 && !std::filesystem::exists(release); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Record(std::string(name) + " returned");
}

std::string S(const char* text) { return text == nullptr ? "<null>" : text; }

}  // namespace

VL_EXPORT int InitializeAuthorize(char** aFuncParams) {
  Record("InitializeAuthorize\t" + S(*aFuncParams) + "\t" + CheckBuffer(aFuncParams));
  return 0;
}

VL_EXPORT void FinalizaAuthorize() { Record("FinalizaAuthorize"); }

VL_EXPORT int RegBackgroundUpdate(const char* pRunningPath, const char* pEntryNames, const char* pLibPath,
                                  char** aFuncParams) {
  Record("RegBackgroundUpdate\t" + S(pRunningPath) + "\t" + S(pEntryNames) + "\t" + S(pLibPath) + "\t" +
         S(*aFuncParams) + "\t" + CheckBuffer(aFuncParams));
  WriteBack(aFuncParams, std::string(*aFuncParams) + "regId=R1;");
  MaybeBlock("RegBackgroundUpdate");
  return 0;
}

VL_EXPORT int UpgradeOnline(const char* pNsrsbh, const char* pProductLst, const char* pEntryNames,
                            char** aFuncParams) {
  Record("UpgradeOnline\t" + S(pNsrsbh) + "\t" + S(pProductLst) + "\t" + S(pEntryNames) + "\t" + S(*aFuncParams) +
         "\t" + CheckBuffer(aFuncParams));
  WriteBack(aFuncParams, "SilentMode=0;");
  MaybeBlock("UpgradeOnline");
  const char* result = std::getenv("FAKE_QPGRANT_RESULT");
  return result == nullptr ? 0 : std::atoi(result);
}

VL_EXPORT int kvtUpgrade(const char* pNsrsbh, const char* pProductLst, char** aFuncParams) {
  Record("kvtUpgrade\t" + S(pNsrsbh) + "\t" + S(pProductLst) + "\t" + CheckBuffer(aFuncParams));
  return 0;
}

VL_EXPORT int CheckUpdateInfo(const char* pNsrsbh, const char* pProductLst, char** pUpdateInfoLst,
                              char** aFuncParams) {
  Record("CheckUpdateInfo\t" + S(pNsrsbh) + "\t" + S(pProductLst) + "\t" + CheckBuffer(pUpdateInfoLst) + "\t" +
         CheckBuffer(aFuncParams));
  WriteBack(pUpdateInfoLst, "P=V2.0");
  return 0;
}
