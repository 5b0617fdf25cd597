// Helpers shared by the XML library's tests.
#pragma once

#include <functional>
#include <string>

#include "guide/xml/KqmsXML.h"

namespace xmltest {

// A canonical dump of a tree: one line per node with its kind, name,
// attributes in order and text, indented by depth.
std::string Dump(guidexml::TXmlNode& node);

// The message of the XmlError that `fn` raises; "" when it raises none.
std::string ErrorOf(const std::function<void()>& fn);

// Text in GBK (the ANSI code page of the tests) from UTF-8 source text.
std::string Gbk(const std::string& utf8);
// Any code page of the table from UTF-8, through iconv directly (an
// independent path from the library's conversion unit).
std::string Encode(const std::string& utf8, const char* iconvName);

}  // namespace xmltest
