/*
 * Keeps a list of record IDs with a cursor over it on top of a record table, and adds typed access
 * to the fields of a message. A successful search fills OIDFounds and IDCount, places Cursor and
 * loads the record there into CurTableData, which the getters read and the setters change. Such
 * changes reach the table when Commit follows Insert or Update, while Delete acts at once and
 * SaveFile has the table write its file. The message table first adds the fields it lacks, then
 * keeps pointers to them for its accessors.
 */
#include "base/BigTableLib/MsgTable.h"

#include <algorithm>

namespace bigtable {

namespace {

// Equality of a field's value with a key value: numbers by value, texts as
// exact strings.
bool SameValue(const TVarValue& a, const TVarValue& b) {
  // Integers, doubles and booleans meet as doubles, so true equals 1 and 2 equals 2.0. A text
  // gives false and leaves out unset.
  auto num = [](const TVarValue& v, double& out) {
    if (auto* i = std::get_if<int64_t>(&v)) return out = static_cast<double>(*i), true;
    if (auto* d = std::get_if<double>(&v)) return out = *d, true;
    if (auto* flag = std::get_if<bool>(&v)) return out = *flag ? 1 : 0, true;
    return false;
  };
  auto* sa = std::get_if<std::string>(&a);
  auto* sb = std::get_if<std::string>(&b);
  if (sa && sb) return *sa == *sb;
  double x, y;
  if (num(a, x) && num(b, y)) return x == y;
  // An integer matches a text only in its plain decimal form: 42 equals "42" but not "042". A
  // double or a boolean never matches a text.
  if (auto* ia = std::get_if<int64_t>(&a); ia && sb) return std::to_string(*ia) == *sb;
  if (auto* ib = std::get_if<int64_t>(&b); ib && sa) return std::to_string(*ib) == *sa;
  return false;
}

}  // namespace

TBigTableQuery::TBigTableQuery(const std::filesystem::path& aBigTableFile,
                               std::string_view aBigTableName, TFileOpenMode mode)
    : BigTable(std::make_unique<TSynBigTableRecord>(aBigTableFile, aBigTableName, mode)),
      TableFile(aBigTableFile) {}

// Outside the list nothing is loaded, so CurTableData keeps the record it held. A record whose ID
// is already loaded is not read again.
void TBigTableQuery::LoadCurrent() {
  if (Cursor < 0 || Cursor >= IDCount) return;
  uint32_t id = OIDFounds[static_cast<size_t>(Cursor)];
  if (id != CurTableData.VID) BigTable->RecordGet(id, CurTableData);
}

bool TBigTableQuery::FindKey(std::string_view field, const TVarValue& keyWord) {
  // Emptied before the field is looked up, so that an unknown field also leaves an empty result
  // with Eof() true.
  Cursor = 0;
  IDCount = 0;
  OIDFounds.clear();
  auto* f = Field(field);
  if (!f) return false;
  // An indexed field is looked up in its index; the result is the same
  // ascending list of live IDs a walk over every record gives.
  BigTable->Search(f, keyWord, OIDFounds, 0, (f->Options & tfoIndex) ? ioNone : ioPhysical);
  IDCount = static_cast<int>(OIDFounds.size());
  if (IDCount == 0) return false;
  LoadCurrent();
  return true;
}

// Values of one key are alternatives, and different keys must all match. The main key collects the
// candidates through the table's search; each further key then filters that list record by record,
// so a selective, indexed field serves best as the first.
bool TBigTableQuery::FindKey(const TSearchKeyWords& keys) {
  if (keys.empty()) return false;
  Cursor = 0;
  IDCount = 0;
  OIDFounds.clear();
  const auto& [mainName, mainValues] = keys.front();
  auto* mainField = Field(mainName);
  if (!mainField) throw ESynException("Field " + mainName + " not found");
  if (mainValues.empty()) return false;
  if (!FindKey(mainName, mainValues.front())) return false;
  for (size_t v = 1; v < mainValues.size(); ++v) {
    std::vector<uint32_t> more;
    BigTable->Search(mainField, mainValues[v], more, 0,
                     (mainField->Options & tfoIndex) ? ioNone : ioPhysical);
    // Hits of later values go behind those already found, each ID once. With hits 3, 9 for the
    // first value and 5, 9 for the second the list is 3, 9, 5, so it need not be ascending.
    for (uint32_t id : more)
      if (std::find(OIDFounds.begin(), OIDFounds.end(), id) == OIDFounds.end())
        OIDFounds.push_back(id);
  }
  for (size_t k = 1; k < keys.size(); ++k) {
    const auto& [name, values] = keys[k];
    // A later entry that names the main field again is passed over: it neither adds values nor
    // filters.
    if (SameTextA(name, mainName)) continue;
    auto* f = Field(name);
    if (!f) continue;
    std::vector<uint32_t> kept;
    for (uint32_t id : OIDFounds) {
      // Read into a local record, so the filter leaves CurTableData alone. A key with no values
      // matches no record and empties the list.
      TSynTableData rec;
      BigTable->RecordGet(id, rec);
      TVarValue v = f->GetVariant(BigTable->Table()->GetData(rec.VValue, *f));
      if (std::any_of(values.begin(), values.end(), [&](const TVarValue& w) { return SameValue(v, w); }))
        kept.push_back(id);
    }
    OIDFounds = std::move(kept);
  }
  // The single-key search above set the count and loaded a record for the first value alone; both
  // must follow the final list.
  IDCount = static_cast<int>(OIDFounds.size());
  Cursor = 0;
  if (IDCount == 0) return false;
  LoadCurrent();
  return true;
}

bool TBigTableQuery::FindAllAndFirst(bool reverseOrder) {
  BigTable->GetAllIDs(OIDFounds, ioID);
  // The IDs arrive ascending, so reversing them puts the highest ID first.
  if (reverseOrder) std::reverse(OIDFounds.begin(), OIDFounds.end());
  IDCount = static_cast<int>(OIDFounds.size());
  Cursor = 0;
  if (IDCount == 0) return false;
  LoadCurrent();
  return true;
}

// Replaces any earlier result with all live IDs, so Next and Prev then step through the whole
// table. With IDs 2, 5, 9, asking for 5 puts Cursor at 1; asking for 6 stops at 9, which differs,
// and returns false with the full list kept and nothing loaded.
bool TBigTableQuery::FindOID(uint32_t oid) {
  BigTable->GetAllIDs(OIDFounds, ioID);
  IDCount = static_cast<int>(OIDFounds.size());
  // The binary search needs ascending IDs, which the ioID walk delivers.
  auto it = std::lower_bound(OIDFounds.begin(), OIDFounds.end(), oid);
  if (it == OIDFounds.end() || *it != oid) {
    Cursor = 0;
    return false;
  }
  Cursor = static_cast<int>(it - OIDFounds.begin());
  LoadCurrent();
  return true;
}

// May step one past the last hit: with three hits Cursor goes from 2 to 3, Eof() turns true and
// the last record stays loaded.
void TBigTableQuery::Next() {
  ++Cursor;
  LoadCurrent();
}

void TBigTableQuery::Prev() {
  --Cursor;
  LoadCurrent();
}

void TBigTableQuery::Insert() {
  CurTableData.Init(BigTable->Table(), 0);
  FCommitMode = 1;
}

void TBigTableQuery::Update() { FCommitMode = 2; }

void TBigTableQuery::Commit() {
  if (FCommitMode == 1)
    BigTable->RecordAdd(CurTableData);
  else if (FCommitMode == 2)
    BigTable->RecordUpdate(CurTableData);
}

// Works at once and by ID, whatever the cursor points to. Mode 3 makes a following Commit do
// nothing, and OIDFounds keeps the ID until the next search.
void TBigTableQuery::Delete(uint32_t aOID) {
  FCommitMode = 3;
  BigTable->Delete(aOID);
}

void TBigTableQuery::SaveFile(bool forceFlushOnDisk) { BigTable->UpdateToFile(forceFlushOnDisk, false); }

// ------------------------------------------------------------ message table

TMsgTable::TMsgTable(const std::filesystem::path& aBigTableFile, TFileOpenMode mode,
                     std::string_view aBigTableName)
    : TBigTableQuery(aBigTableFile, aBigTableName, mode) {
  // A new field needs a row here, a pointer lookup below and accessors in the class. MsgID alone
  // is indexed, so FindKey on it avoids the walk over the records.
  static const struct {
    const char* name;
    TSynTableFieldType type;
    TSynTableFieldOptions options;
  } kFields[] = {
      {"MsgID", tftInt64, tfoIndex},  {"LocalStatus", tftInt32, 0}, {"CancelStatus", tftInt32, 0},
      {"ImageFile", tftUTF8, 0},      {"LocalFiles", tftUTF8, 0},   {"BizType", tftUTF8, 0},
      {"Message", tftUTF8, 0},        {"Ext1", tftUTF8, 0},         {"Top", tftUTF8, 0},
      {"ContentType", tftUTF8, 0},    {"NotifyStyle", tftUTF8, 0},  {"IsPublic", tftUTF8, 0},
      {"SendTime", tftUTF8, 0},       {"ExpireTime", tftUTF8, 0},
  };
  // Fields the file already has are left as they are; the update call follows once for the whole
  // batch.
  for (auto& f : kFields)
    if (!Field(f.name)) BigTable->AddField(f.name, f.type, f.options);
  BigTable->AddFieldUpdate();
  // Looked up after the loop, because a field it had to add could not be found before.
  FMsgID = Field("MsgID");
  FLocalStatus = Field("LocalStatus");
  FCancelStatus = Field("CancelStatus");
  FImageFile = Field("ImageFile");
  FLocalFiles = Field("LocalFiles");
  FBizType = Field("BizType");
  FMessage = Field("Message");
  FExt1 = Field("Ext1");
  FTop = Field("Top");
  FContentType = Field("ContentType");
  FNotifyStyle = Field("NotifyStyle");
  FIsPublic = Field("IsPublic");
  FSendTime = Field("SendTime");
  FExpireTime = Field("ExpireTime");
}

// A missing field or an unloaded record reads as 0, which a caller cannot tell from a stored 0.
int64_t TMsgTable::Int64Of(const TSynTableFieldProperties* f) const {
  if (!f || CurTableData.VValue.empty()) return 0;
  return f->GetInt64(CurTableData.VValue);
}

std::string TMsgTable::TextOf(const TSynTableFieldProperties* f) const {
  if (!f || CurTableData.VValue.empty()) return {};
  return f->GetRawUTF8(CurTableData.VValue);
}

}  // namespace bigtable
