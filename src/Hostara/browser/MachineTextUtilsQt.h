// The machine utilities that need the application object: its icon and
// the system's language name.
#pragma once

#include <filesystem>
#include <string>

namespace hostara {

// Loads `file` as the application's icon. A name that does not exist as
// given and is not absolute is taken relative to the parent of the host
// program's folder; Windows separators are mended first. False for names
// of two characters or less, without an application object, for a missing
// or unreadable file.
bool SetApplicationIcon(const std::string& file, const std::filesystem::path& hostProgram);

// The system's own name of its default language ("中文" for Chinese), at
// most 200 characters.
std::string GetSystemLanguageName();

}  // namespace hostara
