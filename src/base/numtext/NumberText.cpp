/*
 * Converts doubles to text and back through std::to_chars and std::from_chars. The two functions
 * share no state and report trouble differently: formatting throws on an unknown conversion
 * letter, while parsing returns an empty optional for text it can't read.
 */
#include "base/numtext/NumberText.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace numtext {

std::string FormatFloat(double value, char conversion, int precision) {
  std::chars_format format;
  switch (conversion) {
    case 'f': format = std::chars_format::fixed; break;
    case 'e': case 'E': format = std::chars_format::scientific; break;
    case 'g': case 'G': format = std::chars_format::general; break;
    default: throw std::invalid_argument("FormatFloat: conversion must be one of f e E g G");
  }
  // Room for the widest fixed form (309 digits before the point) and the
  // digits after it.
  char buf[400 + 128];
  // A negative precision becomes 0, not printf's default of 6. With at most 127 decimals, the
  // longest fixed text is a sign, 309 digits, a point and 127 digits, 438 characters, which fits
  // the buffer.
  precision = std::clamp(precision, 0, 127);
  const auto [end, error] = std::to_chars(buf, buf + sizeof buf, value, format, precision);
  if (error != std::errc()) throw std::length_error("FormatFloat: number too long");
  std::string text(buf, end);
  // to_chars writes only lower case, so "1e+20" is turned into "1E+20" and "inf" into "INF" here.
  if (conversion == 'E' || conversion == 'G') {
    for (char& c : text)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::optional<double> ParseFloat(std::string_view text) {
  // Declared out here because `text` may end up viewing it until the parse is done.
  std::string copy;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);  // from_chars takes no '+'
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  // from_chars wants a digit before the point: ".5" and "-.5" are read as
  // "0.5" and "-0.5".
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view body = negative ? text.substr(1) : text;
  if (!body.empty() && body.front() == '.') {
    if (body.size() < 2 || body[1] < '0' || body[1] > '9') return std::nullopt;
    copy = std::string(negative ? "-0" : "0") + std::string(body);
    text = copy;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the text: "1.5x" stops at the 'x' and gives nothing.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace numtext
