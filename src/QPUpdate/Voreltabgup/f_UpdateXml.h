// The install manifest `update.xml` of an update package, bound on a
// pugixml document.
//
//   UPDATE
//     UPDATE_FILE_BTXX   NSRSBH, OLDVERSION, NEWVERSION, FILECOUNT
//     UPDATE_FILE_MXXX*  XH, SOURCEFILE, NEWFILE+, ACTION, UPDATEBZ
//
// Every value is an element's text; names are compared exactly. Reading a
// missing child creates it empty (so a saved record holds it). An integer
// that is empty or not a 32-bit number throws std::runtime_error. Every
// bound object keeps its document alive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace voreltabgup {

using TXMLDocumentRef = std::shared_ptr<pugi::xml_document>;

// The element behind every bound class.
class TXMLNode {
 public:
  TXMLNode(TXMLDocumentRef document, pugi::xml_node node) : document_(std::move(document)), node_(node) {}
  pugi::xml_node Node() const { return node_; }
  const TXMLDocumentRef& Document() const { return document_; }

 protected:
  pugi::xml_node ChildNode(const char* name) const;  // created empty when missing
  std::string ReadText(const char* name) const;
  int32_t ReadInt(const char* name) const;
  void WriteText(const char* name, const std::string& value) const;
  void WriteInt(const char* name, int32_t value) const;

  TXMLDocumentRef document_;
  mutable pugi::xml_node node_;
};

// The NEWFILE texts of one file entry.
class TXMLString_List : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  int Count() const;
  // The text of the item at a 0-based index; std::out_of_range past the end.
  std::string Items(int index) const;
  void Add(const std::string& text) const;
  void Insert(int index, const std::string& text) const;
  void Delete(int index) const;
  void Clear() const;
};

class TXMLUPDATE_FILE_BTXXType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  std::string NSRSBH() const { return ReadText("NSRSBH"); }
  std::string OLDVERSION() const { return ReadText("OLDVERSION"); }
  std::string NEWVERSION() const { return ReadText("NEWVERSION"); }
  int32_t FILECOUNT() const { return ReadInt("FILECOUNT"); }
  void SetNSRSBH(const std::string& v) const { WriteText("NSRSBH", v); }
  void SetOLDVERSION(const std::string& v) const { WriteText("OLDVERSION", v); }
  void SetNEWVERSION(const std::string& v) const { WriteText("NEWVERSION", v); }
  void SetFILECOUNT(int32_t v) const { WriteInt("FILECOUNT", v); }
};

class TXMLUPDATE_FILE_MXXXType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  int32_t XH() const { return ReadInt("XH"); }
  std::string SOURCEFILE() const { return ReadText("SOURCEFILE"); }
  TXMLString_List NEWFILE() const { return TXMLString_List(document_, node_); }
  std::string ACTION() const { return ReadText("ACTION"); }
  int32_t UPDATEBZ() const { return ReadInt("UPDATEBZ"); }
  void SetXH(int32_t v) const { WriteInt("XH", v); }
  void SetSOURCEFILE(const std::string& v) const { WriteText("SOURCEFILE", v); }
  void SetACTION(const std::string& v) const { WriteText("ACTION", v); }
  void SetUPDATEBZ(int32_t v) const { WriteInt("UPDATEBZ", v); }
};
using IXMLUPDATE_FILE_MXXXType = std::shared_ptr<TXMLUPDATE_FILE_MXXXType>;

// The UPDATE_FILE_MXXX children of UPDATE, in document order.
class TXMLUPDATE_FILE_MXXXTypeList : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  int Count() const;
  TXMLUPDATE_FILE_MXXXType Items(int index) const;  // std::out_of_range past the end
  std::vector<TXMLUPDATE_FILE_MXXXType> All() const;  // every item, in one pass
  TXMLUPDATE_FILE_MXXXType Add() const;
  TXMLUPDATE_FILE_MXXXType Insert(int index) const;
  void Delete(int index) const;
  void Clear() const;
};

class TXMLUPDATEType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  TXMLUPDATE_FILE_BTXXType UPDATE_FILE_BTXX() const {
    return TXMLUPDATE_FILE_BTXXType(document_, ChildNode("UPDATE_FILE_BTXX"));
  }
  TXMLUPDATE_FILE_MXXXTypeList UPDATE_FILE_MXXX() const { return TXMLUPDATE_FILE_MXXXTypeList(document_, node_); }
};
using IXMLUPDATEType = std::shared_ptr<TXMLUPDATEType>;

// Parses `file` and binds its document element, which must be UPDATE;
// std::runtime_error with the parser's message otherwise.
IXMLUPDATEType OpenInstallManifest(const std::filesystem::path& file);
// Writes the whole document of `root` into `file`, replacing it atomically;
// std::runtime_error on failure.
void SaveInstallManifest(const std::filesystem::path& file, const IXMLUPDATEType& root);

}  // namespace voreltabgup
