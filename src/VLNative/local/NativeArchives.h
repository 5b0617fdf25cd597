// ZIP and gzip extraction of the native-method object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlnative {

// Extracts every entry of a ZIP (or 7z) archive into `targetDir` (made when
// missing). Entries that are absolute, carry a drive letter, climb out with
// "..", or are links or devices are refused: nothing is written outside the
// target folder and the answer is false. A file that is no archive throws
// std::runtime_error.
bool ExtractZipFile(std::string_view zipFile, std::string_view targetDir);
// The same for archive bytes in memory.
bool ExtractZipBytes(const std::string& bytes, std::string_view targetDir);

// Inflates the gzip file `source` into `target`, which is replaced
// atomically. False (target untouched) when the data, length or CRC do not
// match or a file cannot be read or written; a bad gzip header throws
// std::runtime_error("Error in gzip header!").
bool DecompressGZip(std::string_view source, std::string_view target);

// The gzip reader itself (kept apart from the headers of the interfaces).
enum class TGunzipResult { Ok, BadHeader, BadData };
TGunzipResult GunzipChecked(const std::string& data, std::string& out);

// ExtractZipRes: a ZIP resource of a module of the plug-in's module table.
// Handles above 32 name modules the plug-in loaded (LoadLibrary).
bool ExtractZipRes(int64_t module, std::string_view name, std::string_view type, std::string_view targetDir);

}  // namespace vlnative
