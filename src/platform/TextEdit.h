// Small edits of byte text shared by every subsystem: trimming the ends of a
// value, and replacing a word whatever its ASCII letter case. Letter case is
// folded for ASCII only (as TextConv.h compares), never by the process's
// locale: bytes of multi-byte characters stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// What a trim takes off both ends of a text.
enum class TrimSet {
  // Every byte up to ' ' (blanks and control characters), as the class
  // library's Trim: values read from ini files, command lines, XML.
  Controls,
  // Only ' ', '\t', '\r' and '\n': header values and lines of text, where
  // another control character is part of the value.
  Blanks,
};

std::string Trim(std::string_view text, TrimSet set = TrimSet::Controls);

// `text` with every `word` replaced by `with`, `word` found without regard
// to ASCII letter case. The text is searched once from its start: what
// `with` brings in is never searched again. An empty `word` changes nothing.
std::string ReplaceNoCase(std::string_view text, std::string_view word, std::string_view with);

}  // namespace platform
