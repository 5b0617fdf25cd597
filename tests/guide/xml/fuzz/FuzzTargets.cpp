#include "fuzz/FuzzTargets.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "guide/xml/KqmsXML.h"
#include "guide/xml/XmlBinary.h"

namespace xmlfuzz {

using namespace guidexml;

namespace {
// What a loaded document must survive: every reading and writing operation.
// Each may refuse with XmlError (a comment holding "--", a date out of range,
// an unknown declared encoding); nothing else may escape.
template <class Fn>
void Tolerant(Fn fn) {
  try {
    fn();
  } catch (const XmlError&) {
  }
}

void Exercise(TXmlDocument& doc) {
  Tolerant([&] { (void)doc.Xml(); });
  Tolerant([&] { (void)doc.Text(); });
  Tolerant([&] { (void)doc.SaveXml(); });
  Tolerant([&] {
    IXmlDocument copy(new TXmlDocument());
    copy->LoadBinaryXml(doc.BinaryXml());
  });
  if (IXmlElement root = doc.DocumentElement()) (void)root->FullPath();
}
}  // namespace

int FuzzTextReader(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  IXmlDocument doc(new TXmlDocument());
  try {
    doc->LoadXml(text);
  } catch (const XmlError&) {
    Exercise(*doc);
    return 1;
  }
  Exercise(*doc);
  return 0;
}

int FuzzBinaryReader(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string text = std::string(kBinaryXmlSignature) + body;
  IXmlDocument doc(new TXmlDocument());
  int result = 0;
  try {
    doc->LoadBinaryXml(text);
  } catch (const XmlError&) {
    result = 1;
  }
  Exercise(*doc);
  // The stream reader must agree with the text reader.
  IXmlDocument viaStream(new TXmlDocument());
  std::istringstream stream(text);
  int streamResult = 0;
  try {
    viaStream->Load(stream);
  } catch (const XmlError&) {
    streamResult = 1;
  }
  if (text.size() > 14 && streamResult != result) std::abort();
  return result;
}

}  // namespace xmlfuzz
