/*
 * Loads an update manifest into a pugixml tree, gives typed access to its elements and writes the
 * tree back. OpenInstallManifest brings the bytes to UTF-8, parses them and checks the root; the
 * objects reached from there are light handles on one shared document, so a change made through
 * one shows in the others and reaches the disk only through SaveInstallManifest. The lists store
 * no items: they search the same-named children on each call, so an insert or delete shifts the
 * indexes after it.
 */
#include "QPUpdate/Voreltabgup/f_UpdateXml.h"

#include <charconv>
#include <sstream>
#include <stdexcept>

#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/AtomicFile.h"
#include "platform/TextConv.h"

namespace voreltabgup {

namespace {
constexpr const char* kEntry = "UPDATE_FILE_MXXX";
constexpr const char* kNewFile = "NEWFILE";

// The index counts only children called `name`; siblings with other names are passed over. Each
// call walks from the first child, so a loop over Items(i) costs quadratic time where All() needs
// one pass.
pugi::xml_node NthChild(pugi::xml_node parent, const char* name, int index) {
  if (index >= 0) {
    int i = 0;
    for (pugi::xml_node n = parent.child(name); n; n = n.next_sibling(name), ++i) {
      if (i == index) return n;
    }
  }
  throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

int CountChildren(pugi::xml_node parent, const char* name) {
  int count = 0;
  for (pugi::xml_node n = parent.child(name); n; n = n.next_sibling(name)) ++count;
  return count;
}

// A new child named `name` placed before the index-th such child, or after
// the last one when index equals the count.
pugi::xml_node InsertChild(pugi::xml_node parent, const char* name, int index) {
  // With two such children, 0 and 1 insert before an existing one, 2 goes after the second and 3
  // throws.
  const int count = CountChildren(parent, name);
  if (index < 0 || index > count) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  if (index < count) return parent.insert_child_before(name, NthChild(parent, name, index));
  if (count > 0) return parent.insert_child_after(name, NthChild(parent, name, count - 1));
  // With no child of that name to mark the place, the new one goes behind whatever else the parent
  // holds.
  return parent.append_child(name);
}

// Looks up the first match afresh after each removal, because a removed node can't be used to step
// to its sibling.
void ClearChildren(pugi::xml_node parent, const char* name) {
  while (pugi::xml_node n = parent.child(name)) parent.remove_child(n);
}
}  // namespace

// The first child wins when several share the name. The const covers only the handle: appending
// changes the shared tree, so even a getter must not run while another thread uses the document.
pugi::xml_node TXMLNode::ChildNode(const char* name) const {
  pugi::xml_node child = node_.child(name);
  return child ? child : node_.append_child(name);
}

std::string TXMLNode::ReadText(const char* name) const { return ChildNode(name).text().get(); }

int32_t TXMLNode::ReadInt(const char* name) const {
  const std::string text = ReadText(name);
  int32_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts a leading minus but no plus, so "+5" is read from the 5 on.
  if (first != last && *first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // from_chars stops without an error at the first character that doesn't fit, so "12a" is caught
  // only by ptr != last. Leading blanks and 2147483648 are caught by ec.
  if (text.empty() || ec != std::errc() || ptr != last) {
    throw std::runtime_error("'" + text + "' is not a valid integer value");
  }
  return value;
}

void TXMLNode::WriteText(const char* name, const std::string& value) const { ChildNode(name).text().set(value.c_str()); }

void TXMLNode::WriteInt(const char* name, int32_t value) const { WriteText(name, std::to_string(value)); }

int TXMLString_List::Count() const { return CountChildren(node_, kNewFile); }
std::string TXMLString_List::Items(int index) const { return NthChild(node_, kNewFile, index).text().get(); }
void TXMLString_List::Add(const std::string& text) const { Insert(Count(), text); }
void TXMLString_List::Insert(int index, const std::string& text) const {
  InsertChild(node_, kNewFile, index).text().set(text.c_str());
}
void TXMLString_List::Delete(int index) const { node_.remove_child(NthChild(node_, kNewFile, index)); }
void TXMLString_List::Clear() const { ClearChildren(node_, kNewFile); }

int TXMLUPDATE_FILE_MXXXTypeList::Count() const { return CountChildren(node_, kEntry); }
TXMLUPDATE_FILE_MXXXType TXMLUPDATE_FILE_MXXXTypeList::Items(int index) const {
  return TXMLUPDATE_FILE_MXXXType(document_, NthChild(node_, kEntry, index));
}
// The vector is a snapshot of handles: entries inserted later are not in it, but edits to an
// element it holds are seen.
std::vector<TXMLUPDATE_FILE_MXXXType> TXMLUPDATE_FILE_MXXXTypeList::All() const {
  std::vector<TXMLUPDATE_FILE_MXXXType> items;
  for (pugi::xml_node n = node_.child(kEntry); n; n = n.next_sibling(kEntry)) items.emplace_back(document_, n);
  return items;
}
TXMLUPDATE_FILE_MXXXType TXMLUPDATE_FILE_MXXXTypeList::Add() const { return Insert(Count()); }
TXMLUPDATE_FILE_MXXXType TXMLUPDATE_FILE_MXXXTypeList::Insert(int index) const {
  return TXMLUPDATE_FILE_MXXXType(document_, InsertChild(node_, kEntry, index));
}
void TXMLUPDATE_FILE_MXXXTypeList::Delete(int index) const { node_.remove_child(NthChild(node_, kEntry, index)); }
void TXMLUPDATE_FILE_MXXXTypeList::Clear() const { ClearChildren(node_, kEntry); }


IXMLUPDATEType OpenInstallManifest(const std::filesystem::path& file) {
  std::string bytes;
  bool exists = false;
  if (!platform::ReadWholeFile(file, bytes, exists) || !exists) {
    throw std::runtime_error("Cannot read " + file.string());
  }
  // Packages are written in the encoding their declaration names (GBK as
  // often as UTF-8): the text is decoded before it is parsed, and the
  // document, and so the install record, is UTF-8 from here on.
  std::string encoding = qpupdate::DeclaredEncoding(bytes);
  // When no encoding is found or UTF-8 is named, the bytes go to the parser unchanged and it
  // detects the encoding itself.
  const bool convert = !encoding.empty() && !platform::SameText(encoding, "UTF-8") &&
                       !platform::SameText(encoding, "UTF8");
  if (convert) {
    // What is labelled GB2312 is written with the GBK code page.
    if (platform::SameText(encoding, "GB2312")) encoding = "GBK";
    try {
      bytes = platform::ConvertCodePage(bytes, encoding, "UTF-8");
    } catch (const std::invalid_argument&) {
      // Rethrown as std::runtime_error, the type used here for a parse error too, with the file
      // named.
      throw std::runtime_error("Unknown encoding " + encoding + " in " + file.string());
    }
  }
  auto document = std::make_shared<pugi::xml_document>();
  // After conversion the declaration still names the old encoding, so UTF-8 is forced.
  // parse_default drops the declaration; parse_declaration keeps it as a node for the loop below
  // and for saving.
  const pugi::xml_parse_result result =
      document->load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_declaration,
                            convert ? pugi::encoding_utf8 : pugi::encoding_auto);
  if (!result) {
    throw std::runtime_error(std::string(result.description()) + " at offset " + std::to_string(result.offset) +
                             " in " + file.string());
  }
  if (convert) {
    // The text is UTF-8 now. If the declaration still said GBK, a saved copy would be decoded
    // wrongly the next time it is opened.
    for (pugi::xml_node node = document->first_child(); node; node = node.next_sibling()) {
      if (node.type() == pugi::node_declaration) {
        node.attribute("encoding").set_value("UTF-8");
        break;
      }
    }
  }
  pugi::xml_node root = document->document_element();
  if (std::string(root.name()) != "UPDATE") {
    throw std::runtime_error("The document element of " + file.string() + " is <" + root.name() +
                             ">, not <UPDATE>");
  }
  return std::make_shared<TXMLUPDATEType>(document, root);
}

void SaveInstallManifest(const std::filesystem::path& file, const IXMLUPDATEType& root) {
  std::ostringstream out;
  // Saves from the document, not from the UPDATE element, so the declaration is written as well.
  // The text is complete in memory before the target file is touched.
  root->Document()->save(out, "  ");
  std::string error;
  if (!platform::ReplaceFileAtomically(file, out.str(), error)) {
    throw std::runtime_error("Cannot write " + file.string() + ": " + error);
  }
}

}  // namespace voreltabgup
