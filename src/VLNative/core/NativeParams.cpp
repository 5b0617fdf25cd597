/*
 * Converts the UTF-16 texts to UTF-8, lets the upgrade library's parameter functions work on the
 * list, and converts the result back. No parsing or escaping happens here, and the caller's texts
 * stay unchanged.
 */
#include "VLNative/core/NativeParams.h"

#include "QPUpdate/common/f_PubFunc.h"
#include "platform/TextConv.h"

namespace vlnative {

std::u16string ReadParam(const std::u16string& text, const std::u16string& key) {
  return platform::Utf8ToUtf16(qpupdate::GetParamValue(platform::Utf16ToUtf8(text), platform::Utf16ToUtf8(key)));
}

std::u16string WriteParam(const std::u16string& text, const std::u16string& key, const std::u16string& value) {
  return platform::Utf8ToUtf16(qpupdate::SetParamValue(platform::Utf16ToUtf8(text), platform::Utf16ToUtf8(key),
                                                       platform::Utf16ToUtf8(value)));
}

}  // namespace vlnative
