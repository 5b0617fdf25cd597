// The metadata record file: byte-string records, each with a small record
// laid out by a table layout ("metadata"), kept with its ID in the trailer.
// The metadata can be searched through the layout's field indexes, whose
// entries are positions in the metadata list. Like a record table, a
// metadata table is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/BigTableLib/SynBigTable.h"
#include "base/BigTableLib/SynTable.h"

namespace bigtable {

class TSynBigTableMetaData : public TSynBigTable {
 public:
  TSynBigTableMetaData(const std::filesystem::path& fileName, std::string_view tableName,
                       TFileOpenMode mode = TFileOpenMode::ReadWrite);
  ~TSynBigTableMetaData() override;

  uint32_t InternalMagic() const override { return kMagicMetaData; }

  TSynTable* Table() const { return fTable.get(); }

  // Validates the metadata record, then adds the data; 0 when invalid or
  // refused.
  uint32_t Add(std::string_view data, std::string_view aMetaData, uint32_t forcedID = 0);
  // Every record has metadata: adding one without is refused (the engine's
  // own use for new versions of updated records goes through).
  uint32_t Add(std::string_view data, uint32_t forcedID = 0, int* physicalIndex = nullptr,
               int oldPhysicalIndex = -1) override;
  // Replaces only the metadata record of aID (validated first); aID, or 0
  // when aID has none or the metadata is invalid.
  uint32_t Update(uint32_t aID, std::string_view aMetaData, int* physicalIndexOld = nullptr,
                  int* physicalIndexNew = nullptr) override;
  // The record bytes themselves get a new version, the metadata stays.
  uint32_t UpdateData(uint32_t aID, std::string_view data) { return TSynBigTable::Update(aID, data); }
  bool Delete(uint32_t aID, int* physicalIndex = nullptr) override;

  // The metadata record of aID, or none.
  std::optional<std::string_view> GetMetaDataFromID(uint32_t aID) const;

  bool AddField(std::string_view name, TSynTableFieldType type, TSynTableFieldOptions options = 0);
  // Converts every metadata record to the fields added since the last call.
  void AddFieldUpdate();

  // IDs (ascending, no duplicates) whose metadata field equals the value.
  bool Search(const TSynTableFieldProperties* field, std::string_view whereSBF,
              std::vector<uint32_t>& resultID, int limit = 0, bool forceIterate = false);
  bool Search(const TSynTableFieldProperties* field, const TVarValue& whereValue,
              std::vector<uint32_t>& resultID, int limit = 0, bool forceIterate = false);
  // Walks the metadata records in ID order: (ID, position, metadata).
  void IterateMetaData(const TSynBigTableIterateEvent& callBack) const;

  // Metadata as record values (TSynTableData is the late-bound record).
  uint32_t RecordAdd(std::string_view data, const TSynTableData& aMetaData, uint32_t forcedID = 0);
  void RecordGet(uint32_t aID, TSynTableData& result) const;
  bool RecordUpdate(const TSynTableData& aMetaData);
  TSynTableData VariantVoid() const;
  uint32_t VariantAdd(std::string_view data, const TSynTableData& aMetaData) { return RecordAdd(data, aMetaData); }
  TSynTableData VariantGet(uint32_t aID) const;
  bool VariantUpdate(const TSynTableData& aMetaData) { return RecordUpdate(aMetaData); }

  int MetaDataCount() const { return static_cast<int>(fMetaDataID.size()); }

 protected:
  void TrailerStep(TTrailerStep step, TFileBufferReader* rd, TFileBufferWriter* wr) override;

 private:
  int MetaDataIndex(uint32_t aID) const;  // position or -1
  std::unique_ptr<TSynTable> fTable;
  std::string fGivenName;
  std::vector<uint32_t> fMetaDataID;  // ascending
  std::vector<std::string> fMetaDataRecords;
};

}  // namespace bigtable
