// A file-backed stand-in for the Windows registry: keys holding typed values
// under the two hives the programs use.
//
//   RegHive::CurrentUser   <user configuration folder>/registry/user.reg
//                          ($VORELTA_CONFIG_DIR, else $XDG_CONFIG_HOME/vorelta,
//                          else $HOME/.config/vorelta)
//   RegHive::LocalMachine  <drive>/.registry/machine.reg
//
// The user's hive is readable by the user only (folder 0700, file 0600); the
// machine's hive by everybody, writable as its folder allows.
//
// Key paths are written as on Windows (`Software\Vorelta\X`); key and value
// names compare without ASCII case and keep the spelling they were created
// with. The empty value name is the key's default value. Subkeys enumerate in
// name order, values in the order they were first written.
//
// Every change is one locked read-modify-write of the hive file followed by
// an atomic replace (AtomicFile.h): writers of several processes lose nothing
// of each other's changes, readers never see a half-written file, and a
// process killed mid-write leaves the previous state. Reads take no lock and
// always see the file as it is now; a RegistryKey holds no cached data, so a
// key deleted by another process simply reads as empty and refuses writes.
//
// Value data: strings are UTF-8 text; a DWORD is 32 bits, a QWORD 64 bits;
// binary data is any bytes; a multi-string is a list of texts (empty texts
// allowed) that must not contain NUL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegHive { CurrentUser, LocalMachine };

// The type numbers are those of the Windows registry.
enum class RegType : uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  DWord = 4,         // REG_DWORD
  MultiString = 7,   // REG_MULTI_SZ
  QWord = 11,        // REG_QWORD
};

// A value as stored: its type and its bytes. For strings the bytes are the
// text; for DWORD/QWORD 4/8 little-endian bytes; for a multi-string every
// item followed by one NUL.
struct RegValue {
  RegType type = RegType::None;
  std::string data;

  static RegValue String(std::string_view text) { return {RegType::String, std::string(text)}; }
  static RegValue ExpandString(std::string_view text) { return {RegType::ExpandString, std::string(text)}; }
  static RegValue Binary(std::string_view bytes) { return {RegType::Binary, std::string(bytes)}; }
  static RegValue DWord(uint32_t value);
  static RegValue QWord(uint64_t value);
  // Throws std::invalid_argument when an item contains NUL.
  static RegValue MultiString(const std::vector<std::string>& items);

  bool operator==(const RegValue&) const = default;
};

// The file that holds a hive.
std::filesystem::path RegistryHivePath(RegHive hive);

class RegistryKey {
 public:
  // Opens an existing key (the empty path is the hive's root, which always
  // exists); nothing when the key does not exist.
  static std::optional<RegistryKey> Open(RegHive hive, std::string_view path);
  // Opens the key, creating it and its missing parents. `created` tells
  // whether this call made it (decided under the hive's lock, so of two
  // processes creating one key exactly one is told so). Nothing on an I/O
  // error or an invalid path (an empty component other than at the ends).
  static std::optional<RegistryKey> Create(RegHive hive, std::string_view path, bool* created = nullptr);
  // Deletes the key with all its subkeys and values. False when the key did
  // not exist, is the root, or on an I/O error.
  static bool DeleteKey(RegHive hive, std::string_view path);
  static bool KeyExists(RegHive hive, std::string_view path);

  RegHive hive() const { return hive_; }
  // The path as given to Open/Create, without leading or trailing backslashes.
  const std::string& path() const { return path_; }

  bool Exists() const { return KeyExists(hive_, path_); }
  std::optional<RegValue> ReadValue(std::string_view name) const;
  bool ValueExists(std::string_view name) const { return ReadValue(name).has_value(); }
  // Typed reads: nothing when the value is missing or of another type.
  // ReadString takes String and ExpandString values.
  std::optional<std::string> ReadString(std::string_view name) const;
  std::optional<uint32_t> ReadDWord(std::string_view name) const;
  std::optional<uint64_t> ReadQWord(std::string_view name) const;
  std::optional<std::string> ReadBinary(std::string_view name) const;
  std::optional<std::vector<std::string>> ReadMultiString(std::string_view name) const;

  // Writes replace a value of any type. False when the key no longer exists,
  // the value is malformed (a DWORD that is not 4 bytes, ...) or on an I/O
  // error.
  bool WriteValue(std::string_view name, const RegValue& value) const;
  bool WriteString(std::string_view name, std::string_view text) const { return WriteValue(name, RegValue::String(text)); }
  bool WriteExpandString(std::string_view name, std::string_view text) const {
    return WriteValue(name, RegValue::ExpandString(text));
  }
  bool WriteDWord(std::string_view name, uint32_t value) const { return WriteValue(name, RegValue::DWord(value)); }
  bool WriteQWord(std::string_view name, uint64_t value) const { return WriteValue(name, RegValue::QWord(value)); }
  bool WriteBinary(std::string_view name, std::string_view bytes) const { return WriteValue(name, RegValue::Binary(bytes)); }
  bool WriteMultiString(std::string_view name, const std::vector<std::string>& items) const;
  // False when the value did not exist or on an I/O error.
  bool DeleteValue(std::string_view name) const;

  // Read-modify-write of one value under the hive's lock: `edit` gets the
  // current value (nothing when missing) and returns the new one, or nothing
  // to delete it. For changes that must not lose a concurrent writer's
  // update, such as appending to a list. False when the key no longer exists
  // or on an I/O error. An exception of `edit` leaves the hive unchanged and
  // goes on to the caller (so does a malformed value it returns:
  // std::invalid_argument).
  bool UpdateValue(std::string_view name,
                   const std::function<std::optional<RegValue>(const std::optional<RegValue>&)>& edit) const;

  std::vector<std::string> SubKeyNames() const;
  std::vector<std::string> ValueNames() const;

 private:
  RegistryKey(RegHive hive, std::string path) : hive_(hive), path_(std::move(path)) {}
  RegHive hive_;
  std::string path_;
};

}  // namespace platform
