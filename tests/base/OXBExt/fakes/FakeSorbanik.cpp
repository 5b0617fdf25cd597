// A stand-in device-access library whose device is the folder `device`
// beside the library file. `sorbanik-init.txt` beside it, when present, holds
// the answer of Kqms_Init (else 0); every call is appended to
// `sorbanik-calls.log`. The context block must come zero-filled and is used
// to its last byte, so a smaller block shows up under the sanitizers.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/Export.h"

namespace {

constexpr size_t kContextSize = 1024;
constexpr unsigned char kMark = 0x5a;

std::string OwnFolder() {
  Dl_info info{};
  static const char anchor = 0;
  if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void Log(const std::string& line) { std::ofstream(OwnFolder() + "/sorbanik-calls.log", std::ios::app) << line << '\n'; }

bool Opened(void* context) {
  const auto* block = static_cast<const unsigned char*>(context);
  return block != nullptr && block[0] == kMark && block[kContextSize - 1] == kMark;
}

}  // namespace

VL_EXPORT int Kqms_Init(const char* name, void* context) {
  Log(std::string("Kqms_Init ") + (name != nullptr ? name : "(null)"));
  auto* block = static_cast<unsigned char*>(context);
  for (size_t i = 0; i < kContextSize; ++i) {
    if (block[i] != 0) return 90;  // not a fresh, zero-filled context
  }
  std::ifstream in(OwnFolder() + "/sorbanik-init.txt");
  int result = 0;
  if (in) in >> result;
  if (result == 0) {
    block[0] = kMark;
    block[kContextSize - 1] = kMark;
  }
  return result;
}

VL_EXPORT int Kqms_SelectDevice(int index, void* context) {
  Log("Kqms_SelectDevice " + std::to_string(index) + (Opened(context) ? "" : " closed"));
  return 0;
}

VL_EXPORT int Kqms_FileIsExist(const char* name, unsigned char* exists, void* context) {
  Log(std::string("Kqms_FileIsExist ") + name);
  std::error_code ec;
  *exists = Opened(context) && std::filesystem::is_regular_file(OwnFolder() + "/device/" + name, ec) ? 1 : 0;
  return 0;
}

VL_EXPORT int Kqms_ReadFile(const char* name, const char* localPath, void* context) {
  Log(std::string("Kqms_ReadFile ") + name + " " + localPath);
  if (!Opened(context)) return 1;
  std::error_code ec;
  std::filesystem::copy_file(OwnFolder() + "/device/" + name, localPath,
                             std::filesystem::copy_options::overwrite_existing, ec);
  return ec ? 2 : 0;
}

VL_EXPORT int Kqms_Free(void* context) {
  Log(std::string("Kqms_Free") + (Opened(context) ? "" : " unopened"));
  std::memset(context, 0, kContextSize);
  return 0;
}
