// The keyed record file, and the engine's record and stream helpers.
#include <gtest/gtest.h>

#include "BigTableTestUtil.h"
#include "base/BigTableLib/SynBigTableString.h"
#include "support/TestSupport.h"

using namespace bigtable;
using bttest::DbPath;
using bttest::IDs;
using bttest::Hex;
using bttest::ToHex;

namespace {

using V = std::vector<uint32_t>;


// A keyed file holding "abc" (ID 1) and "defgh" (ID 2), with the given
// kind section between the counts and the current ID.
std::string KeyedFile(const std::string& sectionHex) {
  std::string trailer = Hex("02 00 00") + Hex(sectionHex) +
                        Hex("02 | 02 03 05 00 00 00 01 00 00 00 01 | 00 | 00 | 00 | 00 | 02 04 03 05");
  // The stored length covers the trailer plus the length field and the magic, four bytes each: the
  // valid two-key section makes a trailer of 41 bytes and so a length of 49.
  auto len = static_cast<uint32_t>(trailer.size() + 8);
  std::string tail(4, '\0');
  // Low byte first, whatever the host's byte order: 49 becomes 31 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) tail[static_cast<size_t>(i)] = static_cast<char>(len >> (8 * i));
  return "abcdefgh" + trailer + tail + Hex("07 00 AB AB");
}

}  // namespace

// The keys are added against their sort order, so the file shows that the IDs follow the keys and
// not the order of adding.
TEST(SynBigTableString, KeySectionExactBytes) {
  {
    TSynBigTableString t(DbPath("keyed.db"));
    EXPECT_EQ(t.Add("abc", "k2"), 1u);
    EXPECT_EQ(t.Add("defgh", "k1"), 2u);
  }
  // The IDs in key order (2, 1), then the keys "k1", "k2" (common length 2).
  EXPECT_EQ(ToHex(vltest::ReadFile(DbPath("keyed.db"))),
            ToHex(KeyedFile("02 01 | 02 00 00 00 | 02 01 | 02 02 | 04 00 00 00 | 6B 31 6B 32")));
  EXPECT_TRUE(TSynBigTable::FileFormatCheck(DbPath("keyed.db"), TSynBigTable::kMagicKeyed));
  EXPECT_FALSE(TSynBigTable::FileFormatCheck(DbPath("keyed.db"), TSynBigTable::kMagicPlain));
  TSynBigTableString back(DbPath("keyed.db"), TFileOpenMode::ReadOnly);
  EXPECT_EQ(back.StringToID("k1"), 2u);
  EXPECT_EQ(back.IDToString(1), "k2");
  std::string d;
  EXPECT_TRUE(back.Get("k1", d));
  EXPECT_EQ(d, "defgh");
}

TEST(SynBigTableString, DamagedKeySectionsAreRefused) {
  // Each section departs from the valid one, IDs 2, 1 with keys k1, k2. In the first case the
  // pairs are still right, 1 with k2 and 2 with k1, and only the sorting is broken.
  struct Case {
    const char* name;
    const char* section;
  } cases[] = {
      {"keys out of order", "02 01 | 02 00 00 00 | 01 02 | 02 02 | 04 00 00 00 | 6B 32 6B 31"},
      {"fewer keys than live records", "01 01 | 01 00 00 00 | 01 | 01 02 | 02 00 00 00 | 6B 31"},
      {"one ID twice", "02 01 | 02 00 00 00 | 01 01 | 02 02 | 04 00 00 00 | 6B 31 6B 32"},
      {"a key for no record", "02 01 | 02 00 00 00 | 01 07 | 02 02 | 04 00 00 00 | 6B 31 6B 32"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is worked out anew for each section, so a refusal comes from the keys and not
    // from a wrong trailer length.
    const std::string bytes = KeyedFile(c.section);
    vltest::WriteFile(DbPath("keyed.db"), bytes);
    TSynBigTableString reader(DbPath("keyed.db"), TFileOpenMode::ReadOnly);
    EXPECT_TRUE(reader.Refused());
    EXPECT_EQ(reader.GetCount(), 0);
    EXPECT_EQ(vltest::ReadFile(DbPath("keyed.db")), bytes);
  }
}

TEST(SynBigTableString, ChangesByKey) {
  {
    TSynBigTableString t(DbPath("keyed.db"));
    EXPECT_EQ(t.Add("one", "b"), 1u);
    EXPECT_EQ(t.Add("two", "a"), 2u);
    EXPECT_EQ(t.Add("three", "c"), 3u);
    EXPECT_EQ(t.Add("again", "a"), 0u);  // a key in use
    EXPECT_EQ(t.Add("nokey", ""), 0u);
    EXPECT_EQ(t.Add(std::string_view("plain")), 0u);  // every record has a key
    t.UpdateToFile();
    EXPECT_EQ(t.Update("b", "ONE"), 4u);  // a new version, the key stays on 1
    EXPECT_EQ(t.StringToID("b"), 1u);
    EXPECT_EQ(t.Update("zz", "x"), 0u);
    EXPECT_EQ(IDs(t, ioID), (V{1, 2, 3}));
    EXPECT_EQ(IDs(t, ioFaster), (V{2, 1, 3}));  // key order a, b, c
    // Places 0 to 3 hold the old version of 1, then 2, 3 and the new version of 1. The old one is
    // skipped, so record 1 comes last.
    EXPECT_EQ(IDs(t, ioPhysical), (V{2, 3, 1}));
    EXPECT_EQ(t.GetStringID(0), "b");  // record 1 counts at its first place
    EXPECT_EQ(t.GetStringID(2), "c");
    EXPECT_TRUE(t.Delete("c"));
    EXPECT_FALSE(t.Delete("c"));
    EXPECT_TRUE(t.Delete(2));  // by ID: its key goes too
    EXPECT_EQ(t.StringToID("a"), 0u);
    // ID 4 went to the new version of record 1, so this add gets 5: a freed key can be used again,
    // a used ID cannot.
    EXPECT_EQ(t.Add("new a", "a"), 5u);  // a free key again
    EXPECT_EQ(t.GetCount(), 2);
    std::string temp;
    EXPECT_EQ(t.GetPointer("b", temp), "ONE");
    EXPECT_EQ(t.GetAsStream("a").value_or("none"), "new a");
    EXPECT_FALSE(t.GetAsStream("c").has_value());
  }
  for (auto mode : {TFileOpenMode::ReadOnly, TFileOpenMode::ReadWrite}) {
    TSynBigTableString t(DbPath("keyed.db"), mode);
    ASSERT_FALSE(t.Refused()) << t.OpenError();
    // Record 5 took over the key "a", so in key order it comes before record 1 with "b".
    EXPECT_EQ(IDs(t, ioFaster), (V{5, 1}));
    EXPECT_EQ(t.IDToString(5), "a");
    std::string d;
    EXPECT_TRUE(t.Get("b", d));
    EXPECT_EQ(d, "ONE");
    EXPECT_FALSE(t.Get("c", d));
  }
  {
    TSynBigTableString t(DbPath("keyed.db"));
    t.Pack();
    // Only records 1 and 5 are live; the old version of 1 and the deleted 2 and 3 are gone.
    EXPECT_EQ(t.StoredCount(), 2);
  }
  TSynBigTableString t(DbPath("keyed.db"), TFileOpenMode::ReadOnly);
  EXPECT_EQ(IDs(t, ioFaster), (V{5, 1}));
  std::string d;
  EXPECT_TRUE(t.Get("b", d));
  EXPECT_EQ(d, "ONE");
}

namespace {

// A kind that claims another kind's magic, and one with a magic of its own.
template <uint32_t Magic>
class OwnKind : public TSynBigTable {
 public:
  // The base is told not to open the file, because a virtual call during base construction would
  // reach the base's own InternalMagic. In this body the call already gives Magic.
  explicit OwnKind(const std::filesystem::path& f) : TSynBigTable(f, TFileOpenMode::ReadWrite, TDontOpen{}) {
    OpenFile();
  }
  // Saved while the kind's magic is still its own.
  ~OwnKind() override { CloseFile(); }
  uint32_t InternalMagic() const override { return Magic; }
};

}  // namespace

// A taken magic must fail in the constructor, and the same path must afterwards still accept a
// kind with a free one.
TEST(SynBigTable, AKindNeedsItsOwnMagic) {
  for (uint32_t taken : {TSynBigTable::kMagicPlain, TSynBigTable::kMagicRecord}) {
    try {
      if (taken == TSynBigTable::kMagicPlain)
        OwnKind<TSynBigTable::kMagicPlain> t(DbPath("keyed.db"));
      else
        OwnKind<TSynBigTable::kMagicRecord> t(DbPath("keyed.db"));
      ADD_FAILURE() << "accepted " << taken;
    } catch (const ESynException& e) {
      EXPECT_NE(std::string(e.what()).find("OwnKind"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(" shall have its own InternalMagic"), std::string::npos);
    }
  }
  {
    OwnKind<0x12345678> t(DbPath("keyed.db"));
    EXPECT_EQ(t.Add("x"), 1u);
  }
  EXPECT_TRUE(TSynBigTable::FileFormatCheck(DbPath("keyed.db"), 0x12345678));
}

TEST(SynBigTable, RecordAndStreamHelpers) {
  const auto db = vltest::TempDir() / "plain.db";
  TSynBigTable t(db);
  t.Add("hello world");
  t.Add("");
  t.Add("third");
  t.UpdateToFile();
  // Records 1 to 3 are stored and 4 is only in memory, so the reads below cross from the file to
  // the waiting records.
  t.Add("waiting");
  std::vector<std::string> range;
  EXPECT_TRUE(t.Get(1, 4, range));
  EXPECT_EQ(range, (std::vector<std::string>{"hello world", "", "third", "waiting"}));
  EXPECT_FALSE(t.Get(3, 5, range));  // 5 does not exist
  // A failed read still leaves a slot for each ID asked for: 3, 4 and 5.
  EXPECT_EQ(range.size(), 3u);
  // A start above the end is an empty range, which succeeds and clears the previous result.
  EXPECT_TRUE(t.Get(5, 4, range));
  EXPECT_TRUE(range.empty());
  std::string part;
  // A length past the end is cut: 100 from offset 6 of 11 bytes gives the last five. An offset at
  // the end or below zero fails, so an empty record has no valid offset. The buffer is shared by
  // the cases, so the empty results also show that a failure clears it.
  struct Case {
    uint32_t id;
    int64_t offset, len;
    bool ok;
    const char* bytes;
  } cases[] = {{1, 6, 5, true, "world"}, {1, 6, 100, true, "world"}, {1, 11, 1, false, ""},
               {1, -1, 1, false, ""},    {2, 0, 1, false, ""},       {4, 0, 4, true, "wait"},
               {9, 0, 1, false, ""}};
  for (auto& c : cases) {
    EXPECT_EQ(t.GetPart(c.id, c.offset, c.len, part), c.ok) << c.id << " " << c.offset;
    EXPECT_EQ(part, c.bytes);
  }
  std::string temp;
  EXPECT_EQ(t.GetPointer(3, temp), "third");
  // The data pointer tells an empty record from a missing one; the length is zero for both.
  EXPECT_NE(t.GetPointer(2, temp).data(), nullptr);  // an empty record is there
  EXPECT_EQ(t.GetPointer(9, temp).data(), nullptr);
  EXPECT_EQ(t.GetAsStream(4).value_or("none"), "waiting");
  EXPECT_FALSE(t.GetAsStream(9).has_value());
  const auto file = vltest::TempDir() / "content.bin";
  vltest::WriteFile(file, std::string("\0\1binary", 8));
  EXPECT_EQ(t.AddFile(file), 5u);
  EXPECT_EQ(t.GetAsStream(5).value_or(""), std::string("\0\1binary", 8));
  vltest::WriteFile(file, "");
  // Add took an empty string as record 2, but AddFile refuses an empty file just as it does a
  // missing one.
  EXPECT_EQ(t.AddFile(file), 0u);
  EXPECT_EQ(t.AddFile(vltest::TempDir() / "missing"), 0u);
  EXPECT_FALSE(TSynBigTable::FileFormatCheck(vltest::TempDir() / "missing"));
  EXPECT_FALSE(TSynBigTable::FileFormatCheck(file));
  // Clear: an empty table on a new empty file; numbering starts again.
  t.Clear();
  EXPECT_EQ(t.GetCount(), 0);
  EXPECT_EQ(std::filesystem::file_size(db), 0u);
  // Five IDs were in use before Clear, so getting 1 shows that the counter was reset too.
  EXPECT_EQ(t.Add("fresh"), 1u);
  t.UpdateToFile();
  TSynBigTable back(db, TFileOpenMode::ReadOnly);
  EXPECT_EQ(IDs(back, ioID), (V{1}));
  EXPECT_TRUE(TSynBigTable::FileFormatCheck(db));
}
