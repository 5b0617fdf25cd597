// Parameter lists, registration ids, the library's folders, and deleting
// files and folder trees.
//
// A parameter list is a text of items `key=value;`. Keys are compared
// exactly (case included) and never trimmed. Inside a value "=" is written
// "&eq%" and ";" is written "&lim%"; escaping replaces "=" first, unescaping
// "&eq%" first. The last item may lack its ";". Booleans are "-1" and "0".
//
// Folders in this library are texts ending with "/", so that a name can be
// appended to them directly.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qpupdate {

inline constexpr std::string_view kParamTrue = "-1";
inline constexpr std::string_view kParamFalse = "0";

std::string EscapeParamValue(std::string_view value);
std::string UnescapeParamValue(std::string_view value);

// The unescaped value of the first item whose key equals `key` and whose
// value is not empty; an empty value never hides a later item of the same
// key. "" when there is none.
std::string GetParamValue(std::string_view text, std::string_view key);
// The general form with the item separator and the key-value sign.
std::string GetParamValue(std::string_view text, std::string_view key, char separator, char sign);

// Sets (or, with an empty value, removes) the item `key`. An existing item is
// replaced and the list rebuilt with a ";" after every item; a new item is
// appended without a final ";".
std::string SetParamValue(std::string_view text, std::string_view key, std::string_view value);
void SetParamValueInPlace(std::string& text, std::string_view key, std::string_view value);

// A new registration id: a random GUID as 32 upper-case hex digits.
std::string CreateRegistrationId();
// 32 hex digits, or a GUID text in braces as the installer writes them.
bool IsRegistrationId(std::string_view id);

// A folder text with exactly one trailing "/" (empty stays empty).
std::string IncludeTrailingSlash(std::string_view folder);

// The folder of the host program, with trailing "/".
std::string getCurAppPath();
// The module this code is linked into (program or shared library).
std::string GetModuleFileFullName();
std::string GetModulePath();

// <drive>/Vorelta/mrtqvdtemp/Temp/, created when missing.
std::string GetTempUpdateFolder();
// Creates <temp root>/<program name>/<module name>/ (done once at start).
void CreateModuleTempFolder();

// Appends text + CR LF to an existing file; false when it does not exist or
// cannot be written.
bool AppendLineToFile(const std::filesystem::path& path, std::string_view text);
// True when the file does not exist afterwards.
bool DeleteFileForce(const std::filesystem::path& path);
// Deletes the folder's whole tree. Symbolic links are removed as links, never
// followed, so nothing outside the tree is touched. A file or folder that
// cannot be removed is logged and makes the result false; the walk goes on.
// A path that is not an existing folder gives true.
bool DeleteDir(const std::filesystem::path& folder);
// DeleteDir, then removes the folder once more; the result of that removal.
bool RemoveFolder(const std::filesystem::path& folder);

// "[" + errno + "]" + its message.
std::string GetLastErrorText();

}  // namespace qpupdate
