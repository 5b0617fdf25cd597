// The installer's command line: all arguments joined, each followed by ";",
// trimmed and split at ";" (empty pieces skipped), each piece split at its
// first "=" (pieces without one are ignored); values are kept as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Installer/Tendrix/StringHashTable.h"

namespace installer {

class TParseParamService {
 public:
  explicit TParseParamService(const std::vector<std::string>& arguments);
  // The stored value of a present name (even an empty one), else the default.
  std::string GetValue(std::string_view name, std::string_view defaultValue) const;
  const TStringHashTable& Table() const { return table_; }

 private:
  TStringHashTable table_;
};

}  // namespace installer
