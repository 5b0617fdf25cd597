// The indexed record table: a record file whose records are laid out by a
// table layout kept in the trailer, with a sorted index per indexed field,
// validators, search, and field addition with a rewrite of the records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/BigTableLib/SynBigTable.h"
#include "base/BigTableLib/SynTable.h"

namespace bigtable {

class TSynBigTableRecord : public TSynBigTable {
 public:
  TSynBigTableRecord(const std::filesystem::path& fileName, std::string_view tableName,
                     TFileOpenMode mode = TFileOpenMode::ReadWrite);
  ~TSynBigTableRecord() override;

  uint32_t InternalMagic() const override { return kMagicRecord; }

  uint32_t Add(std::string_view data, uint32_t forcedID = 0, int* physicalIndex = nullptr,
               int oldPhysicalIndex = -1) override;
  uint32_t Update(uint32_t aID, std::string_view data, int* physicalIndexOld = nullptr,
                  int* physicalIndexNew = nullptr) override;
  bool Delete(uint32_t aID, int* physicalIndex = nullptr) override;

  TSynTable* Table() const { return fTable.get(); }
  const std::string& TableName() const { return fTable->TableName(); }

  bool AddField(std::string_view name, TSynTableFieldType type, TSynTableFieldOptions options = 0);
  // Brings the records into line with the fields added since the last call.
  void AddFieldUpdate();

  // IDs (ascending, no duplicates) of the live records whose field equals
  // whereSBF (a stored form); added to resultID. Limit 0 means no limit.
  bool Search(const TSynTableFieldProperties* field, std::string_view whereSBF,
              std::vector<uint32_t>& resultID, int limit = 0,
              TSynBigTableIterationOrder forceIterate = ioNone);
  bool Search(const TSynTableFieldProperties* field, const TVarValue& whereValue,
              std::vector<uint32_t>& resultID, int limit = 0,
              TSynBigTableIterationOrder forceIterate = ioNone);

  uint32_t RecordAdd(const TSynTableData& aRecord, uint32_t aForcedID = 0);
  void RecordGet(uint32_t aID, TSynTableData& result) const;
  bool RecordUpdate(const TSynTableData& aRecord);
  // The same with records as values (TSynTableData is the late-bound
  // record): an empty record of the layout (ID 0), a record by ID (ID 0 and
  // the default record when it is not live), adding and updating one.
  TSynTableData VariantVoid() const;
  TSynTableData VariantGet(uint32_t aID) const;
  uint32_t VariantAdd(const TSynTableData& aRecord) { return RecordAdd(aRecord); }
  bool VariantUpdate(const TSynTableData& aRecord) { return RecordUpdate(aRecord); }

 protected:
  void TrailerStep(TTrailerStep step, TFileBufferReader* rd, TFileBufferWriter* wr) override;
  void AfterPack(const std::vector<int32_t>& newIndexs) override;

 private:
  void CheckIndexes();
  std::unique_ptr<TSynTable> fTable;
  std::string fGivenName;
};

}  // namespace bigtable
