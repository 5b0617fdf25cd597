/*
 * Builds and edits the node tree. A node owns its child list, the list holds counted references to
 * the children, and each child points back to its parent without owning it, so the lists must
 * clear that pointer when a child leaves or the parent dies. Insertions through Insert and Replace
 * pass Admit, which copies nodes that belong elsewhere and moves the copy to the owner's name
 * table, because names are compared by ID. An element keeps simple content as a stored value and
 * turns it into a text child once its children are asked for.
 */
#include "guide/xml/XmlNode.h"

#include <algorithm>
#include <stdexcept>

#include "guide/xml/CodePage.h"
#include "guide/xml/XmlError.h"
#include "platform/TextEdit.h"

namespace guidexml {
namespace {

// Letter case folded for ASCII letters only: bytes of multi-byte characters
// compare exactly (in UTF-8 they are all 0x80 and above; in a double-byte
// code page the trail byte may look like an ASCII letter).
bool SameTextAnsi(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (IsLeadByte(AnsiCodePage(), x)) {  // a double-byte character: both bytes exactly
      // The trail byte must exist before it is compared, so a lead byte at the very end of the
      // text counts as a mismatch.
      if (x != y || i + 1 >= a.size() || a[i + 1] != b[i + 1]) return false;
      ++i;
      continue;
    }
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

template <class T, class A>
void GrowFor(std::vector<T, A>& v) {
  // Reserving just before the push makes the vector grow by XmlGrowCapacity instead of the
  // standard library's own steps.
  if (v.size() == v.capacity()) v.reserve(XmlGrowCapacity(v.capacity()));
}

}  // namespace

// Small lists grow by fixed steps, large ones by a quarter. Starting from 0 the capacities run 4,
// 8, 12, 28, 44, 60, 76, 95. The result always exceeds the argument, which the callers need to
// make room for one more item.
size_t XmlGrowCapacity(size_t capacity) {
  if (capacity <= 8) return capacity + 4;
  if (capacity <= 64) return capacity + 16;
  return capacity + capacity / 4;
}

// Bytes from 0x80 up are accepted without decoding, so letters outside ASCII can stand in names.
bool IsXmlNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }

bool IsXmlNameChar(unsigned char c) {
  return IsXmlNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// Also tells a single name from a path in SelectElement and SelectElements, since a backslash is
// not a name character. Trail bytes are skipped unchecked because in a double-byte code page one
// may have the value of a backslash or another ASCII sign.
bool IsXmlName(std::string_view text) {
  if (text.empty() || !IsXmlNameStart(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (IsLeadByte(AnsiCodePage(), c)) {
      ++i;  // the trail byte belongs to the same letter
      continue;
    }
    if (!IsXmlNameChar(c)) return false;
  }
  return true;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b&c
// becomes a&lt;b&amp;c. The apostrophe is left as it is, so an escaped value fits between double
// quotes but not between single ones.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// --------------------------------------------------------------- node array

TXmlNodeArray::~TXmlNodeArray() {
  // The references must be released while their memory still exists. Only a block from the cache
  // is given back, with the same byte size it was taken with; the in-place items are part of the
  // array object itself.
  clear();
  if (data_ != inPlace_.items) XmlCacheFree(data_, capacity_ * sizeof(IXmlNode));
}

void TXmlNodeArray::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  // capacity_ is a 32-bit field, so a larger request would be cut off when stored.
  if (capacity > UINT32_MAX) throw std::length_error("too many items in a node list");
  auto* block = static_cast<IXmlNode*>(XmlCacheAllocate(capacity * sizeof(IXmlNode)));
  for (size_t i = 0; i < size_; ++i) {
    // The new block is raw memory, so each reference is constructed in place there, and the
    // emptied old one is destroyed before its block goes back to the cache.
    new (block + i) IXmlNode(std::move(data_[i]));
    data_[i].~IXmlNode();
  }
  if (data_ != inPlace_.items) XmlCacheFree(data_, capacity_ * sizeof(IXmlNode));
  data_ = block;
  capacity_ = static_cast<uint32_t>(capacity);
}

void TXmlNodeArray::push_back(IXmlNode&& node) {
  if (size_ == capacity_) reserve(XmlGrowCapacity(capacity_));
  new (data_ + size_) IXmlNode(std::move(node));
  ++size_;
}

void TXmlNodeArray::insert(size_t index, IXmlNode&& node) {
  if (index == size_) return push_back(std::move(node));
  if (size_ == capacity_) reserve(XmlGrowCapacity(capacity_));
  // The slot past the end is raw memory and needs a construction, while the others can be
  // assigned. Inserting X at 1 into A B C first constructs C in slot 3, then shifts B to slot 2
  // and puts X into slot 1. The case of index equal to size_ was handled above, so there is a last
  // item to move.
  new (data_ + size_) IXmlNode(std::move(data_[size_ - 1]));
  std::move_backward(data_ + index, data_ + size_ - 1, data_ + size_);
  data_[index] = std::move(node);
  ++size_;
}

// The index must be below size_; callers check it. Erasing 1 from A B C D shifts C and D down, and
// the emptied last slot is then destroyed.
void TXmlNodeArray::erase(size_t index) {
  std::move(data_ + index + 1, data_ + size_, data_ + index);
  data_[size_ - 1].~IXmlNode();
  --size_;
}

void TXmlNodeArray::clear() noexcept {
  // The size first, so that a node released here that looks at the list
  // finds it empty.
  const size_t count = size_;
  size_ = 0;
  for (size_t i = 0; i < count; ++i) data_[i].~IXmlNode();
}

// ---------------------------------------------------------------- node list

TXmlNodeList::~TXmlNodeList() {
  // Nodes that someone else still holds would otherwise keep a parent whose list is gone. A list
  // without an owner, such as a selection result, leaves the parents of its items alone.
  if (owner_)
    for (auto& item : items_)
      if (item->parent_ == owner_) item->parent_ = nullptr;
}

// Called by the owner's destructor. If somebody else still holds the list, it keeps its items and
// merely loses the links to the owner; if not, the items are released here.
void TXmlNodeList::DetachOwner() {
  // When the owner's reference is the last one, the items are released in
  // the same pass (one walk over them instead of two).
  const bool dying = RefCount() == 1;
  const size_t count = items_.size();
  // A freed tree is cold, and its nodes lie wherever the cache took them
  // from: the items a few places ahead are fetched while this one's subtree
  // is freed, and of the next one (fetched by now) its children and
  // attributes.
  constexpr size_t kAhead = 4;
  const auto fetch = [](const void* p) {
    // The second argument asks for the memory in a state ready for writing, since freeing a node
    // changes it.
    __builtin_prefetch(p, 1);
    __builtin_prefetch(static_cast<const char*>(p) + 64, 1);
  };
  for (size_t i = 0; i < count && i < kAhead; ++i) fetch(items_[i].get());
  for (size_t i = 0; i < count; ++i) {
    // With 10 items, the first loop fetched 0 to 3; step 0 fetches 4, step 5 fetches 9, and the
    // later steps have nothing left to fetch here.
    if (i + kAhead < count) fetch(items_[i + kAhead].get());
    if (i + 1 < count) {
      const TXmlNode& next = *items_[i + 1];
      if (next.childs_) fetch(next.childs_.get());
      const char* attrs = reinterpret_cast<const char*>(next.attrs_.data());
      const size_t attrBytes = next.attrs_.size() * sizeof(TXmlAttrData);
      for (size_t at = 0; at < attrBytes && at < 256; at += 64) __builtin_prefetch(attrs + at, 1);
    }
    IXmlNode& item = items_[i];
    // The link is cleared before the release because the node may live on through a reference held
    // elsewhere, and its parent is being destroyed.
    if (item->parent_ == owner_) item->parent_ = nullptr;
    if (dying) item = nullptr;
  }
  if (dying) items_.clear();
  owner_ = nullptr;
}

void TXmlNodeList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) RaiseXmlError(msg::kListIndex);
}

IXmlNode TXmlNodeList::Item(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)];
}

IXmlNode TXmlNodeList::NodeByName(std::string_view name) const { return NodeByNameAt(name, 0); }

// Counts down skip on each match, so 0 gives the first node of that name and 2 the third. A
// negative skip behaves like 0, and too few matches give null.
IXmlNode TXmlNodeList::NodeByNameAt(std::string_view name, int skip) const {
  for (const auto& item : items_) {
    if (item->NodeName() != name) continue;
    if (skip-- <= 0) return item;
  }
  return nullptr;
}

void TXmlNodeList::Clear() {
  // The items leave first and are released last, with the list empty.
  std::vector<IXmlNode> leaving;
  // Reserving first means that a failed allocation leaves the list untouched; the pushes below
  // then need no more memory.
  leaving.reserve(items_.size());
  for (auto& item : items_) leaving.push_back(std::move(item));
  items_.clear();
  for (auto& item : leaving) Unparent(item.get());
}

IXmlNode TXmlNodeList::FirstNode() const { return items_.empty() ? nullptr : items_.front(); }
IXmlNode TXmlNodeList::LastNode() const { return items_.empty() ? nullptr : items_.back(); }

IXmlNode TXmlNodeList::ItemFrom(const TXmlNode* node, int offset) const {
  int index = IndexOf(node) + offset;
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)];
}

int TXmlNodeList::IndexOf(const TXmlNode* node) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == node) return static_cast<int>(i);
  return -1;
}

// Returns the node that is really to be stored, with its parent already set. When that is a copy,
// the caller's own node stays outside this list, and later changes to it do not show here. A list
// without an owner takes any node as it is, which lets selection results share nodes with the
// tree.
IXmlNode TXmlNodeList::Admit(const IXmlNode& node) {
  if (!node) throw std::invalid_argument("no node to insert");
  if (!owner_) return node;
  // A node that belongs elsewhere is copied, not moved. So is a node that is
  // the owner or one of its ancestors: inserting it would make a cycle.
  bool ownAncestor = false;
  for (const TXmlNode* p = owner_; p && !ownAncestor; p = p->parent_) ownAncestor = p == node.get();
  IXmlNode admitted = node;
  // A detached node of the same table passes unchanged, and so does one already under this owner,
  // which can therefore stand in the list twice.
  if ((node->parent_ && node->parent_ != owner_) || node->table_ != owner_->table_ || ownAncestor) {
    admitted = node->CloneNode(true);
    // The clone still uses the source's table, and an ID means nothing in another table. Only the
    // copy is re-interned, so the source tree keeps its own IDs.
    if (admitted->table_ != owner_->table_) admitted->Reintern(owner_->table_);
  }
  admitted->parent_ = owner_;
  return admitted;
}

void TXmlNodeList::Unparent(TXmlNode* node) {
  if (owner_ && node->parent_ == owner_) node->parent_ = nullptr;
}

// Skips the checks of Admit, so the node must be new, without a parent and of the owner's table.
// The reference is taken before the push so that the node is released if growing the list throws.
void TXmlNodeList::AddNew(TXmlNode* node) {
  IXmlNode held(node);
  node->parent_ = owner_;
  items_.push_back(std::move(held));
}

int TXmlNodeList::Add(const IXmlNode& node) {
  Insert(node, -1);
  return Count() - 1;
}

// An index of -1 appends, and 0 to Count() inserts before that place. The check comes before Admit
// because Admit already changes the node's parent.
void TXmlNodeList::Insert(const IXmlNode& node, int index) {
  if (index != -1 && (index < 0 || index > Count())) RaiseXmlError(msg::kListIndex);
  IXmlNode admitted = Admit(node);
  if (index == -1)
    items_.push_back(std::move(admitted));
  else
    items_.insert(static_cast<size_t>(index), std::move(admitted));
}

int TXmlNodeList::Remove(const TXmlNode* node) {
  int index = IndexOf(node);
  if (index >= 0) Delete(index);
  return index;
}

void TXmlNodeList::Delete(int index) {
  CheckIndex(index);
  // This reference keeps the node alive until the function returns, so a release that destroys a
  // whole subtree happens only after the list has closed the gap.
  IXmlNode leaving = std::move(items_[static_cast<size_t>(index)]);
  items_.erase(static_cast<size_t>(index));
  Unparent(leaving.get());
}

int TXmlNodeList::RemoveByName(std::string_view name) {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->NodeName() == name) {
      Delete(static_cast<int>(i));
      return static_cast<int>(i);
    }
  }
  return -1;
}

void TXmlNodeList::Replace(int index, const IXmlNode& node) {
  CheckIndex(index);
  if (items_[static_cast<size_t>(index)] == node) return;
  // Admitting the new node before the old one is taken out leaves the list unchanged if the
  // copying fails.
  IXmlNode admitted = Admit(node);
  IXmlNode leaving = std::exchange(items_[static_cast<size_t>(index)], std::move(admitted));
  Unparent(leaving.get());
  // The replaced node may stand in the list again (a node inserted twice).
  if (owner_ && IndexOf(leaving.get()) >= 0) leaving->parent_ = owner_;
}

void TXmlNodeList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(items_[static_cast<size_t>(index1)], items_[static_cast<size_t>(index2)]);
}

std::string TXmlNodeList::Xml() const {
  std::string out;
  for (const auto& item : items_) out += item->Xml();
  return out;
}

// --------------------------------------------------------------------- node

TXmlNode::~TXmlNode() {
  // The list may outlive this node through a reference from ChildNodes(), so it must drop its
  // pointer to the owner now.
  if (childs_) childs_->DetachOwner();
}

// The list is created on first request, so leaf nodes do without one. Code that only reads tests
// childs_ directly to avoid creating it.
TXmlNodeList& TXmlNode::Childs() {
  if (!childs_) childs_ = Ref<TXmlNodeList>(new TXmlNodeList(this));
  return *childs_;
}

IXmlNodeList TXmlNode::ChildNodes() { return &Childs(); }

std::string TXmlNode::Text() const { return {}; }
int TXmlNode::DataType() const { return varString; }
Variant TXmlNode::TypedValue() const { return Variant::Text(Text()); }
void TXmlNode::SetTypedValue(const Variant& value) { SetText(VariantToString(value)); }

// The node type decides whether the static cast is valid, so each of these conversions gives null
// for a node of another type.
IXmlElement TXmlNode::AsElement() { return NodeType() == xntElement ? static_cast<TXmlElement*>(this) : nullptr; }
IXmlText TXmlNode::AsText() { return NodeType() == xntText ? static_cast<TXmlText*>(this) : nullptr; }
IXmlCDATASection TXmlNode::AsCDataSection() {
  return NodeType() == xntCDATASection ? static_cast<TXmlCDATASection*>(this) : nullptr;
}
IXmlComment TXmlNode::AsComment() { return NodeType() == xntComment ? static_cast<TXmlComment*>(this) : nullptr; }
IXmlProcessingInstruction TXmlNode::AsProcessingInstruction() {
  return NodeType() == xntProcessingInstruction ? static_cast<TXmlProcessingInstruction*>(this) : nullptr;
}

IXmlDocument TXmlNode::OwnerDocument() const {
  for (const TXmlNode* n = this; n; n = n->parent_)
    if (n->NodeType() == xntDocument) return const_cast<TXmlDocument*>(static_cast<const TXmlDocument*>(n));
  return nullptr;
}

// The setting lives in the document, so it is looked up through the parents at each call. A node
// outside a document gets false, which means that its Text() is trimmed until it is inserted into
// a document that preserves white space.
bool TXmlNode::PreserveWhiteSpace() const {
  for (const TXmlNode* n = this; n; n = n->parent_)
    if (n->NodeType() == xntDocument) return static_cast<const TXmlDocument*>(n)->GetPreserveWhiteSpace();
  return false;
}

void TXmlNode::CloneChildrenInto(TXmlNode& clone) const {
  if (!childs_) return;
  // Each fresh clone has no parent, so Admit takes it without copying it a second time as long as
  // the tree uses one table.
  for (int i = 0; i < childs_->Count(); ++i) clone.Childs().Add(childs_->At(i)->CloneNode(true));
}

// The old IDs point to texts inside the old table, so every name must be looked up before table_
// is replaced: that assignment may release the last reference to the old table.
void TXmlNode::Reintern(const IXmlNameTable& table) {
  SetNodeNameID(table->GetID(NodeName()));
  for (auto& attr : attrs_) attr.nameID = table->GetID(TXmlNameTable::GetName(attr.nameID));
  if (childs_)
    for (int i = 0; i < childs_->Count(); ++i) childs_->At(i)->Reintern(table);
  table_ = table;
}

// Joins the direct text and CDATA children with single spaces and passes over the empty ones: "a",
// "" and "b" give "a b". Text inside child elements is not included.
std::string TXmlNode::JoinedChildText() const {
  std::string out;
  if (!childs_) return out;
  for (int i = 0; i < childs_->Count(); ++i) {
    const TXmlNode* child = childs_->At(i);
    if (child->NodeType() != xntText && child->NodeType() != xntCDATASection) continue;
    std::string t = child->Text();
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// The pointer refers into the attribute vector and is valid only until an attribute is added or
// removed.
const TXmlAttrData* TXmlNode::FindAttr(XmlNameID id) const {
  for (const auto& attr : attrs_)
    if (attr.nameID == id) return &attr;
  return nullptr;
}

const TXmlAttrData& TXmlNode::AttrAt(int index) const {
  if (index < 0 || index >= AttrCount()) RaiseXmlError(msg::kAttrIndex);
  return attrs_[static_cast<size_t>(index)];
}

XmlNameID TXmlNode::AttrNameIDAt(int index) const { return AttrAt(index).nameID; }
const std::string& TXmlNode::AttrNameAt(int index) const { return TXmlNameTable::GetName(AttrAt(index).nameID); }

Variant TXmlNode::AttrValue(std::string_view name) const {
  // GetID interns a name it does not know, so even a lookup that finds nothing adds the name to
  // the table.
  const TXmlAttrData* attr = FindAttr(Names().GetID(name));
  return attr ? attr->value : Variant::Text("");
}

int TXmlNode::AttrType(XmlNameID id) const {
  const TXmlAttrData* attr = FindAttr(id);
  return attr ? attr->value.type() : varString;
}

Variant TXmlNode::AttrValueOr(XmlNameID id, const Variant& def) const {
  const TXmlAttrData* attr = FindAttr(id);
  return attr ? attr->value : def;
}

// An existing attribute is overwritten in place and keeps its position; a new one goes to the end.
// Setting values this way therefore never creates a second attribute of the same name.
void TXmlNode::SetAttrValue(XmlNameID id, Variant value) {
  for (auto& attr : attrs_) {
    if (attr.nameID == id) {
      attr.value = std::move(value);
      return;
    }
  }
  GrowFor(attrs_);
  attrs_.push_back({id, std::move(value)});
}

void TXmlNode::RemoveAttr(XmlNameID id) {
  auto it = std::find_if(attrs_.begin(), attrs_.end(), [&](const TXmlAttrData& a) { return a.nameID == id; });
  if (it != attrs_.end()) attrs_.erase(it);
}

std::string TXmlNode::RequireAttrText(XmlNameID id) const {
  const TXmlAttrData* attr = FindAttr(id);
  if (!attr) RaiseXmlError(msg::kAttrNotAssigned, {TXmlNameTable::GetName(id)});
  return VariantToString(attr->value);
}

std::string TXmlNode::AttrText(XmlNameID id, std::string_view def) const {
  const TXmlAttrData* attr = FindAttr(id);
  return attr ? VariantToString(attr->value) : std::string(def);
}

bool TXmlNode::AttrBool(XmlNameID id, bool def) const {
  const TXmlAttrData* attr = FindAttr(id);
  return attr ? VariantToBool(attr->value) : def;
}

int32_t TXmlNode::AttrInt(XmlNameID id, int32_t def) const {
  const TXmlAttrData* attr = FindAttr(id);
  return attr ? VariantToInt(attr->value) : def;
}

double TXmlNode::AttrDateTime(XmlNameID id, double def) const {
  const TXmlAttrData* attr = FindAttr(id);
  if (!attr) return def;
  // A text value is parsed as an XML date, while other stored types are converted by the variant
  // rules.
  if (attr->value.IsText()) return XmlTextToDateTime(VariantToString(attr->value));
  return VariantToDate(attr->value);
}

double TXmlNode::AttrFloat(XmlNameID id, double def) const {
  const TXmlAttrData* attr = FindAttr(id);
  if (!attr) return def;
  if (attr->value.IsNumeric()) return VariantToDouble(attr->value);
  return XmlTextToFloat(VariantToString(attr->value));
}

int32_t TXmlNode::AttrHex(XmlNameID id, int32_t def) const {
  const TXmlAttrData* attr = FindAttr(id);
  // The prefix marks the digits as hexadecimal for the conversion: an attribute text of 1F is
  // passed on as $1F.
  return attr ? HexTextToInt("$" + VariantToString(attr->value)) : def;
}

void TXmlNode::SetAttrHex(XmlNameID id, int32_t value, int digits) {
  SetAttrValue(id, Variant::Text(IntToHex(value, digits)));
}

// The default covers only a missing attribute. A present one with a value outside the list still
// raises the error of RequireAttrEnum.
int TXmlNode::AttrEnum(XmlNameID id, const std::vector<std::string>& allowed, int def) const {
  if (!FindAttr(id)) return def;
  return RequireAttrEnum(id, allowed);
}

// Returns the position in the allowed list, ignoring the case of ASCII letters: with "left" and
// "right" allowed, "RIGHT" gives 1. If nothing fits, the error names the attribute and the element
// and lists the allowed values one per line.
int TXmlNode::RequireAttrEnum(XmlNameID id, const std::vector<std::string>& allowed) const {
  const TXmlAttrData* attr = FindAttr(id);
  if (!attr) RaiseXmlError(msg::kAttrNotFound, {TXmlNameTable::GetName(id)});
  std::string text = VariantToString(attr->value);
  for (size_t i = 0; i < allowed.size(); ++i)
    if (SameTextAnsi(text, allowed[i])) return static_cast<int>(i);
  std::string list;
  for (size_t i = 0; i < allowed.size(); ++i) list += (i ? "\r\n" : "") + allowed[i];
  RaiseXmlError(msg::kAttrEnum, {TXmlNameTable::GetName(id), NodeName(), list});
}

// An empty path means this node's own value, "@id" its attribute id, and other paths an element
// below it. Something missing gives an empty text instead of an error.
Variant TXmlNode::ValueAt(std::string_view path) {
  if (path.empty()) return TypedValue();
  if (path[0] == '@') return AttrValue(path.substr(1));
  IXmlElement el = SelectElement(path);
  return el ? el->TypedValue() : Variant::Text("");
}

void TXmlNode::SetValueAt(std::string_view path, const Variant& value) {
  if (path.empty()) return SetTypedValue(value);
  if (path[0] == '@') return SetAttrValue(path.substr(1), value);
  IXmlElement el = SelectElement(path);
  if (!el) el = AppendElement(path);
  el->SetTypedValue(value);
}

IXmlElement TXmlNode::InsertElement(std::string_view name, int position) {
  IXmlElement el(new TXmlElement(table_, Names().GetID(name)));
  // The new element shares this node's table and has no parent, so Admit stores it uncopied and
  // the returned reference is the element in the tree. Any negative position appends.
  Childs().Insert(el, position < 0 ? -1 : position);
  return el;
}

void TXmlNode::AppendChild(const IXmlNode& node) { Childs().Insert(node, -1); }

void TXmlNode::InsertBefore(const IXmlNode& node, const TXmlNode* reference) {
  // A null reference and one that is not a child both give -1, and Insert then appends the node.
  int index = reference ? Childs().IndexOf(reference) : -1;
  Childs().Insert(node, index);
}

void TXmlNode::ReplaceChild(const IXmlNode& newNode, const TXmlNode* oldNode) {
  int index = Childs().IndexOf(oldNode);
  if (index >= 0) Childs().Replace(index, newNode);
}

int TXmlNode::RemoveChild(const TXmlNode* node) { return Childs().Remove(node); }

IXmlElement TXmlNode::AppendElement(XmlNameID id) {
  IXmlElement el(new TXmlElement(table_, id));
  Childs().Add(el);
  return el;
}

IXmlText TXmlNode::AppendText(std::string_view text) {
  IXmlText node(new TXmlText(table_, Variant::Text(std::string(text))));
  Childs().Add(node);
  return node;
}

IXmlCDATASection TXmlNode::AppendCDataSection(std::string_view text) {
  IXmlCDATASection node(new TXmlCDATASection(table_, std::string(text)));
  Childs().Add(node);
  return node;
}

IXmlComment TXmlNode::AppendComment(std::string_view text) {
  IXmlComment node(new TXmlComment(table_, std::string(text)));
  Childs().Add(node);
  return node;
}

IXmlProcessingInstruction TXmlNode::AppendProcessingInstruction(XmlNameID target, std::string_view content) {
  IXmlProcessingInstruction node(new TXmlProcessingInstruction(table_, target, std::string(content)));
  Childs().Add(node);
  return node;
}

// Compares names only, so a child of any node type can match. It goes through Childs(), so on an
// element even this search turns a stored value into a text child.
TXmlNode* TXmlNode::FirstChildWithName(XmlNameID id) {
  TXmlNodeList& list = Childs();
  for (int i = 0; i < list.Count(); ++i)
    if (list.At(i)->NodeNameID() == id) return list.At(i);
  return nullptr;
}

// The default stands in for a missing child only; a child that exists but is empty gives an empty
// text.
std::string TXmlNode::ChildText(XmlNameID id, std::string_view def) {
  TXmlNode* child = FirstChildWithName(id);
  return child ? child->Text() : std::string(def);
}

void TXmlNode::SetChildText(XmlNameID id, std::string_view text) {
  TXmlNode* child = FirstChildWithName(id);
  if (child)
    child->SetText(text);
  else
    AppendElement(id)->SetText(text);
}

IXmlNode TXmlNode::RequireChild(XmlNameID id) {
  TXmlNode* child = FirstChildWithName(id);
  if (!child) RaiseXmlError(msg::kChildNotFound, {TXmlNameTable::GetName(id)});
  return child;
}

IXmlNode TXmlNode::ChildOrNew(XmlNameID id) {
  TXmlNode* child = FirstChildWithName(id);
  if (child) return child;
  return AppendElement(id);
}

void TXmlNode::RemoveAllChildren() {
  if (childs_) childs_->Clear();
}

IXmlNode TXmlNode::NextSibling() const { return parent_ ? parent_->Childs().ItemFrom(this, 1) : nullptr; }
IXmlNode TXmlNode::PreviousSibling() const { return parent_ ? parent_->Childs().ItemFrom(this, -1) : nullptr; }

// Only the last step of a path collects all matches; each earlier step takes the first match. For
// a\b the result is every b under the first a. A path that is neither a name nor contains a
// backslash raises an error.
IXmlNodeList TXmlNode::SelectElements(std::string_view path) {
  // Without an owner the list leaves the parents of the nodes it is given untouched, so the result
  // refers to the tree's own nodes, not to copies.
  IXmlNodeList result(new TXmlNodeList(nullptr));
  if (IsXmlName(path)) {
    XmlNameID id = Names().GetID(path);
    TXmlNodeList& list = Childs();
    for (int i = 0; i < list.Count(); ++i)
      if (list.At(i)->NodeType() == xntElement && list.At(i)->NodeNameID() == id) result->Add(list.At(i));
    return result;
  }
  size_t cut = FindInAnsi(path, "\\");
  if (cut == std::string_view::npos) RaiseXmlError(msg::kNotSupported);
  IXmlElement first = SelectElement(path.substr(0, cut));
  return first ? first->SelectElements(path.substr(cut + 1)) : result;
}

IXmlElement TXmlNode::SelectElement(std::string_view path) {
  if (IsXmlName(path)) {
    XmlNameID id = Names().GetID(path);
    TXmlNodeList& list = Childs();
    for (int i = 0; i < list.Count(); ++i)
      if (list.At(i)->NodeType() == xntElement && list.At(i)->NodeNameID() == id)
        return static_cast<TXmlElement*>(list.At(i));
    return nullptr;
  }
  size_t cut = FindInAnsi(path, "\\");
  if (cut == std::string_view::npos) RaiseXmlError(msg::kNotSupported);
  IXmlElement first = SelectElement(path.substr(0, cut));
  // There is no way back to a later sibling: if the first a has no b, the path a\b gives null even
  // when a second a has one.
  return first ? first->SelectElement(path.substr(cut + 1)) : nullptr;
}

std::string TXmlNode::FullPath() const {
  if (!parent_) return {};
  std::vector<const TXmlNode*> chain;
  // The chain is collected from the node upwards and written in reverse, without the document: an
  // item in list in root gives root\list\item.
  for (const TXmlNode* n = this; n && n->NodeType() != xntDocument; n = n->parent_) chain.push_back(n);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += '\\';
    out += (*it)->NodeName();
  }
  return out;
}

IXmlElement TXmlNode::FindElement(std::string_view elementName, std::string_view attrName, const Variant& value) {
  XmlNameID elementID = Names().GetID(elementName);
  XmlNameID attrID = Names().GetID(attrName);
  TXmlNodeList& list = Childs();
  for (int i = 0; i < list.Count(); ++i) {
    TXmlNode* child = list.At(i);
    if (child->NodeType() != xntElement || child->NodeNameID() != elementID) continue;
    const TXmlAttrData* attr = child->FindAttr(attrID);
    if (attr && VariantEquals(attr->value, value)) return static_cast<TXmlElement*>(child);
  }
  return nullptr;
}

bool TXmlNode::ChildExists(std::string_view name) { return FirstChildWithName(Names().GetID(name)) != nullptr; }

// ------------------------------------------------------------------ element

TXmlNodeList& TXmlElement::Childs() {
  // The base version is named explicitly because calling the virtual one here would recurse.
  TXmlNodeList& list = TXmlNode::Childs();
  if (!value_.IsEmpty()) {
    // A stored value becomes a text child as soon as children are asked for.
    list.Add(IXmlNode(new TXmlText(table_, std::move(value_))));
    // A moved-from value need not be empty, so it is reset; otherwise the next call could add
    // another text child.
    value_ = Variant();
  }
  return list;
}

// A shallow clone still carries the stored value and the attributes; only child nodes are left
// out. The IDs can be copied directly because the clone uses the same table.
IXmlNode TXmlElement::CloneNode(bool deep) const {
  Ref<TXmlElement> clone(new TXmlElement(table_, name_));
  clone->value_ = value_;
  clone->attrs_ = attrs_;
  if (deep) CloneChildrenInto(*clone);
  return clone;
}

std::string TXmlElement::Text() const {
  if (HasChildNodes()) return JoinedChildText();
  return value_.IsEmpty() ? std::string() : ValueToText(value_);
}

int TXmlElement::DataType() const { return HasChildNodes() || value_.IsEmpty() ? varString : value_.type(); }

// The type survives only while the value is stored. Once it has become a child, the content is
// returned as text.
Variant TXmlElement::TypedValue() const { return HasChildNodes() ? Variant::Text(Text()) : value_; }

void TXmlElement::SetText(std::string_view text) {
  // Children take precedence over the stored value when the text is read, so old ones must go or
  // they would hide the new value.
  RemoveAllChildren();
  value_ = Variant::Text(std::string(text));
}

void TXmlElement::SetTypedValue(const Variant& value) {
  RemoveAllChildren();
  value_ = value;
}

void TXmlElement::RemoveTextChildren() {
  // Childs() first turns a stored value into a text child, so that content is removed by the loop
  // as well. Walking backwards keeps the indices still to be visited valid after each deletion.
  TXmlNodeList& list = Childs();
  for (int i = list.Count() - 1; i >= 0; --i) {
    int type = list.At(i)->NodeType();
    if (type == xntText || type == xntCDATASection) list.Delete(i);
  }
}

void TXmlElement::SetTextAsCData(std::string_view text) {
  RemoveTextChildren();
  // No section may hold "]]>": cut after its first "]" and go on in the next.
  for (;;) {
    size_t end = FindInAnsi(text, "]]>");
    if (end == std::string_view::npos) break;
    // For a]]>b the first section gets a] and the rest, ]>b, goes into the next, so the closing
    // mark is complete in neither.
    AppendCDataSection(text.substr(0, end + 1));
    text.remove_prefix(end + 1);
  }
  // Runs for an empty text too, so at least one section is added.
  AppendCDataSection(text);
}

void TXmlElement::SetTextAsBase64(const uint8_t* bytes, size_t count, int lineLength) {
  RemoveTextChildren();
  AppendText(Base64Encode(bytes, count, lineLength));
}

std::vector<uint8_t> TXmlElement::TextAsBytes() const { return Base64Decode(Text()); }

// ------------------------------------------------------ text, CDATA, comment

IXmlNode TXmlText::CloneNode(bool) const { return new TXmlText(table_, value_); }

std::string TXmlText::Text() const {
  std::string t = ValueToText(value_);
  // Trimming affects the returned copy only; the stored value keeps its white space.
  return PreserveWhiteSpace() ? t : platform::Trim(t);
}

std::string TXmlCharacterData::Text() const { return PreserveWhiteSpace() ? text_.str() : platform::Trim(text_); }

IXmlNode TXmlCDATASection::CloneNode(bool) const { return new TXmlCDATASection(table_, text_); }
IXmlNode TXmlComment::CloneNode(bool) const { return new TXmlComment(table_, text_); }
IXmlNode TXmlProcessingInstruction::CloneNode(bool) const {
  return new TXmlProcessingInstruction(table_, target_, content_);
}

// ----------------------------------------------------------------- document

TXmlDocument::TXmlDocument(IXmlNameTable table)
    : TXmlNode(table ? std::move(table) : IXmlNameTable(new TXmlNameTable())) {}

IXmlNode TXmlDocument::CloneNode(bool deep) const {
  // Both documents share one name table, so name IDs taken from one are valid in the other.
  Ref<TXmlDocument> clone(new TXmlDocument(table_));
  if (deep) CloneChildrenInto(*clone);
  return clone;
}

void TXmlDocument::SetText(std::string_view text) {
  RemoveAllChildren();
  AppendText(text);
}

// Skips declarations, comments and other nodes before the root, and reads childs_ directly so that
// an empty document does not get a list.
IXmlElement TXmlDocument::DocumentElement() {
  if (!childs_) return nullptr;
  for (int i = 0; i < childs_->Count(); ++i)
    if (childs_->At(i)->NodeType() == xntElement) return static_cast<TXmlElement*>(childs_->At(i));
  return nullptr;
}

// Drops the old content, then adds the declaration before the root, since it has to come first.
// Empty arguments become version 1.0 and encoding UTF-8.
IXmlElement TXmlDocument::NewDocument(std::string_view version, std::string_view encoding, XmlNameID root) {
  RemoveAllChildren();
  IXmlProcessingInstruction decl = AppendProcessingInstruction(Names().XmlID(), "");
  decl->SetAttrText("version", version.empty() ? "1.0" : version);
  decl->SetAttrText(Names().EncodingID(), encoding.empty() ? "UTF-8" : encoding);
  return AppendElement(root);
}

// Nodes made by these methods have no parent but use the document's table, so inserting them into
// its tree stores the nodes themselves and not copies.
IXmlElement TXmlDocument::CreateElement(XmlNameID id) { return new TXmlElement(table_, id); }
IXmlText TXmlDocument::CreateText(std::string_view text) {
  return new TXmlText(table_, Variant::Text(std::string(text)));
}
IXmlCDATASection TXmlDocument::CreateCDataSection(std::string_view text) {
  return new TXmlCDATASection(table_, std::string(text));
}
IXmlComment TXmlDocument::CreateComment(std::string_view text) { return new TXmlComment(table_, std::string(text)); }
IXmlProcessingInstruction TXmlDocument::CreateProcessingInstruction(XmlNameID target, std::string_view content) {
  return new TXmlProcessingInstruction(table_, target, std::string(content));
}

bool TXmlDocument::DocumentElementHasChildren() {
  IXmlElement root = DocumentElement();
  return root && root->HasChildNodes();
}

namespace {
void RemoveCommentsBelow(TXmlNode& node) {
  // Asking for the existing list only, rather than calling Childs(), keeps stored values from
  // being turned into text children during the walk.
  TXmlNodeList* list = node.ExistingChilds();
  if (!list) return;
  // Goes from the end so that a deletion does not shift children not yet visited.
  for (int i = list->Count() - 1; i >= 0; --i) {
    if (list->At(i)->NodeType() == xntComment)
      list->Delete(i);
    else
      RemoveCommentsBelow(*list->At(i));
  }
}
}  // namespace

void TXmlDocument::RemoveComments(TXmlNode* node) {
  if (!node) return;
  if (node->NodeType() == xntElement) {
    RemoveCommentsBelow(*node);
  } else if (node->NodeType() == xntComment && node->Parent()) {
    TXmlNodeList& siblings = node->Parent()->Childs();
    for (int i = 0; i < siblings.Count(); ++i) {
      if (siblings.At(i)->NodeType() == xntComment) {
        siblings.Delete(i);
        break;
      }
    }
  }
}

// The name table is kept, so IDs obtained before the load remain valid afterwards.
void TXmlDocument::ResetForLoad() {
  RemoveAllChildren();
  RemoveAllAttrs();
}

}  // namespace guidexml
