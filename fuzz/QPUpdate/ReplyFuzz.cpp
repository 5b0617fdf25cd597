// A reply of the upgrade server is outside input: the head lines and the
// response document (any bytes, any declared encoding). Parsing must cope
// with everything; a parsed result never holds an item with an empty key
// value pair, and an item's address is never tested over the network here.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "QPUpdate/QPGrant/XmlOperate.h"

using namespace qpupdate;

namespace {

std::string FirstAddress(std::string_view list) { return std::string(list.substr(0, list.find(','))); }

const std::filesystem::path& ReplyFile() {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qpgrant-reply-fuzz-" + std::to_string(::getpid()) + ".xml");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const TResponseHead head = ParseResponseHead(input);
  if (head.HasBody && GetHeadValue(input, "HAS_BODY") != "1") std::abort();

  {
    std::ofstream out(ReplyFile(), std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  TXmlOperate xml;
  xml.UrlChooser = &FirstAddress;
  const auto result = xml.ParseResponse(ReplyFile());
  if (result) {
    for (const auto& [key, value] : result->KeyValues)
      if (key.empty()) std::abort();
  } else if (xml.GetLastError().empty()) {
    std::abort();
  }
  std::error_code ec;
  std::filesystem::remove(ReplyFile(), ec);
  return 0;
}
