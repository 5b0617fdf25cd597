/*
 * Gives scripts a TRegistry object that works on the platform's registry. AddRegistry binds each
 * script heading to a C++ method. Those methods turn key names into full paths through Resolve and
 * act either on a hive directly or on the single open key in current_. Typed reads and writes
 * convert between script values and raw registry bytes, mostly by way of ReadData and WriteData,
 * which raise ScriptError when there is no usable key or value. Value access therefore needs a
 * successful OpenKey or OpenKeyReadOnly first.
 */
#include "Hostara/script/Registry.h"

#include <bit>
#include <cstdio>

#include "Hostara/script/Classes.h"
#include "Hostara/script/Engine.h"

namespace pascalscript {
namespace {

// The class library's messages, so scripts that show or compare them keep
// working.
ScriptError GetDataFailed(const std::string& name) { return ScriptError("Failed to get data for '" + name + "'"); }
// For a value that exists but has the wrong type or byte count; GetDataFailed covers one that
// cannot be read at all.
ScriptError InvalidType(const std::string& name) { return ScriptError("Invalid data type for '" + name + "'"); }

// Strips backslashes at both ends and keeps those between names: "\Software\App\" becomes
// "Software\App". Text made only of backslashes gives "", which stands for the root.
std::string TrimBackslashes(std::string_view s) {
  size_t begin = s.find_first_not_of('\\');
  if (begin == std::string_view::npos) return "";
  size_t end = s.find_last_not_of('\\');
  return std::string(s.substr(begin, end - begin + 1));
}

}  // namespace

// The key is checked before any member changes, so a refused root leaves the object as it was. The
// comparison is made in 64 bits, so only the exact unsigned values of the two constants match.
void TRegistry::SetRootKey(std::int64_t key) {
  platform::RegHive hive;
  if (key == HKEY_CURRENT_USER) {
    hive = platform::RegHive::CurrentUser;
  } else if (key == HKEY_LOCAL_MACHINE) {
    hive = platform::RegHive::LocalMachine;
  } else {
    char text[32];
    // The mask keeps the low 32 bits, so a negative number still prints as eight digits: -1 shows
    // as $FFFFFFFF.
    std::snprintf(text, sizeof text, "$%08llX", static_cast<unsigned long long>(key) & 0xFFFFFFFFull);
    throw ScriptError(std::string("Registry root key ") + text +
                      " is not available: use HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE");
  }
  // Setting the same root again must not close the open key.
  if (static_cast<std::uint32_t>(key) == root_) return;
  root_ = static_cast<std::uint32_t>(key);
  hive_ = hive;
  // The open key belongs to the previous hive. root_, hive_ and current_ have to agree, because
  // Resolve joins relative names to the path of current_ while the callers pass hive_.
  CloseKey();
}

std::string TRegistry::Resolve(const std::string& key) const {
  // This has to be decided on the untrimmed key, since trimming removes the leading backslash that
  // marks a path from the root. An empty key counts as relative and so names the open key itself.
  bool relative = key.empty() || key.front() != '\\';
  std::string path = TrimBackslashes(key);
  if (!relative || !current_ || current_->path().empty()) return path;
  if (path.empty()) return current_->path();
  // With "Software\App" open, "Sub" gives "Software\App\Sub", while "\Sub" has already returned as
  // "Sub" above.
  return current_->path() + "\\" + path;
}

// Shared by both ways of opening. The path is resolved while the old key is still open, so opening
// "Sub" descends from the current key.
bool TRegistry::Open(const std::string& key, bool canCreate, bool readOnly) {
  std::string path = Resolve(key);
  auto opened = canCreate ? platform::RegistryKey::Create(hive_, path) : platform::RegistryKey::Open(hive_, path);
  // A key that cannot be opened leaves the open one as it was.
  if (!opened) return false;
  current_ = std::move(opened);
  // Set only after success, so the flag always describes the key held in current_.
  readOnly_ = readOnly;
  return true;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) { return Open(key, canCreate, false); }
// Passes false for canCreate, so asking for read-only access never creates a key.
bool TRegistry::OpenKeyReadOnly(const std::string& key) { return Open(key, false, true); }

void TRegistry::CloseKey() {
  current_.reset();
  readOnly_ = false;
}

bool TRegistry::CreateKey(const std::string& key) {
  // The created key is dropped at once: CreateKey makes the key but does not open it, and current_
  // stays where it was.
  if (!platform::RegistryKey::Create(hive_, Resolve(key))) throw ScriptError("Failed to create key " + key);
  return true;
}

bool TRegistry::DeleteKey(const std::string& key) { return platform::RegistryKey::DeleteKey(hive_, Resolve(key)); }

bool TRegistry::KeyExists(const std::string& key) const {
  return platform::RegistryKey::KeyExists(hive_, Resolve(key));
}

// Without an open key the answer is False rather than an error.
bool TRegistry::ValueExists(const std::string& name) const { return current_ && current_->ValueExists(name); }

bool TRegistry::DeleteValue(const std::string& name) const {
  // The tests run from left to right, so a missing or read-only key answers False before the
  // platform is asked to delete anything.
  return current_ && !readOnly_ && current_->DeleteValue(name);
}

// No open key and a missing value end in the same exception. ReadInteger and ReadFloat rely on
// this and check only type and size afterwards.
platform::RegValue TRegistry::ReadData(const std::string& name) const {
  std::optional<platform::RegValue> value;
  if (current_) value = current_->ReadValue(name);
  if (!value) throw GetDataFailed(name);
  return *value;
}

void TRegistry::WriteData(const std::string& name, const platform::RegValue& value) const {
  // A key opened read-only, none open, or one deleted since it was opened.
  if (!current_ || readOnly_ || !current_->WriteValue(name, value)) {
    throw ScriptError("Failed to set data for '" + name + "'");
  }
}

std::string TRegistry::ReadString(const std::string& name) const {
  std::optional<platform::RegValue> value;
  // Does not go through ReadData, because that would raise for a missing value where this method
  // has to return an empty string.
  if (current_) value = current_->ReadValue(name);
  if (!value) return "";
  if (value->type != platform::RegType::String && value->type != platform::RegType::ExpandString) {
    throw InvalidType(name);
  }
  return value->data;
}

void TRegistry::WriteString(const std::string& name, const std::string& text) const {
  WriteData(name, platform::RegValue::String(text));
}

std::int32_t TRegistry::ReadInteger(const std::string& name) const {
  platform::RegValue value = ReadData(name);
  // The size check also protects the loop below, which reads four bytes without testing bounds.
  if (value.type != platform::RegType::DWord || value.data.size() != 4) throw InvalidType(name);
  std::uint32_t n = 0;
  // Builds the number from little-endian bytes, highest first: 01 02 00 00 gives 0x00000201, or
  // 513. The unsigned char cast stops bytes of 0x80 and above from being sign-extended into the
  // result.
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(value.data[static_cast<size_t>(i)]);
  // Stored FF FF FF FF comes back as -1, matching the unsigned cast in WriteInteger.
  return static_cast<std::int32_t>(n);
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) const {
  WriteData(name, platform::RegValue::DWord(static_cast<std::uint32_t>(value)));
}

double TRegistry::ReadFloat(const std::string& name) const {
  platform::RegValue value = ReadData(name);
  // Binary data can have any length, so only exactly eight bytes are accepted as a Double.
  if (value.type != platform::RegType::Binary || value.data.size() != sizeof(double)) throw InvalidType(name);
  std::uint64_t bits = 0;
  // Mirrors the loop in WriteFloat; the two byte orders must change together or stored values stop
  // reading back.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(value.data[static_cast<size_t>(i)]);
  return std::bit_cast<double>(bits);
}

void TRegistry::WriteFloat(const std::string& name, double value) const {
  // The Double's bytes in little-endian order, as the class library stores them.
  auto bits = std::bit_cast<std::uint64_t>(value);
  std::string bytes(sizeof bits, '\0');
  // For 1.0 the bits are 0x3FF0000000000000, so six zero bytes are followed by F0 and 3F.
  for (size_t i = 0; i < sizeof bits; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  WriteData(name, platform::RegValue::Binary(bytes));
}

std::vector<std::string> TRegistry::ValueNames() const { return current_ ? current_->ValueNames() : std::vector<std::string>{}; }
std::vector<std::string> TRegistry::KeyNames() const { return current_ ? current_->SubKeyNames() : std::vector<std::string>{}; }

void AddRegistry(Engine& e) {
  // Skips the type if something has already registered it. It must exist before the constants and
  // the RootKey property, which name it.
  if (!e.Lib().FindType("hkey")) e.AddType("HKEY", "Cardinal");
  e.AddConstant("HKEY_CURRENT_USER", "HKEY", Value::Int(TRegistry::HKEY_CURRENT_USER));
  e.AddConstant("HKEY_LOCAL_MACHINE", "HKEY", Value::Int(TRegistry::HKEY_LOCAL_MACHINE));

  using Args = std::vector<Value>;
  using R = TRegistry;
  // GetValueNames/GetKeyNames fill a list the script owns, as the class
  // library's do: cleared first, then one name per line.
  auto fill = [](Value& list, const std::vector<std::string>& names) {
    // A script can pass a list variable that it never created, so this is checked before the
    // object is dereferenced.
    if (list.kind != Kind::Obj || !list.obj) throw ScriptError("Access to a nil object");
    TStringList& l = ClassBuilder::Cast<TStringList>(*list.obj);
    // The names were collected before this call, so the list is emptied even when no key is open
    // and there is nothing to add.
    l.items.clear();
    for (const auto& name : names) l.Add(name);
    return Value();
  };
  e.AddClass("TRegistry", "TObject")
      .Constructor("constructor Create", [](Args&) { return std::make_shared<R>(); })
      .PropertyOf<R>("RootKey", "HKEY", [](R& r) { return Value::Int(r.RootKey()); },
                     [](R& r, const Value& v) { r.SetRootKey(v.AsInt()); })
      .PropertyOf<R>("CurrentPath", "String", [](R& r) { return Value::Str(r.CurrentPath()); }, nullptr)
      .MethodOf<R>("function OpenKey(const Key: String; CanCreate: Boolean): Boolean",
                   [](R& r, Args& a) { return Value::Bool(r.OpenKey(a[0].AsStr(), a[1].AsBool())); })
      .MethodOf<R>("function OpenKeyReadOnly(const Key: String): Boolean",
                   [](R& r, Args& a) { return Value::Bool(r.OpenKeyReadOnly(a[0].AsStr())); })
      .MethodOf<R>("procedure CloseKey", [](R& r, Args&) {
        r.CloseKey();
        return Value();
      })
      .MethodOf<R>("function CreateKey(const Key: String): Boolean",
                   [](R& r, Args& a) { return Value::Bool(r.CreateKey(a[0].AsStr())); })
      .MethodOf<R>("function DeleteKey(const Key: String): Boolean",
                   [](R& r, Args& a) { return Value::Bool(r.DeleteKey(a[0].AsStr())); })
      .MethodOf<R>("function KeyExists(const Key: String): Boolean",
                   [](R& r, Args& a) { return Value::Bool(r.KeyExists(a[0].AsStr())); })
      .MethodOf<R>("function ValueExists(const Name: String): Boolean",
                   [](R& r, Args& a) { return Value::Bool(r.ValueExists(a[0].AsStr())); })
      .MethodOf<R>("function DeleteValue(const Name: String): Boolean",
                   [](R& r, Args& a) { return Value::Bool(r.DeleteValue(a[0].AsStr())); })
      .MethodOf<R>("function ReadString(const Name: String): String",
                   [](R& r, Args& a) { return Value::Str(r.ReadString(a[0].AsStr())); })
      .MethodOf<R>("procedure WriteString(const Name, Value: String)", [](R& r, Args& a) {
        r.WriteString(a[0].AsStr(), a[1].AsStr());
        return Value();
      })
      .MethodOf<R>("function ReadInteger(const Name: String): Integer",
                   [](R& r, Args& a) { return Value::Int(r.ReadInteger(a[0].AsStr())); })
      .MethodOf<R>("procedure WriteInteger(const Name: String; Value: Integer)", [](R& r, Args& a) {
        r.WriteInteger(a[0].AsStr(), static_cast<std::int32_t>(a[1].AsInt()));
        return Value();
      })
      .MethodOf<R>("function ReadBool(const Name: String): Boolean",
                   [](R& r, Args& a) { return Value::Bool(r.ReadBool(a[0].AsStr())); })
      .MethodOf<R>("procedure WriteBool(const Name: String; Value: Boolean)", [](R& r, Args& a) {
        r.WriteBool(a[0].AsStr(), a[1].AsBool());
        return Value();
      })
      .MethodOf<R>("function ReadFloat(const Name: String): Double",
                   [](R& r, Args& a) { return Value::Float(r.ReadFloat(a[0].AsStr())); })
      .MethodOf<R>("procedure WriteFloat(const Name: String; Value: Double)", [](R& r, Args& a) {
        r.WriteFloat(a[0].AsStr(), a[1].AsFloat());
        return Value();
      })
      .MethodOf<R>("procedure GetValueNames(Strings: TStrings)",
                   [fill](R& r, Args& a) { return fill(a[0], r.ValueNames()); })
      .MethodOf<R>("procedure GetKeyNames(Strings: TStrings)",
                   [fill](R& r, Args& a) { return fill(a[0], r.KeyNames()); });
}

}  // namespace pascalscript
