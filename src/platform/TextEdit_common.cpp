/*
 * Trimming moves two indexes inward and copies what remains. Replacing searches a lower-cased copy
 * but takes its output from the original, so untouched text keeps its case.
 */
#include "platform/TextEdit.h"

#include "platform/TextConv.h"

namespace platform {

namespace {

bool Trimmed(char c, TrimSet set) {
  // Unsigned, because bytes from 0x80 on are negative where char is signed and would be trimmed as
  // controls.
  if (set == TrimSet::Controls) return static_cast<unsigned char>(c) <= ' ';
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string Trim(std::string_view text, TrimSet set) {
  size_t begin = 0, end = text.size();
  while (begin < end && Trimmed(text[begin], set)) ++begin;
  while (end > begin && Trimmed(text[end - 1], set)) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string ReplaceNoCase(std::string_view text, std::string_view word, std::string_view with) {
  if (word.empty()) return std::string(text);
  // ASCII folding keeps each byte's position, so offsets found in `lower` fit `text`.
  const std::string lower = LowerCase(text), key = LowerCase(word);
  std::string out;
  size_t start = 0;
  for (size_t at; (at = lower.find(key, start)) != std::string::npos; start = at + key.size()) {
    out.append(text.substr(start, at - start)).append(with);
  }
  return out.append(text.substr(start));
}

}  // namespace platform
