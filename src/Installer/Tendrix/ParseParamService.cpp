/*
 * Turns the installer's arguments into name and value pairs in a TStringHashTable, which GetValue
 * then reads; a name given twice yields its last value.
 */
#include "Installer/Tendrix/ParseParamService.h"

namespace installer {

namespace {

// Control characters count as blank too; the cast keeps UTF-8 bytes, negative in a signed char,
// from doing so.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

TParseParamService::TParseParamService(const std::vector<std::string>& arguments) {
  std::string joined;
  for (const std::string& argument : arguments) joined += argument + ";";
  size_t begin = 0, end = joined.size();
  while (begin < end && IsBlank(joined[begin])) ++begin;
  while (end > begin && IsBlank(joined[end - 1])) --end;
  const std::string_view text = std::string_view(joined).substr(begin, end - begin);
  size_t start = 0;
  while (start <= text.size()) {
    size_t stop = text.find(';', start);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view piece = text.substr(start, stop - start);
    const size_t equals = piece.find('=');
    // "a=b=c" stores "b=c" under "a", and "=x" stores "x" under the empty name.
    if (!piece.empty() && equals != std::string_view::npos) table_.Add(piece.substr(0, equals), piece.substr(equals + 1));
    start = stop + 1;
  }
}

std::string TParseParamService::GetValue(std::string_view name, std::string_view defaultValue) const {
  std::optional<std::string> value = table_.Find(name);
  return value ? *value : std::string(defaultValue);
}

}  // namespace installer
