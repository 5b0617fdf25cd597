// The one exception type of the XML library and its fixed messages.
#pragma once

#include <stdexcept>
#include <string>

namespace guidexml {

// Every failure of the library is raised as an XmlError carrying one of the
// fixed English texts below (filled where they hold "%s").
class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Replaces each "%s" of `pattern` by the next argument, in order.
std::string FormatMessage(const char* pattern, std::initializer_list<std::string> args);

[[noreturn]] void RaiseXmlError(const char* pattern, std::initializer_list<std::string> args = {});

namespace msg {
// Node lists and nodes.
inline constexpr const char* kListIndex = "Error obtaining the element the list: Index out of range";
inline constexpr const char* kAttrIndex = "Error obtaining the attribute: Index out of range";
inline constexpr const char* kChildNotFound = "Error: Child node \"%s\" not found";
inline constexpr const char* kAttrNotAssigned = "Attribute \"%s\" not assigned";
inline constexpr const char* kNotSupported = "This feature is not supported by SimpleXML";
// Typed values.
inline constexpr const char* kAttrNotFound = "Attribute \"%s\" not found";
inline constexpr const char* kAttrEnum =
    "Incorrect value of the attribute \"%s\" at element \"%s\".\r\nAllowed values are: \r\n%s";
inline constexpr const char* kBadFloat = "'%s' is not a valid floating point value";
inline constexpr const char* kBadInteger = "'%s' is not a valid integer value";
inline constexpr const char* kConvert = "Could not convert variant of type (%s) into type (%s)";
inline constexpr const char* kBadDate = "Invalid argument to date encode";
// Text reader.
inline constexpr const char* kNameStart = "Name must start with letter or \" _\"";
inline constexpr const char* kElementIncomplete = "The determination of the element is not completed";
inline constexpr const char* kBadElementName = "Invalid symbol in the name of the element";
inline constexpr const char* kCharExpected = "Character \"%s\" expected";
inline constexpr const char* kTextExpected = "Text \"%s\" expected";
inline constexpr const char* kValueExpected = "The value of the attribute is expected";
inline constexpr const char* kLineConstant = "Line constant expected";
inline constexpr const char* kLtInValue = "Character \"<\" cannot be used in the values of attributes";
inline constexpr const char* kQuotedExpected = "\"%s\" expected";
inline constexpr const char* kEntityExpected = "\"#\" or XML entity symbol name expected";
inline constexpr const char* kNumberExpected = "Number expected";
inline constexpr const char* kHexExpected = "Hexadecimal number expected";
inline constexpr const char* kUnknownEntity = "Unknown XML entity symbol name \"%s\" found";
inline constexpr const char* kEncoding = "Encoding \"%s\" is not supported by SimpleXML";
// Reader and binary loader: nesting beyond kMaxDepth levels.
inline constexpr const char* kTooDeep = "The nesting of elements is too deep";
// Text writer: texts that would change the document's structure.
inline constexpr const char* kCommentText = "Comment text cannot contain \"--\"";
inline constexpr const char* kPiText = "Processing instruction text cannot contain \"?>\"";
// Binary form.
inline constexpr const char* kReadData = "Error reading data";
inline constexpr const char* kReadValueType = "Error reading value: incorrect type";
inline constexpr const char* kReadNodeType = "Error of reading binary XML: incorrect node-type";
inline constexpr const char* kWriteValueType = "Unknown data type in variant";
inline constexpr const char* kWriteNodeType = "Error of the record of binary XML: incorrect node-type";
// Files.
inline constexpr const char* kFileOpen = "Cannot open file \"%s\". %s";
inline constexpr const char* kFileCreate = "Cannot create file \"%s\". %s";
}  // namespace msg

// Nesting depth that the reader and the binary loader accept; deeper input
// would otherwise exhaust the stack of their recursive descent.
inline constexpr int kMaxDepth = 1000;

}  // namespace guidexml
