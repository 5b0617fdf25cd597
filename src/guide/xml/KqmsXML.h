// The guide's XML document library: one include for its users.
//
// Documents are trees of reference-counted nodes (IXmlNode = Ref<TXmlNode>)
// whose names live in a shared name table. All texts in a tree are ANSI text
// (see CodePage.h); failures raise XmlError with fixed English messages.
#pragma once

#include <string>
#include <string_view>

#include "guide/xml/CodePage.h"
#include "guide/xml/XmlError.h"
#include "guide/xml/XmlNameTable.h"
#include "guide/xml/XmlNode.h"
#include "guide/xml/XmlValue.h"

namespace guidexml {

// A new element outside any tree, its name interned in `table` (a new table
// when none is given).
IXmlElement CreateXmlElement(std::string_view name, IXmlNameTable table = nullptr);

// A new document (with a new name table) loaded from XML text or the binary
// form in memory, or from a file.
IXmlDocument LoadXmlDocumentFromText(std::string_view text);
IXmlDocument LoadXmlDocumentFromFile(const std::string& path);

}  // namespace guidexml
