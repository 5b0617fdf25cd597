// The node tree: node lists, the node kinds and the document.
//
// Ownership: a node list holds a reference on each of its items; a node owns
// its child list and holds its name table; the parent link is a plain back
// pointer that is cleared when a node leaves its parent's list (or the parent
// dies). Everything dies with its last reference.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "guide/xml/XmlNameTable.h"
#include "guide/xml/XmlRef.h"
#include "guide/xml/XmlValue.h"

namespace guidexml {

// These names come first so that the reference aliases and the members further down can use them
// while the classes are still incomplete. The lists and the nodes refer to each other, so no order
// of full definitions would do without this.
class TXmlNode;
class TXmlElement;
class TXmlText;
class TXmlCDATASection;
class TXmlComment;
class TXmlProcessingInstruction;
class TXmlDocument;
class TXmlNodeList;
class TXmlSaver;

using IXmlNode = Ref<TXmlNode>;
using IXmlElement = Ref<TXmlElement>;
using IXmlText = Ref<TXmlText>;
using IXmlCDATASection = Ref<TXmlCDATASection>;
using IXmlComment = Ref<TXmlComment>;
using IXmlProcessingInstruction = Ref<TXmlProcessingInstruction>;
using IXmlDocument = Ref<TXmlDocument>;
using IXmlNodeList = Ref<TXmlNodeList>;

// Node type numbers, as NodeType returns them.
enum XmlNodeType : int {
  // None of the node classes below returns this value; each of them has its own number from 1 to
  // 6.
  xntOther = 0,
  xntElement = 1,
  xntText = 2,
  xntCDATASection = 3,
  xntProcessingInstruction = 4,
  xntComment = 5,
  xntDocument = 6,
};

// Arrays of list items and attributes grow by 4 up to a capacity of 8, by 16
// up to 64 and by a quarter above that.
size_t XmlGrowCapacity(size_t capacity);

// The items of a node list: up to four in place (most nodes have a few
// children, and the list and its first items then are one object of the
// cache), more in a block of the cache.
class TXmlNodeArray {
 public:
  TXmlNodeArray() noexcept = default;
  // Copying is off because data_ may point into the object itself. A memberwise copy would leave
  // the new array's data_ aimed at the in-place slots of the old one, and both would then release
  // the same items. Declaring these two also stops the compiler from supplying move operations, so
  // an array stays where it was built.
  TXmlNodeArray(const TXmlNodeArray&) = delete;
  TXmlNodeArray& operator=(const TXmlNodeArray&) = delete;
  ~TXmlNodeArray();

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return capacity_; }
  // No bounds check is made on access. The reference is good only until the storage changes:
  // growth beyond the capacity moves the items to another block, and an insertion or erasure
  // shifts those behind it.
  IXmlNode& operator[](size_t i) noexcept { return data_[i]; }
  const IXmlNode& operator[](size_t i) const noexcept { return data_[i]; }
  IXmlNode* begin() noexcept { return data_; }
  IXmlNode* end() noexcept { return data_ + size_; }
  const IXmlNode* begin() const noexcept { return data_; }
  const IXmlNode* end() const noexcept { return data_ + size_; }
  const IXmlNode& front() const noexcept { return data_[0]; }
  // Needs a non-empty array: with size_ at 0 the unsigned subtraction wraps to 4294967295 and the
  // read lands far outside the storage. front() has the same precondition, since slot 0 then holds
  // no constructed item.
  const IXmlNode& back() const noexcept { return data_[size_ - 1]; }

  void reserve(size_t capacity);
  // Takes the reference by rvalue, so the caller's reference can be handed over to the slot
  // without counting up and down again. A caller that wants to keep its own reference has to pass
  // a copy.
  void push_back(IXmlNode&& node);
  void insert(size_t index, IXmlNode&& node);
  void erase(size_t index);
  void clear() noexcept;

 private:
  static constexpr size_t kInPlace = 4;
  // A union does not construct or destroy its members by itself, so a new array starts with four
  // raw slots instead of four null references. The array therefore has to construct an item in
  // place before use and destroy it on removal; slots at size_ and above hold no live object and
  // must not be read or assigned to.
  union Slots {
    Slots() {}
    ~Slots() {}
    IXmlNode items[kInPlace];
  };
  // Points at the in-place slots or at a block from the cache, so readers need not know which is
  // in use. Taking the address of inPlace_ before that member is initialised is fine, because
  // nothing is read through it yet.
  IXmlNode* data_ = inPlace_.items;
  // Only the first size_ slots hold constructed references. The 32-bit counters are widened to
  // size_t by the accessors.
  uint32_t size_ = 0;
  uint32_t capacity_ = kInPlace;
  Slots inPlace_;
};

class TXmlNodeList : public TXmlBase {
 public:
  // The owner may be null, which gives a list that belongs to no node. Code working with owner_
  // must allow for that case.
  explicit TXmlNodeList(TXmlNode* owner = nullptr) : owner_(owner) {}
  ~TXmlNodeList() override;

  // Returns a plain pointer without a reference, null for a list without an owner. It does not
  // keep the node alive.
  TXmlNode* Owner() const { return owner_; }

  int Count() const { return static_cast<int>(items_.size()); }
  // Returns a counted reference, so the item stays valid even if it is removed from the list
  // afterwards. At() below gives the bare pointer for short use inside a loop.
  IXmlNode Item(int index) const;
  IXmlNode NodeByName(std::string_view name) const;
  std::string Xml() const;
  void Clear();
  IXmlNode FirstNode() const;
  IXmlNode LastNode() const;
  IXmlNode NodeByNameAt(std::string_view name, int skip) const;
  IXmlNode ItemFrom(const TXmlNode* node, int offset) const;
  int IndexOf(const TXmlNode* node) const;
  // Goes by the shared reference type, so a node of whatever kind can be handed in; the rules
  // about parent and name table are applied by Admit, which the cheaper AddNew leaves out.
  int Add(const IXmlNode& node);
  void Insert(const IXmlNode& node, int index);
  int Remove(const TXmlNode* node);
  void Delete(int index);
  int RemoveByName(std::string_view name);
  void Replace(int index, const IXmlNode& node);
  void Exchange(int index1, int index2);

  // The item without taking a reference; index must be valid.
  TXmlNode* At(int index) const { return items_[static_cast<size_t>(index)].get(); }

 private:
  // Friends because AddNew and DetachOwner are private: they skip checks or change the owner link,
  // and are correct only for callers that know the state of the node and the list.
  friend class TXmlNode;
  friend class XmlParser;
  // Appends a node made just now (no parent, the owner's name table), which
  // needs none of the insertion rules.
  void AddNew(TXmlNode* node);
  void CheckIndex(int index) const;
  IXmlNode Admit(const IXmlNode& node);  // applies the insertion rules
  void Unparent(TXmlNode* node);         // clears the parent of a leaving item
  // Needed because callers can hold the list through IXmlNodeList longer than its node lives.
  // Without it, owner_ would point to a destroyed node.
  void DetachOwner();                    // the owner dies before the list

  // Kept uncounted on purpose of lifetime: the node already holds this list through childs_, so a
  // counted link back would form a cycle in which neither could reach its last reference.
  TXmlNode* owner_;
  TXmlNodeArray items_;
};

// One attribute as name id and typed value. The id alone is enough to read the name, since GetName
// is called without a table; a table is needed for the way back, from text to id.
struct TXmlAttrData {
  XmlNameID nameID;
  Variant value;
};

// Base of every node kind, with attributes, child list and parent link held here and the content
// left to the derived classes. Most operations come in pairs: the overload taking text resolves it
// through Names().GetID and forwards to the one taking an id, so behaviour has to be changed in
// the id version only. Code that uses one name many times can resolve it once and pass the id,
// saving the repeated lookup.
class TXmlNode : public TXmlBase {
 public:
  ~TXmlNode() override;

  // Virtual operations of every node kind.
  virtual IXmlNode CloneNode(bool deep) const = 0;
  // Elements and processing instructions store this id; the other kinds ask their name table for a
  // fixed one. SetNodeNameID mirrors that split.
  virtual XmlNameID NodeNameID() const = 0;
  virtual int NodeType() const = 0;
  virtual std::string Text() const;
  virtual int DataType() const;
  virtual Variant TypedValue() const;
  virtual std::string Xml() const = 0;
  // Only TXmlText turns this on. A CDATA section keeps false, although JoinedChildText takes its
  // text in as well, so this test alone does not find all text content.
  virtual bool IsTextNode() const { return false; }
  virtual void SetText(std::string_view text) = 0;
  // Elements and text nodes override this because they store a Variant; the remaining kinds use
  // the base version.
  virtual void SetTypedValue(const Variant& value);
  virtual void WriteTo(TXmlSaver& saver) const = 0;

  IXmlElement AsElement();
  IXmlText AsText();
  IXmlCDATASection AsCDataSection();
  IXmlComment AsComment();
  IXmlProcessingInstruction AsProcessingInstruction();

  // Names and place in the tree.
  IXmlNameTable NameTable() const { return table_; }
  // Dereferences table_ without a test, so a node must always have a table. The result is a plain
  // reference, valid as long as something holds the table, which this node does.
  TXmlNameTable& Names() const { return *table_; }
  const std::string& NodeName() const { return TXmlNameTable::GetName(NodeNameID()); }
  // Wraps the plain back pointer in a counted reference, so the parent cannot die while the caller
  // holds the result. Parent() skips the counting and suits a quick walk upwards. Both give null
  // for a node without a parent.
  IXmlNode ParentNode() const { return parent_; }
  TXmlNode* Parent() const { return parent_; }
  IXmlDocument OwnerDocument() const;
  bool PreserveWhiteSpace() const;  // of the owner document; off outside one
  IXmlNodeList ChildNodes();
  // Two tests are needed: childs_ is null until a list is first asked for, and a list that exists
  // may have lost all its items.
  bool HasChildNodes() const { return childs_ && childs_->Count() > 0; }
  // The child list when it exists, without creating it.
  TXmlNodeList* ExistingChilds() const { return childs_.get(); }

  // Attributes.
  int AttrCount() const { return static_cast<int>(attrs_.size()); }
  XmlNameID AttrNameIDAt(int index) const;
  const std::string& AttrNameAt(int index) const;
  // The reference points into attrs_. Adding an attribute can move the array and removing one
  // shifts those behind it, so copy what is needed before changing attributes.
  const TXmlAttrData& AttrAt(int index) const;
  Variant AttrValue(std::string_view name) const;
  // Tests presence only: an attribute whose value is empty still counts as existing.
  bool AttrExists(XmlNameID id) const { return FindAttr(id) != nullptr; }
  bool AttrExists(std::string_view name) const { return AttrExists(Names().GetID(name)); }
  int AttrType(XmlNameID id) const;
  int AttrType(std::string_view name) const { return AttrType(Names().GetID(name)); }
  Variant AttrValueOr(XmlNameID id, const Variant& def) const;
  Variant AttrValueOr(std::string_view name, const Variant& def) const { return AttrValueOr(Names().GetID(name), def); }
  // Takes the value by value, so a temporary or a moved Variant can be stored without another
  // copy. All the typed setters and the text setter end here.
  void SetAttrValue(XmlNameID id, Variant value);
  void SetAttrValue(std::string_view name, Variant value) { SetAttrValue(Names().GetID(name), std::move(value)); }
  // Same effect as SetAttrValue by name; it differs in taking a const reference, from which the
  // copy is made in the call.
  void PutAttr(std::string_view name, const Variant& value) { SetAttrValue(name, value); }
  void RemoveAttr(XmlNameID id);
  void RemoveAttr(std::string_view name) { RemoveAttr(Names().GetID(name)); }
  // Clearing a vector keeps its capacity, so attributes set again on this node can reuse the
  // memory.
  void RemoveAllAttrs() { attrs_.clear(); }
  std::string RequireAttrText(XmlNameID id) const;
  std::string RequireAttrText(std::string_view name) const { return RequireAttrText(Names().GetID(name)); }
  std::string AttrText(XmlNameID id, std::string_view def = {}) const;
  std::string AttrText(std::string_view name, std::string_view def = {}) const { return AttrText(Names().GetID(name), def); }
  // Stores a text Variant, whereas the typed setters below store their own type: SetAttrInt with 5
  // puts an Int32 there, SetAttrText with "5" a string. The choice therefore decides the type of
  // the stored value, not only its spelling.
  void SetAttrText(XmlNameID id, std::string_view text) { SetAttrValue(id, Variant::Text(std::string(text))); }
  void SetAttrText(std::string_view name, std::string_view text) { SetAttrText(Names().GetID(name), text); }

  // Typed attributes.
  bool AttrBool(XmlNameID id, bool def = false) const;
  bool AttrBool(std::string_view name, bool def = false) const { return AttrBool(Names().GetID(name), def); }
  void SetAttrBool(XmlNameID id, bool value) { SetAttrValue(id, Variant::Bool(value)); }
  void SetAttrBool(std::string_view name, bool value) { SetAttrBool(Names().GetID(name), value); }
  int32_t AttrInt(XmlNameID id, int32_t def = 0) const;
  int32_t AttrInt(std::string_view name, int32_t def = 0) const { return AttrInt(Names().GetID(name), def); }
  void SetAttrInt(XmlNameID id, int32_t value) { SetAttrValue(id, Variant::Int32(value)); }
  void SetAttrInt(std::string_view name, int32_t value) { SetAttrInt(Names().GetID(name), value); }
  double AttrDateTime(XmlNameID id, double def = 0) const;
  double AttrDateTime(std::string_view name, double def = 0) const { return AttrDateTime(Names().GetID(name), def); }
  void SetAttrDateTime(XmlNameID id, double value) { SetAttrValue(id, Variant::Date(value)); }
  void SetAttrDateTime(std::string_view name, double value) { SetAttrDateTime(Names().GetID(name), value); }
  double AttrFloat(XmlNameID id, double def = 0) const;
  double AttrFloat(std::string_view name, double def = 0) const { return AttrFloat(Names().GetID(name), def); }
  void SetAttrFloat(XmlNameID id, double value) { SetAttrValue(id, Variant::Double(value)); }
  void SetAttrFloat(std::string_view name, double value) { SetAttrFloat(Names().GetID(name), value); }
  int32_t AttrHex(XmlNameID id, int32_t def = 0) const;
  int32_t AttrHex(std::string_view name, int32_t def = 0) const { return AttrHex(Names().GetID(name), def); }
  void SetAttrHex(XmlNameID id, int32_t value, int digits);
  void SetAttrHex(std::string_view name, int32_t value, int digits) { SetAttrHex(Names().GetID(name), value, digits); }
  // The default of -1 can never be a position in `allowed`, so it stays distinguishable from a
  // real index.
  int AttrEnum(XmlNameID id, const std::vector<std::string>& allowed, int def = -1) const;
  int AttrEnum(std::string_view name, const std::vector<std::string>& allowed, int def = -1) const {
    return AttrEnum(Names().GetID(name), allowed, def);
  }
  int RequireAttrEnum(XmlNameID id, const std::vector<std::string>& allowed) const;
  int RequireAttrEnum(std::string_view name, const std::vector<std::string>& allowed) const {
    return RequireAttrEnum(Names().GetID(name), allowed);
  }

  // Values by path: "" (own value), "@name" (an attribute) or an element path.
  Variant ValueAt(std::string_view path);
  void SetValueAt(std::string_view path, const Variant& value);

  // Children.
  IXmlElement InsertElement(std::string_view name, int position);
  void AppendChild(const IXmlNode& node);
  void InsertBefore(const IXmlNode& node, const TXmlNode* reference);
  void ReplaceChild(const IXmlNode& newNode, const TXmlNode* oldNode);
  // If the parent's list holds the last reference, removal destroys the node and leaves the
  // caller's pointer dangling. Hold an IXmlNode on it first when the node is still needed, for
  // instance to insert it elsewhere; the same goes for the old node in ReplaceChild.
  int RemoveChild(const TXmlNode* node);
  IXmlElement AppendElement(XmlNameID id);
  IXmlElement AppendElement(std::string_view name) { return AppendElement(Names().GetID(name)); }
  IXmlText AppendText(std::string_view text);
  IXmlCDATASection AppendCDataSection(std::string_view text);
  IXmlComment AppendComment(std::string_view text);
  IXmlProcessingInstruction AppendProcessingInstruction(XmlNameID target, std::string_view content);
  IXmlProcessingInstruction AppendProcessingInstruction(std::string_view target, std::string_view content) {
    return AppendProcessingInstruction(Names().GetID(target), content);
  }
  std::string ChildText(XmlNameID id, std::string_view def = {});
  std::string ChildText(std::string_view name, std::string_view def = {}) { return ChildText(Names().GetID(name), def); }
  void SetChildText(XmlNameID id, std::string_view text);
  void SetChildText(std::string_view name, std::string_view text) { SetChildText(Names().GetID(name), text); }
  IXmlNode RequireChild(XmlNameID id);
  IXmlNode RequireChild(std::string_view name) { return RequireChild(Names().GetID(name)); }
  IXmlNode ChildOrNew(XmlNameID id);
  IXmlNode ChildOrNew(std::string_view name) { return ChildOrNew(Names().GetID(name)); }
  void RemoveAllChildren();
  IXmlNode NextSibling() const;
  IXmlNode PreviousSibling() const;
  IXmlNodeList SelectElements(std::string_view path);
  IXmlElement SelectElement(std::string_view path);
  std::string FullPath() const;
  IXmlElement FindElement(std::string_view elementName, std::string_view attrName, const Variant& value);
  bool ChildExists(std::string_view name);

 protected:
  // Protected, since only derived kinds are created. They have to see to it that table_ ends up
  // non-null before Names() is used.
  explicit TXmlNode(IXmlNameTable table) : table_(std::move(table)) {}
  // The child list, created on first use.
  virtual TXmlNodeList& Childs();
  // Empty for the kinds whose id comes from the table: once table_ is replaced, their NodeNameID
  // already answers from the new one. Kinds that store an id must override this, or they would
  // keep the id of the old table after a move.
  virtual void SetNodeNameID(XmlNameID) {}
  // Copies attributes and (deep) children into `clone`.
  void CloneChildrenInto(TXmlNode& clone) const;
  // Null when the attribute is absent. The pointer leads into attrs_ and is as short-lived as the
  // reference from AttrAt.
  const TXmlAttrData* FindAttr(XmlNameID id) const;
  TXmlNode* FirstChildWithName(XmlNameID id);
  // Moves this node's names (and its subtree's) into another table.
  void Reintern(const IXmlNameTable& table);
  // Text joined over text and CDATA children (elements and documents).
  std::string JoinedChildText() const;

  // The list needs access to set and clear parent_ and to move names on insertion; the document
  // and the loaders build nodes directly.
  friend class TXmlNodeList;
  friend class TXmlDocument;
  friend class XmlParser;
  friend class XmlBinaryLoader;

  TXmlNode* parent_ = nullptr;
  // A counted reference in each node, so one taken out of its document can still resolve names
  // after the document is gone. Members are destroyed in reverse order, so childs_ and attrs_ go
  // before this reference is given up.
  IXmlNameTable table_;
  std::vector<TXmlAttrData, XmlCacheAllocator<TXmlAttrData>> attrs_;
  // Null until the first use, which spares leaf nodes a list. Test it, or use ExistingChilds,
  // where creating an empty list is not wanted.
  Ref<TXmlNodeList> childs_;
};

// An element can carry content in two ways: as a single typed value in value_, or as child nodes.
// The stored value counts only while there are no children, so code that reads or changes content
// must consider both forms; the overrides of text, type and value exist for this.
class TXmlElement : public TXmlNode {
 public:
  TXmlElement(IXmlNameTable table, XmlNameID name) : TXmlNode(std::move(table)), name_(name) {}

  IXmlNode CloneNode(bool deep) const override;
  XmlNameID NodeNameID() const override { return name_; }
  int NodeType() const override { return xntElement; }
  std::string Text() const override;
  int DataType() const override;
  Variant TypedValue() const override;
  std::string Xml() const override;
  void SetText(std::string_view text) override;
  void SetTypedValue(const Variant& value) override;
  void WriteTo(TXmlSaver& saver) const override;

  // The stored value (used while the element has no children).
  const Variant& StoredValue() const { return value_; }

  void SetTextAsCData(std::string_view text);
  void SetTextAsBase64(const uint8_t* bytes, size_t count, int lineLength);
  std::vector<uint8_t> TextAsBytes() const;

 protected:
  // Overridden because value_ is private to the element: the base version cannot take account of a
  // stored value when the child list comes into being.
  TXmlNodeList& Childs() override;
  void SetNodeNameID(XmlNameID id) override { name_ = id; }

 private:
  // Named again although TXmlNode already has this friend: friendship is not inherited, and name_
  // and value_ are private to this class.
  friend class XmlBinaryLoader;
  void RemoveTextChildren();
  XmlNameID name_;
  Variant value_;
};

// Text node whose content is a Variant, so a number or date keeps its type until text is asked
// for.
class TXmlText : public TXmlNode {
 public:
  TXmlText(IXmlNameTable table, Variant value) : TXmlNode(std::move(table)), value_(std::move(value)) {}

  IXmlNode CloneNode(bool deep) const override;
  XmlNameID NodeNameID() const override { return Names().TextID(); }
  int NodeType() const override { return xntText; }
  std::string Text() const override;
  int DataType() const override { return value_.type(); }
  Variant TypedValue() const override { return value_; }
  std::string Xml() const override;
  bool IsTextNode() const override { return true; }
  // Replaces the type along with the content. A node holding the Int32 7 reports a text type after
  // SetText("7"); SetTypedValue keeps the type it is given.
  void SetText(std::string_view text) override { value_ = Variant::Text(std::string(text)); }
  void SetTypedValue(const Variant& value) override { value_ = value; }
  void WriteTo(TXmlSaver& saver) const override;

 private:
  Variant value_;
};

// Shared base of CDATA sections and comments, which differ in name id, type number and written
// form but store their text alike. It holds a plain string instead of a Variant, so assigning a
// typed value does not keep a type here.
class TXmlCharacterData : public TXmlNode {
 public:
  std::string Text() const override;
  void SetText(std::string_view text) override { text_.assign(text); }
  // The text as stored, untrimmed.
  std::string Data() const { return text_.str(); }
  // A view into text_ without a copy. It ends with the next SetText or with the node, so use
  // Data() for text that must last longer.
  std::string_view DataView() const { return text_; }

 protected:
  TXmlCharacterData(IXmlNameTable table, std::string_view text) : TXmlNode(std::move(table)), text_(text) {}
  XmlString text_;
};

class TXmlCDATASection : public TXmlCharacterData {
 public:
  TXmlCDATASection(IXmlNameTable table, std::string_view text) : TXmlCharacterData(std::move(table), text) {}
  IXmlNode CloneNode(bool deep) const override;
  XmlNameID NodeNameID() const override { return Names().CDataID(); }
  int NodeType() const override { return xntCDATASection; }
  std::string Xml() const override;
  void WriteTo(TXmlSaver& saver) const override;
};

class TXmlComment : public TXmlCharacterData {
 public:
  TXmlComment(IXmlNameTable table, std::string_view text) : TXmlCharacterData(std::move(table), text) {}
  IXmlNode CloneNode(bool deep) const override;
  XmlNameID NodeNameID() const override { return Names().CommentID(); }
  int NodeType() const override { return xntComment; }
  std::string Xml() const override;
  void WriteTo(TXmlSaver& saver) const override;
};

// The target serves as the node's name and the rest is kept as one unparsed string. Since the
// target is a stored id, SetNodeNameID is overridden as it is for elements.
class TXmlProcessingInstruction : public TXmlNode {
 public:
  TXmlProcessingInstruction(IXmlNameTable table, XmlNameID target, std::string content)
      : TXmlNode(std::move(table)), target_(target), content_(std::move(content)) {}
  IXmlNode CloneNode(bool deep) const override;
  XmlNameID NodeNameID() const override { return target_; }
  int NodeType() const override { return xntProcessingInstruction; }
  // Returns a copy, as the virtual signature demands; Content() gives a reference to the same
  // string for callers that know the kind.
  std::string Text() const override { return content_; }
  std::string Xml() const override;
  void SetText(std::string_view text) override { content_ = text; }
  void WriteTo(TXmlSaver& saver) const override;
  const std::string& Content() const { return content_; }

 protected:
  void SetNodeNameID(XmlNameID id) override { target_ = id; }

 private:
  XmlNameID target_;
  std::string content_;
};

// The root of a tree and itself a node, so child and attribute operations work on it too. It adds
// the settings that concern the whole text: encoding, version and treatment of white space.
class TXmlDocument : public TXmlNode {
 public:
  // The table is optional here, unlike in the other node classes. Passing an existing one lets
  // several documents share their names.
  explicit TXmlDocument(IXmlNameTable table = nullptr);

  IXmlNode CloneNode(bool deep) const override;
  XmlNameID NodeNameID() const override { return Names().DocumentID(); }
  int NodeType() const override { return xntDocument; }
  std::string Text() const override { return JoinedChildText(); }
  std::string Xml() const override;
  void SetText(std::string_view text) override;
  void WriteTo(TXmlSaver& saver) const override;

  // Not const because DocumentElement() is not. That call can return null, so its result needs a
  // test before use.
  bool HasDocumentElement() { return DocumentElement() != nullptr; }
  const std::string& Encoding() const { return encoding_; }
  const std::string& Version() const { return version_; }
  IXmlElement DocumentElement();
  bool GetPreserveWhiteSpace() const { return preserveWhiteSpace_; }
  // Sets the flag and touches no existing node. Nodes read it through their owner document, so it
  // has no influence on a node outside one.
  void SetPreserveWhiteSpace(bool on) { preserveWhiteSpace_ = on; }
  // Version comes before encoding, and both are plain text, so exchanged arguments would compile
  // without a warning.
  IXmlElement NewDocument(std::string_view version, std::string_view encoding, XmlNameID root);
  IXmlElement NewDocument(std::string_view version, std::string_view encoding, std::string_view root) {
    return NewDocument(version, encoding, Names().GetID(root));
  }
  IXmlElement CreateElement(XmlNameID id);
  IXmlElement CreateElement(std::string_view name) { return CreateElement(Names().GetID(name)); }
  IXmlText CreateText(std::string_view text);
  IXmlCDATASection CreateCDataSection(std::string_view text);
  IXmlComment CreateComment(std::string_view text);
  IXmlProcessingInstruction CreateProcessingInstruction(XmlNameID target, std::string_view content);
  IXmlProcessingInstruction CreateProcessingInstruction(std::string_view target, std::string_view content) {
    return CreateProcessingInstruction(Names().GetID(target), content);
  }
  bool DocumentElementHasChildren();
  void RemoveComments(TXmlNode* node);

  // Text reader (XmlReader.cpp).
  void LoadXml(std::string_view text);
  void Load(std::istream& stream);
  void LoadFromFile(const std::string& path);
  // The resource `type`/`name` of the running program's own file, loaded as
  // LoadXml loads a text; a missing or empty resource leaves the document
  // as it is.
  void LoadResource(std::string_view type, std::string_view name);
  // Text writer (XmlWriter.cpp).
  void SaveXml(std::string& text) const;
  // The overload above writes into a string of the caller; this one returns the text.
  std::string SaveXml() const;
  void Save(std::ostream& stream) const;
  void SaveToFile(const std::string& path) const;
  // Binary form (XmlBinary.cpp).
  std::string BinaryXml() const;
  void LoadBinaryXml(std::string_view text);
  void SaveBinary(std::ostream& stream, uint32_t options) const;
  void SaveBinaryToFile(const std::string& path, uint32_t options) const;

 private:
  friend class XmlParser;
  friend class XmlBinaryLoader;
  void ResetForLoad();  // removes children and attributes
  void ParseText(std::istream& stream, std::string_view prefix);
  // The word class in the parameter also declares TBinXmlReader in this namespace, so the header
  // needs no include for it.
  void LoadBinary(class TBinXmlReader& reader);

  std::string encoding_ = "UTF-8";
  std::string version_ = "V1.0";
  bool preserveWhiteSpace_ = false;
};

// Escapes &, <, > and the double quote.
std::string XmlEscape(std::string_view text);

// Name characters: a letter or "_" first; then letters, digits, "-", ".",
// ":" and "_". Bytes of 0x80 and above count as letters (names in any
// script: every byte of a multi-byte UTF-8 character is 0x80 or above).
bool IsXmlNameStart(unsigned char c);
// Takes an unsigned char because plain char may be signed: the byte 0xC3 would then be -61 and
// fail a comparison with 0x80, while here it arrives as 195.
bool IsXmlNameChar(unsigned char c);
// By the rules above, "a-1" is a name, while "1a" and "-a" are not, because a digit or hyphen may
// not come first.
bool IsXmlName(std::string_view text);

}  // namespace guidexml
