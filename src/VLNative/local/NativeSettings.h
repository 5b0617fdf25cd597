// The native-method object's environment, registry, ini-file and clipboard
// operations.
//
// Registry roots: 1 the user's hive, 2 the machine's; 0 (the pages'
// default) is the classes view: "Software\Classes" of the user's hive, then
// of the machine's. Other roots answer as missing. The key name is a key
// path, "\" and a value name ("(default)" for the default value); a name
// ending in "\" names the key itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vlnative {

bool EnvVarExists(std::string_view name);
std::string GetEnvVar(std::string_view name);
// Changes the plug-in's overlay of the process environment (never setenv).
bool SetEnvVar(std::string_view name, std::string_view value);

bool RegKeyExists(std::string_view keyName);
std::u16string GetRegKeyValue(int64_t root, std::string_view keyName);
bool SetRegKeyValue(int64_t root, std::string_view keyName, std::string_view value);
bool DeleteRegKey(int64_t root, std::string_view keyName);

// Ini files (host-relative names) with the limits of the profile buffers:
// name lists 66,560 characters, section values 2,047, single values 511.
std::u16string GetIniSections(std::string_view file);
std::u16string GetIniSectionValues(std::string_view file, std::string_view section);
std::u16string GetIniValue(std::string_view file, std::string_view section, std::string_view key,
                           std::string_view def = {});
bool SetIniValue(std::string_view file, std::string_view section, std::string_view key, std::string_view value);
bool DeleteIniSection(std::string_view file, std::string_view section);
bool DeleteIniKey(std::string_view file, std::string_view section, std::string_view key);

}  // namespace vlnative
