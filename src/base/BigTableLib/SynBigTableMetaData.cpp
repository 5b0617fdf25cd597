/*
 * Keeps a metadata record beside each live data record, in two parallel in-memory lists ordered by
 * ID. Field indexes refer to places in those lists, not to physical indexes, so packing the file
 * leaves them alone but a deletion shifts them. Data bytes go through the base engine, while the
 * layout and both lists travel in the trailer through TrailerStep. A change must touch both lists
 * and every field index together, or searches return the wrong IDs.
 */
#include "base/BigTableLib/SynBigTableMetaData.h"

#include <algorithm>

namespace bigtable {

// TDontOpen delays opening because loading calls the virtual TrailerStep, which needs fTable and
// cannot reach this class from the base constructor. The record callback is also set before
// OpenFile, since opening may rebuild indexes from the records.
TSynBigTableMetaData::TSynBigTableMetaData(const std::filesystem::path& fileName,
                                           std::string_view tableName, TFileOpenMode mode)
    : TSynBigTable(fileName, mode, TDontOpen{}),
      fTable(std::make_unique<TSynTable>(tableName)),
      fGivenName(tableName) {
  fTable->fGetRecordData = [this](int index, std::string&) -> std::string_view {
    if (index < 0 || index >= MetaDataCount()) return {};
    return fMetaDataRecords[static_cast<size_t>(index)];
  };
  OpenFile();
  // Set again after loading, so the name given by the caller holds whatever the file's layout
  // said.
  fTable->SetTableName(fGivenName);
}

// Closing has to happen here, while fTable and the lists still exist for the trailer. An exception
// leaving a destructor would end the program, so it is swallowed.
TSynBigTableMetaData::~TSynBigTableMetaData() {
  try {
    CloseFile();
  } catch (...) {
    // The journal keeps the file recoverable.
  }
}

// Binary search, which is why the IDs must stay ascending: with 2, 5, 9, ID 5 gives 1 and ID 6
// gives -1.
int TSynBigTableMetaData::MetaDataIndex(uint32_t aID) const {
  auto it = std::lower_bound(fMetaDataID.begin(), fMetaDataID.end(), aID);
  if (it == fMetaDataID.end() || *it != aID) return -1;
  return static_cast<int>(it - fMetaDataID.begin());
}

// The metadata is fully checked before the engine stores anything, so a refusal leaves no data
// record without metadata.
uint32_t TSynBigTableMetaData::Add(std::string_view data, std::string_view aMetaData, uint32_t forcedID) {
  if (Refused() || ReadOnly()) return 0;
  // A record shorter than its layout would be read past its end.
  if (fTable->DataLength(aMetaData) != static_cast<int64_t>(aMetaData.size()) || aMetaData.empty())
    return 0;
  if (!fTable->Validate(aMetaData, -1).empty()) return 0;
  // The qualified call goes straight to the engine; the override below would refuse it because the
  // old physical index is -1.
  uint32_t id = TSynBigTable::Add(data, forcedID, nullptr, -1);
  if (id == 0) return 0;
  // IDs only rise: the new metadata goes last.
  const int pos = MetaDataCount();
  // Both lists grow before the indexes are told, because the record callback returns nothing for a
  // position beyond the count.
  fMetaDataID.push_back(id);
  fMetaDataRecords.emplace_back(aMetaData);
  fTable->FieldIndexModify(-1, pos, {}, aMetaData);
  return id;
}

uint32_t TSynBigTableMetaData::Add(std::string_view data, uint32_t forcedID, int* physicalIndex,
                                   int oldPhysicalIndex) {
  if (oldPhysicalIndex < 0) return 0;
  return TSynBigTable::Add(data, forcedID, physicalIndex, oldPhysicalIndex);
}

// Position and ID both stay the same, so the other entries need no shift, and the two physical
// indexes handed back are equal.
uint32_t TSynBigTableMetaData::Update(uint32_t aID, std::string_view aMetaData, int* physicalIndexOld,
                                      int* physicalIndexNew) {
  if (Refused() || ReadOnly()) return 0;
  const int pos = MetaDataIndex(aID);
  if (pos < 0 || aMetaData.empty() ||
      fTable->DataLength(aMetaData) != static_cast<int64_t>(aMetaData.size()))
    return 0;
  if (!fTable->Validate(aMetaData, pos).empty()) return 0;
  // The old bytes are kept aside because, once overwritten, the position yields only the new ones,
  // and the index update needs both.
  std::string old = std::move(fMetaDataRecords[static_cast<size_t>(pos)]);
  fMetaDataRecords[static_cast<size_t>(pos)].assign(aMetaData);
  fTable->FieldIndexModify(pos, pos, old, aMetaData);
  // No engine change runs on this path, so the new metadata has to be marked as pending here.
  MarkModified();
  const int phys = IDToIndex(aID, true);
  if (physicalIndexOld) *physicalIndexOld = phys;
  if (physicalIndexNew) *physicalIndexNew = phys;
  return aID;
}

bool TSynBigTableMetaData::Delete(uint32_t aID, int* physicalIndex) {
  if (!TSynBigTable::Delete(aID, physicalIndex)) return false;
  const int pos = MetaDataIndex(aID);
  if (pos < 0) return true;
  // The positions after it move down one place, in every index.
  std::vector<int32_t> moved(fMetaDataID.size());
  // Maps old positions to new ones: deleting position 1 of 4 gives 0, -1, 1, 2.
  for (size_t k = 0; k < moved.size(); ++k)
    moved[k] = static_cast<int>(k) < pos ? static_cast<int32_t>(k)
                                         : (static_cast<int>(k) == pos ? -1 : static_cast<int32_t>(k - 1));
  fMetaDataID.erase(fMetaDataID.begin() + pos);
  fMetaDataRecords.erase(fMetaDataRecords.begin() + pos);
  for (int i = 0; i < fTable->FieldCount(); ++i) {
    auto* f = fTable->GetFieldType(i);
    if (f->Options & tfoIndex)
      f->IndexRemap(moved);
    else
      f->InvalidateValueCache();
  }
  return true;
}

// The view points into the stored list, so it must not be kept across an add, update or delete.
std::optional<std::string_view> TSynBigTableMetaData::GetMetaDataFromID(uint32_t aID) const {
  const int pos = MetaDataIndex(aID);
  if (pos < 0) return std::nullopt;
  return std::string_view(fMetaDataRecords[static_cast<size_t>(pos)]);
}

// Only the layout changes here. Records in memory keep the old layout until AddFieldUpdate
// converts them, so call that before using them again; one call covers several added fields.
bool TSynBigTableMetaData::AddField(std::string_view name, TSynTableFieldType type,
                                    TSynTableFieldOptions options) {
  if ((options & tfoUnique) && !fMetaDataID.empty())
    throw ESynException("Impossible to create an UNIQUE " + std::string(name) + " field with existing data");
  return fTable->AddField(name, type, options) != nullptr;
}

void TSynBigTableMetaData::AddFieldUpdate() {
  if (fTable->fAddedField.empty()) return;
  uint64_t available = 0;
  // Sets one bit per field the old records already hold. With four fields of which number 2 is
  // new, bits 0, 1 and 3 give 11.
  for (int i = 0; i < fTable->FieldCount() && i < 64; ++i) {
    auto* f = fTable->GetFieldType(i);
    if (std::find(fTable->fAddedField.begin(), fTable->fAddedField.end(), f) == fTable->fAddedField.end())
      available |= uint64_t{1} << i;
  }
  // Emptied once the mask is made, so a second call returns at once and does not convert records
  // twice.
  fTable->fAddedField.clear();
  for (auto& rec : fMetaDataRecords) {
    std::string converted;
    fTable->UpdateFieldRecord(rec, available, converted);
    rec = std::move(converted);
  }
  // Added indexed fields start with every position; all values moved.
  std::vector<int32_t> all(fMetaDataID.size());
  for (size_t k = 0; k < all.size(); ++k) all[k] = static_cast<int32_t>(k);
  for (int i = 0; i < fTable->FieldCount(); ++i) {
    auto* f = fTable->GetFieldType(i);
    f->InvalidateValueCache();
    if ((f->Options & tfoIndex) && f->OrderedIndexCount() != MetaDataCount()) f->IndexRebuild(all);
  }
  // Metadata lives in the trailer, so the next save writes it and no file rewrite is needed.
  MarkModified();
}

// Scans when the field has no index or forceIterate is set, otherwise asks the index. A scan
// returns true even when nothing matches.
bool TSynBigTableMetaData::Search(const TSynTableFieldProperties* field, std::string_view whereSBF,
                                  std::vector<uint32_t>& resultID, int limit, bool forceIterate) {
  if (!field || whereSBF.empty() || field->Owner != fTable.get()) return false;
  // resultID is not cleared, so several searches can be merged: 3, 8 joined by matches 5, 8
  // becomes 3, 5, 8.
  auto add = [&](uint32_t id) {
    auto it = std::lower_bound(resultID.begin(), resultID.end(), id);
    if (it == resultID.end() || *it != id) resultID.insert(it, id);
  };
  if (!(field->Options & tfoIndex) || forceIterate) {
    int found = 0;
    for (size_t k = 0; k < fMetaDataID.size(); ++k) {
      if (field->SortCompare(fTable->GetData(fMetaDataRecords[k], *field), whereSBF) == 0) {
        add(fMetaDataID[k]);
        // The limit counts matches, including IDs that were already in resultID; zero or less
        // means no limit.
        if (limit > 0 && ++found >= limit) break;
      }
    }
    return true;
  }
  std::vector<int32_t> match;
  bool ok = fTable->GetFieldType(field->FieldNumber)->OrderedIndexMatch(whereSBF, match, limit);
  for (int32_t pos : match)
    if (pos >= 0 && pos < MetaDataCount()) add(fMetaDataID[static_cast<size_t>(pos)]);
  return ok;
}

bool TSynBigTableMetaData::Search(const TSynTableFieldProperties* field, const TVarValue& whereValue,
                                  std::vector<uint32_t>& resultID, int limit, bool forceIterate) {
  if (!field) return false;
  const TSBFString sbf = field->SBFVar(whereValue);
  return Search(field, std::string_view(sbf), resultID, limit, forceIterate);
}

// The callback must not add or delete records, as the walk reads the lists directly.
void TSynBigTableMetaData::IterateMetaData(const TSynBigTableIterateEvent& callBack) const {
  for (size_t k = 0; k < fMetaDataID.size(); ++k)
    if (!callBack(fMetaDataID[k], static_cast<int>(k), fMetaDataRecords[k])) return;
}

uint32_t TSynBigTableMetaData::RecordAdd(std::string_view data, const TSynTableData& aMetaData,
                                         uint32_t forcedID) {
  if (aMetaData.VValue.empty()) return 0;
  return Add(data, aMetaData.VValue, forcedID);
}

// Without metadata the result is set up with ID 0 and no bytes.
void TSynBigTableMetaData::RecordGet(uint32_t aID, TSynTableData& result) const {
  auto meta = GetMetaDataFromID(aID);
  if (meta)
    result.Init(fTable.get(), aID, *meta);
  else
    result.Init(fTable.get(), 0);
}

bool TSynBigTableMetaData::RecordUpdate(const TSynTableData& aMetaData) {
  return Update(aMetaData.VID, aMetaData.VValue) != 0;
}

TSynTableData TSynBigTableMetaData::VariantVoid() const {
  TSynTableData d;
  d.Init(fTable.get(), 0);
  return d;
}

TSynTableData TSynBigTableMetaData::VariantGet(uint32_t aID) const {
  TSynTableData d;
  RecordGet(aID, d);
  return d;
}

void TSynBigTableMetaData::TrailerStep(TTrailerStep step, TFileBufferReader* rd, TFileBufferWriter* wr) {
  switch (step) {
    case tsRead: {
      fMetaDataID.clear();
      fMetaDataRecords.clear();
      if (!rd) {
        fTable->Clear();
        break;
      }
      // Read order must mirror tsWrite: layout, metadata records, then IDs.
      fTable->LoadFrom(*rd);
      // One metadata record is due per live record: 10 stored, 2 deleted and 1 alias leave 7, and
      // another count is refused.
      if (rd->ReadVarRawUTF8DynArray(fMetaDataRecords) != fReadLiveCount)
        TFileBufferReader::ErrorInvalidContent();
      fMetaDataID.clear();
      int n = rd->ReadVarUInt32Array(fMetaDataID);
      if (n != fReadLiveCount) TFileBufferReader::ErrorInvalidContent();
      fMetaDataID.resize(static_cast<size_t>(n));
      for (size_t k = 0; k < fMetaDataID.size(); ++k) {
        // Zero means "no ID", and a repeated or falling ID would break the binary search, so 3, 3
        // or 3, 2 is refused.
        if (fMetaDataID[k] == 0 || (k > 0 && fMetaDataID[k] <= fMetaDataID[k - 1]))
          TFileBufferReader::ErrorInvalidContent();
        // Each record's fields must be all there.
        if (fTable->DataLength(fMetaDataRecords[k]) != static_cast<int64_t>(fMetaDataRecords[k].size()))
          TFileBufferReader::ErrorInvalidContent();
      }
      break;
    }
    case tsBeforeSave:
      for (int i = 0; i < fTable->FieldCount(); ++i) fTable->GetFieldType(i)->OrderedIndexRefresh();
      break;
    case tsWrite:
      fTable->SaveTo(*wr);
      wr->WriteRawUTF8DynArray(fMetaDataRecords);
      wr->WriteVarUInt32Array(fMetaDataID, wkSorted);
      break;
    case tsAfterOpen: {
      // Waits until the whole trailer is decoded, as these lookups need the engine's own lists.
      // Metadata for an ID that is deleted, an alias target or unknown makes the content invalid.
      for (uint32_t id : fMetaDataID)
        if (IsDeleted(id) || IsAliasTarget(id) || IDToIndex(id, false) < 0)
          TFileBufferReader::ErrorInvalidContent();
      // An index that does not cover every metadata record exactly once is
      // made again, and written at the next save.
      const int n = MetaDataCount();
      std::vector<int32_t> all(static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) all[static_cast<size_t>(k)] = k;
      for (int i = 0; i < fTable->FieldCount(); ++i) {
        auto* f = fTable->GetFieldType(i);
        f->InvalidateValueCache();
        if (!(f->Options & tfoIndex)) continue;
        // A copy is sorted so the index keeps its own order. For three records, 2, 0, 1 passes,
        // while 0, 0, 2 causes a rebuild.
        std::vector<int32_t> sorted(f->OrderedIndex);
        std::sort(sorted.begin(), sorted.end());
        if (sorted == all) {
          f->OrderedIndexReverse.clear();
          f->IndexSetReverse(-1);
          continue;
        }
        f->IndexRebuild(all);
        if (n > 0) MarkModified();
      }
      break;
    }
  }
}

}  // namespace bigtable
