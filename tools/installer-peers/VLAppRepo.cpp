// A small application repository kept in VLAppRepo.txt beside the library,
// one line "<pid>\t<version>\t<folder>\t<text>" per product (UTF-8; the
// last registration of a pid wins). QueryAppRepo answers 0 with the
// version, folder and text of a registered pid, 1 for an unknown one.
// Built with VL_PEER_MARK, it appends that mark to every text it records
// (the tests tell a freshly loaded copy by it).
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Export.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace {

std::filesystem::path Store() {
  return platform::ModuleDir(reinterpret_cast<const void*>(&Store)) / "VLAppRepo.txt";
}

std::string Field(const char16_t* text) {
  std::string value = text == nullptr ? std::string() : platform::Utf16ToUtf8(text);
  std::replace_if(value.begin(), value.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return value;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    parts.push_back(line.substr(start, tab - start));
  }
  parts.push_back(line.substr(start));
  return parts;
}

// Copies at most units - 1 UTF-16 units, never half a surrogate pair.
void Put(const std::string& text, char16_t* buffer, size_t units) {
  std::u16string wide = platform::Utf8ToUtf16(text);
  size_t n = std::min(wide.size(), units - 1);
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = u'\0';
}

}  // namespace

VL_EXPORT int InstallAppToRepo(const char16_t* pid, const char16_t* version, const char16_t* installFolder,
                               char16_t* repositoryText) {
  std::ofstream out(Store(), std::ios::app);
#ifdef VL_PEER_MARK
  const std::string mark = VL_PEER_MARK;
#else
  const std::string mark;
#endif
  out << Field(pid) << '\t' << Field(version) << '\t' << Field(installFolder) << '\t' << Field(repositoryText)
      << mark << "\n";
  return out ? 0 : 1;
}

VL_EXPORT int QueryAppRepo(const char16_t* pid, char16_t* version, char16_t* text600, char16_t* text1024) {
  const std::string want = Field(pid);
  std::ifstream in(Store());
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> parts = Split(line);
    if (parts.size() == 4 && parts[0] == want) found = std::move(parts);
  }
  if (found.empty()) return 1;
  Put(found[1], version, 255);
  Put(found[2], text600, 600);
  Put(found[3], text1024, 1024);
  return 0;
}

VL_EXPORT int UpdateAppRepo() { return 0; }
VL_EXPORT int DeleteAppRepo() { return 0; }
VL_EXPORT int GetAppRepoPIDList() { return 0; }
VL_EXPORT int SetAppRepoExt() { return 0; }
VL_EXPORT int GetAppRepoExt() { return 0; }
VL_EXPORT int GetAppRepoExtA() { return 0; }
VL_EXPORT int GetAppRepoExtCount() { return 0; }
VL_EXPORT int DeleteAppRepoExt() { return 0; }
