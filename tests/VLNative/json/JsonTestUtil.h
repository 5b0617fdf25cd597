// Helpers of the JSON model's tests: UTF-8 literals in, UTF-8 texts out (so
// failures print readably), and the message of an expected EJsonException.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "VLNative/json/GJsonImpl.h"
#include "VLNative/json/GJsonIntf.h"

namespace jsontest {

inline std::u16string U(std::string_view utf8) { return vljson::Utf8ToUtf16(utf8); }
inline std::string A(std::u16string_view utf16) { return vljson::Utf16ToUtf8(utf16); }

// The message of the EJsonException `action` raises, or "<no error>".
inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const vljson::EJsonException& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace jsontest
