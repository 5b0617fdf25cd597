#include "VLNative/json/JsonFuzzTarget.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "VLNative/json/GJsonImpl.h"
#include "VLNative/json/GJsonIntf.h"

namespace jsontest {
namespace {

using namespace vljson;

// Runs `action`; the model's own errors and the list/number errors it passes
// through are expected outcomes of malformed input.
template <class F>
void Tolerate(F&& action) {
  try {
    action();
  } catch (const std::exception&) {
  }
}

void Walk(const IJsonValuePtr& value) {
  Tolerate([&] {
    switch (value->ValueType()) {
      case jvObject: {
        const IJsonObjectPtr object = value->AsObject();
        for (int i = 0; i < object->GetCount(); ++i) {
          const std::u16string name = object->GetName(i);
          object->IndexOf(name);
          Walk(object->GetValueAt(i));
        }
        break;
      }
      case jvArray: {
        const IJsonArrayPtr array = value->AsArray();
        for (int i = 0; i < array->GetCount(); ++i) Walk(array->GetItem(i));
        break;
      }
      default:
        value->AsString();
        value->AsBoolean();
        Tolerate([&] { value->AsInteger(); });
        Tolerate([&] { value->AsRawString(); });
    }
  });
}

std::string CheckStrict(const IJsonValuePtr& value) {
  std::u16string strict;
  try {
    strict = value->ToStrictJson();
  } catch (const std::exception&) {
    return {};  // a member that does not parse, or nesting beyond the limit
  }
  const std::string utf8 = Utf16ToUtf8(strict);
  if (!nlohmann::json::accept(utf8)) return "strict output is not JSON: " + utf8;
  // Inside an array, since a top-level text of one character is not read.
  try {
    const IJsonValuePtr again = ParseJsonArray(u"[" + strict + u"]")->GetItem(0);
    const std::u16string second = again->ToStrictJson();
    if (second != strict) return "strict output changes when read again: " + utf8 + " -> " + Utf16ToUtf8(second);
  } catch (const EJsonException&) {
    // One more level can pass the nesting limit.
  }
  return {};
}

}  // namespace

std::string ExerciseJson(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    for (std::size_t i = 2; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  } else {
    text = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  }

  // Unread: the raw text passes through. (A string value is read at once,
  // so ParseJson itself may raise.)
  Tolerate([&] { ParseJson(text)->ToJson(); });

  IJsonValuePtr value;
  Tolerate([&] { value = ParseJson(text); });
  if (!value) return {};
  Walk(value);
  std::string problem = CheckStrict(value);
  if (!problem.empty()) return problem;
  Tolerate([&] {
    value->SetFormatted(true);
    value->SetIndent(2);
    value->ToJson();
  });
  Tolerate([&] {
    const IJsonValuePtr copy = NewJsonValue();
    copy->Assign(value.get());
    copy->ToJson();
  });
  Tolerate([&] {
    if (value->ValueType() == jvObject) {
      const IJsonObjectPtr target = ParseJsonObject(u"{\"a\":{\"b\":[1]},\"c\":2}");
      target->Merge(value->AsObject());
      target->Merge(target);
      target->FormatText(text, u'{', u'}');
      target->GetPath(text.substr(0, 16));
    }
  });
  Tolerate([&] {
    if (value->ValueType() == jvArray) {
      const IJsonArrayPtr array = value->AsArray();
      array->Sort(nullptr, u"", false);
      array->Slice(-3, 0);
      array->Join(u",", u"a.b");
      array->IndexOf(u"x", u"", false);
    }
  });
  Tolerate([&] {
    TJsonMemoryStream stream;
    value->SaveToStream(stream);
    NewJsonValue()->LoadFromStream(stream, true);
  });
  return {};
}

}  // namespace jsontest
