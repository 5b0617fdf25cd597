// TVoreltaParams: the list of values through which pages and their scripts
// exchange arguments and results (CallScript passes one for the input and
// one for the output).
#pragma once

#include <vector>

#include "Hostara/script/Value.h"

namespace pascalscript {

class TVoreltaParams : public Object {
 public:
  int Count() const { return static_cast<int>(FParams.size()); }
  void AddV(const Value& value) { FParams.push_back(value); }
  // Indexes run from 0 to Count - 1; others raise "Index out of range".
  Value GetV(int index) const;
  void SetV(int index, const Value& value);

  std::vector<Value> FParams;
};

}  // namespace pascalscript
