/*
 * Creates the model's nodes, fills them from text or a file, and converts between UTF-8 and
 * UTF-16. Text and file loads both go through a fresh value node, which the object and array
 * variants then ask for its content. The two converters keep no state and carry on past malformed
 * input.
 */
#include "VLNative/json/GJsonIntf.h"

#include <algorithm>
#include <cstring>

#include "VLNative/json/GJsonImpl.h"

namespace vljson {

// The enum's value is the index into the table, so the order of the names must follow
// TJsonValueType.
const char* JsonValueTypeName(TJsonValueType type) {
  static constexpr const char* kNames[] = {"jvNull",  "jvString",  "jsRawString", "jvInteger", "jvFloat",
                                           "jvBoolean", "jvObject", "jvArray",     "jvMethod"};
  return type <= jvMethod ? kNames[type] : "unknown";
}

IJsonValuePtr NewJsonValue() { return std::make_shared<TJsonValue>(); }
IJsonObjectPtr NewJsonObject() { return std::make_shared<TJsonObject>(); }
IJsonArrayPtr NewJsonArray() { return std::make_shared<TJsonArray>(); }

IJsonValuePtr ParseJson(std::u16string_view text) {
  IJsonValuePtr value = NewJsonValue();
  value->Parse(text);
  return value;
}

IJsonObjectPtr ParseJsonObject(std::u16string_view text) { return ParseJson(text)->AsObject(); }

IJsonArrayPtr ParseJsonArray(std::u16string_view text) { return ParseJson(text)->AsArray(); }

IJsonValuePtr LoadJson(const std::u16string& fileName) {
  IJsonValuePtr value = ParseJson(u"{}");
  value->LoadFromFile(fileName, false);
  return value;
}

IJsonArrayPtr LoadJsonArray(const std::u16string& fileName) { return LoadJson(fileName)->AsArray(); }

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Each input byte yields at most one UTF-16 unit, so this reservation is enough.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    char32_t c = 0;
    // Stays 0 for a byte that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t len = 0;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      len = 4;
    }
    // The length is tested first, so a sequence cut off by the end is never read past it. E2 82 AC
    // builds 0x2, 0x82, then 0x20AC.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    if (ok && ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
               (c >= 0xD800 && c <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out += u'\xFFFD';
      // Skipping one byte, not len, keeps a valid character that follows a broken sequence: E2 82
      // 41 gives two U+FFFD and then "A".
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200, giving D83D DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Only a starting size: U+20AC is one unit but three bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // Consumes the low half, which the next pass would otherwise turn into an extra U+FFFD.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace vljson
