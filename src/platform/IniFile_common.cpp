/*
 * Keeps an ini file as a list of lines, each holding its original text and ending beside a parsed
 * kind, name and value. Parse builds that list and Serialize joins it back. Reads search it
 * through Sections, while writes go through Record, which applies a change to the list at once and
 * also queues it. Save replays the queue on the content that UpdateFile passes in, so the same
 * Apply serves both the copy in memory and the file on disk. The one-shot functions at the end
 * build a temporary IniFile for each call.
 */
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "platform/IniFile.h"
#include "platform/TextConv.h"

namespace platform {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Line ending of lines added to a file that has none yet: the profile
// functions write CRLF, and every reader here accepts both.
constexpr std::string_view kDefaultEol = "\r\n";

// The result is a view into the caller's text and lives no longer than that text.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A value enclosed in a pair of the same quote loses them, as with
// GetPrivateProfileString.
std::string_view Unquote(std::string_view v) {
  // The size test keeps a lone quote character from counting as both ends of a pair. Only one pair
  // goes: ""a"" becomes "a" with its inner quotes.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A ']' would end the name early when the line is parsed again: "a]b" would come back as section
// "a".
void CheckSection(std::string_view section) {
  if (Trim(section).empty() || HasLineBreak(section) || section.find(']') != std::string_view::npos)
    throw std::invalid_argument("invalid ini section name");
}

// Refuses names that MakeLine would classify differently on the next read: a leading '[' makes a
// section line, a leading ';' a comment, and an '=' would cut the key short.
void CheckKey(std::string_view key) {
  const std::string_view k = Trim(key);
  if (k.empty() || HasLineBreak(key) || key.find('=') != std::string_view::npos || k.front() == '[' ||
      k.front() == ';')
    throw std::invalid_argument("invalid ini key name");
}

// GetPrivateProfileInt: optional sign, then "0x" and hex digits or decimal
// digits, up to the first other character.
std::optional<int> ParseInteger(std::string_view text) {
  bool negative = false;
  // The sign is taken off here because from_chars accepts none for an unsigned type. After "+-5"
  // loses its '+', the '-' counts as no digit and the result is empty.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // Needs at least one character after the prefix; a bare "0x" is read as decimal and gives 0.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // No digit at the start leaves end where it began; more digits than 64 bits can hold set the
  // error.
  if (end == text.data() || error != std::errc()) return std::nullopt;
  if (base == 16) {
    // Hex spells the bits of a 32-bit value: 0xFFFFFFFF is -1.
    if (magnitude > UINT_MAX) return std::nullopt;
    const auto bits = static_cast<std::uint32_t>(magnitude);
    const auto value = static_cast<std::int32_t>(bits);
    // Widening to 64 bits first lets the smallest 32-bit value be negated without overflow.
    // "-0x10" gives -16.
    return negative ? static_cast<int>(-static_cast<std::int64_t>(value)) : value;
  }
  const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  // The magnitude may be one above INT_MAX so that "-2147483648" is accepted; the same digits
  // without the sign then fail the INT_MAX test.
  if (magnitude > static_cast<unsigned long long>(INT_MAX) + 1 || value < INT_MIN || value > INT_MAX)
    return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

// Classifies one line and is the one place where name and value are derived, so a changed line
// must be rebuilt here rather than edited in its text. Blank lines, comments and lines without a
// usable key stay kOther with an empty name.
IniFile::Line IniFile::MakeLine(std::string text, std::string eol) {
  Line line;
  line.text = std::move(text);
  line.eol = std::move(eol);
  // Taken from line.text after the move, because the parameter no longer holds the content.
  const std::string_view t = Trim(line.text);
  if (t.empty() || t.front() == ';') return line;
  if (t.front() == '[') {
    const size_t close = t.find(']');
    line.kind = Line::kSection;
    // Text after the first ']' is ignored, and a missing ']' takes the rest of the line: "[ Net ]
    // x" and "[Net" both name "Net".
    line.name = Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return line;
  }
  // The first '=' separates, so "a=b=c" has key "a" and value "b=c".
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos || Trim(t.substr(0, eq)).empty()) return line;
  line.kind = Line::kKey;
  line.name = Trim(t.substr(0, eq));
  line.value = Unquote(Trim(t.substr(eq + 1)));
  return line;
}

IniFile::Document IniFile::Parse(std::string_view text) {
  Document doc;
  // The mark has to go before the first line is classified; left in front of "[A]" it would hide
  // the section.
  if (text.starts_with(kBom)) {
    doc.bom = true;
    text.remove_prefix(kBom.size());
  }
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      doc.lines.push_back(MakeLine(std::string(text), ""));
      break;
    }
    // A '\r' counts as part of the ending only directly before '\n'; elsewhere it stays in the
    // text. Text that ends in '\n' yields no extra empty line, so only the last line can have an
    // empty eol.
    const bool crlf = nl > 0 && text[nl - 1] == '\r';
    doc.lines.push_back(MakeLine(std::string(text.substr(0, crlf ? nl - 1 : nl)), crlf ? "\r\n" : "\n"));
    text.remove_prefix(nl + 1);
  }
  return doc;
}

std::string IniFile::Serialize(const Document& doc) {
  std::string out;
  if (doc.bom) out += kBom;
  for (const Line& line : doc.lines) {
    out += line.text;
    out += line.eol;
  }
  return out;
}

// Each range starts at the header line itself and ends before the next header of any name, so key
// loops begin at first + 1. For "[A]", "x=1", "", "[B]" section A is [0, 3). A name that occurs
// several times gives several ranges in file order. The indices go stale once lines are inserted
// or erased.
std::vector<std::pair<size_t, size_t>> IniFile::Sections(const Document& doc, std::string_view section) {
  std::vector<std::pair<size_t, size_t>> ranges;
  const std::string_view wanted = Trim(section);
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    if (doc.lines[i].kind != Line::kSection || !SameText(doc.lines[i].name, wanted)) continue;
    size_t end = i + 1;
    while (end < doc.lines.size() && doc.lines[end].kind != Line::kSection) ++end;
    ranges.emplace_back(i, end);
  }
  return ranges;
}

// Works on any Document, since it runs on doc_ in Record and on the freshly read file in Save. It
// must therefore cope with sections or keys that are absent there.
void IniFile::Apply(Document& doc, const Change& change) {
  auto& lines = doc.lines;
  const std::string_view key = Trim(change.key);
  const auto isKey = [&](const Line& line) { return line.kind == Line::kKey && SameText(line.name, key); };
  switch (change.kind) {
    case Change::kWrite: {
      // An existing key keeps its spelling and the spacing around '='.
      for (const auto& [first, last] : Sections(doc, change.section)) {
        // Replaces only the first match, the one FindKey returns, so a later read sees the new
        // value. Duplicates further down stay untouched.
        for (size_t i = first + 1; i < last; ++i) {
          if (!isKey(lines[i])) continue;
          const std::string& text = lines[i].text;
          size_t valueStart = text.find('=') + 1;
          while (valueStart < text.size() && (text[valueStart] == ' ' || text[valueStart] == '\t')) ++valueStart;
          // Everything after the spacing behind '=' is replaced, old quotes included: "Port =  80"
          // set to 90 becomes "Port =  90".
          lines[i] = MakeLine(text.substr(0, valueStart) + change.value, lines[i].eol);
          return;
        }
      }
      std::string eol(kDefaultEol);
      // New lines take the first ending found in the document, so an LF file stays LF.
      for (const Line& line : lines)
        if (!line.eol.empty()) {
          eol = line.eol;
          break;
        }
      const auto sections = Sections(doc, change.section);
      std::vector<Line> added;
      size_t at = lines.size();
      if (sections.empty()) {
        added.push_back(MakeLine("[" + change.section + "]", eol));
      } else {
        // After the section's last key, so that comments and blank lines
        // that lead into the next section stay where they are.
        const auto [first, last] = sections.front();
        // Without any key the new line goes directly below the header.
        at = first + 1;
        for (size_t i = first + 1; i < last; ++i)
          if (lines[i].kind == Line::kKey) at = i + 1;
      }
      added.push_back(MakeLine(change.key + "=" + change.value, eol));
      // A last line without an ending needs one now, or the new text would be glued to it: "x=1"
      // plus "y=2" would become "x=1y=2".
      if (at > 0 && lines[at - 1].eol.empty()) lines[at - 1].eol = eol;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
      return;
    }
    case Change::kDeleteKey: {
      const auto sections = Sections(doc, change.section);
      // Goes backwards so that erasing lines leaves the indices of the earlier ranges valid. All
      // duplicates go, because a remaining one would become the value that reads find.
      for (auto it = sections.rbegin(); it != sections.rend(); ++it)
        lines.erase(std::remove_if(lines.begin() + static_cast<std::ptrdiff_t>(it->first + 1),
                                   lines.begin() + static_cast<std::ptrdiff_t>(it->second), isKey),
                    lines.begin() + static_cast<std::ptrdiff_t>(it->second));
      return;
    }
    case Change::kEraseSection: {
      const auto sections = Sections(doc, change.section);
      // Backwards for the same reason as above. The range takes the header and everything up to
      // the next header, comments and blank lines included.
      for (auto it = sections.rbegin(); it != sections.rend(); ++it)
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(it->first),
                    lines.begin() + static_cast<std::ptrdiff_t>(it->second));
      return;
    }
  }
}

// The result of Load is dropped here; a failed read shows only in LastError().
IniFile::IniFile(std::filesystem::path path) : path_(std::move(path)) { Load(); }

bool IniFile::Load() {
  pending_.clear();
  lastError_.clear();
  std::string bytes;
  bool exists = false;
  const bool ok = ReadWholeFile(path_, bytes, exists);
  if (!ok) lastError_ = "cannot read " + path_.string();
  // After a failed read, whatever is in bytes is ignored and the document is empty.
  doc_ = Parse(ok ? bytes : std::string());
  return ok;
}

void IniFile::SetText(std::string_view text) {
  pending_.clear();
  doc_ = Parse(text);
}

std::string IniFile::Text() const { return Serialize(doc_); }

// The first match in file order wins, also across repeated sections. The pointer refers into
// doc_.lines and must not be kept past the next change or load.
const IniFile::Line* IniFile::FindKey(std::string_view section, std::string_view key) const {
  const std::string_view k = Trim(key);
  for (const auto& [first, last] : Sections(doc_, section))
    for (size_t i = first + 1; i < last; ++i)
      if (doc_.lines[i].kind == Line::kKey && SameText(doc_.lines[i].name, k)) return &doc_.lines[i];
  return nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view defaultValue) const {
  const Line* line = FindKey(section, key);
  return line ? line->value : std::string(defaultValue);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int defaultValue) const {
  const Line* line = FindKey(section, key);
  if (!line) return defaultValue;
  return ParseInteger(line->value).value_or(defaultValue);
}

// Any nonzero number is true. A word such as "true" has no digits and so gives the default.
bool IniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool IniFile::SectionExists(std::string_view section) const { return !Sections(doc_, section).empty(); }

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindKey(section, key) != nullptr;
}

std::vector<std::string> IniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const Line& line : doc_.lines)
    if (line.kind == Line::kSection &&
        std::none_of(names.begin(), names.end(), [&](const std::string& n) { return SameText(n, line.name); }))
      names.push_back(line.name);
  return names;
}

std::vector<std::pair<std::string, std::string>> IniFile::ReadSectionValues(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& [first, last] : Sections(doc_, section))
    for (size_t i = first + 1; i < last; ++i) {
      const Line& line = doc_.lines[i];
      // Keeps the first occurrence of a repeated key, in agreement with FindKey.
      if (line.kind == Line::kKey && std::none_of(values.begin(), values.end(), [&](const auto& v) {
            return SameText(v.first, line.name);
          }))
        values.emplace_back(line.name, line.value);
    }
  return values;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  for (auto& [key, value] : ReadSectionValues(section)) keys.push_back(std::move(key));
  return keys;
}

void IniFile::Record(Change change) {
  // Apply must come first, since the next line moves the change away.
  Apply(doc_, change);
  pending_.push_back(std::move(change));
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // All checks precede Record, so a throw leaves both the document and the queue as they were.
  CheckSection(section);
  CheckKey(key);
  if (HasLineBreak(value)) throw std::invalid_argument("ini value with a line break");
  Record({Change::kWrite, std::string(Trim(section)), std::string(Trim(key)), std::string(value)});
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  // Names are not checked: one that matches nothing leaves the lines alone. The change is queued
  // even so, because the key may exist in the file by the time of Save.
  Record({Change::kDeleteKey, std::string(section), std::string(key), {}});
}

void IniFile::EraseSection(std::string_view section) { Record({Change::kEraseSection, std::string(section), {}, {}}); }

bool IniFile::Save() {
  lastError_.clear();
  if (pending_.empty()) return true;
  if (path_.empty()) {
    lastError_ = "ini file without a path";
    return false;
  }
  Document merged;
  const bool ok = UpdateFile(
      path_,
      [&](const std::string& current) {
        merged = Parse(current);
        // Replayed in the order they were made, since a write after an erase of the same section
        // must survive it.
        for (const auto& change : pending_) Apply(merged, change);
        return Serialize(merged);
      },
      lastError_);
  if (!ok) return false;
  // Reached only after the replacement succeeded; on failure doc_ and the queue remain for another
  // attempt.
  doc_ = std::move(merged);
  pending_.clear();
  return true;
}

namespace ini {

std::string ReadString(const std::filesystem::path& path, std::string_view section, std::string_view key,
                       std::string_view defaultValue) {
  return IniFile(path).ReadString(section, key, defaultValue);
}

int ReadInteger(const std::filesystem::path& path, std::string_view section, std::string_view key, int defaultValue) {
  return IniFile(path).ReadInteger(section, key, defaultValue);
}

bool ReadBool(const std::filesystem::path& path, std::string_view section, std::string_view key, bool defaultValue) {
  return IniFile(path).ReadBool(section, key, defaultValue);
}

std::vector<std::string> ReadSections(const std::filesystem::path& path) { return IniFile(path).ReadSections(); }

std::vector<std::string> ReadSection(const std::filesystem::path& path, std::string_view section) {
  return IniFile(path).ReadSection(section);
}

namespace {
// One change, saved at once (merged into the file under its lock).
template <class Edit>
bool EditFile(const std::filesystem::path& path, Edit edit) {
  // The content loaded here does not decide what is written, as Save applies the change to the
  // file as read again. An exception for an invalid name leaves before Save.
  IniFile target(path);
  edit(target);
  return target.Save();
}
}  // namespace

bool WriteString(const std::filesystem::path& path, std::string_view section, std::string_view key,
                 std::string_view value) {
  return EditFile(path, [&](IniFile& f) { f.WriteString(section, key, value); });
}

bool WriteInteger(const std::filesystem::path& path, std::string_view section, std::string_view key, int value) {
  return EditFile(path, [&](IniFile& f) { f.WriteInteger(section, key, value); });
}

bool WriteBool(const std::filesystem::path& path, std::string_view section, std::string_view key, bool value) {
  return EditFile(path, [&](IniFile& f) { f.WriteBool(section, key, value); });
}

bool DeleteKey(const std::filesystem::path& path, std::string_view section, std::string_view key) {
  return EditFile(path, [&](IniFile& f) { f.DeleteKey(section, key); });
}

bool EraseSection(const std::filesystem::path& path, std::string_view section) {
  return EditFile(path, [&](IniFile& f) { f.EraseSection(section); });
}

}  // namespace ini

}  // namespace platform
