/*
 * Stores settings by configuration name, section and key behind one interface with three kinds of
 * backing. GetParamsValue and SetParamsValue call Load until it succeeds, then go to the virtual
 * ReadValue or WriteValue. The JSON and memory kinds answer from the FConfigItems map, while the
 * ini kind goes to its file. File values are expanded through the process-wide store, so the
 * expander must be set before a JSON file is loaded, or its values stay unexpanded.
 */
#include "Hostara/core/uConfigsManage.h"

#include <nlohmann/json.hpp>

#include <fstream>

#include "Hostara/core/MachineTextUtils.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace hostara {

TBaseConfigSection::TBaseConfigSection(std::string cfgFile) : FCfgFile(std::move(cfgFile)) {}

bool TBaseConfigSection::Load(const std::string&) { return false; }

void TBaseConfigSection::ReadValue(std::string_view section, std::string_view key, std::string& value,
                                   std::string_view def) {
  // Assigned first, so both a missing section and a missing key leave the default; find, unlike
  // operator[], adds no empty section on a read.
  value.assign(def);
  const auto s = FConfigItems.find(platform::LowerCase(section));
  if (s == FConfigItems.end()) return;
  const auto k = s->second.find(platform::LowerCase(key));
  if (k != s->second.end()) value = k->second;
}

bool TBaseConfigSection::WriteValue(std::string_view section, std::string_view key, std::string_view value) {
  FConfigItems[platform::LowerCase(section)][platform::LowerCase(key)] = std::string(value);
  return true;
}

void TBaseConfigSection::Clear() { FConfigItems.clear(); }

std::string TBaseConfigSection::GetParamsValue(std::string_view section, std::string_view key, std::string_view def) {
  // A Load that answers false is tried again at the next call, so a file created later is still
  // picked up. For the memory kind it answers false every time, which costs nothing and leaves the
  // map alone.
  if (!Fparsed) Fparsed = Load(FCfgFile);
  std::string value;
  ReadValue(section, key, value, def);
  return value;
}

bool TBaseConfigSection::SetParamsValue(std::string_view section, std::string_view key, std::string_view value) {
  if (!Fparsed) Fparsed = Load(FCfgFile);
  return WriteValue(section, key, value);
}

std::string TBaseConfigSection::Expand(std::string_view text) const { return GetConfigsManage().Expand(text); }

bool TJsonConfigSection::Load(const std::string& file) {
  const fs::path path = LocalPath(file);
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return false;
  FConfigType = CTJson;
  // Entries written while the file was still absent go here; the map then starts from the file's
  // content alone.
  Clear();
  std::ifstream in(path, std::ios::binary);
  // The last argument turns parse exceptions off: bad text gives a discarded value, which is no
  // object.
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  // A file that does not parse leaves the configuration empty, but loaded.
  if (!doc.is_object()) return true;
  for (const auto& [sectionName, section] : doc.items()) {
    if (!section.is_object()) continue;
    for (const auto& [key, value] : section.items()) {
      // A string is taken without its quotes; other kinds keep their JSON text, so 5 becomes "5"
      // and null becomes "null".
      const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
      TBaseConfigSection::WriteValue(sectionName, key, Expand(text));
    }
  }
  return true;
}

bool TIniConfigSection::Load(const std::string& file) {
  FConfigType = CTIni;
  std::error_code error;
  // Only checks that the file exists; the values are fetched later by ReadValue.
  return fs::is_regular_file(LocalPath(file), error);
}

void TIniConfigSection::ReadValue(std::string_view section, std::string_view key, std::string& value,
                                  std::string_view def) {
  value.assign(def);
  const fs::path path = LocalPath(FCfgFile);
  std::error_code error;
  if (section.empty() || key.empty() || !fs::is_regular_file(path, error)) return;
  // Whatever ReadString answers is expanded, a returned default included, whereas the early return
  // above gives the default unexpanded.
  value = Expand(platform::ini::ReadString(path, section, key, def));
}

bool TIniConfigSection::WriteValue(std::string_view section, std::string_view key, std::string_view value) {
  if (section.empty() || key.empty()) return false;
  try {
    return platform::ini::WriteString(LocalPath(FCfgFile), section, key, value);
  } catch (const std::invalid_argument&) {
    return false;  // a name or value that would break the file's lines
  }
}

TMemoryRecord::TMemoryRecord(std::string cfgFile) : TBaseConfigSection(std::move(cfgFile)) {
  FConfigType = CTMemory;
}

bool TConfigsManage::AppendConfig(const std::string& name, const std::string& file) {
  if (FConfigs.count(name) != 0) return false;
  // Lower-casing makes Main.CFG a JSON configuration just like main.cfg.
  const std::string ext = platform::LowerCase(fs::path(platform::ToSlashes(file)).extension().string());
  std::unique_ptr<TBaseConfigSection> config;
  if (ext == ".cfg") {
    config = std::make_unique<TJsonConfigSection>(file);
  } else if (ext == ".ini") {
    config = std::make_unique<TIniConfigSection>(file);
  } else {
    config = std::make_unique<TMemoryRecord>(file);
  }
  FConfigs.emplace(name, std::move(config));
  return true;
}

TBaseConfigSection* TConfigsManage::GetConfig(const std::string& name) const {
  // The store keeps ownership; the returned pointer is valid until Clear destroys the
  // configurations.
  const auto it = FConfigs.find(name);
  return it == FConfigs.end() ? nullptr : it->second.get();
}

TBaseConfigSection* TConfigsManage::GetConfigEx(const std::string& name) {
  if (TBaseConfigSection* config = GetConfig(name)) return config;
  // An empty file name has no extension, so AppendConfig picks the memory kind.
  AppendConfig(name, "");
  return GetConfig(name);
}

void TConfigsManage::Clear() { FConfigs.clear(); }

std::string TConfigsManage::Expand(std::string_view text) const {
  // Without an expander the text passes unchanged; calling an empty std::function would throw.
  return expander_ ? expander_(text) : std::string(text);
}

TConfigsManage& GetConfigsManage() {
  static TConfigsManage store;
  return store;
}

}  // namespace hostara
