// Parameter lists: "key=value;key=value;" (the last ";" may be missing).
// Inside a value "=" travels as "&eq%" and ";" as "&lim%". Keys compare
// without ASCII case. Two builds exist, as callers hold either kind of text:
// UTF-16 (GetParamValue and its escapes) and 8-bit text (the *A routines).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hostara {

// UTF-16 build; unescaping matches the escapes without case.
std::u16string EscapeParamValue(std::u16string_view value);
std::u16string UnescapeParamValue(std::u16string_view value);
// The value of the first item that starts with key + "=", unescaped; empty
// when there is none.
std::u16string GetParamValue(std::u16string_view list, std::u16string_view key);

// 8-bit build; unescaping matches the escapes exactly.
std::string EscapeParamA(std::string_view value);
std::string UnescapeParamA(std::string_view value);
// Appends every non-empty part between separators.
void SplitTextA(std::string_view text, char separator, std::vector<std::string>& parts);
// The value of `key` (unescaped): the first item before the last with that
// key and a non-empty value, else the last item when its key matches.
std::string GetParamA(std::string_view list, std::string_view key);
// The list with `key` set to `value` (escaped). A matched list is rebuilt
// with ";" after every item; an unmatched key is appended.
std::string SetParamA(std::string_view list, std::string_view key, std::string_view value);

}  // namespace hostara
