// Typed values: their text forms and the typed attribute operations.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <random>

#include "XmlTestUtil.h"
#include "support/TestSupport.h"

using namespace guidexml;
using xmltest::ErrorOf;

// Each row pairs a value with its exact text. Floating kinds share one fixed form: one digit, a
// dot, fourteen decimals, then E, a sign and four exponent digits, so 0.25 becomes
// 2.50000000000000E-0001. Currency holds ten-thousandths, so 12345 prints as 1.2345 in that form.
// Dates lose their milliseconds and separate the time with hyphens. An empty value and a null one
// stay distinguishable in the text.
TEST(XmlValue, TextOfEachTypeCode) {
  struct Case {
    Variant value;
    const char* text;
  } cases[] = {
      {Variant(), ""},
      {Variant::Null(), "{{null}}"},
      {Variant::Int16(-7), "-7"},
      {Variant::Int32(-2147483647 - 1), "-2147483648"},
      {Variant::Single(1.5f), "1.50000000000000E+0000"},
      {Variant::Double(-1.5), "-1.50000000000000E+0000"},
      {Variant::Double(0.25), "2.50000000000000E-0001"},
      {Variant::Double(1e300), "1.00000000000000E+0300"},
      {Variant::Currency(12345), "1.23450000000000E+0000"},
      {Variant::Date(EncodeDateTime(2014, 5, 6, 10, 20, 30, 400)), "2014-05-06T10-20-30"},
      {Variant::Wide(u"abc"), "abc"},
      {Variant::Bool(true), "1"},
      {Variant::Bool(false), "0"},
      {Variant::Int8(-128), "-128"},
      {Variant::UInt8(255), "255"},
      {Variant::UInt16(65535), "65535"},
      {Variant::UInt32(4294967295u), "4294967295"},
      {Variant::Int64(-9223372036854775807LL), "-9223372036854775807"},
      {Variant::Text("as is & <"), "as is & <"},
      {Variant::Bytes({1, 2, 3, 4}), "AQIDBA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueToText(c.value), c.text) << c.value.type();
  // Wide values come out as UTF-8. In UTF-16 the second character of the next check takes two
  // units, which must be joined into one code point before encoding.
  EXPECT_EQ(ValueToText(Variant::Wide(u"\u4E2D")), "中");
  EXPECT_EQ(ValueToText(Variant::Wide(u"\u20AC\U0001F600")), "\u20AC\U0001F600");  // outside GBK, and a surrogate pair
}

// Stops early when no such locale is installed, because under a decimal point the checks below
// would pass without proving anything.
TEST(XmlValue, FloatTextIgnoresTheLocale) {
  vltest::ScopedLocale comma = vltest::CommaLocale();
  ASSERT_TRUE(comma.found()) << "no locale with a decimal comma (./dev generates de_DE.UTF-8)";
  for (double v : {0.1, -1.5, 123456789.125, 2.5e-200}) {
    const std::string text = FloatToXmlText(v);
    EXPECT_EQ(text.find(','), std::string::npos) << text;
    // The text carries 15 significant digits and a double may need 17, so the tolerance is
    // relative to the value and not zero.
    EXPECT_NEAR(XmlTextToFloat(text), v, std::fabs(v) * 1e-14) << text;
  }
  IXmlDocument doc = LoadXmlDocumentFromText("<root/>");
  // The attribute keeps the number itself: AttrText shows the short form 0.25, while Xml writes
  // the long exponent form. Neither may pick up the comma of the locale.
  doc->DocumentElement()->SetAttrFloat("f", 0.25);
  EXPECT_EQ(doc->DocumentElement()->AttrText("f"), "0.25");
  EXPECT_EQ(doc->DocumentElement()->AttrFloat("f"), 0.25);
  doc->DocumentElement()->SetAttrText("g", "2.5");
  EXPECT_EQ(doc->DocumentElement()->AttrFloat("g"), 2.5);
  EXPECT_NE(doc->Xml().find("f=\"2.50000000000000E-0001\""), std::string::npos) << doc->Xml();
}

TEST(XmlValue, FloatTextReadsBackAndRefusesOtherText) {
  // For 0.0 the tolerance is also 0, so zero must read back exactly. The values with exponents
  // -300 and 200 need the third exponent digit.
  for (double v : {0.0, 1.5, -1.5, 0.1, 123456789.125, 1e-300, -2.5e200, 3.14159265358979}) {
    double back = XmlTextToFloat(FloatToXmlText(v));
    EXPECT_NEAR(back, v, std::fabs(v) * 1e-14) << FloatToXmlText(v);
  }
  EXPECT_EQ(XmlTextToFloat("1.5"), 1.5);
  EXPECT_EQ(XmlTextToFloat("-.5e1"), -5.0);
  EXPECT_EQ(XmlTextToFloat("+2"), 2.0);
  EXPECT_EQ(XmlTextToFloat("inf"), INFINITY);
  EXPECT_EQ(XmlTextToFloat("+INF"), INFINITY);
  EXPECT_EQ(XmlTextToFloat("-InF"), -INFINITY);
  // NaN is unequal to itself, so isnan is needed here, whereas infinities can be compared
  // directly.
  EXPECT_TRUE(std::isnan(XmlTextToFloat("nan")));
  EXPECT_EQ(XmlTextToFloat(FloatToXmlText(-INFINITY)), -INFINITY);
  EXPECT_TRUE(std::isnan(XmlTextToFloat(FloatToXmlText(NAN))));
  // The whole text must be a number. Leading blanks, hexadecimal and trailing letters are refused,
  // though strtod would accept or partly read them, and an exponent mark or a dot needs digits.
  for (const char* bad : {"1,5", "", "abc", "1.5x", " 1", "0x10", "1e", "."})
    EXPECT_EQ(ErrorOf([&] { XmlTextToFloat(bad); }), "'" + std::string(bad) + "' is not a valid floating point value");
}

TEST(XmlValue, DateTimeTexts) {
  double day = EncodeDateTime(2014, 5, 6, 0, 0, 0, 0);
  // A date is a count of days from 1899-12-30 with the time as a fraction: noon on 1900-01-01 is
  // two days and a half later, hence 2.5.
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0, 0), 0.0);
  EXPECT_EQ(EncodeDateTime(1900, 1, 1, 12, 0, 0, 0), 2.5);
  EXPECT_EQ(XmlTextToDateTime("2014-05-06"), day);
  EXPECT_EQ(XmlTextToDateTime("2014-05-06T10-20-30"), EncodeDateTime(2014, 5, 6, 10, 20, 30, 0));
  // Only hyphens separate the parts of a time. With colons the hour is still read, but minutes and
  // seconds come out as 0.
  EXPECT_EQ(XmlTextToDateTime("2014-05-06T10:20:30"), EncodeDateTime(2014, 5, 6, 10, 0, 0, 0));
  // Milliseconds are cut, not rounded; rounding 23:59:59.999 would carry into the next day. Both
  // dates lie before day zero, where the day number is negative and the time must still read
  // forwards.
  EXPECT_EQ(DateTimeToXmlText(EncodeDateTime(1, 1, 1, 23, 59, 59, 999)), "0001-01-01T23-59-59");
  EXPECT_EQ(DateTimeToXmlText(EncodeDateTime(1850, 3, 4, 6, 7, 8, 0)), "1850-03-04T06-07-08");
  // An empty text, a month or day outside the calendar, hour 24 and a year too large for an
  // integer all end in the same error.
  for (const char* bad : {"", "2014-13-01", "2014-02-30", "2014-05-06T24-00-00", "99999999999-01-01"})
    EXPECT_EQ(ErrorOf([&] { XmlTextToDateTime(bad); }), "Invalid argument to date encode") << bad;
  EXPECT_EQ(XmlTextToDateTime("2012-02-29"), EncodeDateTime(2012, 2, 29, 0, 0, 0, 0));
}

TEST(XmlValue, Base64MatchesOpenSslAndReadsAcrossLines) {
  // The fixed seed gives the same bytes on each run. The sizes cover all three remainders of a
  // division by 3, and so every form of padding.
  std::mt19937 rng(7);
  for (size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 57u, 1000u}) {
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    std::string ours = Base64Encode(bytes.data(), bytes.size());
    // Each started group of three bytes takes four characters, plus one for the NUL that
    // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9. The returned count leaves out the NUL,
    // so the resize drops it.
    std::string theirs(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), bytes.data(), static_cast<int>(size));
    theirs.resize(static_cast<size_t>(n));
    EXPECT_EQ(ours, theirs);
    // The third argument is the line length. Neither 5 nor 3 is a multiple of four, so decoding
    // cannot rely on lines holding whole groups.
    EXPECT_EQ(Base64Decode(Base64Encode(bytes.data(), bytes.size(), 5)), bytes);
    EXPECT_EQ(Base64Decode(Base64Encode(bytes.data(), bytes.size(), 3)), Base64Decode(ours));
  }
  const uint8_t six[] = {1, 2, 3, 4, 5, 6};
  // Breaks stand between lines only: eight characters at length 8 get none at the end, and length
  // 0 means a single line.
  EXPECT_EQ(Base64Encode(six, 6, 4), "AQID\r\nBAUG");
  EXPECT_EQ(Base64Encode(six, 6, 8), "AQIDBAUG");
  EXPECT_EQ(Base64Encode(six, 6, 0), "AQIDBAUG");
  EXPECT_EQ(Base64Decode("AQ ID\r\n\tBAUG"), std::vector<uint8_t>(six, six + 6));
  EXPECT_TRUE(Base64Decode("AQI").empty());             // fewer than four characters
  EXPECT_EQ(Base64Decode("AQIDBA"), std::vector<uint8_t>(six, six + 3));  // a cut group is left out
  // The single padding sign leaves two bytes of the group, and A is 0 as well, so the result is
  // two zero bytes.
  EXPECT_EQ(Base64Decode("A!!="), std::vector<uint8_t>({0, 0}));  // foreign characters count as 0
}

TEST(XmlValue, TypedAttributes) {
  IXmlElement el = CreateXmlElement("e");
  el->SetAttrBool("b", true);
  EXPECT_TRUE(el->AttrBool("b"));
  EXPECT_EQ(el->Xml(), "\r\n<e b=\"1\"/>");
  // Any nonzero number counts as true, including negative and fractional ones, as does the word in
  // either case.
  for (const char* t : {"True", "true", "1", "-3", "2.5"}) {
    el->SetAttrText("t", t);
    EXPECT_TRUE(el->AttrBool("t")) << t;
  }
  for (const char* t : {"False", "0", "0.0"}) {
    el->SetAttrText("t", t);
    // The default of true is passed on purpose: a false result can then only come from the text.
    EXPECT_FALSE(el->AttrBool("t", true)) << t;
  }
  el->SetAttrText("t", "yes");
  // The default stands in for a missing attribute only; a text that cannot be converted raises an
  // error.
  EXPECT_EQ(ErrorOf([&] { el->AttrBool("t"); }), "Could not convert variant of type (String) into type (Boolean)");
  EXPECT_TRUE(el->AttrBool("absent", true));

  el->SetAttrText("i", "-42");
  EXPECT_EQ(el->AttrInt("i"), -42);
  el->SetAttrInt("i", 7);
  // Setting an integer replaces the earlier text and its type, so the attribute is now a number
  // and not the text "7".
  EXPECT_EQ(el->AttrType("i"), varInteger);
  EXPECT_EQ(el->AttrInt("absent", 9), 9);
  el->SetAttrText("i", "x1");
  EXPECT_EQ(ErrorOf([&] { el->AttrInt("i"); }), "Could not convert variant of type (String) into type (Integer)");
  el->SetAttrText("i", "99999999999");
  // The number does not fit 32 bits. Only the failure is checked, not its wording.
  EXPECT_NE(ErrorOf([&] { el->AttrInt("i"); }), "");

  el->SetAttrFloat("f", 0.25);
  EXPECT_EQ(el->AttrText("f"), "0.25");
  EXPECT_NE(el->Xml().find("f=\"2.50000000000000E-0001\""), std::string::npos);
  EXPECT_EQ(el->AttrFloat("f"), 0.25);
  el->SetAttrText("f", "1.5");
  EXPECT_EQ(el->AttrFloat("f"), 1.5);
  el->SetAttrText("f", "inf");
  EXPECT_EQ(el->AttrFloat("f"), INFINITY);
  el->SetAttrText("f", "1,5");
  EXPECT_EQ(ErrorOf([&] { el->AttrFloat("f"); }), "'1,5' is not a valid floating point value");
  // An attribute holding an integer is widened to a double without passing through the float text
  // rules.
  el->SetAttrInt("f", 3);
  EXPECT_EQ(el->AttrFloat("f"), 3.0);

  double when = EncodeDateTime(2014, 5, 6, 10, 20, 30, 400);
  el->SetAttrDateTime("d", when);
  // The typed value keeps its 400 milliseconds, although the written text checked next drops them.
  // Once the attribute is set as text, the value is parsed from it, and a bare date means
  // midnight.
  EXPECT_EQ(el->AttrDateTime("d"), when);
  EXPECT_NE(el->Xml().find("d=\"2014-05-06T10-20-30\""), std::string::npos);
  el->SetAttrText("d", "2014-05-06");
  EXPECT_EQ(el->AttrDateTime("d"), EncodeDateTime(2014, 5, 6, 0, 0, 0, 0));

  for (const char* t : {"ff", "FF", "0Ff"}) {
    el->SetAttrText("h", t);
    EXPECT_EQ(el->AttrHex("h"), 255) << t;
  }
  // The last argument is a least number of digits: 255 at width 4 is padded to 00FF, while -1 at
  // width 2 keeps all eight digits of its 32-bit pattern and reads back as -1.
  el->SetAttrHex("h", 255, 4);
  EXPECT_EQ(el->AttrText("h"), "00FF");
  el->SetAttrHex("h", -1, 2);
  EXPECT_EQ(el->AttrText("h"), "FFFFFFFF");
  EXPECT_EQ(el->AttrHex("h"), -1);
  el->SetAttrText("h", "fg");
  // The error quotes the text with a dollar sign in front, so an empty attribute is reported as a
  // lone dollar sign.
  EXPECT_EQ(ErrorOf([&] { el->AttrHex("h"); }), "'$fg' is not a valid integer value");
  el->SetAttrText("h", "");
  EXPECT_EQ(ErrorOf([&] { el->AttrHex("h"); }), "'$' is not a valid integer value");

  const std::vector<std::string> align = {"left", "center", "right"};
  el->SetAttrText("a", "Center");
  // The result is the index in the list, and case is ignored: "Center" matches the second entry,
  // index 1.
  EXPECT_EQ(el->AttrEnum("a", align), 1);
  EXPECT_EQ(el->RequireAttrEnum("a", align), 1);
  EXPECT_EQ(el->AttrEnum("absent", align, 2), 2);
  EXPECT_EQ(ErrorOf([&] { el->RequireAttrEnum("absent", align); }), "Attribute \"absent\" not found");
  el->SetAttrText("a", "middle");
  // A value outside the list is an error even for AttrEnum, whose default covers absence only.
  EXPECT_EQ(ErrorOf([&] { el->AttrEnum("a", align); }),
            "Incorrect value of the attribute \"a\" at element \"e\".\r\nAllowed values are: \r\nleft\r\ncenter\r\nright");
}

// Texts are kept in place up to 16 bytes and in blocks of the object cache
// (or the C library past its largest block) above: every length reads back
// whole through copies, moves and assignments, also from its own bytes.
TEST(XmlValue, TextsOfEveryStorageKeepTheirBytes) {
  // Lengths 15, 16 and 17 straddle the in-place limit; the others step across further sizes on
  // both sides of powers of two.
  for (size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 511u, 512u, 513u, 5000u}) {
    std::string bytes(length, '\0');
    // The letters move on by 7 and the start depends on the length, so shifted or stale bytes show
    // up. Length 3 gives "dkr".
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + length) % 26);
    SCOPED_TRACE(length);

    XmlString text(bytes);
    EXPECT_EQ(text.view(), bytes);
    XmlString copy(text);
    EXPECT_EQ(copy.view(), bytes);
    XmlString moved(std::move(copy));
    EXPECT_EQ(moved.view(), bytes);
    // A moved-from text must be empty, which is more than the standard library promises for its
    // own strings.
    EXPECT_TRUE(copy.empty());
    copy = moved;  // into an emptied text
    EXPECT_EQ(copy.view(), bytes);
    XmlString& alias = copy;
    copy = alias;  // onto itself
    EXPECT_EQ(copy.view(), bytes);
    // The source lies inside the storage being replaced, so it must not be released or overwritten
    // before the bytes are taken. At length 17 the remaining 9 bytes also go from a block back
    // into place.
    copy.assign(copy.view().substr(length / 2));  // from its own bytes
    EXPECT_EQ(copy.view(), bytes.substr(length / 2));
    for (size_t grown : {length + 1, length + 3, length + 15, length + 16}) {  // longer, mostly in the same class
      const std::string longer = bytes + std::string(grown - length, '+');
      XmlString growing(bytes);
      growing.assign(longer);
      EXPECT_EQ(growing.view(), longer);
      growing.assign(bytes);  // and shorter again
      EXPECT_EQ(growing.view(), bytes);
    }
    moved = std::move(text);
    EXPECT_EQ(moved.view(), bytes);
    XmlString other("short");
    other = std::move(moved);
    EXPECT_EQ(other.view(), bytes);

    // The same lengths through a document: values, texts, comments, CDATA.
    IXmlDocument doc = LoadXmlDocumentFromText("<r a=\"" + bytes + "\">" + bytes + "<!--" + bytes + "--><![CDATA[" +
                                               bytes + "]]><e>" + bytes + "</e></r>");
    IXmlElement root = doc->DocumentElement();
    EXPECT_EQ(root->AttrText("a"), bytes);
    const IXmlNodeList childs = root->ChildNodes();
    // An empty text makes no node, so without it the comment comes first. The casts below are
    // unchecked and rely on this count and order.
    ASSERT_EQ(childs->Count(), length == 0 ? 3 : 4);
    const int first = length == 0 ? 0 : 1;
    if (length > 0) {
      EXPECT_EQ(childs->Item(0)->Text(), bytes);
    }
    EXPECT_EQ(static_cast<TXmlCharacterData&>(*childs->Item(first)).Data(), bytes);
    EXPECT_EQ(static_cast<TXmlCharacterData&>(*childs->Item(first + 1)).Data(), bytes);
    EXPECT_EQ(childs->Item(first + 2)->Text(), bytes);
    const Variant value = Variant::Text(bytes);
    Variant again = value;
    // The shortened value is built completely before the assignment replaces the bytes it was read
    // from. The original must stay untouched, which shows that the copy does not share changes.
    again = Variant::Text(again.text().substr(length / 3));
    EXPECT_EQ(again.text(), std::string_view(bytes).substr(length / 3));
    EXPECT_EQ(value.text(), bytes);
  }
}

// A number and a text share their place in a value: every kind assigned over
// every other (copied and moved) is the value it was, and reads the same.
TEST(XmlValue, ValuesOfEveryKindAssignOverEachOther) {
  // The list mixes plain numbers, a text that fits in place, longer ones that need a block, and
  // bytes containing a zero, which no terminator-based length would survive.
  const std::vector<Variant> values = {
      Variant(),
      Variant::Null(),
      Variant::Int64(-9223372036854775807LL),
      Variant::Int32(0x7F7F7F7F),
      Variant::Double(-1.5),
      Variant::Date(EncodeDateTime(2014, 5, 6, 10, 20, 30, 0)),
      Variant::Bool(true),
      Variant::Text("short"),
      Variant::Text(std::string(40, 'x')),
      Variant::Wide(u"wide text of more than sixteen bytes"),
      Variant::Bytes({0, 1, 2, 255}),
  };
  // All 121 pairs are tried, each kind over itself included. A text wrongly kept or released when
  // a number takes its place would show in the comparisons.
  for (const Variant& from : values) {
    for (const Variant& over : values) {
      Variant copied = over;
      copied = from;
      EXPECT_EQ(copied, from) << from.type() << " over " << over.type();
      EXPECT_EQ(ValueToText(copied), ValueToText(from));
      EXPECT_EQ(copied.intValue(), from.intValue());
      EXPECT_EQ(copied.text(), from.text());
      Variant moved = over;
      // The move takes from a separate copy, since the listed value is needed again for the next
      // target.
      Variant source = from;
      moved = std::move(source);
      EXPECT_EQ(moved, from) << from.type() << " over " << over.type();
      EXPECT_EQ(ValueToText(moved), ValueToText(from));
    }
  }
  // Values of the same type differ by their number or their text.
  EXPECT_FALSE(Variant::Int32(1) == Variant::Int32(2));
  EXPECT_FALSE(Variant::Double(1.0) == Variant::Double(2.0));
  EXPECT_FALSE(Variant::Text("a") == Variant::Text("b"));
  EXPECT_EQ(Variant::Text("12").intValue(), 0);  // a text has no number
  EXPECT_EQ(Variant::Int32(12).text(), "");
}
