// The compact binary form: encodings of counts, round trips, and the checks
// that keep a damaged or crafted file from crashing or exhausting memory.
#include <gtest/gtest.h>

#include <sstream>

#include "XmlTestUtil.h"
#include "guide/xml/XmlBinary.h"
#include "support/TestSupport.h"

using namespace guidexml;
using xmltest::Dump;
using xmltest::ErrorOf;
using xmltest::Gbk;
using namespace std::string_literals;

namespace {

// Gives bytes as upper-case pairs with one space between them, so a mismatch reads directly:
// "\x80\xFF" becomes "80 FF". The buffer holds two digits, the space and the terminating NUL; the
// last space is dropped at the end, and empty input stays empty.
std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Gets the encoding of one count alone. A new writer starts its output with the 14-byte signature
// and 4 bytes of options, so cutting 18 bytes leaves just what WriteCompactInt added.
std::string CompactBytes(int32_t value) {
  TStrXmlWriter writer(0);
  WriteCompactInt(writer, value);
  return writer.Take().substr(18);
}

// A document with every node kind and every value type.
IXmlDocument RichDocument() {
  IXmlDocument doc(new TXmlDocument());
  IXmlElement root = doc->NewDocument("1.0", "GBK", "Guide");
  doc->AppendComment(" top ");
  // The empty and the null variant are separate cases: both must come back as the kind they were,
  // which a comparison of their text might not show.
  root->SetAttrValue("empty", Variant());
  root->SetAttrValue("null", Variant::Null());
  root->SetAttrValue("i16", Variant::Int16(-300));
  root->SetAttrValue("i32", Variant::Int32(-70000));
  root->SetAttrValue("f32", Variant::Single(1.25f));
  root->SetAttrValue("f64", Variant::Double(-2.5e-7));
  root->SetAttrValue("cur", Variant::Currency(-123456789));
  root->SetAttrValue("date", Variant::Date(EncodeDateTime(2014, 5, 6, 10, 20, 30, 0)));
  root->SetAttrValue("wide", Variant::Wide(u"w\u4E2D"));
  root->SetAttrValue("bool", Variant::Bool(true));
  root->SetAttrValue("i8", Variant::Int8(-5));
  root->SetAttrValue("u8", Variant::UInt8(200));
  root->SetAttrValue("u16", Variant::UInt16(60000));
  root->SetAttrValue("u32", Variant::UInt32(4000000000u));
  root->SetAttrValue("i64", Variant::Int64(-5000000000LL));
  root->SetAttrValue("text", Variant::Text(Gbk("中文")));
  root->SetAttrValue("bytes", Variant::Bytes({0, 255, 10}));
  IXmlElement valued = root->AppendElement(Gbk("步骤"));
  valued->SetTypedValue(Variant::Double(3.5));
  root->AppendElement("Form")->AppendText(" spaced ");
  // The text holds "]]>", the end mark of a CDATA section in textual XML. The binary form must
  // carry it unchanged, and SaveXml must give the same result before and after the round trip.
  root->AppendCDataSection(Gbk("原文 ]]> raw"));
  root->AppendComment(Gbk("注释"));
  IXmlProcessingInstruction pi = root->AppendProcessingInstruction("pi", " content");
  pi->SetAttrText("k", "v");
  root->AppendElement("Empty");
  return doc;
}

// Full type-aware comparison (Dump shows values as text only).
void ExpectSameTree(TXmlNode& a, TXmlNode& b) {
  // The ASSERT checks leave just the current call, so after a mismatch in one subtree the caller
  // goes on with the next sibling. They guard what follows: the node types must agree before the
  // casts below, and the counts before the second tree is indexed.
  ASSERT_EQ(a.NodeType(), b.NodeType());
  ASSERT_EQ(a.NodeName(), b.NodeName());
  ASSERT_EQ(a.AttrCount(), b.AttrCount()) << a.NodeName();
  for (int i = 0; i < a.AttrCount(); ++i) {
    EXPECT_EQ(a.AttrNameAt(i), b.AttrNameAt(i));
    EXPECT_EQ(a.AttrAt(i).value, b.AttrAt(i).value) << a.AttrNameAt(i);
  }
  if (a.NodeType() == xntElement) {
    EXPECT_EQ(static_cast<TXmlElement&>(a).StoredValue(), static_cast<TXmlElement&>(b).StoredValue());
  } else if (a.NodeType() != xntDocument) {
    EXPECT_EQ(a.TypedValue(), b.TypedValue());
  }
  // A node may have no child list at all. That counts as zero children, so a missing list and an
  // empty one compare as equal.
  int na = a.ExistingChilds() ? a.ExistingChilds()->Count() : 0;
  int nb = b.ExistingChilds() ? b.ExistingChilds()->Count() : 0;
  ASSERT_EQ(na, nb) << a.NodeName();
  for (int i = 0; i < na; ++i) ExpectSameTree(*a.ExistingChilds()->At(i), *b.ExistingChilds()->At(i));
}

}  // namespace

// Three forms are covered. 0 to 127 is one byte. Up to 32511 there are two, high part first with
// the top bit set: 256 gives 81 00. The rest, negatives included, is FF and four little-endian
// bytes. 32512 is 0x7F00, whose two-byte form would begin with FF, the mark of the long form, so
// it already needs five bytes.
TEST(XmlBinary, CompactIntegersAtTheirBoundaries) {
  struct Case {
    int32_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "80 80"},
      {255, "80 FF"},
      {256, "81 00"},
      {32511, "FE FF"},
      {32512, "FF 00 7F 00 00"},
      {-1, "FF FF FF FF FF"},
      {INT32_MAX, "FF FF FF FF 7F"},
      {INT32_MIN, "FF 00 00 00 80"},
  };
  for (const auto& c : cases) {
    std::string bytes = CompactBytes(c.value);
    EXPECT_EQ(Hex(bytes), c.bytes) << c.value;
    // The reader expects a whole file, so the encoded count is put behind a valid header with zero
    // options.
    std::string text = std::string(kBinaryXmlSignature) + std::string(4, '\0') + bytes;
    TStrXmlReader reader(text);
    EXPECT_EQ(ReadCompactInt(reader), c.value);
    // Nothing may be left over: a reader that took too few bytes would misplace all the fields
    // after the count.
    EXPECT_EQ(reader.Remaining(), 0u);
  }
}

TEST(XmlBinary, HeaderAndNameTableLayout) {
  IXmlDocument doc(new TXmlDocument());
  doc->AppendElement("a");
  std::string bin = doc->BinaryXml();
  EXPECT_EQ(bin.substr(0, 18), std::string("< binary-xml >") + std::string(4, '\0'));
  // 7 names (the six built-in ones and "a"), then the document body:
  // no attributes, one child: element "a", empty value, empty body.
  EXPECT_EQ(static_cast<unsigned char>(bin[18]), 7);
  // The name reference of "a" is its hash, 97: one byte.
  std::string body = bin.substr(bin.size() - 7);
  EXPECT_EQ(Hex(body), "00 01 01 61 00 00 00");
}

TEST(XmlBinary, TreeBinaryTreeRoundTripIsIdentityInBothOptions) {
  IXmlDocument doc = RichDocument();
  IXmlDocument back(new TXmlDocument());
  back->LoadXml(doc->BinaryXml());
  ExpectSameTree(*doc, *back);
  // Equal bytes are a stricter check than equal trees, as they also cover the name table and its
  // order.
  EXPECT_EQ(back->BinaryXml(), doc->BinaryXml());
  EXPECT_EQ(back->SaveXml(), doc->SaveXml());

  for (uint32_t options : {0u, 1u}) {
    std::stringstream stream;
    doc->SaveBinary(stream, options);
    std::string bytes = stream.str();
    // The options follow the 14-byte signature as four bytes, lowest first, so option 1 reads 01
    // 00 00 00.
    EXPECT_EQ(bytes.substr(14, 4), std::string(1, static_cast<char>(options)) + std::string(3, '\0'));
    IXmlDocument loaded(new TXmlDocument());
    loaded->Load(stream);
    ExpectSameTree(*doc, *loaded);
  }
  // Wide names are stored as UTF-16: "Form" appears as F\0o\0r\0m\0.
  std::stringstream wide;
  doc->SaveBinary(wide, 1);
  // The length 8 is needed because the literal contains NUL bytes; without it the string would end
  // after "F".
  EXPECT_NE(wide.str().find(std::string("F\0o\0r\0m\0", 8)), std::string::npos);
}

TEST(XmlBinary, FilesAndLargeDocumentsThroughTheStreamBuffers) {
  IXmlDocument doc(new TXmlDocument());
  IXmlElement root = doc->AppendElement("r");
  // The items share 50 names, and their texts run from 0 to 96 letters plus one two-byte
  // character, so values of many lengths fall across the buffer borders.
  for (int i = 0; i < 5000; ++i) {
    IXmlElement item = root->AppendElement("item" + std::to_string(i % 50));
    item->SetAttrInt("n", i);
    item->AppendText(std::string(static_cast<size_t>(i % 97), 'x') + Gbk("字"));
  }
  root->AppendText(std::string(200000, 'y'));  // one write larger than the buffer
  for (uint32_t options : {0u, 1u}) {
    auto path = (vltest::TempDir() / ("doc" + std::to_string(options) + ".bin")).string();
    doc->SaveBinaryToFile(path, options);
    // The final text of 200000 bytes alone exceeds 3 * 65536 = 196608, so the file must be larger
    // than that under both options.
    ASSERT_GT(vltest::ReadFile(path).size(), 3u * 65536u);
    IXmlDocument loaded = LoadXmlDocumentFromFile(path);
    ExpectSameTree(*doc, *loaded);
  }
}

// The 14 signature bytes with nothing behind them are parsed as textual XML, where the space after
// "<" is no valid name start. One more byte selects the binary reader, which then runs out of data
// inside the options.
TEST(XmlBinary, TheSignatureIsRecognisedOnlyWithContentAfterIt) {
  IXmlDocument doc(new TXmlDocument());
  EXPECT_EQ(ErrorOf([&] { doc->LoadXml("< binary-xml >"); }), "Name must start with letter or \" _\"");
  std::istringstream exact("< binary-xml >");
  EXPECT_EQ(ErrorOf([&] { doc->Load(exact); }), "Name must start with letter or \" _\"");
  EXPECT_EQ(ErrorOf([&] { doc->LoadXml("< binary-xml >\x01"); }), "Error reading data");
}

TEST(XmlBinary, EveryTruncationFailsWithErrorReadingData) {
  std::string bin = RichDocument()->BinaryXml();
  // Starts at 15 because a prefix of 14 bytes or less is still taken for textual XML by Load and
  // fails with another message. The last prefix lacks a single byte.
  for (size_t n = 15; n < bin.size(); ++n) {
    IXmlDocument doc(new TXmlDocument());
    EXPECT_EQ(ErrorOf([&] { doc->LoadBinaryXml(bin.substr(0, n)); }), "Error reading data") << n;
    std::istringstream stream(bin.substr(0, n));
    EXPECT_EQ(ErrorOf([&] { doc->Load(stream); }), "Error reading data") << n;
  }
}

TEST(XmlBinary, CraftedCountsAreRefusedBeforeAllocating) {
  const std::string head = std::string(kBinaryXmlSignature) + std::string(4, '\0');
  // The s suffix keeps the NUL byte in the string; as a plain C string it would be empty. It is a
  // name count of zero, so the bytes after it are the document body.
  const std::string noNames = "\x00"s;
  // Bodies start at the name count. In "\x00\x01\x02\x81\x00..." after noNames, the document has
  // no attributes and one child, of node type 2, whose value type is 81 00, that is 256; the
  // length comes next. A length or count is checked against the bytes that remain, while an
  // unknown value type or node type has its own message.
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {"\xFF\xFF\xFF\xFF\x7F"s, "Error reading data"},                     // 2^31-1 names
      {"\xFF\xFF\xFF\xFF\xFF"s, "Error reading data"},                     // -1 names
      {"\x01\xFF\x00\x00\x00\x40"s, "Error reading data"},                 // a 1 GB name
      {noNames + "\xFF\xFF\xFF\xFF\x7F"s, "Error reading data"},           // attribute count
      {noNames + "\x00\xFF\x00\x00\x00\x80"s, "Error reading data"},       // negative child count
      {noNames + "\x00\x7F\x01"s, "Error reading data"},                   // 127 children, bytes for none
      {noNames + "\x00\x01\x02\xFF\x00\x00\x00\x20"s, "Error reading value: incorrect type"},
      {noNames + "\x00\x01\x02\x81\x00\xFF\xFF\xFF\xFF\x0F"s, "Error reading data"},  // 256 text of 2^28 bytes
      {noNames + "\x00\x01\x02\x08\xFF\x00\x00\x00\x40"s, "Error reading data"},     // wide text of 2^30 units
      {noNames + "\x00\x01\x02\xA0\x11\xFF\x00\x00\x00\x70"s, "Error reading data"},  // byte array
      {noNames + "\x00\x01\x02\x09"s, "Error reading value: incorrect type"},
      {noNames + "\x00\x01\x07\x00"s, "Error of reading binary XML: incorrect node-type"},
      {noNames + "\x00\x01\x00\x00"s, "Error of reading binary XML: incorrect node-type"},
  };
  for (const auto& c : cases) {
    IXmlDocument doc(new TXmlDocument());
    EXPECT_EQ(ErrorOf([&] { doc->LoadBinaryXml(head + c.body); }), c.message) << Hex(c.body);
  }
}

TEST(XmlBinary, AFailedReadKeepsWhatWasReadBefore) {
  IXmlDocument source(new TXmlDocument());
  IXmlElement root = source->AppendElement("r");
  root->AppendElement("a");
  root->AppendElement("b");
  std::string bin = source->BinaryXml();
  // The three bytes removed are the value, attribute count and child count of "b". Its node type
  // and name remain, so "b" is already in the tree when the read fails, as the dump below shows.
  bin.resize(bin.size() - 3);  // cut inside "b"
  IXmlDocument doc(new TXmlDocument());
  EXPECT_EQ(ErrorOf([&] { doc->LoadBinaryXml(bin); }), "Error reading data");
  EXPECT_EQ(Dump(*doc), "6 #document\n  1 r\n    1 a\n    1 b\n");
}

TEST(XmlBinary, DeepNestingIsRefused) {
  IXmlDocument doc(new TXmlDocument());
  IXmlNode node = doc;
  // Building and writing a tree this deep must succeed, since an exception there would fail the
  // test; the limit is met on reading.
  for (int i = 0; i < kMaxDepth + 1; ++i) node = node->AppendElement("d");
  std::string bin = doc->BinaryXml();
  IXmlDocument back(new TXmlDocument());
  EXPECT_EQ(ErrorOf([&] { back->LoadBinaryXml(bin); }), "The nesting of elements is too deep");
}

TEST(XmlBinary, ADocumentNodeCannotBeWrittenAsAChild) {
  IXmlDocument doc(new TXmlDocument());
  // The inner document shares the outer one's name table. AppendChild accepts it, and the error
  // comes when the tree is written.
  doc->AppendElement("r")->AppendChild(new TXmlDocument(doc->NameTable()));
  EXPECT_EQ(ErrorOf([&] { doc->BinaryXml(); }), "Error of the record of binary XML: incorrect node-type");
}

TEST(XmlBinary, NamesWithEqualHashesResolveToTheFirstInterned) {
  const std::string first = "b0", second = "co";
  // The rest of the test depends on this collision. If the hash function changes, it stops here
  // and a new pair of names must be found.
  ASSERT_EQ(XmlNameHash(first), XmlNameHash(second));
  IXmlDocument doc(new TXmlDocument());
  IXmlElement root = doc->AppendElement(first);
  root->AppendElement(second);
  IXmlDocument back = LoadXmlDocumentFromText(doc->BinaryXml());
  // The file refers to names by hash, so the reader cannot tell the two apart and the child comes
  // back as "b0" as well.
  EXPECT_EQ(Dump(*back), "6 #document\n  1 " + first + "\n    1 " + first + "\n");
}

TEST(XmlBinary, NodesMadeBeforeALoadKeepTheirNames) {
  IXmlDocument source(new TXmlDocument());
  source->AppendElement("Guide")->AppendElement("Form");
  IXmlDocument doc(new TXmlDocument());
  // Made before the load, so its element and attribute names were entered in the document's name
  // table before the names of the file arrive.
  IXmlElement early = doc->CreateElement("Form");
  early->SetAttrText("Name", "early");
  doc->LoadXml(source->BinaryXml());
  doc->DocumentElement()->AppendChild(early);
  EXPECT_EQ(early->NodeName(), "Form");
  // Finding both elements shows that the early node and the loaded one match under the same name;
  // the early one was appended last and is therefore item 1.
  EXPECT_EQ(doc->DocumentElement()->SelectElements("Form")->Count(), 2);
  EXPECT_EQ(doc->DocumentElement()->SelectElements("Form")->Item(1)->AttrText("Name"), "early");
}
