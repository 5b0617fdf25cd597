// Fuzz-style tests of the text reader and the binary loader: truncations,
// bit flips and random edits of valid documents must load or fail with an
// XmlError, never crash, hang or touch memory they do not own (these tests
// matter most in the sanitizer build).
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "XmlTestUtil.h"
#include "fuzz/FuzzTargets.h"
#include "guide/xml/XmlBinary.h"

using namespace guidexml;

namespace {

using Target = int (*)(const uint8_t*, size_t);

// Passes the explicit size, so zero bytes inside a binary seed reach the target. The tests below
// read the result 0 as loaded and 1 as refused.
int Feed(Target target, const std::string& input) {
  return target(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// A seed may be odd but has to load unmodified, since the test ends by expecting 0 for it. The
// first splits "]]>" over two sections, "a]]" and ">b"; the last ends with a closing tag that
// matches no open element.
std::vector<std::string> TextSeeds() {
  return {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Guide v=\"1\" w='&lt;&#65;&#x4a;'>\n <Form Name=\"中文\">"
      "<Step>t &amp; u</Step><![CDATA[a]]]]><![CDATA[>b]]><!-- c --><?pi x?></Form><e/></Guide>",
      "<?xml version=\"1.0\" encoding=\"GBK\"?><a>" + xmltest::Gbk("桌面图标") + "</a>",
      "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><a>" + xmltest::Encode("日本語", "ISO-2022-JP") + "</a>",
      "<?xml version=\"1.0\" encoding=\"BIG5\"?><a b=\"" + xmltest::Encode("說明", "BIG5") + "\"/>",
      "<!DOCTYPE a [<!ENTITY x \"y\">]><a><b/></a></top>",
  };
}

// Mixes typed attributes and values with element, text, CDATA, comment and processing instruction
// nodes, so that an edit can land in many kinds of record. The same tree is saved once for each of
// the two option values.
std::vector<std::string> BinarySeeds() {
  IXmlDocument doc(new TXmlDocument());
  IXmlElement root = doc->NewDocument("1.0", "UTF-8", "Guide");
  root->SetAttrInt("i", 70000);
  root->SetAttrFloat("f", 1.5);
  root->SetAttrValue("w", Variant::Wide(u"wide"));
  root->SetAttrValue("b", Variant::Bytes({1, 2, 3}));
  root->AppendElement("v")->SetTypedValue(Variant::Date(41765.5));
  root->AppendElement("t")->AppendText(xmltest::Gbk("文字"));
  root->AppendCDataSection("cd");
  root->AppendComment("co");
  root->AppendProcessingInstruction("p", " q")->SetAttrText("k", "v");
  std::vector<std::string> seeds;
  for (uint32_t options : {0u, 1u}) {
    std::ostringstream out;
    doc->SaveBinary(out, options);
    seeds.push_back(out.str().substr(kBinaryXmlSignature.size()));  // the target adds the signature
  }
  return seeds;
}

// The bound is inclusive: n = 0 feeds an empty input and n = seed.size() the whole seed. Results
// are ignored here, because a crash, a hang or an escaping exception is what fails the test.
void Truncations(Target target, const std::vector<std::string>& seeds) {
  for (const auto& seed : seeds)
    for (size_t n = 0; n <= seed.size(); ++n) Feed(target, seed.substr(0, n));
}

void BitFlips(Target target, const std::vector<std::string>& seeds) {
  for (const auto& seed : seeds) {
    for (size_t bit = 0; bit < seed.size() * 8; ++bit) {
      // A fresh copy for each round keeps exactly one bit different from the seed. Bit 19, for
      // example, is bit 3 of byte 2, flipped with the mask 8.
      std::string m = seed;
      m[bit / 8] = static_cast<char>(m[bit / 8] ^ (1 << (bit % 8)));
      Feed(target, m);
    }
  }
}

void RandomEdits(Target target, const std::vector<std::string>& seeds, int rounds, uint32_t seed) {
  // The generator starts from a fixed number, so a failing round comes back on the next run.
  std::mt19937 rng(seed);
  static const char* kTokens[] = {"<", ">", "/", "&", "&#", "&#x", ";", "\"", "'", "=", "<!--", "-->", "<![CDATA[",
                                  "]]>", "<?xml encoding=\"BIG5\"?>", "<?", "?>", "\xFF", "\x80", "\x00", "<a>"};
  for (int r = 0; r < rounds; ++r) {
    std::string m = seeds[rng() % seeds.size()];
    for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
      // The position may equal the size, which lets the insertions append. Erasing and overwriting
      // need an existing byte, hence their own check of at < m.size().
      size_t at = m.empty() ? 0 : rng() % (m.size() + 1);
      switch (rng() % 5) {
        // 21 is the number of entries in kTokens; the two have to change together, or the index
        // runs past the array or misses new tokens.
        case 0: m.insert(at, kTokens[rng() % 21]); break;
        // erase stops at the end of the string: with 5 bytes, at = 3 and a count of 8, two bytes
        // go.
        case 1: if (at < m.size()) m.erase(at, 1 + rng() % 8); break;
        case 2: if (at < m.size()) m[at] = static_cast<char>(rng()); break;
        case 3: m.insert(at, std::string(1 + rng() % 4, static_cast<char>(rng()))); break;
        default: {
          // Counts and lengths of the binary form: a large or negative number.
          const char big[] = {'\xFF', static_cast<char>(rng()), static_cast<char>(rng()), static_cast<char>(rng()),
                              static_cast<char>(rng())};
          // The size is given because the array has no terminator and its random bytes may be
          // zero.
          m.insert(at, big, sizeof big);
        }
      }
    }
    Feed(target, m);
  }
}

}  // namespace

TEST(XmlFuzz, TextReaderSurvivesTruncationsBitFlipsAndEdits) {
  auto seeds = TextSeeds();
  Truncations(xmlfuzz::FuzzTextReader, seeds);
  BitFlips(xmlfuzz::FuzzTextReader, seeds);
  RandomEdits(xmlfuzz::FuzzTextReader, seeds, 20000, 1);
  // The unmodified seeds load.
  for (const auto& seed : seeds) EXPECT_EQ(Feed(xmlfuzz::FuzzTextReader, seed), 0) << seed;
}

TEST(XmlFuzz, BinaryLoaderSurvivesTruncationsBitFlipsAndEdits) {
  auto seeds = BinarySeeds();
  Truncations(xmlfuzz::FuzzBinaryReader, seeds);
  BitFlips(xmlfuzz::FuzzBinaryReader, seeds);
  RandomEdits(xmlfuzz::FuzzBinaryReader, seeds, 20000, 2);
  // Checked apart from the edits, so that a loader refusing everything could not pass.
  for (const auto& seed : seeds) EXPECT_EQ(Feed(xmlfuzz::FuzzBinaryReader, seed), 0);
  // Every proper truncation is refused.
  for (const auto& seed : seeds)
    for (size_t n = 0; n < seed.size(); ++n) EXPECT_EQ(Feed(xmlfuzz::FuzzBinaryReader, seed.substr(0, n)), 1) << n;
}
