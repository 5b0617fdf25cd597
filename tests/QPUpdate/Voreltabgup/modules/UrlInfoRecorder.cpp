// A stand-in for the upgrade library's GetUpdateUrlInfos: records every
// call in "url-record.txt" beside itself, one line each:
//   <regId>|<nsrsbh>|<products>|<swjgdm>|<length of the text>|<last byte of the buffer>
// and answers 3.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Export.h"

namespace {

constexpr size_t kBufferSize = 102400;

std::filesystem::path Beside(const char* name) {
  Dl_info info{};
  ::dladdr(reinterpret_cast<void*>(&Beside), &info);
  return std::filesystem::path(info.dli_fname).parent_path() / name;
}

}  // namespace

VL_EXPORT int GetUpdateUrlInfos(const char* regId, const char* nsrsbh, const char* products, const char* swjgdm,
                                char** params) {
  const size_t length = ::strnlen(*params, kBufferSize);
  std::ofstream(Beside("url-record.txt"), std::ios::app)
      << regId << "|" << nsrsbh << "|" << products << "|" << swjgdm << "|" << length << "|"
      << static_cast<int>((*params)[kBufferSize - 1]) << "\n";
  return 3;
}
