/*
 * Keeps a registry of keys and typed values in one text file per hive. Reads go through Load and
 * Parse, which rebuild the whole hive from the file, so answers come from the file and not from
 * the RegistryKey. Changes go through Modify, which parses the current text, runs an edit on the
 * Hive and hands the serialized result to UpdateFileAtomically; UpdateValue is the step that the
 * value writers share. Open and Create pass paths through NormalizePath before they build a key,
 * and later lookups by path_ count on that form.
 */
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/TextConv.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// ---- the hive file ----
//
//   VLREG1
//   [Software\Vorelta\Product]
//   InstalledPath=1:2F6F70742F
//
// One section line per key (the root key has the empty name), one line per
// value: the name, '=', the type number, ':' and the data in hex. Names keep
// their bytes except '%', '[', ']', '=' and control characters, which are
// written %XX, so that no name can break the line structure.

constexpr std::string_view kMagic = "VLREG1";

// The map finds a key under TextLess, so `path` is kept apart to give back the spelling. `values`
// is a vector, so values stay in the order they were first added.
struct Key {
  std::string path;  // spelling of its creation
  std::vector<std::pair<std::string, RegValue>> values;

  // Linear search under SameText. The pointer goes stale once `values` grows or loses an entry, so
  // use it before changing the vector.
  std::pair<std::string, RegValue>* Find(std::string_view name) {
    for (auto& v : values)
      if (SameText(v.first, name)) return &v;
    return nullptr;
  }
};

using Hive = std::map<std::string, Key, TextLess>;

// `a=b` becomes `a%3Db`. ':' needs no escape, because Parse looks for it after the first '='.
std::string Escape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up (UTF-8) fail the `< 0x20` test and pass through, and so
  // that `c >> 4` is a valid index into `hex`.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '%' || c == '[' || c == ']' || c == '=') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses Escape, but takes lower-case digits too. On false, `out` holds the part decoded so far
// and must not be used.
bool Unescape(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in `a%4` the '%' is at 1 and 1 + 2 reaches the size 3,
    // so it is refused.
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Refuses an odd number of digits; empty text is valid and gives empty data. `2F6F` gives the two
// bytes of `/o`.
bool FromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.resize(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::string ToHex(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

// A line that does not parse (the file was edited by hand) is skipped; the
// root key always exists.
Hive Parse(std::string_view text) {
  Hive hive;
  hive[""].path = "";
  // Values before the first section line go to the root key. The pointer stays good while keys are
  // added, since inserting into a std::map does not move its elements.
  Key* current = &hive[""];
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // A first line other than the marker is not dropped but parsed like the rest.
      if (line == kMagic) continue;
    }
    if (line.empty()) continue;
    std::string name;
    if (line.front() == '[' && line.back() == ']') {
      if (!Unescape(line.substr(1, line.size() - 2), name)) continue;
      Key& key = hive[name];
      // When a section appears twice its values are merged and the first spelling stands.
      if (key.path.empty()) key.path = name;
      current = &key;
      continue;
    }
    const size_t eq = line.find('=');
    // The name ends at the first '=', and the ':' is searched from there: `a:b=1:41` is the name
    // `a:b`, type 1 and the byte 0x41. Without an '=' `colon` becomes npos too, so the one test
    // below covers both.
    const size_t colon = eq == std::string_view::npos ? eq : line.find(':', eq);
    if (colon == std::string_view::npos || !Unescape(line.substr(0, eq), name)) continue;
    RegValue value;
    const std::string typeText(line.substr(eq + 1, colon - eq - 1));
    char* typeEnd = nullptr;
    const unsigned long type = std::strtoul(typeText.c_str(), &typeEnd, 10);
    // strtoul stops quietly at the first character it cannot use, so `*typeEnd` catches `1x`;
    // empty text would pass that test and needs its own.
    if (typeText.empty() || *typeEnd != '\0' || !FromHex(line.substr(colon + 1), value.data)) continue;
    value.type = static_cast<RegType>(type);
    // Of repeated names the last value wins, in the place and spelling of the first.
    if (auto* existing = current->Find(name)) {
      existing->second = std::move(value);
    } else {
      current->values.emplace_back(std::move(name), std::move(value));
    }
  }
  return hive;
}

// Writes `key.path` and not the map's key. Parse must be able to read back what is written here,
// so change the two together.
std::string Serialize(const Hive& hive) {
  std::string out(kMagic);
  out += '\n';
  for (const auto& [lookup, key] : hive) {
    out += '[' + Escape(key.path) + "]\n";
    for (const auto& [name, value] : key.values) {
      out += Escape(name) + '=' + std::to_string(static_cast<uint32_t>(value.type)) + ':' + ToHex(value.data) + '\n';
    }
  }
  return out;
}

// `Software\\X\` -> `Software\X`; nothing for an empty inner component.
std::optional<std::string> NormalizePath(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  // The ends are trimmed by now, so a double backslash left here lies between components. `\A\B\`
  // gives `A\B`, `A\\B` gives nothing, and a lone `\` gives the empty path, which is the root key.
  if (path.find("\\\\") != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

// Empty text needs no special case: Parse turns it into a hive with just the root key.
Hive Load(RegHive hive) {
  std::string bytes;
  bool exists = false;
  ReadWholeFile(RegistryHivePath(hive), bytes, exists);
  return Parse(bytes);
}

// Runs `edit` on the hive under its lock and saves the result when `edit`
// returns true.
bool Modify(RegHive which, const std::function<bool(Hive&)>& edit) {
  const fs::path file = RegistryHivePath(which);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (which == RegHive::CurrentUser && !fs::exists(file, ec)) {
    // The user's hive is the user's alone, as on Windows; the atomic
    // replace keeps the mode of the file it replaces.
    fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
    // Append mode creates the file but does not truncate it, so content that another process wrote
    // since the check above survives.
    std::ofstream(file, std::ios::app).close();
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  bool changed = false;
  std::string error;
  const bool saved = UpdateFileAtomically(file,
                                          [&](const std::string& current) {
                                            Hive hive = Parse(current);
                                            changed = edit(hive);
                                            // Without a change the text goes back byte for byte.
                                            // With one, the file is rebuilt from the parsed hive,
                                            // so lines that Parse skipped are gone.
                                            return changed ? Serialize(hive) : current;
                                          },
                                          error);
  // False means either that nothing changed or that saving failed; callers that must tell these
  // apart set flags of their own inside `edit`.
  return saved && changed;
}

// Checks the shape that the typed readers rely on. Types not named here may hold any bytes.
bool ValidValue(const RegValue& value) {
  switch (value.type) {
    case RegType::DWord:
      return value.data.size() == 4;
    case RegType::QWord:
      return value.data.size() == 8;
    case RegType::MultiString:
      return value.data.empty() || value.data.back() == '\0';
    default:
      return true;
  }
}

// Goes from the last byte to the first, so the first ends up lowest: 01 02 00 00 gives 0x0201, or
// 513. More than 8 bytes would push the highest ones out.
uint64_t LittleEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// `size` must not exceed 8, as a shift by 64 bits is undefined. 258 in 4 bytes is 02 01 00 00.
std::string ToLittleEndian(uint64_t value, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The first variable that qualifies wins. A relative XDG_CONFIG_HOME is passed over.
fs::path UserConfigDir() {
  if (const char* dir = std::getenv("VORELTA_CONFIG_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') return fs::path(xdg) / "vorelta";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".config" / "vorelta";
}

}  // namespace

RegValue RegValue::DWord(uint32_t value) { return {RegType::DWord, ToLittleEndian(value, 4)}; }
RegValue RegValue::QWord(uint64_t value) { return {RegType::QWord, ToLittleEndian(value, 8)}; }

// Every item ends with a NUL and no extra one closes the list, since ReadMultiString would take
// that for an empty item. {"a", ""} is stored as `a`, NUL, NUL; no items give empty data.
RegValue RegValue::MultiString(const std::vector<std::string>& items) {
  RegValue value{RegType::MultiString, {}};
  for (const std::string& item : items) {
    if (item.find('\0') != std::string::npos) throw std::invalid_argument("multi-string item contains NUL");
    value.data += item;
    value.data += '\0';
  }
  return value;
}

// Load and Modify both take the path from here. The restart code also keeps its record of begun
// moves in the machine hive's folder.
fs::path RegistryHivePath(RegHive hive) {
  if (hive == RegHive::CurrentUser) return UserConfigDir() / "registry" / "user.reg";
  return DriveRoot() / ".registry" / "machine.reg";
}

// The key may be deleted after this check. Its methods look path_ up again, so they then find
// nothing or answer false.
std::optional<RegistryKey> RegistryKey::Open(RegHive hive, std::string_view path) {
  auto normal = NormalizePath(path);
  if (!normal || !KeyExists(hive, *normal)) return std::nullopt;
  return RegistryKey(hive, *normal);
}

std::optional<RegistryKey> RegistryKey::Create(RegHive hive, std::string_view path, bool* created) {
  auto normal = NormalizePath(path);
  if (!normal) return std::nullopt;
  bool made = false;
  const bool changed = Modify(hive, [&](Hive& h) {
    // The key and each missing parent.
    std::string_view rest = *normal;
    size_t cut = 0;
    // For `A\B` the first round adds `A` (cut = 1), and the second searches from 2, finds no
    // separator and adds the whole path.
    while (true) {
      cut = rest.find('\\', cut);
      const std::string prefix(cut == std::string_view::npos ? rest : rest.substr(0, cut));
      auto [it, inserted] = h.try_emplace(prefix);
      if (inserted) {
        it->second.path = prefix;
        made = true;
      }
      if (cut == std::string_view::npos) break;
      ++cut;
    }
    return made;
  });
  if (made && !changed) return std::nullopt;  // could not save
  // Nothing made means either that the key was there already or that the edit never ran; this
  // lookup tells which.
  if (!made && !KeyExists(hive, *normal)) return std::nullopt;
  if (created != nullptr) *created = made;
  return RegistryKey(hive, *normal);
}

bool RegistryKey::DeleteKey(RegHive hive, std::string_view path) {
  auto normal = NormalizePath(path);
  // The root key cannot be deleted.
  if (!normal || normal->empty()) return false;
  return Modify(hive, [&](Hive& h) {
    // The backslash keeps siblings out: deleting `A\B` takes `A\B\C` but not `A\Bx`. The key
    // itself lacks this prefix, so it is erased separately.
    const std::string prefix = *normal + "\\";
    bool erased = h.erase(*normal) > 0;
    for (auto it = h.lower_bound(prefix); it != h.end() && StartsWithNoCase(it->first, prefix);) {
      it = h.erase(it);
      erased = true;
    }
    return erased;
  });
}

bool RegistryKey::KeyExists(RegHive hive, std::string_view path) {
  auto normal = NormalizePath(path);
  if (!normal) return false;
  if (normal->empty()) return true;
  const Hive h = Load(hive);
  return h.find(*normal) != h.end();
}

std::optional<RegValue> RegistryKey::ReadValue(std::string_view name) const {
  Hive h = Load(hive_);
  auto it = h.find(path_);
  if (it == h.end()) return std::nullopt;
  if (auto* v = it->second.Find(name)) return v->second;
  return std::nullopt;
}

// An ExpandString comes back as stored, with nothing expanded. As in the other typed readers, a
// value of another type reads as missing.
std::optional<std::string> RegistryKey::ReadString(std::string_view name) const {
  auto v = ReadValue(name);
  if (!v || (v->type != RegType::String && v->type != RegType::ExpandString)) return std::nullopt;
  return v->data;
}

std::optional<uint32_t> RegistryKey::ReadDWord(std::string_view name) const {
  auto v = ReadValue(name);
  if (!v || v->type != RegType::DWord || v->data.size() != 4) return std::nullopt;
  return static_cast<uint32_t>(LittleEndian(v->data));
}

std::optional<uint64_t> RegistryKey::ReadQWord(std::string_view name) const {
  auto v = ReadValue(name);
  if (!v || v->type != RegType::QWord || v->data.size() != 8) return std::nullopt;
  return LittleEndian(v->data);
}

std::optional<std::string> RegistryKey::ReadBinary(std::string_view name) const {
  auto v = ReadValue(name);
  if (!v || v->type != RegType::Binary) return std::nullopt;
  return v->data;
}

// Splits after each NUL; bytes after the last NUL are not returned.
std::optional<std::vector<std::string>> RegistryKey::ReadMultiString(std::string_view name) const {
  auto v = ReadValue(name);
  if (!v || v->type != RegType::MultiString) return std::nullopt;
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t i = 0; i < v->data.size(); ++i) {
    if (v->data[i] == '\0') {
      items.push_back(v->data.substr(start, i - start));
      start = i + 1;
    }
  }
  return items;
}

bool RegistryKey::WriteMultiString(std::string_view name, const std::vector<std::string>& items) const {
  // Checked first because RegValue::MultiString throws on such an item, while this method answers
  // false.
  for (const std::string& item : items)
    if (item.find('\0') != std::string::npos) return false;
  return WriteValue(name, RegValue::MultiString(items));
}

bool RegistryKey::WriteValue(std::string_view name, const RegValue& value) const {
  // Refused here with false, since UpdateValue throws on a malformed value.
  if (!ValidValue(value)) return false;
  return UpdateValue(name, [&](const std::optional<RegValue>&) { return value; });
}

// UpdateValue also succeeds when there was no value to delete, so `existed` is needed to answer
// false then. It is set during that call, which && runs first.
bool RegistryKey::DeleteValue(std::string_view name) const {
  bool existed = false;
  return UpdateValue(name,
                     [&](const std::optional<RegValue>& current) {
                       existed = current.has_value();
                       return std::optional<RegValue>();
                     }) &&
         existed;
}

// Runs `edit` on a copy of the current value, or on nothing when there is none, inside Modify's
// locked update, so a read-modify-write loses no other writer's change. An empty result deletes
// the value. `edit` must not change the registry itself, as the lock is still held.
bool RegistryKey::UpdateValue(std::string_view name,
                              const std::function<std::optional<RegValue>(const std::optional<RegValue>&)>& edit) const {
  bool keyFound = false;
  bool unchanged = false;
  const bool changed = Modify(hive_, [&](Hive& h) {
    auto it = h.find(path_);
    if (it == h.end()) return false;
    keyFound = true;
    Key& key = it->second;
    auto* slot = key.Find(name);
    std::optional<RegValue> current;
    if (slot != nullptr) current = slot->second;
    std::optional<RegValue> updated = edit(current);
    // Thrown before the hive is touched.
    if (updated && !ValidValue(*updated)) throw std::invalid_argument("malformed registry value");
    if (updated == current) {
      unchanged = true;
      return false;
    }
    if (!updated) {
      // `slot` is not null here: an empty result that differs from `current` means there was a
      // value. The subtraction gives its index.
      key.values.erase(key.values.begin() + (slot - key.values.data()));
    } else if (slot != nullptr) {
      slot->second = std::move(*updated);
    } else {
      key.values.emplace_back(std::string(name), std::move(*updated));
    }
    return true;
  });
  // A result equal to the current value counts as success though Modify answers false; a missing
  // key or a failed save does not.
  return keyFound && (changed || unchanged);
}

// Walks all descendants but keeps direct children: below `A`, `A\B` gives `B`, while `A\B\C`
// leaves `B\C` and is skipped. For the root the prefix is empty, and the empty `rest` drops the
// root itself.
std::vector<std::string> RegistryKey::SubKeyNames() const {
  const Hive h = Load(hive_);
  std::vector<std::string> names;
  const std::string prefix = path_.empty() ? "" : path_ + "\\";
  for (auto it = h.lower_bound(prefix); it != h.end() && StartsWithNoCase(it->first, prefix); ++it) {
    const std::string_view rest = std::string_view(it->second.path).substr(prefix.size());
    if (!rest.empty() && rest.find('\\') == std::string_view::npos) names.emplace_back(rest);
  }
  return names;
}

// Names come in stored order; a key deleted meanwhile gives an empty list.
std::vector<std::string> RegistryKey::ValueNames() const {
  Hive h = Load(hive_);
  std::vector<std::string> names;
  if (auto it = h.find(path_); it != h.end())
    for (const auto& v : it->second.values) names.push_back(v.first);
  return names;
}

}  // namespace platform
