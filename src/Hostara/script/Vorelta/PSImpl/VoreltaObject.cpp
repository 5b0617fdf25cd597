#include "Hostara/script/Vorelta/PSImpl/VoreltaObject.h"

#include <string>

namespace pascalscript {

namespace {
// Scripts come from pages; an index outside the list must not reach memory
// outside it.
void CheckIndex(int index, size_t size) {
  if (index < 0 || static_cast<size_t>(index) >= size) {
    throw ScriptError("Index out of range (" + std::to_string(index) + ")");
  }
}
}  // namespace

Value TVoreltaParams::GetV(int index) const {
  CheckIndex(index, FParams.size());
  return FParams[static_cast<size_t>(index)];
}

void TVoreltaParams::SetV(int index, const Value& value) {
  CheckIndex(index, FParams.size());
  FParams[static_cast<size_t>(index)] = value;
}

}  // namespace pascalscript
