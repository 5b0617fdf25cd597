// Table layouts: typed fields, how a record's bytes are laid out, the stored
// form (SBF) of values, comparisons, and the per-field sorted index that an
// indexed record table keeps.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/BigTableLib/FileBuffer.h"

namespace bigtable {

enum TSynTableFieldType : uint8_t {
  tftUnknown = 0,
  tftBoolean = 1,
  tftUInt8 = 2,
  tftUInt16 = 3,
  tftUInt24 = 4,
  tftInt32 = 5,
  tftInt64 = 6,
  tftCurrency = 7,
  tftDouble = 8,
  tftVarUInt32 = 9,
  tftVarInt32 = 10,
  tftVarUInt64 = 11,
  tftWinAnsi = 12,
  tftUTF8 = 13,
  tftBlobInternal = 14,
  tftBlobExternal = 15,
  tftVarInt64 = 16,
};
constexpr uint8_t kLastFieldType = tftVarInt64;

// Option bits, one byte on disk.
enum TSynTableFieldOption : uint8_t {
  tfoIndex = 1,
  tfoUnique = 2,
  tfoCaseInsensitive = 4,
};
using TSynTableFieldOptions = uint8_t;

// The width of a type: > 0 fixed bytes, -1 variable number, -2 text or blob
// with length, -3 kept outside the record, 0 not storable.
int FieldTypeWidth(TSynTableFieldType type);

// The stored form of a value: exactly the bytes a field takes in a record.
using TSBFString = std::string;

// A value in memory, as the cursor's callers hand keys and read fields.
using TVarValue = std::variant<std::monostate, bool, int64_t, double, std::string>;

// Names of fields and tables: an ASCII identifier.
bool IsIdentifier(std::string_view name);
// ASCII case-insensitive equality.
bool SameTextA(std::string_view a, std::string_view b);

class TSynTable;
class TSynTableData;
class TSynTableFieldProperties;
class TSynTableJSONWriter;
struct TSynTableWhere;

// Filters and validators of a field's value (as UTF-8 text).
class TSynFilterOrValidate {
 public:
  virtual ~TSynFilterOrValidate() = default;
};

// A validator run on a field's value before a record is stored; false
// refuses the record (errorMsg, when filled, says why).
class TSynValidate : public TSynFilterOrValidate {
 public:
  virtual bool Process(int fieldIndex, const std::string& value, std::string& errorMsg) = 0;
  // The name "\"%s\" rule failed" gives when errorMsg stays empty.
  virtual std::string DisplayName() const = 0;
};

// A filter may change a field's value before it is stored.
class TSynFilter : public TSynFilterOrValidate {
 public:
  virtual void Process(int fieldIndex, std::string& value) = 0;
};

// A validator that is told the field and the record's physical index (-1
// for a new record) before each check.
class TSynValidateTable : public TSynValidate {
 public:
  TSynTableFieldProperties* ProcessField = nullptr;
  int ProcessRecordIndex = -1;
};

// Refuses a value that another live record of the table already holds.
class TSynValidateTableUniqueField : public TSynValidateTable {
 public:
  bool Process(int fieldIndex, const std::string& value, std::string& errorMsg) override;
  std::string DisplayName() const override { return "UniqueField"; }
};

class TSynTableFieldProperties {
 public:
  std::string Name;
  TSynTableFieldType FieldType = tftUnknown;
  int FieldSize = 0;
  TSynTableFieldOptions Options = 0;
  int Offset = 0;
  int FieldNumber = 0;
  TSynTable* Owner = nullptr;
  TSBFString SBFDefault;
  std::vector<std::unique_ptr<TSynValidate>> Validates;
  std::vector<std::unique_ptr<TSynFilter>> Filters;

  // Sorted index: physical indexes ordered by the field's value.
  std::vector<int32_t> OrderedIndex;
  std::vector<int32_t> OrderedIndexReverse;
  bool OrderedIndexNotSorted = false;
  int OrderedIndexCount() const { return static_cast<int>(OrderedIndex.size()); }

  bool IsFixed() const { return FieldSize > 0; }
  bool IsVarString() const { return FieldSize == -2; }

  // Byte length of the field's value starting at p (at most `avail` bytes
  // are there); -1 when the stored value runs past them.
  int64_t GetLength(const uint8_t* p, size_t avail) const;

  // Stored forms.
  TSBFString SBF(int64_t value) const;
  TSBFString SBF32(int32_t value) const;
  TSBFString SBF(bool value) const;
  TSBFString SBF(std::string_view utf8) const;
  // Without this, a literal text would pick the Boolean form.
  TSBFString SBF(const char* utf8) const { return SBF(std::string_view(utf8)); }
  TSBFString SBF(const std::string& utf8) const { return SBF(std::string_view(utf8)); }
  TSBFString SBFFromRawUTF8(std::string_view text) const;
  TSBFString SBFVar(const TVarValue& value) const;
  // tftCurrency: the fixed-point value (the amount times 10,000).
  TSBFString SBFCurr(int64_t valueTimes10000) const;
  TSBFString SBFFloat(double value) const;
  // tftBlobInternal: the bytes with their length.
  TSBFString SBF(const void* value, size_t valueLen) const;

  // Reading a stored value (the field's own bytes).
  std::string GetValue(std::string_view field) const;
  TVarValue GetVariant(std::string_view field) const;
  int64_t GetInt64Of(std::string_view field) const;
  // Reading the field of a whole record.
  int32_t GetInteger(std::string_view record) const;
  int64_t GetInt64(std::string_view record) const;
  std::string GetRawUTF8(std::string_view record) const;
  bool GetBoolean(std::string_view record) const;
  // The fixed-point value (the amount times 10,000).
  int64_t GetCurrency(std::string_view record) const;
  double GetDouble(std::string_view record) const;
  // Appends the stored value's JSON form (nothing for an outside blob).
  void GetJSON(std::string_view field, std::string& w) const;

  // Keeps a filter or a validator (owned) and returns it; anything else is
  // not kept and gives none.
  TSynFilterOrValidate* AddFilterOrValidate(std::unique_ptr<TSynFilterOrValidate> aFilter);

  // Negative, 0 or positive.
  int SortCompare(std::string_view a, std::string_view b) const;

  void SaveTo(TFileBufferWriter& wr) const;

  // Index upkeep (see the record table for when each is called).
  void OrderedIndexRefresh();
  bool OrderedIndexUpdate(int aOldIndex, int aNewIndex, std::string_view aOldRecordData,
                          std::string_view aNewRecordData);
  bool OrderedIndexMatch(std::string_view whereSBF, std::vector<int32_t>& matchIndex, int limit);
  int IndexFind(std::string_view value);
  int IndexFindInsert(std::string_view value);
  void IndexSort();
  void IndexSetReverse(int position);
  // Replaces every entry by its new physical index (after a rewrite).
  void IndexRemap(const std::vector<int32_t>& newIndexs);
  void IndexRebuild(const std::vector<int32_t>& physicalIndexes);
  // Forgets cached values (records moved or changed).
  void InvalidateValueCache() { valueCache_.clear(); valueCached_.clear(); }

  // The error text of the first failing validator, or empty.
  std::string Validate(std::string_view record, int recordIndex);

 private:
  // The field's stored value of the record at a physical index, cached so
  // that sorting and searching do not read the file over and over.
  std::string_view ValueAt(int physicalIndex);
  void ForgetValue(int physicalIndex);
  // A deque: growing it keeps earlier values in place, so a value handed
  // out stays valid while the next one is fetched (as in a comparison).
  std::deque<std::string> valueCache_;
  std::vector<uint8_t> valueCached_;
  int fOrderedIndexFindAdd = -1;
  // Leading entries known to be in order; the rest is sorted on demand.
  int sortedPrefix_ = 0;
};

// Record bytes by physical index; empty view when there is none.
using TSynTableGetRecordData = std::function<std::string_view(int index, std::string& temp)>;

// One condition of IterateJSONValues: field 0 is the ID, field n the
// layout's field n - 1; the value as text.
struct TSynTableWhere {
  int Field = 0;
  std::string Value;
};

// Records as JSON. Expanded: an array of objects of "name":value pairs.
// Not expanded: {"fieldCount":n,"values":[the column names, then the values
// of each record],"rowCount":r}.
class TSynTableJSONWriter {
 public:
  bool Expand = false;
  bool WithID = false;
  std::vector<int> Fields;
  std::vector<std::string> ColNames;
  int RowCount = 0;
  // Starts a record; the values follow through AddValue.
  void BeginRecord();
  void AddValue(int column, std::string_view json);
  void EndRecord();
  // The whole text so far.
  std::string Text() const;

 private:
  std::string fBody;
  bool fFirstValue = true;
};

class TSynTable {
 public:
  static constexpr int kMaxFields = 63;

  explicit TSynTable(std::string_view tableName);

  const std::string& TableName() const { return fTableName; }
  void SetTableName(std::string_view name) { fTableName = std::string(name); }
  TSynTableFieldProperties* AddField(std::string_view name, TSynTableFieldType type,
                                     TSynTableFieldOptions options = 0);
  TSynTableFieldProperties* GetFieldFromName(std::string_view name) const;
  int GetFieldIndexFromName(std::string_view name) const;
  TSynTableFieldProperties* GetFieldType(int index) const {
    return index >= 0 && index < FieldCount() ? fField[static_cast<size_t>(index)].get() : nullptr;
  }
  int FieldCount() const { return static_cast<int>(fField.size()); }

  void SaveTo(TFileBufferWriter& wr) const;
  void LoadFrom(TFileBufferReader& rd);
  void Clear();
  // Takes fields out again (a field addition that could not reach the file).
  void RemoveFields(const std::vector<TSynTableFieldProperties*>& fields);

  // The field's bytes inside a record; empty view when the record is too
  // short or malformed for it.
  std::string_view GetData(std::string_view record, const TSynTableFieldProperties& field) const;
  // The record's byte length as its fields give it; -1 when malformed.
  int64_t DataLength(std::string_view record) const;
  // A copy of the record with one field replaced.
  void UpdateFieldData(std::string_view record, int fieldIndex, std::string& result,
                       std::string_view newFieldData) const;
  // The record converted to the current layout: `availableFields` marks the
  // field numbers whose bytes exist in the old record, in the same order.
  void UpdateFieldRecord(std::string_view record, uint64_t availableFields,
                         std::string& result) const;
  std::string Validate(std::string_view record, int recordIndex);
  // Runs every field's filters; a changed value replaces the field.
  void Filter(std::string& record) const;
  // The record as a value of this layout (the default record when empty).
  TSynTableData Data(uint32_t aID, std::string_view record = {});

  // A writer of records as JSON, with the columns "ID" (withID) and the
  // fields of these numbers; none when it would have no column.
  std::unique_ptr<TSynTableJSONWriter> CreateJSONWriter(bool expand, bool withID,
                                                        const std::vector<int>& fields) const;
  // Writes one record.
  void GetJSONValues(uint32_t aID, std::string_view record, TSynTableJSONWriter& w) const;
  // A record-file walk callback writing every record it is given; with one
  // condition only the records whose ID (field 0) or field (its number + 1)
  // equals the value; with more than one, none.
  std::function<bool(uint32_t, int, std::string_view)> IterateJSONValues(
      TSynTableJSONWriter& w, const std::vector<TSynTableWhere>& where = {}) const;
  // OrderedIndexUpdate on every indexed field.
  bool FieldIndexModify(int aOldIndex, int aNewIndex, std::string_view aOldRecordData,
                        std::string_view aNewRecordData);

  const std::string& DefaultRecordData() const { return fDefaultRecordData; }
  int DefaultRecordLength() const { return static_cast<int>(fDefaultRecordData.size()); }

  // Fields added since they were last brought into the file.
  std::vector<TSynTableFieldProperties*> fAddedField;
  TSynTableGetRecordData fGetRecordData;

 private:
  void AfterFieldModif();

  std::string fTableName;
  std::vector<std::unique_ptr<TSynTableFieldProperties>> fField;
  int fFieldVariableOffset = 0;
  int fFieldVariableIndex = -1;
  std::string fDefaultRecordData;
};

// One record as a value: its ID, its layout and its bytes.
class TSynTableData {
 public:
  uint32_t VID = 0;
  TSynTable* VTable = nullptr;
  std::string VValue;

  void Init(TSynTable* aTable, uint32_t aID);
  void Init(TSynTable* aTable, uint32_t aID, std::string_view recordBuffer);

  TVarValue GetFieldValue(std::string_view fieldName) const;
  TSBFString GetFieldSBFValue(const TSynTableFieldProperties* field) const;
  // The layout's filters on the record; its validators (error text or empty).
  void FilterSBFValue();
  std::string ValidateSBFValue(int recordIndex) const;
  void SetFieldValue(std::string_view fieldName, const TVarValue& value);
  void SetFieldSBFValue(const TSynTableFieldProperties* field, std::string_view value);

 private:
  void CheckVTable() const;
};

}  // namespace bigtable
