/*
 * Fills the "%s" marks of a pattern from left to right and throws the result; a mark beyond the
 * last argument stays in the text as written.
 */
#include "guide/xml/XmlError.h"

namespace guidexml {

std::string FormatMessage(const char* pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && p[1] == 's' && next != args.end()) {
      out += *next++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

void RaiseXmlError(const char* pattern, std::initializer_list<std::string> args) {
  throw XmlError(FormatMessage(pattern, args));
}

}  // namespace guidexml
