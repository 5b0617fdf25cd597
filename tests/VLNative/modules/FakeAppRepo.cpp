// A stand-in of the outside application repository: keeps its applications
// and extension values in memory and appends every install to the file
// named by $VL_FAKE_APPREPO_LOG ("install <pid>|<version>|<path>|<params>",
// UTF-8). The pid list it answers separates the pids by ";;" and ends with
// ";". Asked for the pid "full", it fills every out buffer to its end
// without a NUL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/Export.h"

namespace {

// Keeps applications in a map by pid and serves the repository's exports from it. Install creates
// or replaces an entry, and the other calls look it up by pid. Texts go back through buffers of
// the caller, each taken to hold 10240 units; Put ends them with a NUL, Fill deliberately does
// not. Nothing is locked, so calls must not overlap.
constexpr size_t kUnits = 10240;

// The parameter text is kept just as it was passed, still escaped. Extension values sit in a
// vector because they are also read by index, in the order they were first set.
struct App {
  std::u16string version, path, params;
  std::vector<std::pair<std::u16string, std::u16string>> ext;
};
// The map is sorted by pid, so the pid list comes out in that order and not in the order of
// installing.
std::map<std::u16string, App>& Apps() {
  static std::map<std::u16string, App> apps;
  return apps;
}

// Encodes each unit by itself, which suits characters below U+10000. U+5E94 takes the three-byte
// branch and gives E5 BA 94.
std::string U8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Cuts the text at 10239 units to leave room for the NUL. Empty text writes just the NUL.
void Put(char16_t** out, const std::u16string& text) {
  size_t n = 0;
  for (; n < text.size() && n < kUnits - 1; ++n) (*out)[n] = text[n];
  (*out)[n] = u'\0';
}

void Fill(char16_t** out, char16_t c) {
  for (size_t n = 0; n < kUnits; ++n) (*out)[n] = c;
}

}  // namespace

using Text = const char16_t*;
// Zero means success, 2 an unknown pid or an index out of range, and 3 a missing key.
// GetAppRepoExtCount differs: its result is the count.
VL_EXPORT int32_t InstallAppToRepo(Text pid, Text version, Text path, char16_t** params);
VL_EXPORT int32_t UpdateAppRepo(Text pid, Text version, Text path);
VL_EXPORT int32_t DeleteAppRepo(Text pid);
VL_EXPORT int32_t QueryAppRepo(Text pid, char16_t** version, char16_t** path, char16_t** params);
VL_EXPORT int32_t GetAppRepoPIDList(char16_t** pids);
VL_EXPORT int32_t SetAppRepoExt(Text pid, Text key, Text value);
VL_EXPORT int32_t GetAppRepoExt(Text pid, Text key, char16_t** value);
VL_EXPORT int32_t GetAppRepoExtA(Text pid, int32_t index, char16_t** key, char16_t** value);
VL_EXPORT int32_t GetAppRepoExtCount(Text pid, int32_t* count);
VL_EXPORT int32_t DeleteAppRepoExt(Text pid, Text key);

int32_t InstallAppToRepo(Text pid, Text version, Text path, char16_t** params) {
  if (const char* log = std::getenv("VL_FAKE_APPREPO_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "install %s|%s|%s|%s\n", U8(pid).c_str(), U8(version).c_str(), U8(path).c_str(),
                   U8(*params).c_str());
      std::fclose(f);
    }
  }
  // Replaces the whole entry, so installing a pid again also drops its extension values. The
  // parameter text must end with a NUL, as it is read up to there.
  Apps()[pid] = App{version, path, *params, {}};
  return 0;
}

int32_t UpdateAppRepo(Text pid, Text version, Text path) {
  auto it = Apps().find(pid);
  if (it == Apps().end()) return 2;
  // Only version and path change; parameters and extension values stay.
  it->second.version = version;
  it->second.path = path;
  return 0;
}

int32_t DeleteAppRepo(Text pid) { return Apps().erase(pid) == 1 ? 0 : 2; }

int32_t QueryAppRepo(Text pid, char16_t** version, char16_t** path, char16_t** params) {
  // Answered before the lookup, so "full" needs no install and does not show up in the pid list.
  if (std::u16string(pid) == u"full") {
    Fill(version, u'v');
    Fill(path, u'p');
    Fill(params, u'x');
    return 0;
  }
  auto it = Apps().find(pid);
  if (it == Apps().end()) return 2;
  Put(version, it->second.version);
  Put(path, it->second.path);
  Put(params, it->second.params);
  return 0;
}

int32_t GetAppRepoPIDList(char16_t** pids) {
  std::u16string text;
  for (const auto& [pid, app] : Apps()) text += pid + u";;";
  // Dropping the last character turns "p1;;p2;;" into "p1;;p2;". An empty repository answers empty
  // text.
  Put(pids, text.empty() ? text : text.substr(0, text.size() - 1));
  return 0;
}

int32_t SetAppRepoExt(Text pid, Text key, Text value) {
  auto it = Apps().find(pid);
  if (it == Apps().end()) return 2;
  // A known key is overwritten in place and keeps its index; a new one goes to the end.
  for (auto& [k, v] : it->second.ext)
    if (k == key) {
      v = value;
      return 0;
    }
  it->second.ext.emplace_back(key, value);
  return 0;
}

int32_t GetAppRepoExt(Text pid, Text key, char16_t** value) {
  auto it = Apps().find(pid);
  if (it == Apps().end()) return 2;
  for (const auto& [k, v] : it->second.ext)
    if (k == key) {
      Put(value, v);
      return 0;
    }
  return 3;
}

int32_t GetAppRepoExtA(Text pid, int32_t index, char16_t** key, char16_t** value) {
  auto it = Apps().find(pid);
  // The order of the tests matters: the entry is touched only once the pid is known, and the index
  // is cast to an unsigned type only once it is not negative.
  if (it == Apps().end() || index < 0 || static_cast<size_t>(index) >= it->second.ext.size()) return 2;
  Put(key, it->second.ext[static_cast<size_t>(index)].first);
  Put(value, it->second.ext[static_cast<size_t>(index)].second);
  return 0;
}

// Answers the count (and stores it, as a careful caller may read either).
int32_t GetAppRepoExtCount(Text pid, int32_t* count) {
  // An unknown pid counts as 0, as an error code of 2 would read like two values.
  auto it = Apps().find(pid);
  *count = it == Apps().end() ? 0 : static_cast<int32_t>(it->second.ext.size());
  return *count;
}

int32_t DeleteAppRepoExt(Text pid, Text key) {
  auto it = Apps().find(pid);
  if (it == Apps().end()) return 2;
  auto& ext = it->second.ext;
  for (auto e = ext.begin(); e != ext.end(); ++e)
    if (e->first == key) {
      // Erasing moves the later values down by one index and invalidates the iterator, so the
      // function returns at once.
      ext.erase(e);
      return 0;
    }
  return 3;
}
