/*
 * Reads and edits a push message directly in its JSON tree, with no copy of its members in
 * separate fields. Text enters through FromText, which has raw control characters escaped before
 * parsing. Getters find their member by name on each call and turn it into text or a number, so a
 * missing or misshapen part gives an empty result. Setters change the same tree, so later getters
 * and AsJson see their changes.
 */
#include "push/Core/VLMessage.h"

namespace push {

namespace {

// The pointer leads into `object`, so it holds only while that object lives and the member is not
// removed. A value that is not an object counts as one without members, which lets callers chain
// lookups without checking types first.
const Json* Member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string JsonValueText(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  // Strings are returned bare because WriteJson would add quotes and escapes; a number 5 gives the
  // text 5.
  if (value->is_string()) return value->get<std::string>();
  return WriteJson(*value);
}

std::optional<Json> ParseStoredJson(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Escape the raw control characters inside strings; outside strings they
  // are white space or errors, which the parser judges.
  std::string escaped;
  escaped.reserve(text.size());
  bool inString = false;
  bool escapeNext = false;
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test below
    // 0x20; the cast prevents that.
    const auto byte = static_cast<unsigned char>(c);
    if (inString && !escapeNext && byte < 0x20) {
      escaped += "\\u00";
      escaped += kDigits[byte >> 4];
      escaped += kDigits[byte & 0xF];
      continue;
    }
    escaped += c;
    // The character after a backslash is used up here, so an escaped quote does not end the string
    // and the second of two backslashes does not start a new escape.
    if (escapeNext) {
      escapeNext = false;
    } else if (inString && c == '\\') {
      escapeNext = true;
    } else if (c == '"') {
      inString = !inString;
    }
  }
  return ParseJsonLenient(escaped);
}

TVLMessage::TVLMessage(const Json& object) { LoadFrom(object); }

std::unique_ptr<TVLMessage> TVLMessage::FromText(std::string_view text) {
  auto parsed = ParseStoredJson(text);
  // The constructor also accepts other JSON types, so without this test a text such as [1] would
  // come back as an empty message instead of nullptr.
  if (!parsed || !parsed->is_object()) return nullptr;
  return std::make_unique<TVLMessage>(*parsed);
}

Json* TVLMessage::Digest() {
  const auto it = FSuperObject.find("digest");
  return it != FSuperObject.end() && it->is_object() ? &*it : nullptr;
}

// Gives a pointer into the stored list, so the file setters change the message itself. An array
// element that is not an object is treated like a missing index.
Json* TVLMessage::FileItem(int index) {
  const auto it = FSuperObject.find("fileList");
  if (it == FSuperObject.end() || !it->is_array() || index < 0 || static_cast<size_t>(index) >= it->size())
    return nullptr;
  Json& item = it->at(static_cast<size_t>(index));
  return item.is_object() ? &item : nullptr;
}

// A customContent that is a string gives nullptr, even when the string holds JSON text, since it
// is not parsed again.
const Json* TVLMessage::CancelList() {
  const Json* custom = Member(FSuperObject, "customContent");
  const Json* list = custom != nullptr ? Member(*custom, "msgIdList") : nullptr;
  return list != nullptr && list->is_array() ? list : nullptr;
}

std::int64_t TVLMessage::GetMsgId() { return JsonToInteger(Member(FSuperObject, "msgId")); }
void TVLMessage::SetMsgId(std::int64_t value) { FSuperObject["msgId"] = value; }

std::string TVLMessage::GetFilePath(int index) {
  const Json* item = FileItem(index);
  return item != nullptr ? JsonValueText(Member(*item, "filePath")) : std::string();
}

std::string TVLMessage::GetFileMD5(int index) {
  const Json* item = FileItem(index);
  return item != nullptr ? JsonValueText(Member(*item, "MD5")) : std::string();
}

std::string TVLMessage::GetImageFormat() {
  const Json* digest = Digest();
  return digest != nullptr ? JsonValueText(Member(*digest, "imageFormat")) : std::string();
}

std::string TVLMessage::GetImage() {
  const Json* digest = Digest();
  return digest != nullptr ? JsonValueText(Member(*digest, "image")) : std::string();
}

std::string TVLMessage::GetImageMD5() {
  const Json* digest = Digest();
  return digest != nullptr ? JsonValueText(Member(*digest, "MD5")) : std::string();
}

void TVLMessage::ClearImage() {
  // The member stays in the digest with an empty text, so GetImage then gives the same result as
  // for a missing image.
  if (Json* digest = Digest()) (*digest)["image"] = "";
}

void TVLMessage::SetLocalImagePath(const std::string& value) {
  if (Json* digest = Digest()) (*digest)["localImagePath"] = value;
}

std::string TVLMessage::GetDigestType() {
  const Json* digest = Digest();
  return digest != nullptr ? JsonValueText(Member(*digest, "type")) : std::string();
}

void TVLMessage::SetStatus(std::int32_t value) { FSuperObject["status"] = value; }
std::string TVLMessage::GetContentType() { return JsonValueText(Member(FSuperObject, "contentType")); }
std::string TVLMessage::GetContent() { return JsonValueText(Member(FSuperObject, "content")); }
std::string TVLMessage::GetContentMD5() { return JsonValueText(Member(FSuperObject, "MD5")); }
void TVLMessage::SetLocalContent(const std::string& value) { FSuperObject["localContent"] = value; }
std::string TVLMessage::GetBizType() { return JsonValueText(Member(FSuperObject, "bizType")); }

int TVLMessage::GetCancelCount() {
  const Json* list = CancelList();
  return list != nullptr ? static_cast<int>(list->size()) : 0;
}

std::int64_t TVLMessage::GetCancelMsgId(int index) {
  const Json* list = CancelList();
  if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->size()) return 0;
  return JsonToInteger(&(*list)[static_cast<size_t>(index)]);
}

void TVLMessage::SetIsDiscard(bool value) { FSuperObject["isDiscard"] = value; }

// Counts every array element, objects or not: for a list of one object and the number 5 the result
// is 2, and GetFilePath(1) gives an empty text.
int TVLMessage::GetFileCount() {
  const Json* list = Member(FSuperObject, "fileList");
  return list != nullptr && list->is_array() ? static_cast<int>(list->size()) : 0;
}

std::string TVLMessage::AsJson() { return WriteJson(FSuperObject); }

void TVLMessage::SetFileLocalContent(int index, const std::string& value) {
  if (Json* item = FileItem(index)) (*item)["localContent"] = value;
}

void TVLMessage::SetFileDownError(int index, const std::string& value) {
  if (Json* item = FileItem(index)) (*item)["downFileError"] = value;
}

std::string TVLMessage::GetTop() { return JsonValueText(Member(FSuperObject, "top")); }
// Stored as a string, not a JSON boolean; GetTop gives the same text for either form.
void TVLMessage::SetTop(bool value) { FSuperObject["top"] = value ? "true" : "false"; }
std::string TVLMessage::GetNotifyStyle() { return JsonValueText(Member(FSuperObject, "notifyStyle")); }
std::string TVLMessage::GetSendTime() { return JsonValueText(Member(FSuperObject, "sendTime")); }
std::string TVLMessage::GetExpireTime() { return JsonValueText(Member(FSuperObject, "expireTime")); }

}  // namespace push
