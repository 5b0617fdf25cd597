#include "base/logmask/SecretMask.h"

#include <array>

namespace logmask {

namespace {

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Texts are quoted either way: JSON uses '"', other dumps (a script's or a
// dictionary's) also use '\''.
bool IsQuote(char c) { return c == '"' || c == '\''; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && Lower(text[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// The end of a quoted text that opens at `open` (the quote itself): the
// position of the closing quote, or text.size() when there is none.
std::size_t QuotedEnd(std::string_view text, std::size_t open) {
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i;
    }
  }
  return text.size();
}

// The position after the bracket that closes the one at `open`, or
// text.size(). Depth is a counter and quoted texts are skipped in place.
std::size_t BracketEnd(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (IsQuote(c)) {
      i = QuotedEnd(text, i);
      if (i == text.size()) return i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

// True when an '&' at `amp` starts another "key=" pair.
bool StartsPair(std::string_view text, std::size_t amp) {
  std::size_t i = amp + 1;
  const std::size_t start = i;
  while (i < text.size() && (IsKeyChar(text[i]) || text[i] == '.' || text[i] == '-')) ++i;
  return i > start && i < text.size() && text[i] == '=';
}

// The end of a bare value starting at `begin`. `openQuote` is the quote
// opened before the key ('\0' when none): only that quote (escaped or not)
// ends the value, so an apostrophe inside the value ("it's") does not.
std::size_t BareEnd(std::string_view text, std::size_t begin, char openQuote) {
  std::size_t i = begin;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsBlank(c) || c == ';' || c == ',' || c == '}' || c == ']') break;
    if (openQuote != '\0' && (c == openQuote || (c == '\\' && i + 1 < text.size() && text[i + 1] == openQuote))) break;
    if (c == '&' && StartsPair(text, i)) break;
  }
  return i;
}

}  // namespace

std::string MaskSecret(std::string_view secret) {
  // The first 4 characters, not bytes, so a multi-byte character is never cut.
  std::size_t keep = 0;
  int characters = 0;
  if (secret.size() > 4) {
    while (keep < secret.size() && characters < 4) {
      ++keep;
      while (keep < secret.size() && (static_cast<unsigned char>(secret[keep]) & 0xC0) == 0x80) ++keep;
      ++characters;
    }
    if (keep >= secret.size()) keep = 0;  // 4 characters or less: show none
  }
  return std::string(secret.substr(0, keep)) + "\xE2\x80\xA6(" + std::to_string(secret.size()) + ")";
}

bool IsSecretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 3> kWords = {"token", "password", "logininfo"};
  for (std::string_view word : kWords)
    if (ContainsNoCase(key, word)) return true;
  return false;
}

std::string MaskSecretsInText(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // The quote of the quoted text the scan is in, '\0' outside one. A quote
  // opens a text only at the start of a word, so an apostrophe inside one
  // ("don't") opens none.
  char openQuote = '\0';
  while (i < text.size()) {
    if (!IsKeyChar(text[i])) {
      const char c = text[i];
      if (openQuote != '\0' && c == '\\' && i + 1 < text.size()) {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      if (openQuote != '\0' && c == openQuote) {
        openQuote = '\0';
      } else if (openQuote == '\0' && IsQuote(c) && (i == 0 || !IsKeyChar(text[i - 1]))) {
        openQuote = c;
      }
      out += c;
      ++i;
      continue;
    }
    // A key: the whole run of key characters.
    std::size_t k = i;
    while (k < text.size() && IsKeyChar(text[k])) ++k;
    const std::string_view key = text.substr(i, k - i);
    if (!IsSecretKey(key)) {
      out.append(key);
      i = k;
      continue;
    }
    // Optional closing quote, blanks, '=' or ':', blanks.
    std::size_t v = k;
    const bool keyQuoted = v < text.size() && IsQuote(text[v]);
    const bool keyClosesQuote = keyQuoted && text[v] == openQuote;
    if (keyQuoted) ++v;
    while (v < text.size() && IsBlank(text[v])) ++v;
    if (v >= text.size() || (text[v] != '=' && text[v] != ':')) {
      out.append(key);
      i = k;
      continue;
    }
    if (keyClosesQuote) openQuote = '\0';
    ++v;
    while (v < text.size() && IsBlank(text[v])) ++v;
    std::size_t valueBegin = v;
    std::size_t valueEnd = v;
    if (v < text.size() && IsQuote(text[v])) {
      valueBegin = v + 1;
      valueEnd = QuotedEnd(text, v);
    } else if (v < text.size() && (text[v] == '{' || text[v] == '[')) {
      valueEnd = BracketEnd(text, v);
    } else {
      valueEnd = BareEnd(text, v, openQuote);
    }
    out.append(text.substr(i, valueBegin - i));
    if (valueEnd > valueBegin) out.append(replacement);
    i = valueEnd;
    // A quoted value's closing quote is its own, not one that opens a text.
    if (valueBegin > v && i < text.size()) out += text[i++];
  }
  return out;
}

}  // namespace logmask
