/*
 * Turns records into compact JSON text and back, and keeps that text in files, plain or encrypted.
 * PublishProperties fills a list of named write and read closures; ToJsonObject runs the write
 * side and FromJson the read side. Saving goes from GetSuperObject through WriteJson and optional
 * encryption to an atomic replace, and loading comes back through LoadJsonFile and LoadFrom. The
 * closures refer to the record's own fields, so a property list must not outlive its record.
 */
#include "push/Common/jsonModel.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "base/aes/AES.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "push/Common/DebugLogClass.h"
#include "push/Common/PubUtils.h"

namespace push {

namespace fs = std::filesystem;

// ---- Text form ------------------------------------------------------------

namespace {

void WriteString(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Unsigned, because plain char may be signed: the bytes of a non-ASCII character would then be
    // negative, pass the test below 0x20 and be escaped as control characters.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Control characters written raw would make the text invalid JSON
        // for every standard reader (our own and the pages' included).
        if (byte < 0x20) {
          out += "\\u00";
          out += kDigits[byte >> 4];
          out += kDigits[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Strings go through WriteString and not the library's dump, which by default raises on invalid
// UTF-8; here such bytes are copied as they are.
void WriteScalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: WriteString(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    // Kept apart from the signed case: a value above the signed 64-bit maximum would come out
    // negative there.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    // The library's shortest text that reads back as the same double;
    // NaN and infinities become null.
    case Json::value_t::number_float: out += value.dump(); break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    default: out += "null"; break;  // null, discarded, binary
  }
}

}  // namespace

std::string WriteJson(const Json& value) {
  // Iterative, so a deeply nested document cannot exhaust the stack.
  struct Frame {
    // Points into the caller's value, which must stay unchanged until the text is finished.
    const Json* container;
    Json::const_iterator next;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Json& item) {
    if (item.is_object() || item.is_array()) {
      out += item.is_object() ? '{' : '[';
      stack.push_back({&item, item.cbegin()});
    } else {
      WriteScalar(out, item);
    }
  };
  open(value);
  // Each pass either closes the innermost container or writes one of its items. For {"a":[1,2]}
  // the stack holds the object, then object and array, then the object again, and the loop ends
  // when it is empty.
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    if (top.container->is_object()) {
      WriteString(out, top.next.key());
      out += ':';
    }
    const Json& item = *top.next;
    // Advanced before open, which may push a frame and move the others in memory. `item` stays
    // valid because it refers to the document, not to the stack.
    ++top.next;
    open(item);  // may grow the stack: `top` is not used after this
  }
  return out;
}

namespace {

// Builds the value as the library's own builder does (without recursion),
// counting the levels of arrays and objects: one opened deeper than
// kMaxJsonDepth either fails the parse or, when `cut`, becomes a binary
// marker whose contents are skipped.
class DepthLimitedBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  // `result` is filled in place and must outlive the builder. The false tells the library's
  // builder not to raise on parse errors; failure is reported by return value instead.
  DepthLimitedBuilder(Json& result, bool cut) : dom_(result, false), cut_(cut) {}

  // In all these callbacks true means "go on reading", so a skipped value is still checked for
  // syntax but never reaches the library's builder.
  bool null() { return skipping() || dom_.null(); }
  bool boolean(bool value) { return skipping() || dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return skipping() || dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return skipping() || dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return skipping() || dom_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return skipping() || dom_.string(value); }
  bool binary(Json::binary_t& value) { return skipping() || dom_.binary(value); }
  bool key(Json::string_t& value) { return skipping() || dom_.key(value); }
  bool start_object(std::size_t size) { return Open([&] { return dom_.start_object(size); }); }
  bool end_object() { return Close([&] { return dom_.end_object(); }); }
  bool start_array(std::size_t size) { return Open([&] { return dom_.start_array(size); }); }
  bool end_array() { return Close([&] { return dom_.end_array(); }); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool skipping() const { return cutAt_ > 0; }

  template <class F>
  bool Open(F open) {
    // Counted even while skipping, so that Close can recognise the bracket that ends the cut
    // container.
    ++depth_;
    if (skipping()) return true;
    if (depth_ <= kMaxJsonDepth) return open();
    if (!cut_) return false;
    // With a limit of 256, an array opened at level 257 sets cutAt_ to 257. Containers at 258 and
    // deeper only move the counter.
    cutAt_ = depth_;
    Json::binary_t marker;
    // The marker takes the place of the container, so a key read just before it still gets a
    // value.
    return dom_.binary(marker);
  }

  template <class F>
  bool Close(F close) {
    const int level = depth_--;
    if (!skipping()) return close();
    // Closing level 258 leaves the skip on; closing 257 ends it. That close is not passed on
    // either, because the library's builder never saw the matching open.
    if (level == cutAt_) cutAt_ = 0;
    return true;
  }

  Dom dom_;
  bool cut_;
  int depth_ = 0;
  int cutAt_ = 0;  // the level of the container being skipped; 0: none
};

std::optional<Json> ParseLimited(std::string_view text, bool cut) {
  Json value;
  DepthLimitedBuilder builder(value, cut);
  // Not strict: reading stops after the first complete value instead of
  // requiring the end of the input.
  try {
    // False comes back for bad syntax and, without `cut`, for nesting that is too deep; callers
    // cannot tell the two apart.
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, false)) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<Json> ParseJsonLenient(std::string_view text) { return ParseLimited(text, false); }

std::optional<Json> ParseJsonCuttingDeepValues(std::string_view text) { return ParseLimited(text, true); }

bool HoldsCut(const Json& value) {
  // Values come from the reader above, so the walk is at most
  // kMaxJsonDepth levels deep.
  if (value.is_binary()) return true;
  if (!value.is_structured()) return false;
  for (const auto& item : value)
    if (HoldsCut(item)) return true;
  return false;
}

std::string MaskSecretMembers(const Json& object) {
  if (!object.is_object()) return WriteJson(object);
  // The masking works on a new object, so the caller's values stay usable. Names are compared
  // exactly, upper and lower case included.
  Json masked = Json::object();
  for (const auto& [name, value] : object.items()) {
    const bool secret = name == "Token" || name == "AppSecret" || name == "Appkey";
    masked.emplace(name, secret && value.is_string() ? Json(MaskSecret(value.get_ref<const std::string&>())) : value);
  }
  return WriteJson(masked);
}

// ---- Files ----------------------------------------------------------------

namespace {

// Everything up to the space counts as blank, control characters and zero bytes included, and so
// does an empty text. A file of nothing but zero bytes therefore reads as missing.
bool IsBlank(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

}  // namespace

std::optional<Json> LoadJsonFile(const fs::path& fileName) {
  // Writers replace files atomically, so a reader never meets a file that is
  // half written or locked; one that cannot be opened reads as missing.
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = std::move(content).str();
  if (in.bad() || IsBlank(text)) return std::nullopt;
  // The content decides, not a setting: a JSON object has a "{" and hex text cannot. A file
  // written in either form therefore still loads after the encryption setting has changed.
  if (text.find('{') == std::string::npos) text = aes::DecryptHexText(text, GetRecordKey(), true, aes::kKeySize128);
  auto parsed = ParseJsonLenient(text);
  // An array or a single value is refused too, since a record needs named members.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

void SaveJsonFile(const Json& object, const fs::path& fileName, bool encrypt) {
  std::string text = WriteJson(object);
  if (encrypt) text = aes::EncryptToHexText(text, GetRecordKey(), true, aes::kKeySize128);
  // Before the write, because the replacement needs an existing folder.
  platform::MakePrivateFolder(fileName.parent_path());
  std::string error;
  if (!platform::ReplaceFileAtomically(fileName, text, error, kPrivateFileMode))
    throw std::runtime_error(error);
}

// ---- Properties -----------------------------------------------------------

std::int64_t JsonToInteger(const Json* member) {
  if (member == nullptr) return 0;
  if (member->is_number_integer()) return member->get<std::int64_t>();
  if (member->is_number_float()) {
    const double value = member->get<double>();
    // The bound lies just under 2^63 (about 9.22e18), beyond which the cast would be undefined.
    // 3.9 gives 3 and -3.9 gives -3; NaN and larger values fall through to 0.
    if (std::isfinite(value) && std::abs(value) < 9.2e18) return static_cast<std::int64_t>(value);
  }
  return 0;
}

void Properties::Int64(std::string name, std::int64_t& field) {
  items_.push_back({std::move(name), [&field] { return Json(field); },
                    [&field](const Json* member) { field = JsonToInteger(member); }, Json(0)});
}

void Properties::Int32(std::string name, std::int32_t& field) {
  items_.push_back({std::move(name), [&field] { return Json(field); },
                    [&field](const Json* member) { field = static_cast<std::int32_t>(JsonToInteger(member)); },
                    Json(0)});
}

void Properties::UInt32(std::string name, std::uint32_t& field) {
  // The value 4294967295 is written as -1; reading casts -1 back to 4294967295, so the round trip
  // loses nothing.
  items_.push_back({std::move(name), [&field] { return Json(static_cast<std::int32_t>(field)); },
                    [&field](const Json* member) { field = static_cast<std::uint32_t>(JsonToInteger(member)); },
                    Json(0)});
}

void Properties::Float(std::string name, double& field) {
  items_.push_back({std::move(name),
                    [&field] {
                      // ToJsonObject catches this and writes the property's `zero`, so the member
                      // becomes 0 and not null.
                      if (!std::isfinite(field)) throw std::domain_error("not a finite number");
                      return Json(field);
                    },
                    [&field](const Json* member) {
                      field = member != nullptr && member->is_number() ? member->get<double>() : 0.0;
                    },
                    Json(0)});
}

void Properties::Text(std::string name, std::string& field) {
  Text(
      std::move(name), [&field] { return field; }, [&field](const std::string& value) { field = value; });
}

void Properties::Text(std::string name, std::function<std::string()> get,
                      std::function<void(const std::string&)> set) {
  items_.push_back({std::move(name), [get = std::move(get)] { return Json(get()); },
                    [set = std::move(set)](const Json* member) {
                      // Missing and null both clear the text. Other kinds arrive as their JSON
                      // text: the number 12 reads as "12".
                      if (member == nullptr || member->is_null()) set({});
                      else if (member->is_string()) set(member->get_ref<const std::string&>());
                      else set(WriteJson(*member));
                    },
                    Json("")});
}

// ---- Records --------------------------------------------------------------

void TBaseObject::SetSuperObject(const Json& value) {
  // Members of the same name are replaced whole and the others stay. Anything but an object is
  // ignored, as update would raise on it.
  if (value.is_object()) FSuperObject.update(value);
}

const Json& TBaseObject::GetSuperObject() { return FSuperObject; }

void TBaseObject::Save() {
  if (DoSave) DoSave();
}

void TSerializeObject::LoadFrom(const Json& object) {
  // With an empty object FromJson returns at once, so the fields keep the values they were
  // constructed with.
  FSuperObject = object.is_object() ? object : Json::object();
  // Read from a copy: accessor properties may write into the super object.
  const Json source = FSuperObject;
  FromJson(&source);
}

void TSerializeObject::SetSuperObject(const Json& value) {
  TBaseObject::SetSuperObject(value);
  // Reads from `value` alone, not from the merged object: a property without a member there is
  // reset to 0 or empty text, and the next GetSuperObject merges that in. An empty object resets
  // nothing.
  FromJson(&value);
}

const Json& TSerializeObject::GetSuperObject() {
  // The reference returned is to the kept object itself, so a later call changes what an earlier
  // caller still holds.
  FSuperObject.update(ToJsonObject());
  return FSuperObject;
}

void TSerializeObject::PublishProperties(Properties&) {}

Json TSerializeObject::ToJsonObject() {
  Properties properties;
  PublishProperties(properties);
  Json object = Json::object();
  for (const auto& property : properties.items()) {
    try {
      object[property.name] = property.write();
    } catch (const std::exception&) {
      object[property.name] = property.zero;  // one bad property does not spoil the others
    }
  }
  return object;
}

std::string TSerializeObject::AsJson() { return WriteJson(ToJsonObject()); }

void TSerializeObject::FromJson(const Json* object) {
  if (object == nullptr || !object->is_object() || object->empty()) return;
  Properties properties;
  PublishProperties(properties);
  for (const auto& property : properties.items()) {
    const auto it = object->find(property.name);
    // A missing member is passed on as nullptr rather than skipped, which is how a field returns
    // to 0 or empty text.
    property.read(it == object->end() ? nullptr : &*it);
  }
}

void TBaseFileObject::Open(const fs::path& fileName, bool isEncrypt) {
  // Affects saving only, since LoadJsonFile looks at the content. A plain file opened with
  // encryption on becomes hex text at the next Save.
  FisEncrypt = isEncrypt && GetSwitchBoolean("isEncrypt", true);
  SetFileName(fileName);
  std::optional<Json> loaded;
  if (fs::exists(fileName)) loaded = LoadJsonFile(fileName);
  LoadFrom(loaded ? *loaded : Json::object());
}

void TBaseFileObject::SetFileName(const fs::path& fileName) { FFileName = fileName; }

void TBaseFileObject::Save() {
  // A record without a file name lives in memory only, and saving it is not an error.
  if (FFileName.empty()) return;
  SaveJsonFile(GetSuperObject(), FFileName, FisEncrypt);
}

}  // namespace push
