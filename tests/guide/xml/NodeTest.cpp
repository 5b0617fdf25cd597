// Name table, node lists with their insertion rules, cloning, lifetime, and
// the node and document operations.
#include <gtest/gtest.h>

#include "XmlTestUtil.h"

using namespace guidexml;
using xmltest::Dump;
using xmltest::ErrorOf;

namespace {

IXmlDocument Parse(std::string_view text) { return LoadXmlDocumentFromText(text); }

// Counts live nodes through a destructor hook: a text node that notes its end.
struct Probe {
  // Shared by all probes, so a test sets it to 0 before it creates its first one.
  static inline int alive = 0;
};
// Behaves as an ordinary text node, but its constructor and destructor move the counter, which
// makes the moment of destruction visible to the test.
class ProbeText : public TXmlText {
 public:
  explicit ProbeText(IXmlNameTable table) : TXmlText(std::move(table), Variant::Text("p")) { ++Probe::alive; }
  ~ProbeText() override { --Probe::alive; }
};

}  // namespace

TEST(XmlNameTable, InternsByTextAndHashesNamesByTheirRule) {
  IXmlNameTable table(new TXmlNameTable());
  XmlNameID a = table->GetID("Forms");
  // Equal text gives an equal ID within one table, whatever string type it comes from, and case
  // counts. The empty name maps to the null ID, which reads back as an empty string.
  EXPECT_EQ(table->GetID(std::string("Forms")), a);
  EXPECT_NE(table->GetID("forms"), a);
  EXPECT_TRUE(table->GetID("").IsNull());
  EXPECT_EQ(TXmlNameTable::GetName(XmlNameID()), "");
  EXPECT_EQ(TXmlNameTable::GetName(a), "Forms");
  // h = h + ((h << 6) xor b), modulo 2^32.
  EXPECT_EQ(XmlNameHash(""), 0u);
  EXPECT_EQ(XmlNameHash("a"), 97u);
  // 97 << 6 is 6208; xor 98 gives 6178, since both have bit 6 set, and adding 97 gives 6275. A
  // plain sum in place of the xor would give another result.
  EXPECT_EQ(XmlNameHash("ab"), 97u + ((97u << 6) ^ 98u));
  // A hundred letters push the sum past 32 bits, so this loop checks that the hash wraps the way
  // uint32_t does.
  uint32_t h = 0;
  for (unsigned char b : std::string(100, 'z')) h = h + ((h << 6) ^ b);
  EXPECT_EQ(XmlNameHash(std::string(100, 'z')), h);
  // The six built-in names come first, in their order, within their buckets.
  IXmlNameTable fresh(new TXmlNameTable());
  EXPECT_EQ(fresh->NameCount(), 6u);
  EXPECT_EQ(TXmlNameTable::GetName(fresh->TextID()), "#text");
  EXPECT_EQ(TXmlNameTable::GetName(fresh->EncodingID()), "encoding");
  EXPECT_EQ(fresh->FindByHash(XmlNameHash("xml")), fresh->XmlID());
}

TEST(XmlNodeList, IndexesAreCheckedWithTheListMessage) {
  IXmlDocument doc = Parse("<r><a/><b/></r>");
  IXmlNodeList list = doc->DocumentElement()->ChildNodes();
  const std::string message = "Error obtaining the element the list: Index out of range";
  // With two children the valid indexes are 0 and 1, so -1 and 2 are the nearest wrong ones on
  // either side.
  EXPECT_EQ(ErrorOf([&] { list->Item(-1); }), message);
  EXPECT_EQ(ErrorOf([&] { list->Item(2); }), message);
  EXPECT_EQ(ErrorOf([&] { list->Delete(2); }), message);
  EXPECT_EQ(ErrorOf([&] { list->Delete(-1); }), message);
  EXPECT_EQ(ErrorOf([&] { list->Exchange(0, 5); }), message);
  EXPECT_EQ(ErrorOf([&] { list->Replace(9, doc->CreateElement("x")); }), message);
  // Insert accepts one index more than the others, the count itself, which appends. With two items
  // 3 is refused, while 2 is accepted further down.
  EXPECT_EQ(ErrorOf([&] { list->Insert(doc->CreateElement("x"), 3); }), message);
  EXPECT_EQ(ErrorOf([&] { doc->DocumentElement()->AttrNameAt(0); }),
            "Error obtaining the attribute: Index out of range");
  // Still two items: the refused calls above changed nothing before they raised their errors.
  EXPECT_EQ(list->Count(), 2);
  list->Exchange(0, 1);
  EXPECT_EQ(list->Item(0)->NodeName(), "b");
  list->Insert(doc->CreateElement("c"), 2);
  EXPECT_EQ(list->LastNode()->NodeName(), "c");
}

TEST(XmlNodeList, LookUpsByName) {
  IXmlDocument doc = Parse("<r><Forms n=\"1\"/><!--Forms--><Forms n=\"2\"/><x/></r>");
  IXmlNodeList list = doc->DocumentElement()->ChildNodes();
  EXPECT_EQ(list->NodeByNameAt("Forms", 0)->AttrText("n"), "1");
  // The index counts matches of the name and not list positions, and a negative one acts as 0. The
  // comment whose text is "Forms" is no match, as its name is "#comment".
  EXPECT_EQ(list->NodeByNameAt("Forms", -3)->AttrText("n"), "1");
  EXPECT_EQ(list->NodeByNameAt("Forms", 1)->AttrText("n"), "2");
  EXPECT_EQ(list->NodeByNameAt("Forms", 2), nullptr);
  EXPECT_EQ(list->NodeByName("#comment")->NodeType(), xntComment);
  EXPECT_EQ(list->NodeByName("forms"), nullptr);
  IXmlNode second = list->Item(2);
  // The offset is added to the position of the given node: 2 + 1 finds "x" at 3, and 2 + 2 lies
  // past the end and gives null instead of an error.
  EXPECT_EQ(list->ItemFrom(second.get(), 1)->NodeName(), "x");
  EXPECT_EQ(list->ItemFrom(second.get(), 2), nullptr);
  IXmlElement stranger = doc->CreateElement("s");
  EXPECT_EQ(list->ItemFrom(stranger.get(), 1)->NodeName(), "Forms");  // absent counts as -1
  EXPECT_EQ(list->IndexOf(stranger.get()), -1);
  // Removes the first match and returns the index it had, so the second "Forms" stays and four
  // items become three. A name that is not found gives -1.
  EXPECT_EQ(list->RemoveByName("Forms"), 0);
  EXPECT_EQ(list->Count(), 3);
  EXPECT_EQ(list->RemoveByName("none"), -1);
}

TEST(XmlNodeList, InsertingANodeOfAnotherParentOrTableInsertsACopy) {
  IXmlDocument doc = Parse("<r><p1><c a=\"1\"><g/></c></p1><p2/></r>");
  IXmlElement p1 = doc->DocumentElement()->SelectElement("p1");
  IXmlElement p2 = doc->DocumentElement()->SelectElement("p2");
  IXmlNode c = p1->ChildNodes()->Item(0);
  // The node already belongs to p1. Moving it would silently take it out of p1, so p2 gets a deep
  // copy and the caller's reference still means the original.
  p2->AppendChild(c);
  EXPECT_EQ(p1->ChildNodes()->Count(), 1);  // the first parent keeps its child
  EXPECT_EQ(c->ParentNode(), IXmlNode(p1));
  IXmlNode copy = p2->ChildNodes()->Item(0);
  EXPECT_NE(copy, c);
  EXPECT_EQ(copy->ParentNode(), IXmlNode(p2));
  // A dump has one line per node, indented by depth and led by the node type: 1 element, 2 text, 3
  // CDATA, 4 processing instruction, 5 comment, 6 document.
  EXPECT_EQ(Dump(*copy), "1 c @a=[1]\n  1 g\n");

  // A node of another table: a copy whose names are the parent's.
  IXmlElement foreign = CreateXmlElement("c");
  foreign->SetAttrText("a", "2");
  foreign->AppendElement("g");
  p2->AppendChild(foreign);
  IXmlNode moved = p2->ChildNodes()->Item(1);
  EXPECT_NE(moved, IXmlNode(foreign));
  EXPECT_EQ(moved->NameTable(), doc->NameTable());
  EXPECT_EQ(moved->NodeNameID(), doc->NameTable()->GetID("c"));
  EXPECT_EQ(moved->AttrNameIDAt(0), doc->NameTable()->GetID("a"));
  EXPECT_EQ(moved->ChildNodes()->Item(0)->NodeNameID(), doc->NameTable()->GetID("g"));
  EXPECT_EQ(foreign->ParentNode(), nullptr);

  // A free node of the same table goes in itself; twice, it stands twice.
  IXmlElement free = doc->CreateElement("f");
  p1->AppendChild(free);
  // By now the parent of the node is p1 itself, not another one, so the copy rule does not apply
  // and the list holds the same object at two positions.
  p1->AppendChild(free);
  EXPECT_EQ(p1->ChildNodes()->Item(1), IXmlNode(free));
  EXPECT_EQ(p1->ChildNodes()->Item(2), IXmlNode(free));
  EXPECT_EQ(free->ParentNode(), IXmlNode(p1));
}

TEST(XmlNodeList, InsertingAnAncestorIntoItsOwnSubtreeInsertsACopy) {
  IXmlDocument doc = Parse("<r><a><b/></a></r>");
  IXmlElement a = doc->DocumentElement()->SelectElement("a");
  IXmlElement b = a->SelectElement("b");
  // Without this step a would still have a parent, and the copy below would follow from that rule
  // instead of from the cycle.
  doc->DocumentElement()->RemoveChild(a.get());  // a is free now
  b->AppendChild(a);                             // would make a cycle
  // The copy is taken before it is attached, so its own b is still empty and the nesting ends
  // after the second pair.
  EXPECT_EQ(Dump(*a), "1 a\n  1 b\n    1 a\n      1 b\n");
  // The shortest cycle, a node put into itself. Its first child b stays, and the second is a copy.
  a->AppendChild(a);
  EXPECT_EQ(a->ChildNodes()->Count(), 2);
  EXPECT_NE(a->ChildNodes()->Item(1), IXmlNode(a));
}

TEST(XmlNodeList, FreeListsLeaveParentsAlone) {
  IXmlDocument doc = Parse("<r><a/><a/></r>");
  IXmlNodeList found = doc->DocumentElement()->SelectElements("a");
  ASSERT_EQ(found->Count(), 2);
  // A search result has no owner. It refers to the tree's own nodes without being their parent,
  // which is why the items compare equal to the children of r.
  EXPECT_EQ(found->Owner(), nullptr);
  EXPECT_EQ(found->Item(0), doc->DocumentElement()->ChildNodes()->Item(0));
  found->Item(0)->SetAttrText("x", "1");  // changes show in the tree
  EXPECT_EQ(doc->DocumentElement()->ChildNodes()->Item(0)->AttrText("x"), "1");
  // Clearing a list that belongs to an element would cut the parent links; here the node has to
  // remain attached to r.
  found->Clear();
  EXPECT_EQ(doc->DocumentElement()->ChildNodes()->Item(0)->ParentNode(), IXmlNode(doc->DocumentElement()));
}

TEST(XmlNodeList, RemovedNodesLoseTheirParentAndDieWithTheirLastReference) {
  IXmlDocument doc(new TXmlDocument());
  IXmlElement root = doc->AppendElement("r");
  Probe::alive = 0;
  // The list holds the one lasting reference to this probe, unlike the next one, which the
  // variable kept holds as well.
  root->AppendChild(new ProbeText(doc->NameTable()));
  IXmlNode kept(new ProbeText(doc->NameTable()));
  root->AppendChild(kept);
  EXPECT_EQ(Probe::alive, 2);
  root->ChildNodes()->Delete(0);  // held only by the list: dies
  EXPECT_EQ(Probe::alive, 1);
  // The list's reference goes, but kept still holds the node, so the count stays at 1 and just the
  // parent link is cleared.
  root->RemoveChild(kept.get());
  EXPECT_EQ(kept->ParentNode(), nullptr);
  EXPECT_EQ(Probe::alive, 1);
  // A child outliving its parent loses the parent link.
  root->AppendChild(kept);
  doc->RemoveAllChildren();
  // The document has let go of r, and this drops the last reference to it. Its destruction has to
  // clear the child's parent link, or kept would point to a freed node.
  root = nullptr;
  EXPECT_EQ(kept->ParentNode(), nullptr);
  kept = nullptr;
  EXPECT_EQ(Probe::alive, 0);
  // Replace releases the old item and clears its parent.
  IXmlElement holder = doc->AppendElement("h");
  IXmlNode old(new ProbeText(doc->NameTable()));
  holder->AppendChild(old);
  holder->ReplaceChild(doc->CreateElement("n"), old.get());
  EXPECT_EQ(old->ParentNode(), nullptr);
  EXPECT_EQ(holder->ChildNodes()->Item(0)->NodeName(), "n");
}

TEST(XmlNode, ClonesFollowTheirRules) {
  IXmlDocument doc = Parse("<?xml version=\"1.0\" encoding=\"GBK\"?><!--c--><r a=\"1\"><x>t</x><?pi body?></r>");
  IXmlElement root = doc->DocumentElement();
  // A shallow clone takes the attributes along but none of the children.
  EXPECT_EQ(Dump(*root->CloneNode(false)), "1 r @a=[1]\n");
  EXPECT_EQ(Dump(*root->CloneNode(true)), Dump(*root));
  IXmlNode pi = doc->ChildNodes()->Item(0)->CloneNode(true);
  EXPECT_EQ(pi->AttrCount(), 0);  // a cloned declaration has no attributes
  IXmlNode copy = doc->CloneNode(true);
  // CloneNode returns the general node type, and Encoding and Version belong to the document
  // class, hence the cast.
  auto* copyDoc = static_cast<TXmlDocument*>(copy.get());
  EXPECT_EQ(doc->Encoding(), "GBK");
  // The clone shows the values of a document without a declaration, UTF-8 and V1.0, not the GBK of
  // its source. The name table is shared, and the declaration, the comment and the root are cloned
  // as children.
  EXPECT_EQ(copyDoc->Encoding(), "UTF-8");
  EXPECT_EQ(copyDoc->Version(), "V1.0");
  EXPECT_EQ(copy->NameTable(), doc->NameTable());
  EXPECT_EQ(copy->ChildNodes()->Count(), 3);
}

TEST(XmlNode, TextsValuesAndTypes) {
  IXmlDocument doc = Parse("<r><m>x<!--c--> y </m><n/><k><![CDATA[ z ]]>w</k></r>");
  IXmlElement root = doc->DocumentElement();
  // The comment adds nothing to the text. The parts on either side come out with one space between
  // them and none outside, and CDATA follows suit: " z " and "w" give "z w".
  EXPECT_EQ(root->SelectElement("m")->Text(), "x y");
  EXPECT_EQ(root->SelectElement("k")->Text(), "z w");
  EXPECT_EQ(root->SelectElement("n")->Text(), "");
  EXPECT_EQ(root->SelectElement("n")->DataType(), varString);
  IXmlElement v = root->AppendElement("v");
  v->SetTypedValue(Variant::Int32(42));
  EXPECT_EQ(v->DataType(), varInteger);
  EXPECT_EQ(v->TypedValue(), Variant::Int32(42));
  EXPECT_EQ(v->Text(), "42");
  // The value is stored in the element itself, so no child exists yet. This has to be checked
  // before ChildNodes is called, because that call changes the element.
  EXPECT_FALSE(v->HasChildNodes());
  // Asking for the children turns the stored value into a text child.
  EXPECT_EQ(v->ChildNodes()->Count(), 1);
  EXPECT_TRUE(v->ChildNodes()->Item(0)->IsTextNode());
  // The type is lost with the conversion: what was the integer 42 is now the text "42". Code that
  // needs the type has to read it before it asks for the children.
  EXPECT_EQ(v->DataType(), varString);
  EXPECT_EQ(v->TypedValue(), Variant::Text("42"));
  // SetText removes the children; ChildNodes afterwards holds the text.
  IXmlElement m = root->SelectElement("m");
  // m held two texts and a comment; a single text takes the place of all three.
  m->SetText("new");
  EXPECT_EQ(m->Text(), "new");
  ASSERT_EQ(m->ChildNodes()->Count(), 1);
  EXPECT_EQ(m->ChildNodes()->Item(0)->Text(), "new");
  // Comments and PIs: text; document: joined text of its own children.
  EXPECT_EQ(doc->CreateComment("  c ")->Text(), "c");
  EXPECT_EQ(doc->CreateProcessingInstruction("p", " raw ")->Text(), " raw ");
  EXPECT_EQ(doc->CreateComment("c")->DataType(), varString);
  // On a document this replaces the whole content, the root element included, with one text node.
  doc->SetText("only");
  EXPECT_EQ(Dump(*doc), "6 #document\n  2 #text [only]\n");
}

TEST(XmlNode, AttributesByNameAndID) {
  IXmlElement el = CreateXmlElement("e");
  // A missing attribute reads as empty text of string type. AttrValueOr lets the caller choose the
  // substitute, and RequireAttrText is the form that raises an error.
  EXPECT_EQ(el->AttrValue("none"), Variant::Text(""));
  EXPECT_EQ(el->AttrType("none"), varString);
  EXPECT_EQ(el->AttrValueOr("none", Variant::Int32(5)), Variant::Int32(5));
  EXPECT_EQ(ErrorOf([&] { el->RequireAttrText("none"); }), "Attribute \"none\" not assigned");
  el->SetAttrText("a", "1");
  el->SetAttrInt("b", 2);
  el->PutAttr("c", Variant::Bool(true));
  // Setting an existing name replaces the value where it stands, so a stays at index 0 and the
  // order of the attributes does not change.
  el->SetAttrText("a", "3");  // keeps its place
  EXPECT_EQ(el->AttrNameAt(0), "a");
  EXPECT_EQ(el->AttrText("a"), "3");
  EXPECT_EQ(el->AttrType("b"), varInteger);
  EXPECT_EQ(el->RequireAttrText("c"), "True");
  // The ID is taken from the element's own table, as an ID from another table need not mean the
  // same name.
  EXPECT_EQ(el->AttrText(el->NameTable()->GetID("b")), "2");
  EXPECT_TRUE(el->AttrExists("b"));
  el->RemoveAttr("a");
  // The attributes behind a removed one move up, so b goes from index 1 to 0.
  EXPECT_EQ(el->AttrNameAt(0), "b");
  el->RemoveAllAttrs();
  EXPECT_EQ(el->AttrCount(), 0);
}

TEST(XmlNode, ChildOperations) {
  IXmlDocument doc = Parse("<r><a>1</a><b/></r>");
  IXmlElement r = doc->DocumentElement();
  EXPECT_EQ(r->ChildText("a"), "1");
  EXPECT_EQ(r->ChildText("z", "dflt"), "dflt");
  r->SetChildText("a", "2");
  // The child a existed and was overwritten in place; c did not and is appended after b. In the
  // dump, "=[2]" is a value held by the element itself, without a text child.
  r->SetChildText("c", "3");
  EXPECT_EQ(Dump(*r), "1 r\n  1 a =[2]\n  1 b\n  1 c =[3]\n");
  EXPECT_EQ(ErrorOf([&] { r->RequireChild("zz"); }), "Error: Child node \"zz\" not found");
  EXPECT_EQ(r->RequireChild("b")->NodeName(), "b");
  // ChildOrNew returns the existing b itself, not a copy. For a name that is absent, as d below,
  // it creates the child.
  EXPECT_EQ(r->ChildOrNew("b"), r->ChildNodes()->Item(1));
  EXPECT_EQ(r->ChildOrNew("d")->NodeName(), "d");
  EXPECT_TRUE(r->ChildExists("d"));
  IXmlElement inserted = r->InsertElement("first", 0);
  EXPECT_EQ(r->ChildNodes()->Item(0), IXmlNode(inserted));
  // A negative index means the end here, so -5 appends.
  r->InsertElement("last", -5);
  EXPECT_EQ(r->ChildNodes()->LastNode()->NodeName(), "last");
  r->InsertBefore(doc->CreateComment("before b"), r->SelectElement("b").get());
  EXPECT_EQ(r->SelectElement("b")->PreviousSibling()->NodeType(), xntComment);
  EXPECT_EQ(inserted->NextSibling()->NodeName(), "a");
  EXPECT_EQ(inserted->PreviousSibling(), nullptr);
  EXPECT_EQ(doc->CreateElement("x")->NextSibling(), nullptr);
  // The reference node is no child of r, so the new node goes to the end without an error. The
  // temporary stranger lives until the end of the statement, which keeps its raw pointer valid
  // during the call.
  r->InsertBefore(doc->CreateElement("end"), doc->CreateElement("stranger").get());
  EXPECT_EQ(r->ChildNodes()->LastNode()->NodeName(), "end");
  r->RemoveAllChildren();
  EXPECT_FALSE(r->HasChildNodes());
}

TEST(XmlNode, PathsAndValuesByPath) {
  IXmlDocument doc = Parse("<r><Forms><Form id=\"1\"><Step/></Form><Form id=\"2\"/></Forms><x>9</x></r>");
  IXmlElement r = doc->DocumentElement();
  EXPECT_EQ(r->SelectElement("Forms\\Form")->AttrText("id"), "1");
  // SelectElement stops at the first match, the Form with id 1, while SelectElements collects
  // both. A step that finds nothing gives null, whether it comes first or in the middle.
  EXPECT_EQ(r->SelectElements("Forms\\Form")->Count(), 2);
  EXPECT_EQ(r->SelectElement("Forms\\Nope\\Form"), nullptr);
  EXPECT_EQ(r->SelectElement("Nope\\Form"), nullptr);
  const std::string unsupported = "This feature is not supported by SimpleXML";
  // Paths are plain names joined by backslashes. A blank in any step or a leading slash raises an
  // error instead of a null result, so a wrong path is not mistaken for a missing element.
  EXPECT_EQ(ErrorOf([&] { r->SelectElement("Forms Form"); }), unsupported);
  EXPECT_EQ(ErrorOf([&] { r->SelectElements("/r/Forms"); }), unsupported);
  EXPECT_EQ(ErrorOf([&] { r->SelectElement("Forms\\a b"); }), unsupported);
  IXmlElement step = r->SelectElement("Forms\\Form\\Step");
  EXPECT_EQ(step->FullPath(), "r\\Forms\\Form\\Step");
  // An element without a parent has an empty path, not its own name.
  EXPECT_EQ(CreateXmlElement("lonely")->FullPath(), "");
  EXPECT_EQ(r->FindElement("Form", "id", Variant::Int32(2)), nullptr);  // Form is no child of r
  IXmlElement forms = r->SelectElement("Forms");
  // The search covers direct children, so it has to start at Forms. The parsed id is text, yet the
  // integer 2 matches it just as the text "2" does.
  EXPECT_EQ(forms->FindElement("Form", "id", Variant::Int32(2))->AttrText("id"), "2");
  EXPECT_EQ(forms->FindElement("Form", "id", Variant::Text("2"))->AttrText("id"), "2");
  EXPECT_EQ(forms->FindElement("Form", "id", Variant::Text("two")), nullptr);

  EXPECT_EQ(r->ValueAt("x"), Variant::Text("9"));
  // A leading "@" names an attribute, anything else a child element. Either one reads as empty
  // text when it is missing.
  EXPECT_EQ(r->ValueAt("@missing"), Variant::Text(""));
  EXPECT_EQ(forms->SelectElement("Form")->ValueAt("@id"), Variant::Text("1"));
  EXPECT_EQ(r->ValueAt("nothing"), Variant::Text(""));
  // Values keep their type when they are set by path, for attributes as for elements. Missing
  // targets are created, here the attribute v and the child y.
  r->SetValueAt("@v", Variant::Int32(3));
  r->SetValueAt("x", Variant::Double(1.5));
  r->SetValueAt("y", Variant::Text("new"));
  EXPECT_EQ(r->AttrType("v"), varInteger);
  EXPECT_EQ(r->SelectElement("x")->DataType(), varDouble);
  EXPECT_EQ(r->ChildText("y"), "new");
}

TEST(XmlElement, CDataAndBase64Texts) {
  IXmlDocument doc = Parse("<r>a<b/><![CDATA[c]]></r>");
  IXmlElement r = doc->DocumentElement();
  r->SetTextAsCData("x]]>y");
  // The old text and section are gone but b stays. "x]]>y" is cut after the first bracket into
  // "x]" and "]>y", so neither section contains the "]]>" that would end it early.
  EXPECT_EQ(Dump(*r), "1 r\n  1 b\n  3 #cdata-section [x]]\n  3 #cdata-section []>y]\n");
  const uint8_t bytes[] = {0, 1, 2, 250, 251, 252, 7};
  // The 4 is the line length in characters. Seven bytes encode as groups of 3, 3 and 1, giving
  // "AAEC", "+vv8" and the padded "Bw==", separated by CR LF.
  r->SetTextAsBase64(bytes, sizeof bytes, 4);
  // These are b and one new text; the two sections from the step before have been replaced.
  // Decoding skips the line breaks and returns the same seven bytes.
  EXPECT_EQ(r->ChildNodes()->Count(), 2);
  EXPECT_EQ(r->Text(), "AAEC\r\n+vv8\r\nBw==");
  EXPECT_EQ(r->TextAsBytes(), std::vector<uint8_t>(bytes, bytes + sizeof bytes));
}

TEST(XmlDocument, DocumentOperations) {
  IXmlDocument doc(new TXmlDocument());
  EXPECT_FALSE(doc->HasDocumentElement());
  EXPECT_EQ(doc->NodeName(), "#document");
  // Empty arguments select the defaults, version 1.0 and encoding UTF-8, as the dump shows.
  IXmlElement root = doc->NewDocument("", "", "Guide");
  EXPECT_EQ(Dump(*doc), "6 #document\n  4 xml @version=[1.0] @encoding=[UTF-8] []\n  1 Guide\n");
  EXPECT_EQ(doc->DocumentElement(), root);
  EXPECT_EQ(doc->Encoding(), "UTF-8");
  EXPECT_FALSE(doc->DocumentElementHasChildren());
  root->AppendComment("one");
  IXmlElement child = root->AppendElement("c");
  child->AppendComment("two");
  IXmlComment top = doc->AppendComment("top");
  EXPECT_TRUE(doc->DocumentElementHasChildren());
  doc->RemoveComments(doc.get());  // the document itself: nothing
  // The declaration, the root and the top comment are still there.
  EXPECT_EQ(doc->ChildNodes()->Count(), 3);
  // Works down the whole subtree, so "two" inside c goes along with "one". Given a comment node,
  // as below, the call removes that node itself.
  doc->RemoveComments(root.get());
  EXPECT_EQ(Dump(*root), "1 Guide\n  1 c\n");
  doc->RemoveComments(top.get());
  EXPECT_EQ(doc->ChildNodes()->Count(), 2);
  EXPECT_EQ(root->OwnerDocument(), doc);
  EXPECT_EQ(CreateXmlElement("x")->OwnerDocument(), nullptr);

  // A declaration and a comment do not count as a document element, so the result is null.
  IXmlDocument onlyDecl = Parse("<?xml version=\"1.0\"?><!--c-->");
  EXPECT_EQ(onlyDecl->DocumentElement(), nullptr);

  EXPECT_EQ(doc->CreateElement("e")->ParentNode(), nullptr);
  EXPECT_EQ(doc->CreateText("t")->NodeName(), "#text");
  EXPECT_EQ(doc->CreateCDataSection("t")->NodeName(), "#cdata-section");
  EXPECT_EQ(doc->CreateProcessingInstruction("p", "c")->NodeName(), "p");
  // The As functions return the same node if the type fits and null if it does not.
  EXPECT_EQ(root->AsElement(), root);
  EXPECT_EQ(root->AsComment(), nullptr);
  EXPECT_EQ(top->AsComment(), top);
}

// Freed library objects are kept for the next tree; a load that ends with
// more than the fixed limit in the cache gives it all back. (Under AddressSanitizer the cache is off, so
// that uses after free show.)
TEST(XmlObjectCache, FreedObjectsServeTheNextTreeAndALoadTrimsTheCache) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the object cache is off under AddressSanitizer";
#else
  std::string text = "<r>";
  for (int i = 0; i < 2000; ++i) text += "<e a=\"" + std::to_string(i) + "\">t</e>";
  text += "</r>";

  IXmlDocument first = Parse(text);
  const std::string dump = Dump(*first);
  // Dropping the last reference frees the tree, and its objects go to the cache. The dump has to
  // be taken before that.
  first = nullptr;
  const size_t kept = XmlObjectCacheBytes();
  ASSERT_GT(kept, 2000u * sizeof(TXmlElement));  // at least the elements of the tree

  // The same tree again takes its objects from the cache and reads the same.
  IXmlDocument second = Parse(text);
  // Measured while the second tree is alive: its 2000 elements came out of the cache, so the cache
  // is smaller by at least their size.
  EXPECT_LT(XmlObjectCacheBytes(), kept - 2000u * sizeof(TXmlElement));
  EXPECT_EQ(Dump(*second), dump);
  second = nullptr;

  // A freed tree larger than the limit is kept whole until the next load,
  // which leaves no more than the limit.
  std::string big = "<r>";
  for (int i = 0; i < 300000; ++i) big += "<e>t</e>";
  big += "</r>";
  IXmlDocument large = Parse(big);
  large = nullptr;
  EXPECT_GT(XmlObjectCacheBytes(), kXmlObjectCacheLimit);
  IXmlDocument small = Parse("<r><e/></r>");
  // The cache held more than the limit when this load ended, so it was emptied completely and not
  // just cut down to the limit.
  EXPECT_EQ(XmlObjectCacheBytes(), 0u);
  // A failed load trims too, and so does a binary load.
  large = Parse(big);
  large = nullptr;
  // ErrorOf returns an empty string when nothing is thrown, so this confirms that the load really
  // failed.
  EXPECT_NE(ErrorOf([] { Parse("<r><e></r>"); }), "");
  EXPECT_LE(XmlObjectCacheBytes(), kXmlObjectCacheLimit + 4096);  // and the failed tree's few objects
  // The parsed document is a temporary that is freed at the end of this statement, which fills the
  // cache again for the binary load.
  const std::string binary = Parse(big)->BinaryXml();
  EXPECT_GT(XmlObjectCacheBytes(), 0u);
  // The text loader is handed the binary form here, so it accepts both.
  IXmlDocument fromBinary = Parse(binary);
  EXPECT_LE(XmlObjectCacheBytes(), kXmlObjectCacheLimit);
#endif
}

// Texts longer than the in-place bound are blocks of the object cache too:
// a freed tree's texts serve the next one, and none is lost on the way.
TEST(XmlObjectCache, LongTextsOfAFreedTreeServeTheNextTree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the object cache is off under AddressSanitizer";
#else
  const std::string longText(40, 'x');  // a 48-byte block each
  std::string text = "<r>";
  // Three long texts per element: the attribute value, the text and the comment. Over 2000
  // elements at 48 bytes a block they come to 288000 bytes.
  for (int i = 0; i < 2000; ++i) text += "<e a=\"" + longText + "\">" + longText + "<!--" + longText + "--></e>";
  text += "</r>";
  Parse("<r/>");  // a load leaves the cache within its limit, whatever ran before
  const size_t before = XmlObjectCacheBytes();
  IXmlDocument first = Parse(text);
  const std::string dump = Dump(*first);
  first = nullptr;
  const size_t kept = XmlObjectCacheBytes();
  ASSERT_GE(kept, before + 3u * 2000u * 48u);  // at least the three texts of each element

  IXmlDocument second = Parse(text);
  EXPECT_LE(XmlObjectCacheBytes(), kept - 3u * 2000u * 48u);
  EXPECT_EQ(Dump(*second), dump);
  second = nullptr;
  // Exact equality is the point: a lost block would lower the number, and one allocated beside the
  // cache would raise it.
  EXPECT_EQ(XmlObjectCacheBytes(), kept);  // the same blocks back, none more, none less
#endif
}

// A list keeps its first items in place and more in a block: inserting and
// deleting at every position of lists around that bound keeps the order,
// the parents and the references of the items.
TEST(XmlNodeList, InsertAndDeleteAtEveryPositionAcrossTheInPlaceBound) {
  IXmlDocument doc = Parse("<r/>");
  for (int size = 0; size <= 10; ++size) {
    // at = size is the appending case. Sizes 0 to 10 give 66 combinations, and the trace below
    // names the failing one.
    for (int at = 0; at <= size; ++at) {
      SCOPED_TRACE(std::to_string(size) + " items, at " + std::to_string(at));
      IXmlElement parent = doc->CreateElement("p");
      IXmlNodeList list = parent->ChildNodes();
      std::vector<std::string> model;
      for (int i = 0; i < size; ++i) {
        model.push_back("e" + std::to_string(i));
        list->Add(doc->CreateElement(model.back()));
      }
      IXmlElement inserted = doc->CreateElement("new");
      list->Insert(inserted, at);
      // The vector gets the same change as the list and serves as the expected order.
      model.insert(model.begin() + at, "new");
      ASSERT_EQ(list->Count(), size + 1);
      for (int i = 0; i <= size; ++i) {
        EXPECT_EQ(list->Item(i)->NodeName(), model[static_cast<size_t>(i)]);
        EXPECT_EQ(list->Item(i)->Parent(), parent.get());
      }
      // A count of 1 would mean that the list took no reference of its own, and 3 that one leaked
      // while the items were shifted.
      EXPECT_EQ(inserted->RefCount(), 2);  // ours and the list's

      list->Delete(at);
      EXPECT_EQ(inserted->Parent(), nullptr);
      EXPECT_EQ(inserted->RefCount(), 1);
      model.erase(model.begin() + at);
      ASSERT_EQ(list->Count(), size);
      for (int i = 0; i < size; ++i) EXPECT_EQ(list->Item(i)->NodeName(), model[static_cast<size_t>(i)]);
      if (size > 0) {
        // This reference keeps the node alive after the deletion, so that its count can be read.
        IXmlNode last = list->LastNode();
        list->Delete(size - 1);
        EXPECT_EQ(last->RefCount(), 1);
        EXPECT_EQ(list->Count(), size - 1);
      }
      // Null if the list is empty by now, which happens for size 0 and also for size 1, whose
      // single item was just deleted.
      IXmlNode first = list->FirstNode();
      list->Clear();
      EXPECT_EQ(list->Count(), 0);
      if (first) {
        EXPECT_EQ(first->Parent(), nullptr);
        EXPECT_EQ(first->RefCount(), 1);
      }
    }
  }
}
