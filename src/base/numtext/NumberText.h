// Floating-point numbers as text, independent of the process's locale.
//
// printf and strtod follow the C locale that a program sets with
// setlocale(LC_ALL, "") (every Qt program does), so under a locale with a
// decimal comma they write "0,1" and stop reading "3.14" at the point. Every
// number that crosses text in a file, a setting, a script or a protocol
// goes through std::to_chars/std::from_chars instead: always a point.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace numtext {

// What printf writes for "%.<precision><conversion>" in the "C" locale;
// `conversion` is one of f, e, E, g, G (upper case gives "E", "INF", "NAN").
std::string FormatFloat(double value, char conversion, int precision);

// The whole of `text` as a number with a decimal point ("1.5", "-2e3",
// ".5"); nothing for anything else, including a value out of range.
std::optional<double> ParseFloat(std::string_view text);

}  // namespace numtext
