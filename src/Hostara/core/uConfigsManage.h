// The configuration store: named configurations of section -> key -> value.
//
// A configuration is backed by a JSON file (".cfg", loaded once, when the
// file first exists), an ini file (".ini", read and written at every call)
// or nothing (memory). Values read from files pass through the framework's
// macro expansion. Section names and keys are kept lower-cased in memory;
// configuration names compare exactly. The store has no lock: it is used on
// the host's main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace hostara {

enum TConfigType { CTERR = 0, CTIni = 1, CTJson = 2, CTMemory = 3 };

// Expands macro references in a value read from a file.
using TMacroExpander = std::function<std::string(std::string_view)>;

class TBaseConfigSection {
 public:
  explicit TBaseConfigSection(std::string cfgFile);
  TBaseConfigSection(const TBaseConfigSection&) = delete;
  TBaseConfigSection& operator=(const TBaseConfigSection&) = delete;
  virtual ~TBaseConfigSection() = default;

  // Loads the backing file; the base has none and answers false.
  virtual bool Load(const std::string& file);
  // `value` := the stored value, or `def` unless section and key exist.
  virtual void ReadValue(std::string_view section, std::string_view key, std::string& value, std::string_view def);
  virtual bool WriteValue(std::string_view section, std::string_view key, std::string_view value);
  virtual void Clear();

  // Load the backing file first while it has not been loaded, then read or
  // write.
  std::string GetParamsValue(std::string_view section, std::string_view key, std::string_view def);
  bool SetParamsValue(std::string_view section, std::string_view key, std::string_view value);

  TConfigType ConfigType() const { return FConfigType; }
  bool Parsed() const { return Fparsed; }
  const std::string& CfgFile() const { return FCfgFile; }

 protected:
  std::string Expand(std::string_view text) const;

  bool Fparsed = false;
  std::string FCfgFile;
  TConfigType FConfigType = CTERR;
  std::map<std::string, std::map<std::string, std::string>> FConfigItems;
};

class TJsonConfigSection final : public TBaseConfigSection {
 public:
  using TBaseConfigSection::TBaseConfigSection;
  bool Load(const std::string& file) override;
};

class TIniConfigSection final : public TBaseConfigSection {
 public:
  using TBaseConfigSection::TBaseConfigSection;
  bool Load(const std::string& file) override;
  void ReadValue(std::string_view section, std::string_view key, std::string& value, std::string_view def) override;
  bool WriteValue(std::string_view section, std::string_view key, std::string_view value) override;
};

class TMemoryRecord final : public TBaseConfigSection {
 public:
  explicit TMemoryRecord(std::string cfgFile);
};

class TConfigsManage {
 public:
  // Creates a configuration whose kind follows from the file's extension
  // (".cfg" JSON, ".ini" ini, anything else memory); false when the name
  // exists (the existing one stays).
  bool AppendConfig(const std::string& name, const std::string& file);
  TBaseConfigSection* GetConfig(const std::string& name) const;
  // The configuration, created in memory when absent.
  TBaseConfigSection* GetConfigEx(const std::string& name);
  void Clear();

  void SetMacroExpander(TMacroExpander expander) { expander_ = std::move(expander); }
  std::string Expand(std::string_view text) const;

 private:
  std::map<std::string, std::unique_ptr<TBaseConfigSection>> FConfigs;
  TMacroExpander expander_;
};

// The process's store, created on first use.
TConfigsManage& GetConfigsManage();

}  // namespace hostara
