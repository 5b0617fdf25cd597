/*
 * Translates between the upgrade service's text formats and the structures of the library.
 * BuildRequest and BuildRequestHeadList produce the body and head of a request; ParseResponseHead
 * and ParseResponse read the answer. getNetConfigXml fills a TCommuniConfigImpl from the network
 * configuration and may extend it through LoadHostList. Files are loaded by LoadDocument, which
 * turns them into UTF-8 before pugixml sees them. Helpers report bad input by throwing, and the
 * public readers catch that, most of them keeping the text through SetLastError.
 */
#include "QPUpdate/QPGrant/XmlOperate.h"

#include <fmt/format.h>

#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "QPUpdate/QPGrant/ServerAddress.h"
#include "QPUpdate/QPGrant/ServerSpeedTest.h"
#include "QPUpdate/common/CommLog.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {

// Decoded Base64 of GBK bytes, as UTF-8.
std::string DecodeGbkBase64(std::string_view text) { return platform::GbkToUtf8(DecodeBase64Text(text)); }

// A missing attribute gives "", the same as an empty one; pugixml's null handles make this work
// without a check.
std::string Attr(const pugi::xml_node& node, const char* name) { return node.attribute(name).value(); }

bool IsTrueText(std::string_view text) { return platform::SameText(platform::Trim(text), "true"); }

// Loads a document, transcoding a declared non-UTF-8 encoding first; throws
// std::runtime_error with the parser's message.
void LoadDocument(const fs::path& fileName, pugi::xml_document& doc) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + fileName.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string bytes = buffer.str();
  const std::string encoding = DeclaredEncoding(bytes);
  if (!encoding.empty() && !platform::SameText(encoding, "UTF-8") && !platform::SameText(encoding, "UTF8")) {
    try {
      bytes = platform::ConvertCodePage(bytes, encoding, "UTF-8");
    } catch (const std::invalid_argument&) {
      throw std::runtime_error("unknown encoding " + encoding);
    }
  }
  // UTF-8 is stated explicitly because the bytes may have been converted above while their XML
  // declaration still names the old encoding.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
  if (!parsed) throw std::runtime_error(fmt::format("{} (offset {})", parsed.description(), parsed.offset));
}

// For elements a response cannot do without: the exception ends ParseResponse with a null result
// and the message in the last error.
pugi::xml_node Required(const pugi::xml_node& parent, const char* name) {
  const pugi::xml_node node = parent.child(name);
  if (!node) throw std::runtime_error(std::string("element ") + name + " missing");
  return node;
}

// Other addresses matter only for an item marked "1"; the rest keep the update address without any
// network access. The default chooser probes the candidates, so parsing a response can take
// seconds for each such item.
std::string AddressOf(TXmlOperate& op, const std::string& hasUpdate, const std::string& updateUrl,
                      const std::string& otherUrl) {
  if (hasUpdate != "1") return updateUrl;
  return op.UrlChooser ? op.UrlChooser(updateUrl + "," + otherUrl) : updateUrl;
}

// `code` and `hasUpdate` are carried from an item to its GREATERVERSION children, and the first
// non-empty value wins. If the item has CODE "A" and a child has CODE "B", the child's entry is
// still stored with "A"; if the item has none, the child supplies it for itself and the children
// after it.
void ParseUpdateItem(TXmlOperate& op, const pugi::xml_node& node, std::string& code, std::string& hasUpdate,
                     bool current, std::vector<TServiceUpdateItem>& items) {
  if (code.empty() && node.attribute("CODE")) code = Attr(node, "CODE");
  if (hasUpdate.empty() && node.attribute("HAS_UPDATE")) hasUpdate = Attr(node, "HAS_UPDATE");
  TServiceUpdateItem item;
  item.Code = code;
  item.HasUpdate = hasUpdate;
  // These attributes are read for V2.0 responses only; otherwise the fields keep their defaults.
  if (current) {
    item.Forced = Attr(node, "FORCED");
    item.Size = Attr(node, "SIZE");
    item.StartVersion = Attr(node, "START_VERSION");
    item.EndVersion = Attr(node, "END_VERSION");
    item.Md5 = Attr(node, "MD5");
    item.DownloadType = Attr(node, "DOWNLOAD_TYPE");
    item.InstallType = Attr(node, "INSTALL_TYPE");
  }
  item.Url = AddressOf(op, hasUpdate, Attr(node, "UPDATEURL"), Attr(node, "OTHERURL"));
  items.push_back(std::move(item));
}

void AddMapItems(const pugi::xml_node& map, TServiceResult& result) {
  for (const pugi::xml_node item : map.children()) {
    if (item.type() != pugi::node_element) continue;
    const std::string key = Attr(item, "KEY");
    if (key.empty()) continue;
    std::string value = item.text().get();
    if (IsTrueText(Attr(item, "ENCODE"))) value = DecodeGbkBase64(value);
    // Appended in document order without looking for duplicates, so a repeated key appears more
    // than once.
    result.KeyValues.emplace_back(key, std::move(value));
  }
}

// The line id of a configured address: "0" and "1" for the two operator
// endpoints, "-1" for any other.
std::string LineIdOf(std::string_view address) {
  // The comparison with the two endpoint constants is exact, so the address is lowered first.
  const std::string lower = platform::LowerCase(address);
  if (lower == kDefaultServer0) return "0";
  if (lower == kDefaultServer1) return "1";
  return "-1";
}

// Throws on empty text, on a number out of range and on trailing characters: "30s" stops after 2
// of 3 characters. ReadCommunicationBlock turns the exception into a rejected block.
int32_t ToInt(const pugi::xml_node& node) {
  const std::string text = platform::Trim(node.text().get());
  size_t used = 0;
  const long value = std::stol(text, &used, 10);
  if (used != text.size()) throw std::invalid_argument(text);
  return static_cast<int32_t>(value);
}

// Writes straight into `config`, so after a failure the name, servers and numbers read up to that
// point remain set.
bool ReadCommunicationBlock(TCommuniConfigImpl& config, const pugi::xml_node& block, std::string& error) {
  try {
    const pugi::xml_node name = block.child("NAME");
    if (!name) {
      error = "格式不正确,请检查!";
      return false;
    }
    config.SetName(name.text().get());
    // The host list is left out unless the block says exactly "1"; getNetConfigXml looks at this
    // flag afterwards.
    config.ExcludeHostList = true;
    if (const pugi::xml_node include = block.child("INCLUDEHOSTLIST"); include && std::string(include.text().get()) == "1")
      config.ExcludeHostList = false;
    for (const pugi::xml_node server : block.child("SERVERS").children()) {
      if (server.type() != pugi::node_element) continue;
      TCommuniServer entry;
      entry.Net = "-1";
      if (const std::string ip = server.child("SERVERIP").text().get(); !ip.empty()) {
        entry.ServerIP = ip;
        entry.Net = LineIdOf(ip);
      }
      // An empty PORT element keeps the default port, while one with unreadable text rejects the
      // whole block.
      if (const pugi::xml_node port = server.child("PORT"); port && *port.text().get()) entry.Port = ToInt(port);
      entry.ServerAction = server.child("SERVERACTION").text().get();
      // An entry needs both an address and an action; an incomplete one is dropped without an
      // error.
      if (!entry.ServerIP.empty() && !entry.ServerAction.empty()) config.AddServer(entry);
    }
    // Pairs an element name with its setter, so a new numeric setting needs just one more row. An
    // absent element leaves the config's value alone, but one that is present and empty makes
    // ToInt throw and rejects the block.
    const std::pair<const char*, void (TCommuniConfig::*)(int32_t)> integers[] = {
        {"SERVERTYPE", &TCommuniConfig::SetServerType},
        {"TIMEOUT", &TCommuniConfig::SetTimeout},
        {"COMMUNTYPE", &TCommuniConfig::SetCommunType},
        {"COMPRESSTYPE", &TCommuniConfig::SetCompressType},
        {"CRYPTTYPE", &TCommuniConfig::SetCryptType},
        {"SSLENABLE", &TCommuniConfig::SetSslEnable},
        {"SSLVERIFYPEER", &TCommuniConfig::SetSslVerifyPeer},
        {"SSLFAILIFNOPEERCERT", &TCommuniConfig::SetSslFailIfNoPeerCert},
        {"SSLVERIFYCLIENTONCE", &TCommuniConfig::SetSslVerifyClientOnce},
        {"SSLCERTDEPTH", &TCommuniConfig::SetSslCertDepth},
    };
    for (const auto& [element, setter] : integers)
      if (const pugi::xml_node node = block.child(element)) (config.*setter)(ToInt(node));
    // Unlike the numbers, an empty text element is accepted and sets an empty value.
    const std::pair<const char*, void (TCommuniConfig::*)(std::string)> texts[] = {
        {"COMPRESSCOMPONENT", &TCommuniConfig::SetCompressComponent},
        {"CRYPTCOMPONENT", &TCommuniConfig::SetCryptComponent},
        {"SSLMETHOD", &TCommuniConfig::SetSslMethod},
    };
    for (const auto& [element, setter] : texts)
      if (const pugi::xml_node node = block.child(element)) (config.*setter)(node.text().get());
    return true;
  } catch (const std::exception&) {
    error = "格式不正确,请检查!";
    return false;
  }
}

}  // namespace

// Works byte by byte, which suits UTF-8 because the five characters are ASCII and do not occur
// inside longer sequences. The apostrophe matters here: BuildRequest puts attribute values in
// single quotes.
std::string EscapeXmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Each entry is "NAME:value", the form GetHeadValue reads. The sender is upper-cased here just as
// BuildRequest does for the body, so the two agree.
TStringList BuildRequestHeadList(const TServiceRequest& request) {
  const std::string sender = platform::UpperCase(request.Nsrsbh);
  return {"SENDER:" + sender,
          "ZCBM:" + request.Zcbm,
          "SWJG_DM:" + request.SwjgDm,
          "JKVERSION:" + request.InterfaceVersion,
          "ACTIONCODE:" + request.ActionCode,
          "HAS_BODY:1",
          "IS_CRYPT:0",
          "IS_COMPRESS:0",
          "RESERVE_HEAD:tdp",
          "CREATE_DATE:" + platform::FormatDateTime("yyyy-mm-dd", platform::Now())};
}

// The name must match exactly, including case, and the first match wins. Only the first colon
// separates, so "ERRMSG:a:b" gives "a:b". A missing name and an empty value both give "".
std::string GetHeadValue(const TStringList& lines, std::string_view name) {
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && std::string_view(line).substr(0, colon) == name)
      return platform::Trim(std::string_view(line).substr(colon + 1));
  }
  return {};
}

std::string GetHeadValue(std::string_view headText, std::string_view name) {
  TStringList lines;
  size_t start = 0;
  while (start <= headText.size()) {
    size_t end = headText.find('\n', start);
    if (end == std::string_view::npos) end = headText.size();
    std::string line(headText.substr(start, end - start));
    // Removing one "\r" lets heads with CRLF line ends be read like those with plain LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return GetHeadValue(lines, name);
}

// Absent fields come out empty and nothing is reported as an error, so the caller has to judge an
// empty ReturnCode. ERRMSG travels as Base64 of GBK bytes and is decoded here.
TResponseHead ParseResponseHead(std::string_view headText) {
  TResponseHead head;
  head.ReturnCode = GetHeadValue(headText, "RETURNCODE");
  head.ErrMsg = DecodeGbkBase64(GetHeadValue(headText, "ERRMSG"));
  head.CreateDate = GetHeadValue(headText, "CREATE_DATE");
  head.HasBody = GetHeadValue(headText, "HAS_BODY") == "1";
  return head;
}

// The default chooser sends real probes; replacing or emptying UrlChooser avoids network access
// while parsing.
TXmlOperate::TXmlOperate() : UrlChooser(&ChooseReachableUrl) {}

void TXmlOperate::SetLastError(std::string text) {
  lastError_ = std::move(text);
  WriteCommLog(lastError_);
}

// The text is assembled in UTF-8 and converted as a whole at the end to match the GBK declaration.
// A null request gives an empty document.
void TXmlOperate::BuildRequest(const TServiceRequest* request, std::string_view serverHost,
                               std::string& document) const {
  document.clear();
  if (!request) return;
  std::string xml = "<?xml version=\"1.0\" encoding=\"GBK\"?><SQSJREQUEST><VERSION>V1.0</VERSION><BODY>";
  xml += "<NSRSBH>" + EscapeXmlText(platform::UpperCase(request->Nsrsbh)) + "</NSRSBH>";
  xml += "<KHLX>" + EscapeXmlText(request->Khlx) + "</KHLX>";
  xml += "<ACTIONCODE>" + EscapeXmlText(request->ActionCode) + "</ACTIONCODE>";
  // An unset optional leaves the element out, while a set but empty one still writes an empty
  // element.
  if (request->MydTimeStamp) xml += "<MYDGXSJ>" + EscapeXmlText(*request->MydTimeStamp) + "</MYDGXSJ>";
  if (request->AlertText) xml += "<ALERT>" + EscapeXmlText(*request->AlertText) + "</ALERT>";
  // The server address goes last: ExtendText "a=1" and host "h" give "a=1;serverip=h", and without
  // ExtendText just "serverip=h".
  const std::string extend = request->ExtendText.empty()
                                 ? "serverip=" + std::string(serverHost)
                                 : request->ExtendText + ";serverip=" + std::string(serverHost);
  xml += "<EXTEND>" + EscapeXmlText(extend) + "</EXTEND>";
  if (!request->Products.empty()) {
    xml += "<PRODUCTS>";
    for (const TServiceProduct& product : request->Products)
      xml += "<PRODUCT CODE='" + EscapeXmlText(product.Code) + "' TYPE='001' VERSION='" +
             EscapeXmlText(product.Version) + "' FBWJMD5='" + EscapeXmlText(product.Fbwjmd5) + "'/>";
    xml += "</PRODUCTS>";
  }
  xml += "</BODY></SQSJREQUEST>";
  document = platform::Utf8ToGbk(xml);
}

// Returns null after any format error, with the reason in the last error; a partly read result is
// not handed out. The service's own error code is not a parse failure and comes back in Code and
// ErrMsg.
std::unique_ptr<TServiceResult> TXmlOperate::ParseResponse(const fs::path& fileName) {
  try {
    pugi::xml_document doc;
    LoadDocument(fileName, doc);
    const pugi::xml_node root = doc.child("SQSJRESPONSE");
    if (!root) {
      SetLastError("载入的反馈信息格式不对，请检查");
      return nullptr;
    }
    // Any version text other than exactly "V2.0" is read with the older layout, which has its own
    // element for extra items and fewer attributes.
    const bool current = std::string(Required(root, "VERSION").text().get()) == "V2.0";
    const pugi::xml_node body = Required(root, "BODY");
    const pugi::xml_node ret = Required(body, "RETURN");
    auto result = std::make_unique<TServiceResult>();
    result->Code = Attr(ret, "CODE");
    result->ErrMsg = Attr(ret, "ERRMSG");
    // A missing SJXX gives a null node whose child range is empty, so the response simply has no
    // update items.
    for (const pugi::xml_node item : body.child("SJXX").children()) {
      if (item.type() != pugi::node_element) continue;
      // Declared inside the loop so that one item's code and flag do not leak into the next.
      std::string code, hasUpdate;
      // The item itself comes before its GREATERVERSION children, both to pass its values down and
      // to keep that order in UpdateItems.
      ParseUpdateItem(*this, item, code, hasUpdate, current, result->UpdateItems);
      for (const pugi::xml_node child : item.children()) {
        if (child.type() == pugi::node_element && platform::SameText(child.name(), "GREATERVERSION"))
          ParseUpdateItem(*this, child, code, hasUpdate, current, result->UpdateItems);
      }
    }
    for (const pugi::xml_node item : body.child(current ? "FBWJ" : "MYDDCXX").children()) {
      if (item.type() != pugi::node_element) continue;
      result->ExtraItems.push_back(TServiceExtraItem{Attr(item, "CODE"), Attr(item, "HAS_UPDATE"),
                                                     Attr(item, "UPDATEURL"),
                                                     current ? "FBWJMD5=" + Attr(item, "FBWJMD5") : ""});
    }
    if (current) {
      if (const pugi::xml_node extend = body.child("EXTEND")) {
        result->ExtendText = extend.text().get();
        if (IsTrueText(Attr(extend, "ENCODE"))) result->ExtendText = DecodeGbkBase64(result->ExtendText);
      }
    }
    if (const pugi::xml_node map = body.child("MAP")) {
      AddMapItems(map, *result);
      if (current) {
        // V2.0 responses may carry several MAP elements, and their entries are collected in one
        // list. The search starts after the first one, so that one is not added twice.
        for (pugi::xml_node next = map.next_sibling(); next; next = next.next_sibling())
          if (next.type() == pugi::node_element && platform::SameText(next.name(), "MAP")) AddMapItems(next, *result);
      }
    }
    return result;
  } catch (const std::exception& e) {
    SetLastError(std::string("载入的反馈信息不是xml文档，请检查！") + e.what());
    return nullptr;
  }
}

// True means the document could be read, not that servers were found: without a COMMUNICATIONS
// element or an AUTHCOMMUNICATION block the loop does nothing. An empty file name selects the
// default file in the library folder.
bool TXmlOperate::getNetConfigXml(TCommuniConfigImpl& config, const fs::path& fileName) {
  const fs::path file = fileName.empty() ? LibraryFolder() / "MainCommunication.ncc" : fileName;
  try {
    pugi::xml_document doc;
    LoadDocument(file, doc);
    const pugi::xml_node communications = doc.document_element().child("COMMUNICATIONS");
    for (const pugi::xml_node block : communications.children("COMMUNICATION")) {
      if (std::string(block.child("NAME").text().get()) != "AUTHCOMMUNICATION") continue;
      std::string error;
      if (!ReadCommunicationBlock(config, block, error)) {
        SetLastError("网络配置文件[" + file.string() + "]" + error);
        return false;
      }
    }
    // Done after the blocks so that LoadHostList can recognise servers already configured.
    // HOST_ORIGN.LST is used only when HOST.LST does not exist; a HOST.LST that cannot be parsed
    // does not lead to it.
    if (!config.ExcludeHostList) {
      const fs::path hostList = LibraryFolder() / "HOST.LST";
      const fs::path original = LibraryFolder() / "HOST_ORIGN.LST";
      std::error_code ec;
      if (fs::exists(hostList, ec))
        LoadHostList(hostList, config);
      else if (fs::exists(original, ec))
        LoadHostList(original, config);
    }
    return true;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("TXmlOperate.getNetConfigXml 异常. ") + e.what());
    SetLastError("网络配置文件[" + file.string() + "]" + e.what());
    return false;
  }
}

// Errors are swallowed, so a damaged host list does not make getNetConfigXml fail. A bare file
// name is looked up in the library folder.
void TXmlOperate::LoadHostList(const fs::path& fileName, TCommuniConfig& config) {
  const fs::path file = fileName.has_parent_path() ? fileName : LibraryFolder() / fileName;
  try {
    pugi::xml_document doc;
    LoadDocument(file, doc);
    for (const pugi::xml_node host : doc.document_element().children()) {
      if (host.type() != pugi::node_element) continue;
      const std::string address = Attr(host, "HOST");
      // A known address is skipped, so the port and action from the network configuration win over
      // those in the list. This also drops repeats within the list.
      if (IndexOfServer(config, address) >= 0) continue;
      TCommuniServer server;
      server.ServerIP = address;
      // A bad port does not cost the entry, in contrast to ReadCommunicationBlock: empty text and
      // "80x" both become 0 and the server is still added.
      try {
        size_t used = 0;
        const std::string port = platform::Trim(Attr(host, "PORT"));
        server.Port = static_cast<int32_t>(std::stol(port, &used));
        if (used != port.size()) server.Port = 0;
      } catch (const std::exception&) {
        server.Port = 0;
      }
      server.ServerAction = Attr(host, "ACTION");
      server.Net = Attr(host, "NET");
      if (server.Net.empty()) server.Net = "-1";
      config.AddServer(server);
    }
  } catch (const std::exception&) {
    // What was added so far stays.
  }
}

}  // namespace qpupdate
