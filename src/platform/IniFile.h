// Ini files read and written the way the programs expect of the Windows
// profile functions:
//   - section and key names compare without ASCII case; a missing key gives
//     the caller's default;
//   - values lose the spaces and tabs around them, and a value enclosed in a
//     pair of double (or single) quotes loses the quotes;
//   - integers read like GetPrivateProfileInt: optional sign, the leading
//     decimal digits ("12abc" is 12), "0x" for hex; a value without digits
//     or out of range gives the default; Booleans are integers, written 1/0;
//   - a write changes only the lines it concerns: comments, order, other
//     sections, blank lines, line endings (CRLF or LF) and a UTF-8 byte-order
//     mark stay byte for byte;
//   - lines before the first section and lines that are neither a section, a
//     key nor a comment are kept but never read.
// Every save is atomic (temporary file in the same folder, fsync, rename) and
// serialised with other processes by a lock on the companion file
// "<name>.lock". Under that lock the file is read again and only this
// object's own changes are applied to it, so two processes that change
// different keys of one file both keep their changes. Readers take no lock:
// the atomic replace shows them the old or the new file, never a part.
//
// An IniFile object belongs to one thread at a time; the one-shot functions
// in platform::ini may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class IniFile {
 public:
  IniFile() = default;
  // Loads `path` when it exists; a missing file reads as empty.
  explicit IniFile(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Reads the file again and forgets unsaved changes. False when the file
  // exists but cannot be read (the object is then empty).
  bool Load();
  // Parses `text` as the content in memory, without touching the disk (Save
  // still writes only the changes made afterwards, to the file on disk).
  void SetText(std::string_view text);
  // The file's bytes as Save would write them (before merging).
  std::string Text() const;

  std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
  int ReadInteger(std::string_view section, std::string_view key, int defaultValue) const;
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // Section names, and the key names of a section, in file order, each once
  // (spelled as at its first occurrence).
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Keys of a section with their values as ReadString gives them.
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(std::string_view section) const;

  // Changes in memory; Save writes them. A name or value that would break
  // the line structure (CR or LF anywhere, '=' in a key, ']' in a section,
  // an empty name) throws std::invalid_argument.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);

  // Whether there are changes that Save has not written yet.
  bool Modified() const { return !pending_.empty(); }
  // Applies the unsaved changes to the file as it is on disk now and
  // replaces it atomically; afterwards the object holds the merged content.
  // Returns true when there was nothing to save. False on an I/O error
  // (LastError() says which); the changes then stay pending.
  bool Save();
  const std::string& LastError() const { return lastError_; }

 private:
  struct Line {
    enum Kind { kOther, kSection, kKey };
    std::string text;  // without the line ending
    std::string eol;   // "\r\n", "\n" or "" (last line)
    Kind kind = kOther;
    std::string name;  // section or key name, trimmed
    std::string value;  // key: as read (trimmed, unquoted)
  };
  struct Change {
    enum Kind { kWrite, kDeleteKey, kEraseSection };
    Kind kind;
    std::string section, key, value;
  };
  struct Document {
    bool bom = false;
    std::vector<Line> lines;
  };

  static Document Parse(std::string_view text);
  static std::string Serialize(const Document& doc);
  static void Apply(Document& doc, const Change& change);
  static Line MakeLine(std::string text, std::string eol);
  // Range [first, last) of each section named `section`.
  static std::vector<std::pair<size_t, size_t>> Sections(const Document& doc, std::string_view section);
  const Line* FindKey(std::string_view section, std::string_view key) const;
  void Record(Change change);

  // Locks the companion file, reads the current file, lets `edit` turn its
  // bytes (empty when missing) into the new bytes and replaces the file
  // atomically. Platform specific.
  static bool UpdateFile(const std::filesystem::path& path, const std::function<std::string(const std::string&)>& edit,
                         std::string& error);
  static bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes, bool& exists);

  std::filesystem::path path_;
  Document doc_;
  std::vector<Change> pending_;
  std::string lastError_;
};

// One-shot access, each call a load (and for writes a locked save), like the
// Windows profile functions. Writes return false on an I/O error.
namespace ini {
std::string ReadString(const std::filesystem::path& path, std::string_view section, std::string_view key,
                       std::string_view defaultValue);
int ReadInteger(const std::filesystem::path& path, std::string_view section, std::string_view key, int defaultValue);
bool ReadBool(const std::filesystem::path& path, std::string_view section, std::string_view key, bool defaultValue);
std::vector<std::string> ReadSections(const std::filesystem::path& path);
std::vector<std::string> ReadSection(const std::filesystem::path& path, std::string_view section);
bool WriteString(const std::filesystem::path& path, std::string_view section, std::string_view key,
                 std::string_view value);
bool WriteInteger(const std::filesystem::path& path, std::string_view section, std::string_view key, int value);
bool WriteBool(const std::filesystem::path& path, std::string_view section, std::string_view key, bool value);
bool DeleteKey(const std::filesystem::path& path, std::string_view section, std::string_view key);
bool EraseSection(const std::filesystem::path& path, std::string_view section);
}  // namespace ini

}  // namespace platform
