// TRegistry (unit Registry) for scripts, over the platform's registry.
//
// A TRegistry has a root key (HKEY_CURRENT_USER, the default, or
// HKEY_LOCAL_MACHINE) and at most one open key. Key names that start with a
// backslash are taken from the root; others from the open key, or from the
// root when none is open. Reads and writes act on the open key.
//
// Failures follow the class library: OpenKey, KeyExists, DeleteKey,
// ValueExists and DeleteValue answer False; a write that cannot be made, a
// typed read of a value that is missing or of another type, and a key that
// CreateKey cannot make raise an exception the script can catch. ReadString
// of a missing value gives '' as it does there.
//
// Integers are REG_DWORD values, booleans REG_DWORD 0/1, floats REG_BINARY
// values of the 8 bytes of a Double, strings REG_SZ.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Hostara/script/Value.h"
#include "platform/Registry.h"

namespace pascalscript {

class Engine;

class TRegistry : public Object {
 public:
  // The class library's values of the root keys scripts may use.
  static constexpr std::uint32_t HKEY_CURRENT_USER = 0x80000001u;
  static constexpr std::uint32_t HKEY_LOCAL_MACHINE = 0x80000002u;

  std::uint32_t RootKey() const { return root_; }
  // Closes the open key when the root changes; any other root is a run-time
  // error (this platform has no other hives).
  void SetRootKey(std::int64_t key);
  // The open key's path from the root, '' when none is open.
  std::string CurrentPath() const { return current_ ? current_->path() : std::string(); }

  bool OpenKey(const std::string& key, bool canCreate);
  bool OpenKeyReadOnly(const std::string& key);
  void CloseKey();
  bool CreateKey(const std::string& key);
  bool DeleteKey(const std::string& key);
  bool KeyExists(const std::string& key) const;

  bool ValueExists(const std::string& name) const;
  bool DeleteValue(const std::string& name) const;
  std::string ReadString(const std::string& name) const;
  void WriteString(const std::string& name, const std::string& text) const;
  std::int32_t ReadInteger(const std::string& name) const;
  void WriteInteger(const std::string& name, std::int32_t value) const;
  bool ReadBool(const std::string& name) const { return ReadInteger(name) != 0; }
  void WriteBool(const std::string& name, bool value) const { WriteInteger(name, value ? 1 : 0); }
  double ReadFloat(const std::string& name) const;
  void WriteFloat(const std::string& name, double value) const;

  std::vector<std::string> ValueNames() const;
  std::vector<std::string> KeyNames() const;

 private:
  // The path from the root that `key` names (see the header comment).
  std::string Resolve(const std::string& key) const;
  bool Open(const std::string& key, bool canCreate, bool readOnly);
  // The stored value behind a typed read; raises when it is missing.
  platform::RegValue ReadData(const std::string& name) const;
  void WriteData(const std::string& name, const platform::RegValue& value) const;

  std::uint32_t root_ = HKEY_CURRENT_USER;
  platform::RegHive hive_ = platform::RegHive::CurrentUser;
  std::optional<platform::RegistryKey> current_;
  bool readOnly_ = false;
};

// Registers the type HKEY, the root-key constants and the class TRegistry;
// Classes (TStrings) must be registered first.
void AddRegistry(Engine& engine);

}  // namespace pascalscript
