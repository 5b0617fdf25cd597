/*
 * Reads and rewrites parameter lists held as plain text, parsing the text afresh on each call and
 * keeping nothing between calls. The templates do the searching, replacing and escaping for either
 * character width. The two builds look a key up differently: the UTF-16 one searches the text for
 * the key framed by its delimiters, while the 8-bit one walks item by item through SplitItem.
 * Values are unescaped only after their item has been cut out, so a delimiter inside a value
 * cannot split it.
 */
#include "Hostara/core/ParamList.h"

#include "platform/TextConv.h"

namespace hostara {

namespace {

// Maps only A to Z, so any other letter must match exactly even when case is ignored.
template <class Ch>
Ch Lower(Ch c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Ch>(c - 'A' + 'a') : c;
}

template <class Ch>
bool SameAt(std::basic_string_view<Ch> text, size_t pos, std::basic_string_view<Ch> pattern, bool ignoreCase) {
  if (pos + pattern.size() > text.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const Ch a = text[pos + i];
    const Ch b = pattern[i];
    if (ignoreCase ? Lower(a) != Lower(b) : a != b) return false;
  }
  return true;
}

template <class Ch>
size_t FindText(std::basic_string_view<Ch> text, std::basic_string_view<Ch> pattern, size_t from, bool ignoreCase) {
  for (size_t pos = from; pos + pattern.size() <= text.size(); ++pos) {
    if (SameAt(text, pos, pattern, ignoreCase)) return pos;
  }
  return std::basic_string_view<Ch>::npos;
}

// Each search resumes behind the hit in the source, so inserted text is not searched again. `from`
// must not be empty: pos would then stay at the hit and the loop would not end.
template <class Ch>
std::basic_string<Ch> ReplaceAll(std::basic_string_view<Ch> text, std::basic_string_view<Ch> from,
                                 std::basic_string_view<Ch> to, bool ignoreCase) {
  std::basic_string<Ch> out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = FindText(text, from, pos, ignoreCase);
    if (hit == std::basic_string_view<Ch>::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// "=" first, then ";": neither escape contains the other's character.
template <class Ch>
std::basic_string<Ch> Escape(std::basic_string_view<Ch> value, const Ch* eq, const Ch* lim, const Ch* eqEsc,
                             const Ch* limEsc) {
  const std::basic_string<Ch> step = ReplaceAll<Ch>(value, eq, eqEsc, false);
  return ReplaceAll<Ch>(step, lim, limEsc, false);
}

template <class Ch>
std::basic_string<Ch> Unescape(std::basic_string_view<Ch> value, const Ch* eq, const Ch* lim, const Ch* eqEsc,
                               const Ch* limEsc, bool ignoreCase) {
  const std::basic_string<Ch> step = ReplaceAll<Ch>(value, eqEsc, eq, ignoreCase);
  return ReplaceAll<Ch>(step, limEsc, lim, ignoreCase);
}

// Cuts control characters such as tabs and line breaks as well as spaces, at both ends only.
template <class Ch>
std::basic_string_view<Ch> Trim(std::basic_string_view<Ch> text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && text[b] <= ' ') ++b;
  while (e > b && text[e - 1] <= ' ') --e;
  return text.substr(b, e - b);
}

// Key (before the first "=") and value of one item; an item without "="
// has an empty key and the whole item as value.
void SplitItem(std::string_view item, std::string_view& key, std::string_view& value) {
  // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c".
  const size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    key = {};
    value = item;
  } else {
    key = item.substr(0, eq);
    value = item.substr(eq + 1);
  }
}

}  // namespace

std::u16string EscapeParamValue(std::u16string_view value) {
  return Escape<char16_t>(value, u"=", u";", u"&eq%", u"&lim%");
}

std::u16string UnescapeParamValue(std::u16string_view value) {
  return Unescape<char16_t>(value, u"=", u";", u"&eq%", u"&lim%", true);
}

std::u16string GetParamValue(std::u16string_view list, std::u16string_view key) {
  // The added ";" lets the first item match the same pattern as later ones, and the framing keeps
  // key "b" from matching inside "ab=". For "a=1;b=2" and key "b", ";b=" is found at 4 in
  // ";a=1;b=2", so the value starts at 7 and runs to the end: "2".
  const std::u16string text = u";" + std::u16string(Trim(list));
  const std::u16string pattern = u";" + EscapeParamValue(key) + u"=";
  const std::u16string_view view(text);
  const size_t hit = FindText<char16_t>(view, pattern, 0, true);
  if (hit == std::u16string_view::npos) return {};
  const size_t start = hit + pattern.size();
  size_t end = view.find(u';', hit + 1);
  if (end == std::u16string_view::npos || end < start) end = view.find(u';', start);
  if (end == std::u16string_view::npos) end = view.size();
  return UnescapeParamValue(view.substr(start, end - start));
}

std::string EscapeParamA(std::string_view value) { return Escape<char>(value, "=", ";", "&eq%", "&lim%"); }

std::string UnescapeParamA(std::string_view value) {
  return Unescape<char>(value, "=", ";", "&eq%", "&lim%", false);
}

void SplitTextA(std::string_view text, char separator, std::vector<std::string>& parts) {
  size_t pos = 0;
  // After a trailing separator pos equals the size; that last pass finds an empty part and adds
  // nothing.
  while (pos <= text.size()) {
    size_t end = text.find(separator, pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) parts.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

std::string GetParamA(std::string_view list, std::string_view key) {
  size_t pos = 0;
  for (;;) {
    const size_t end = list.find(';', pos);
    const bool last = end == std::string_view::npos;
    const std::string_view item = list.substr(pos, last ? std::string_view::npos : end - pos);
    std::string_view itemKey;
    std::string_view value;
    SplitItem(item, itemKey, value);
    // An empty value counts only in the last item: "a=;a=2" gives "2", and "a=1;a=" gives "1".
    if (platform::SameText(itemKey, key) && (last || !value.empty())) return UnescapeParamA(value);
    if (last) return {};
    pos = end + 1;
  }
}

std::string SetParamA(std::string_view list, std::string_view key, std::string_view value) {
  const std::string escaped = EscapeParamA(value);
  if (list.empty()) return std::string(key) + "=" + escaped;
  std::vector<std::string> parts;
  SplitTextA(list, ';', parts);
  bool matched = false;
  std::string rebuilt;
  for (const std::string& part : parts) {
    std::string_view partKey;
    std::string_view partValue;
    SplitItem(part, partKey, partValue);
    // Only the first match is replaced, and it keeps the key's spelling from the list; later
    // duplicates are copied unchanged.
    if (!matched && part.find('=') != std::string::npos && platform::SameText(partKey, key)) {
      matched = true;
      rebuilt += std::string(partKey) + "=" + escaped + ";";
    } else {
      // An item without "=" is kept as it stands rather than turned into
      // an empty "=;" item, which would lose its text.
      rebuilt += part + ";";
    }
  }
  // Setting b to 3 turns "a=1;b=2" into "a=1;b=3;", while setting c to 3 gives "a=1;b=2;c=3"
  // without a closing ";".
  if (matched) return rebuilt;
  std::string out(list);
  if (out.back() != ';') out += ';';
  return out + std::string(key) + "=" + escaped;
}

}  // namespace hostara
