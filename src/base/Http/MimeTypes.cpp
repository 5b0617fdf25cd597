#include "base/Http/MimeTypes.h"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace vlhttp {

namespace {

struct MimeTables {
  std::map<std::string, std::string> typeOfExtension;
  std::map<std::string, std::string> extensionOfType;
};

// Made once and kept for the process: a request worker of a library may
// still read it while the process ends, until that library's end has joined
// it, and the process's static destruction would free it before.
const MimeTables& Mime() {
  static const MimeTables& tables = *[] {
    auto* made = new MimeTables;
    MimeTables& t = *made;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(platform::LowerCase(line));
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) {
        t.typeOfExtension.emplace("." + ext, type);
        t.extensionOfType.emplace(type, "." + ext);
      }
    }
    return made;
  }();
  return tables;
}

}  // namespace

std::string ContentTypeOfExtension(const std::string& extension) {
  std::string key = platform::LowerCase(platform::Trim(extension, platform::TrimSet::Blanks));
  if (key.empty()) return {};
  if (key[0] != '.') key = "." + key;
  const auto& map = Mime().typeOfExtension;
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

std::string ExtensionOfContentType(const std::string& contentType) {
  const auto& map = Mime().extensionOfType;
  const auto it = map.find(platform::LowerCase(platform::Trim(contentType, platform::TrimSet::Blanks)));
  return it == map.end() ? std::string() : it->second;
}

}  // namespace vlhttp
