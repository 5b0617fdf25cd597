/*
 * Answers environment, registry and ini-file requests by turning the given names into platform
 * calls and the results into UTF-16 text or JSON. Registry calls first split the name into key and
 * value name, then pick a hive: with root 0, reads try the user's classes before the machine's,
 * while a write settles on one of the two. Ini calls map the file name with HostPath, and the ini
 * readers cut lists and values to fixed sizes. A missing key or value comes back as false or empty
 * text. The ini writers turn std::invalid_argument into false and let other exceptions pass.
 */
#include "VLNative/local/NativeSettings.h"

#include <optional>
#include <stdexcept>

#include "VLNative/core/NativeHost.h"
#include "VLNative/json/GJsonIntf.h"
#include "platform/Environment.h"
#include "platform/IniFile.h"
#include "platform/Registry.h"
#include "platform/TextConv.h"

namespace vlnative {
namespace {

constexpr size_t kNameListChars = 66560;
constexpr size_t kSectionValueChars = 2047;
constexpr size_t kValueChars = 511;

std::u16string W(std::string_view s) { return platform::Utf8ToUtf16(s); }

struct TRegName {
  std::string key;
  std::string value;
  bool keyItself = false;
};

// Splits at the last backslash: "Software\App\Name" gives key "Software\App" and value "Name",
// while a name without a backslash is a value name under an empty key.
TRegName SplitRegName(std::string_view name) {
  TRegName r;
  const size_t cut = name.rfind('\\');
  if (cut == std::string_view::npos) {
    r.value = std::string(name);
  } else {
    r.key = std::string(name.substr(0, cut));
    r.value = std::string(name.substr(cut + 1));
  }
  // Taken before "(default)" is cleared: both forms end with an empty value name, and this flag is
  // what tells the key itself from its default value.
  r.keyItself = r.value.empty();
  if (platform::SameText(r.value, "(default)")) r.value.clear();
  return r;
}

std::string ClassesPath(const std::string& key) {
  return key.empty() ? std::string("Software\\Classes") : "Software\\Classes\\" + key;
}

// The hive and path a root names for reading: nothing for an unsupported
// root or a key that exists nowhere.
std::optional<platform::RegistryKey> OpenForRead(int64_t root, const std::string& key) {
  switch (root) {
    case 0:
      // A user key hides the machine's key here even when it lacks the wanted value;
      // GetRegKeyValue makes up for that.
      if (auto k = platform::RegistryKey::Open(platform::RegHive::CurrentUser, ClassesPath(key))) return k;
      return platform::RegistryKey::Open(platform::RegHive::LocalMachine, ClassesPath(key));
    case 1:
      return platform::RegistryKey::Open(platform::RegHive::CurrentUser, key);
    case 2:
      return platform::RegistryKey::Open(platform::RegHive::LocalMachine, key);
    default:
      return std::nullopt;
  }
}

// The hive and path a root names for writing: the classes view writes to
// the user's key when it exists there, else to the machine's.
bool WriteTarget(int64_t root, const std::string& key, platform::RegHive& hive, std::string& path) {
  switch (root) {
    case 0:
      path = ClassesPath(key);
      // A key found in neither hive goes to the machine's, so SetRegKeyValue creates new classes
      // there.
      hive = platform::RegistryKey::KeyExists(platform::RegHive::CurrentUser, path) ? platform::RegHive::CurrentUser
                                                                                   : platform::RegHive::LocalMachine;
      return true;
    case 1:
      hive = platform::RegHive::CurrentUser;
      path = key;
      return true;
    case 2:
      hive = platform::RegHive::LocalMachine;
      path = key;
      return true;
    default:
      return false;
  }
}

// "0x.." as the class library's integer conversion reads it; 0 when invalid.
uint32_t HexValue(std::string_view text) {
  // The caller has checked for "0x". Leading zeros are dropped next so that they don't count
  // towards the eight digits that fit 32 bits: "0x0000000001F" becomes "1F", which is 1 * 16 + 15
  // = 31.
  std::string_view digits = text.substr(2);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 8) return 0;
  uint32_t v = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return 0;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

std::u16string Cut(std::u16string text, size_t chars) {
  if (text.size() > chars) text.resize(chars);
  return text;
}

std::filesystem::path IniPath(std::string_view file) { return HostPath(file); }

}  // namespace

// ---- environment -------------------------------------------------------------

bool EnvVarExists(std::string_view name) { return platform::env::Exists(name); }

// An unset variable reads as empty text, not as an error.
std::string GetEnvVar(std::string_view name) { return platform::env::Get(name).value_or(std::string()); }

bool SetEnvVar(std::string_view name, std::string_view value) { return platform::env::Set(name, value); }

// ---- registry ------------------------------------------------------------------

bool RegKeyExists(std::string_view keyName) {
  const TRegName n = SplitRegName(keyName);
  auto key = platform::RegistryKey::Open(platform::RegHive::CurrentUser, n.key);
  if (!key) key = platform::RegistryKey::Open(platform::RegHive::LocalMachine, n.key);
  if (!key) return false;
  if (n.keyItself) return true;
  return key->ValueExists(n.value);
}

std::u16string GetRegKeyValue(int64_t root, std::string_view keyName) {
  const TRegName n = SplitRegName(keyName);
  const auto key = OpenForRead(root, n.key);
  if (!key || n.keyItself) return {};
  auto value = key->ReadValue(n.value);
  // Only a key opened in the user's hive needs the second look; otherwise the machine's key has
  // just been read.
  if (!value && root == 0 && key->hive() == platform::RegHive::CurrentUser) {
    // The classes view merges the two hives: a value the user's key lacks
    // comes from the machine's.
    if (const auto machine = platform::RegistryKey::Open(platform::RegHive::LocalMachine, ClassesPath(n.key))) {
      value = machine->ReadValue(n.value);
    }
  }
  if (!value) return {};
  // The data up to the first NUL, read as text whatever its type.
  const std::string& data = value->data;
  // Without a NUL, find gives npos and substr keeps the whole data.
  return W(std::string_view(data).substr(0, data.find('\0')));
}

bool SetRegKeyValue(int64_t root, std::string_view keyName, std::string_view value) {
  const TRegName n = SplitRegName(keyName);
  platform::RegHive hive{};
  std::string path;
  if (!WriteTarget(root, n.key, hive, path)) return false;
  const auto key = platform::RegistryKey::Create(hive, path);
  if (!key) return false;
  // Only a lower-case "0x" with something after it makes a number: "0x10" is stored as the DWORD
  // 16 and "0xZZ" as 0, while "0x" alone stays a string.
  if (value.size() > 2 && value.substr(0, 2) == "0x") return key->WriteDWord(n.value, HexValue(value));
  return key->WriteString(n.value, value);
}

bool DeleteRegKey(int64_t root, std::string_view keyName) {
  const TRegName n = SplitRegName(keyName);
  platform::RegHive hive{};
  std::string path;
  if (!WriteTarget(root, n.key, hive, path)) return false;
  // Open, not Create, so that deleting from a missing key makes nothing. With root 0 the user's
  // key is the one chosen if it exists; once it is gone, reads can find the machine's.
  const auto key = platform::RegistryKey::Open(hive, path);
  if (!key) return false;
  if (n.keyItself) {
    // As the system does, a key that still has sub-keys stays.
    if (!key->SubKeyNames().empty()) return false;
    return platform::RegistryKey::DeleteKey(hive, path);
  }
  return key->DeleteValue(n.value);
}

// ---- ini files --------------------------------------------------------------------

std::u16string GetIniSections(std::string_view file) {
  vljson::IJsonArrayPtr list = vljson::NewJsonArray();
  size_t used = 1;  // the list's closing NUL
  for (const std::string& name : platform::ini::ReadSections(IniPath(file))) {
    const std::u16string w = W(name);
    // A name costs its UTF-16 length plus a NUL: names of 3 and 5 units bring the total to 1 + 4 +
    // 6 = 11. The first name that doesn't fit ends the list, even if a shorter one follows.
    if (used + w.size() + 1 > kNameListChars) break;
    used += w.size() + 1;
    list->AddString(w);
  }
  return list->ToStrictJson();
}

std::u16string GetIniSectionValues(std::string_view file, std::string_view section) {
  vljson::IJsonArrayPtr list = vljson::NewJsonArray();
  platform::IniFile ini(IniPath(file));
  size_t used = 1;
  for (const auto& [key, value] : ini.ReadSectionValues(section)) {
    const std::u16string w = W(key);
    // Only key names count towards this limit; values are cut one by one below.
    if (used + w.size() + 1 > kNameListChars) break;
    used += w.size() + 1;
    vljson::IJsonObjectPtr rec = vljson::NewJsonObject();
    rec->PutString(u"key", w);
    rec->PutString(u"value", Cut(W(value), kSectionValueChars));
    list->AddObject(rec);
  }
  return list->ToStrictJson();
}

std::u16string GetIniValue(std::string_view file, std::string_view section, std::string_view key,
                           std::string_view def) {
  // The cut applies to whatever ReadString returns, a long default included.
  return Cut(W(platform::ini::ReadString(IniPath(file), section, key, def)), kValueChars);
}

bool SetIniValue(std::string_view file, std::string_view section, std::string_view key, std::string_view value) {
  if (file.empty()) return false;
  try {
    return platform::ini::WriteString(IniPath(file), section, key, value);
  } catch (const std::invalid_argument&) {
    return false;  // a name or value that would break the file's lines
  }
}

bool DeleteIniSection(std::string_view file, std::string_view section) {
  if (file.empty()) return false;
  try {
    return platform::ini::EraseSection(IniPath(file), section);
  } catch (const std::invalid_argument&) {
    return false;
  }
}

bool DeleteIniKey(std::string_view file, std::string_view section, std::string_view key) {
  if (file.empty()) return false;
  try {
    return platform::ini::DeleteKey(IniPath(file), section, key);
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace vlnative
