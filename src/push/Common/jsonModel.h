// Records that live as JSON objects.
//
// A record class publishes its data as named properties; the base classes
// turn them into a JSON object with one member of the same name each, and
// back. A record keeps the JSON object it was built from (its "super
// object") and merges its properties into it, so members it does not know
// survive a save. File-backed records load and save that object as a text
// file, plain or as AES hex text.
//
// Property kinds and their members:
//   64-bit and 32-bit integers -> JSON integer (unsigned 32-bit values are
//                                 written as signed 32-bit, as peers expect)
//   floating point, date-time  -> JSON number
//   text                       -> JSON string
// Reading is lenient: a missing member reads as 0 or empty text, a member
// of the wrong type as 0 (numbers) or as its JSON text (texts).
//
// Records are built in two steps, because the properties of a derived
// class do not exist while a base constructor runs: construct, then
// LoadFrom (from a JSON object) or Open (from a file, encrypted or not).
// CreateRecord and OpenRecord below do both steps.
//
// Records are not synchronised; their owners serialise access.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace push {

using Json = nlohmann::json;

// ---- Text form ------------------------------------------------------------

// The compact text of a JSON value, as this subsystem stores and sends it:
// no blanks or line breaks between tokens; inside strings only the quote,
// the backslash and control characters are escaped, every other character
// (non-ASCII included) is written as it is. Member order carries no meaning.
std::string WriteJson(const Json& value);

// The deepest nesting of arrays and objects the service reads. Copying,
// comparing or destroying a value recurses once per level, so a deeper
// document from the server or a peer could exhaust the stack.
inline constexpr int kMaxJsonDepth = 256;

// Parses the first JSON value of `text` (what follows it is ignored).
// Nothing when the text does not start with a valid JSON value, or when it
// nests arrays and objects more than kMaxJsonDepth levels deep (the
// outermost counting as level 1).
std::optional<Json> ParseJsonLenient(std::string_view text);

// As ParseJsonLenient, but an array or object opened deeper than
// kMaxJsonDepth does not refuse the whole text: it is read, without its
// contents, as a binary value (a kind no JSON text yields) marking the cut,
// so that the caller can refuse only the part that holds it (HoldsCut).
std::optional<Json> ParseJsonCuttingDeepValues(std::string_view text);

// True when `value` holds a cut made by ParseJsonCuttingDeepValues.
bool HoldsCut(const Json& value);

// A JSON number as an integer (a fraction is cut off); 0 for a missing
// member, a non-number or a number out of range.
std::int64_t JsonToInteger(const Json* member);

// WriteJson of an object with the values of `Token`, `AppSecret` and
// `Appkey` masked (see MaskSecret), for log lines.
std::string MaskSecretMembers(const Json& object);

// ---- Files ----------------------------------------------------------------

// Reads a record file: nothing when it is missing, unreadable, blank, or
// its text (decrypted first when it holds no "{") does not parse as a JSON
// object. A text without "{" is AES hex text under GetRecordKey() (PKCS#7,
// AES-128); one that is not hex or not whole blocks raises aes::Error.
std::optional<Json> LoadJsonFile(const std::filesystem::path& fileName);

// Writes the object's WriteJson text as the whole file (as AES hex text when
// `encrypt`), atomically, with permissions 0600: records hold tokens and
// secrets. The folder is made private (platform::MakePrivateFolder). Raises std::runtime_error when
// the file cannot be written.
void SaveJsonFile(const Json& object, const std::filesystem::path& fileName, bool encrypt);

// ---- Properties -----------------------------------------------------------

// The published properties of a record, in declaration order (ancestors
// first). A record class adds its own in PublishProperties.
class Properties {
 public:
  void Int64(std::string name, std::int64_t& field);
  void Int32(std::string name, std::int32_t& field);
  void UInt32(std::string name, std::uint32_t& field);
  void Float(std::string name, double& field);
  void Text(std::string name, std::string& field);
  // A text property read and written through accessors.
  void Text(std::string name, std::function<std::string()> get, std::function<void(const std::string&)> set);

  struct Property {
    std::string name;
    std::function<Json()> write;            // the member's value
    std::function<void(const Json*)> read;  // from the member; nullptr when missing
    Json zero;                              // written when `write` fails
  };
  const std::vector<Property>& items() const { return items_; }

 private:
  std::vector<Property> items_;
};

// ---- Records --------------------------------------------------------------

class TBaseObject {
 public:
  TBaseObject() = default;
  virtual ~TBaseObject() = default;
  TBaseObject(const TBaseObject&) = delete;
  TBaseObject& operator=(const TBaseObject&) = delete;

  // Copies the value's members into the super object (replacing existing
  // ones).
  virtual void SetSuperObject(const Json& value);
  virtual const Json& GetSuperObject();
  // Calls DoSave when set.
  virtual void Save();

  // An optional notification of Save.
  std::function<void()> DoSave;

 protected:
  Json FSuperObject = Json::object();
};

class TSerializeObject : public TBaseObject {
 public:
  // The constructor taking a JSON object: keeps it as the super object and
  // reads the properties from it.
  void LoadFrom(const Json& object);

  // SetSuperObject merges, then reads the properties from the value.
  void SetSuperObject(const Json& value) override;
  // The super object with the current properties merged in.
  const Json& GetSuperObject() override;

  // The properties as a JSON object, and as its text.
  Json ToJsonObject();
  std::string AsJson();
  // Sets every property from the member of the same name; does nothing for
  // a missing or empty ("{}") object.
  void FromJson(const Json* object);

 protected:
  virtual void PublishProperties(Properties& properties);
};

class TBaseFileObject : public TSerializeObject {
 public:
  // The constructor taking a file: the record is encrypted on save when
  // `isEncrypt` and the machine's `isEncrypt` switch are both on; it loads
  // the file when it exists, and starts empty otherwise (or when the file
  // loads as nothing). Raises aes::Error for a file of bad hex text.
  virtual void Open(const std::filesystem::path& fileName, bool isEncrypt);
  virtual void SetFileName(const std::filesystem::path& fileName);
  const std::filesystem::path& FileName() const { return FFileName; }
  bool IsEncrypt() const { return FisEncrypt; }

  // Merges the properties into the super object and writes it to the file
  // (nothing without a file name). Raises on write errors.
  void Save() override;

 protected:
  std::filesystem::path FFileName;
  bool FisEncrypt = false;
};

// Construct-and-load helpers for the two building forms.
template <class T>
std::unique_ptr<T> CreateRecord(const Json& object) {
  auto record = std::make_unique<T>();
  record->LoadFrom(object);
  return record;
}

template <class T>
std::unique_ptr<T> OpenRecord(const std::filesystem::path& fileName, bool isEncrypt) {
  auto record = std::make_unique<T>();
  record->Open(fileName, isEncrypt);
  return record;
}

}  // namespace push
