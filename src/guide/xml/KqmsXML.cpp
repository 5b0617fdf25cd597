/*
 * Makes documents and elements for callers; a new document is held by its counted reference before
 * loading starts, so one whose load raises is freed.
 */
#include "guide/xml/KqmsXML.h"

namespace guidexml {

IXmlElement CreateXmlElement(std::string_view name, IXmlNameTable table) {
  if (!table) table = new TXmlNameTable();
  XmlNameID id = table->GetID(name);
  return new TXmlElement(std::move(table), id);
}

IXmlDocument LoadXmlDocumentFromText(std::string_view text) {
  IXmlDocument doc(new TXmlDocument());
  doc->LoadXml(text);
  return doc;
}

IXmlDocument LoadXmlDocumentFromFile(const std::string& path) {
  IXmlDocument doc(new TXmlDocument());
  doc->LoadFromFile(path);
  return doc;
}

}  // namespace guidexml
