// Library classes scripts create themselves: TStringList (unit Classes).
#pragma once

#include <string>
#include <vector>

#include "Hostara/script/Value.h"

namespace pascalscript {

class TStringList : public Object {
 public:
  std::vector<std::string> items;
  bool sorted = false;

  std::string Text() const;  // every line followed by CR LF
  void SetText(const std::string& text);
  std::string CommaText() const;
  void SetCommaText(const std::string& text);
  int IndexOf(const std::string& s) const;  // case-insensitive, -1 when absent
  int IndexOfName(const std::string& name) const;
  std::string Value(const std::string& name) const;
  void SetValue(const std::string& name, const std::string& value);
  int Add(const std::string& s);
  void Sort();
};

}  // namespace pascalscript
