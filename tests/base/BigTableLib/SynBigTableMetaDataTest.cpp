// The metadata record file: records with a laid-out metadata record each,
// kept in the trailer and searched through field indexes.
#include <gtest/gtest.h>

#include "BigTableTestUtil.h"
#include "base/BigTableLib/SynBigTableMetaData.h"
#include "support/TestSupport.h"

using namespace bigtable;
using bttest::DbPath;
using bttest::Hex;
using bttest::ToHex;

namespace {

using V = std::vector<uint32_t>;

struct Files {
  std::unique_ptr<TSynBigTableMetaData> t;
  TSynTableFieldProperties* size = nullptr;
  TSynTableFieldProperties* name = nullptr;

  explicit Files(TFileOpenMode mode = TFileOpenMode::ReadWrite) {
    t = std::make_unique<TSynBigTableMetaData>(DbPath("meta.db"), "files", mode);
    if (!t->Table()->GetFieldFromName("Size")) {
      t->AddField("Size", tftInt32, tfoIndex);
      t->AddField("Name", tftUTF8, tfoUnique);
      t->AddFieldUpdate();
    }
    size = t->Table()->GetFieldFromName("Size");
    name = t->Table()->GetFieldFromName("Name");
  }
  std::string Meta(int32_t s, const std::string& n) const {
    TSynTableData d = t->VariantVoid();
    d.SetFieldValue("Size", int64_t{s});
    d.SetFieldValue("Name", n);
    return d.VValue;
  }
  V BySize(int32_t s) {
    V ids;
    t->Search(size, TVarValue(int64_t{s}), ids);
    return ids;
  }
  V ByName(const std::string& n) {
    V ids;
    t->Search(name, TVarValue(n), ids);
    return ids;
  }
};

}  // namespace

TEST(SynBigTableMetaData, SectionExactBytes) {
  {
    TSynBigTableMetaData t(DbPath("meta.db"), "m");
    t.AddField("Size", tftInt32);
    t.AddFieldUpdate();
    auto* f = t.Table()->GetFieldFromName("Size");
    EXPECT_EQ(t.Add("abc", f->SBF32(3)), 1u);
    EXPECT_EQ(t.Add("defgh", f->SBF32(5)), 2u);
  }
  const std::string file = vltest::ReadFile(DbPath("meta.db"));
  // Counts, the layout (name "m", one field "Size" of type 5 without
  // options or index), the metadata records (two of common length 4), their
  // IDs (wkSorted), then the engine's lists; the metadata magic last.
  EXPECT_EQ(ToHex(file),
            ToHex("abcdefgh" + Hex("02 00 00 | 01 6D 01 04 53 69 7A 65 05 00 00 | "
                                   "02 04 08 00 00 00 03 00 00 00 05 00 00 00 | "
                                   "02 03 05 00 00 00 01 00 00 00 01 | "
                                   "02 | 02 03 05 00 00 00 01 00 00 00 01 | 00 | 00 | 00 | 00 | 02 04 03 05 | "
                                   "43 00 00 00 | 02 00 A5 A5")));
  // A metadata ID that names no record: the file is refused.
  std::string bad = file;
  const std::string ids = Hex("02 03 05 00 00 00 01 00 00 00 01 02");
  ASSERT_NE(bad.find(ids), std::string::npos);
  bad.replace(bad.find(ids), ids.size(), Hex("02 03 05 00 00 00 01 00 00 00 05 02"));
  vltest::WriteFile(DbPath("meta.db"), bad);
  TSynBigTableMetaData reader(DbPath("meta.db"), "m", TFileOpenMode::ReadOnly);
  EXPECT_TRUE(reader.Refused());
}

TEST(SynBigTableMetaData, ChangesKeepMetadataAndIndexes) {
  {
    Files f;
    EXPECT_EQ(f.t->Add("data1", f.Meta(10, "a")), 1u);
    EXPECT_EQ(f.t->Add("data2", f.Meta(20, "b")), 2u);
    EXPECT_EQ(f.t->Add("data3", f.Meta(10, "c")), 3u);
    EXPECT_EQ(f.t->Add("dup", f.Meta(30, "b")), 0u);  // Name is unique
    EXPECT_EQ(f.t->Add(std::string_view("no metadata")), 0u);
    EXPECT_EQ(f.t->Add("short", std::string("\1", 1)), 0u);  // not a whole record
    EXPECT_EQ(f.BySize(10), (V{1, 3}));
    f.t->UpdateToFile();
    // Metadata only: the data stays.
    EXPECT_EQ(f.t->Update(1, f.Meta(30, "a")), 1u);
    EXPECT_EQ(f.t->Update(1, f.Meta(30, "c")), 0u);  // "c" belongs to 3
    EXPECT_EQ(f.t->Update(9, f.Meta(1, "z")), 0u);
    std::string d;
    EXPECT_TRUE(f.t->Get(1, d));
    EXPECT_EQ(d, "data1");
    EXPECT_EQ(f.BySize(10), (V{3}));
    EXPECT_EQ(f.BySize(30), (V{1}));
    // Data only: a new version, the metadata stays with the record.
    EXPECT_EQ(f.t->UpdateData(2, "DATA2"), 4u);
    EXPECT_EQ(f.ByName("b"), (V{2}));
    // Deleting the first record moves the others down in the indexes.
    EXPECT_TRUE(f.t->Delete(1));
    EXPECT_FALSE(f.t->GetMetaDataFromID(1).has_value());
    EXPECT_EQ(f.BySize(20), (V{2}));
    EXPECT_EQ(f.ByName("c"), (V{3}));
    EXPECT_EQ(f.t->Add("data5", f.Meta(20, "a")), 5u);  // "a" is free again
    EXPECT_EQ(f.BySize(20), (V{2, 5}));
    V walked;
    f.t->IterateMetaData([&](uint32_t id, int, std::string_view meta) {
      walked.push_back(id);
      EXPECT_EQ(meta, *f.t->GetMetaDataFromID(id));
      return true;
    });
    EXPECT_EQ(walked, (V{2, 3, 5}));
  }
  auto check = [](Files& f) {
    EXPECT_EQ(f.t->MetaDataCount(), 3);
    EXPECT_EQ(f.BySize(20), (V{2, 5}));
    EXPECT_EQ(f.ByName("c"), (V{3}));
    EXPECT_EQ(f.ByName("a"), (V{5}));
    TSynTableData r = f.t->VariantGet(2);
    EXPECT_EQ(r.VID, 2u);
    EXPECT_EQ(std::get<std::string>(r.GetFieldValue("Name")), "b");
    std::string d;
    EXPECT_TRUE(f.t->Get(2, d));
    EXPECT_EQ(d, "DATA2");
  };
  {
    Files reader(TFileOpenMode::ReadOnly);
    ASSERT_FALSE(reader.t->Refused()) << reader.t->OpenError();
    check(reader);
  }
  {
    Files f;
    f.t->Pack();
    EXPECT_EQ(f.t->StoredCount(), 3);
    check(f);
  }
  Files f;
  check(f);
}

TEST(SynBigTableMetaData, AddedFieldsConvertTheMetadata) {
  {
    Files f;
    f.t->Add("x", f.Meta(1, "one"));
    f.t->Add("y", f.Meta(2, "two"));
    EXPECT_THROW(f.t->AddField("Key", tftInt64, tfoUnique), ESynException);
    ASSERT_TRUE(f.t->AddField("Flag", tftBoolean, tfoIndex));
    f.t->AddFieldUpdate();
    // The records keep their values and get the new field's default.
    TSynTableData r = f.t->VariantGet(2);
    EXPECT_EQ(std::get<std::string>(r.GetFieldValue("Name")), "two");
    EXPECT_EQ(std::get<bool>(r.GetFieldValue("Flag")), false);
    r.SetFieldValue("Flag", true);
    EXPECT_TRUE(f.t->VariantUpdate(r));
    V flagged;
    f.t->Search(f.t->Table()->GetFieldFromName("Flag"), TVarValue(true), flagged);
    EXPECT_EQ(flagged, (V{2}));
  }
  Files f(TFileOpenMode::ReadOnly);
  V flagged;
  f.t->Search(f.t->Table()->GetFieldFromName("Flag"), TVarValue(true), flagged);
  EXPECT_EQ(flagged, (V{2}));
  EXPECT_EQ(f.BySize(1), (V{1}));
}
