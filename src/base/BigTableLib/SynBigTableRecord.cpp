/*
 * Stores records whose own bytes follow a table layout, and keeps the field indexes in step with
 * them. Index entries are physical indexes, so they change when an update stores a new version and
 * when a pack moves records. Adds, updates and deletes run in the engine first and then adjust the
 * indexes; the trailer carries the layout through TrailerStep. Opening checks each index and
 * rebuilds one that does not fit the records.
 */
#include "base/BigTableLib/SynBigTableRecord.h"

#include <algorithm>

namespace bigtable {

namespace {
// Keeps results ascending and free of duplicates, whatever order matches arrive in.
void InsertSortedID(std::vector<uint32_t>& v, uint32_t id) {
  auto it = std::lower_bound(v.begin(), v.end(), id);
  if (it == v.end() || *it != id) v.insert(it, id);
}
}  // namespace

// The record callback must be in place before OpenFile, because checking the indexes may read
// records. Opening is delayed until fTable exists, as loading fills it through TrailerStep.
TSynBigTableRecord::TSynBigTableRecord(const std::filesystem::path& fileName,
                                       std::string_view tableName, TFileOpenMode mode)
    : TSynBigTable(fileName, mode, TDontOpen{}),
      fTable(std::make_unique<TSynTable>(tableName)),
      fGivenName(tableName) {
  fTable->fGetRecordData = [this](int index, std::string& temp) {
    return GetPointerFromPhysicalIndex(index, temp);
  };
  OpenFile();
  fTable->SetTableName(fGivenName);
}

// Closes while fTable is still alive, since a pending save writes the layout from it.
TSynBigTableRecord::~TSynBigTableRecord() {
  try {
    CloseFile();
  } catch (...) {
    // The journal keeps the file recoverable.
  }
}

void TSynBigTableRecord::TrailerStep(TTrailerStep step, TFileBufferReader* rd,
                                     TFileBufferWriter* wr) {
  switch (step) {
    case tsRead:
      if (rd)
        fTable->LoadFrom(*rd);
      else
        fTable->Clear();
      break;
    case tsBeforeSave:
      for (int i = 0; i < fTable->FieldCount(); ++i) fTable->GetFieldType(i)->OrderedIndexRefresh();
      break;
    case tsWrite:
      fTable->SaveTo(*wr);
      break;
    case tsAfterOpen:
      CheckIndexes();
      break;
  }
}

// Accepts an index when its count equals the live count and its entries are distinct and in range.
// With 5 stored and 3 live, 4, 0, 2 passes; 4, 0, 0 and 4, 0, 5 are rebuilt.
void TSynBigTableRecord::CheckIndexes() {
  const int live = GetCount();
  const int total = StoredCount();  // nothing waits in memory at opening
  std::vector<int32_t> all;
  bool haveAll = false;
  for (int i = 0; i < fTable->FieldCount(); ++i) {
    auto* f = fTable->GetFieldType(i);
    f->InvalidateValueCache();
    if (!(f->Options & tfoIndex)) continue;
    // An index that does not cover exactly the live records, or names
    // records that are not there, is made again from the records.
    bool valid = f->OrderedIndexCount() == live;
    if (valid) {
      // Marks the physical indexes met so far, to catch a repeated entry that the count alone
      // would miss.
      std::vector<uint8_t> seen(static_cast<size_t>(total), 0);
      for (int32_t phys : f->OrderedIndex) {
        if (phys < 0 || phys >= total || seen[static_cast<size_t>(phys)]) {
          valid = false;
          break;
        }
        seen[static_cast<size_t>(phys)] = 1;
      }
    }
    if (valid) {
      f->OrderedIndexReverse.clear();
      f->IndexSetReverse(-1);
      continue;
    }
    // The list of physical indexes is fetched at most once and shared by every index that needs a
    // rebuild.
    if (!haveAll) {
      GetAllPhysicalIndexes(all);
      haveAll = true;
    }
    f->IndexRebuild(all);
    if (live > 0) MarkModified();  // written at the next save (writer only)
  }
}

// Entries still holding the old physical indexes would name other records after a move. Cached
// values are dropped for every field, indexed or not.
void TSynBigTableRecord::AfterPack(const std::vector<int32_t>& newIndexs) {
  for (int i = 0; i < fTable->FieldCount(); ++i) {
    auto* f = fTable->GetFieldType(i);
    if (f->Options & tfoIndex) f->IndexRemap(newIndexs);
    f->InvalidateValueCache();
  }
}

uint32_t TSynBigTableRecord::Add(std::string_view data, uint32_t forcedID, int* physicalIndex,
                                 int oldPhysicalIndex) {
  // An old physical index of 0 or more means the engine is storing a new version for Update, which
  // has already validated the bytes against the record they replace.
  if (oldPhysicalIndex < 0 && !fTable->Validate(data, -1).empty()) return 0;
  int phys = -1;
  uint32_t id = TSynBigTable::Add(data, forcedID, &phys, oldPhysicalIndex);
  if (id == 0) return 0;
  if (physicalIndex) *physicalIndex = phys;
  // Covers both cases: a new record has -1 as its old index, while a new version replaces the
  // entry of the old one.
  fTable->FieldIndexModify(oldPhysicalIndex, phys, {}, data);
  return id;
}

uint32_t TSynBigTableRecord::Update(uint32_t aID, std::string_view data, int* physicalIndexOld,
                                    int* physicalIndexNew) {
  int current = IDToIndex(aID, true);
  if (current < 0 || !fTable->Validate(data, current).empty()) return 0;
  // Keep the bytes being replaced when they wait in memory: the index
  // compares old and new values.
  std::string oldData;
  // Physical indexes from StoredCount up are waiting in memory: with 100 stored, 102 waits and 40
  // is in the file. Only waiting bytes can be replaced in place, so only they need a copy.
  if (current >= StoredCount()) {
    std::string temp;
    oldData.assign(GetPointerFromPhysicalIndex(current, temp));
  }
  int oldPhys = -1, newPhys = -1;
  uint32_t id = TSynBigTable::Update(aID, data, &oldPhys, &newPhys);
  if (id == 0) return 0;
  // Equal indexes mean the waiting bytes were replaced and Add did not run, so the field indexes
  // are adjusted here. When 40 becomes 103, Add has already done it, and doing it again would
  // apply the change twice.
  if (oldPhys == newPhys) fTable->FieldIndexModify(oldPhys, newPhys, oldData, data);
  if (physicalIndexOld) *physicalIndexOld = oldPhys;
  if (physicalIndexNew) *physicalIndexNew = newPhys;
  return id;
}

bool TSynBigTableRecord::Delete(uint32_t aID, int* physicalIndex) {
  int phys = -1;
  if (!TSynBigTable::Delete(aID, &phys)) return false;
  fTable->FieldIndexModify(phys, -1, {}, {});
  if (physicalIndex) *physicalIndex = phys;
  return true;
}

// Extends the layout only; existing records fit it again after AddFieldUpdate, which can take
// several added fields at once.
bool TSynBigTableRecord::AddField(std::string_view name, TSynTableFieldType type,
                                  TSynTableFieldOptions options) {
  if ((options & tfoUnique) && GetCount() > 0)
    throw ESynException("Impossible to create an UNIQUE " + std::string(name) +
                        " field with existing data");
  return fTable->AddField(name, type, options) != nullptr;
}

// Takes one of three paths: an empty table just saves the new layout, a reader converts records as
// it reads them, and the writer rewrites the file.
void TSynBigTableRecord::AddFieldUpdate() {
  if (fTable->fAddedField.empty()) return;
  // Copied because the table's list is cleared below, while a failed rewrite still needs to know
  // which fields to remove.
  const std::vector<TSynTableFieldProperties*> added = fTable->fAddedField;
  // Field numbers of the current layout whose bytes the old records hold.
  uint64_t available = 0;
  // One bit per field already present in the old records: three fields with the last one new give
  // binary 011, which is 3.
  for (int i = 0; i < fTable->FieldCount() && i < 64; ++i) {
    auto* f = fTable->GetFieldType(i);
    if (std::find(fTable->fAddedField.begin(), fTable->fAddedField.end(), f) ==
        fTable->fAddedField.end())
      available |= uint64_t{1} << i;
  }
  fTable->fAddedField.clear();
  if (GetCount() == 0) {
    MarkModified();  // the new layout reaches the file with the next save
    return;
  }
  // The reader's converter outlives this call, so it captures the table pointer and the mask by
  // value, not references to locals.
  const TSynTable* table = fTable.get();
  if (ReadOnly()) {
    // A reader never rewrites the file: it converts each record it reads.
    fReadConverter = [table, available](std::string_view in, std::string& out) {
      table->UpdateFieldRecord(in, available, out);
    };
    for (int i = 0; i < fTable->FieldCount(); ++i) fTable->GetFieldType(i)->InvalidateValueCache();
    return;
  }
  uint64_t written = 0;
  try {
    // Adds up the converted sizes as the rewrite goes. Exactly 1073741824 bytes still pass; one
    // more throws, which abandons the rewrite.
    RewriteFile([table, available, &written](std::string_view in, std::string& out) {
      table->UpdateFieldRecord(in, available, out);
      written += out.size();
      if (written > static_cast<uint64_t>(k64BitLimit))
        throw ESynException("TSynTable: File size too big (>1GB)");
    });
  } catch (...) {
    // The records keep the old layout: so does the table.
    fTable->RemoveFields(added);
    throw;
  }
}

// The index is used only when the field has one and the order is ioNone or ioFaster; any other
// order forces a scan. In a scan the limit keeps the first matches in walk order, even though
// resultID is sorted by ID.
bool TSynBigTableRecord::Search(const TSynTableFieldProperties* field, std::string_view whereSBF,
                                std::vector<uint32_t>& resultID, int limit,
                                TSynBigTableIterationOrder forceIterate) {
  if (!field || whereSBF.empty()) return false;
  if (!(field->Options & tfoIndex) || (forceIterate != ioNone && forceIterate != ioFaster)) {
    int found = 0;
    GetIterating(
        [&](uint32_t id, int, std::string_view data) {
          if (field->SortCompare(fTable->GetData(data, *field), whereSBF) == 0) {
            InsertSortedID(resultID, id);
            if (limit > 0 && ++found >= limit) return false;
          }
          return true;
        },
        forceIterate == ioNone ? ioPhysical : forceIterate);
    return true;
  }
  std::vector<int32_t> match;
  auto* f = fTable->GetFieldType(field->FieldNumber);
  bool ok = f->OrderedIndexMatch(whereSBF, match, limit);
  for (int32_t phys : match) {
    // Aliases are resolved so that an updated record is reported under its ID, not that of its
    // newer version; 0 means no ID and is skipped.
    uint32_t id = PhysicalIndexToID(phys, true);
    if (id > 0) InsertSortedID(resultID, id);
  }
  return ok;
}

// The field is checked first because it encodes the value itself. A value that encodes to no bytes
// makes the search return false.
bool TSynBigTableRecord::Search(const TSynTableFieldProperties* field, const TVarValue& whereValue,
                                std::vector<uint32_t>& resultID, int limit,
                                TSynBigTableIterationOrder forceIterate) {
  if (!field) return false;
  const TSBFString sbf = field->SBFVar(whereValue);
  return Search(field, std::string_view(sbf), resultID, limit, forceIterate);
}

uint32_t TSynBigTableRecord::RecordAdd(const TSynTableData& aRecord, uint32_t aForcedID) {
  if (aRecord.VValue.empty()) return 0;
  return Add(aRecord.VValue, aForcedID);
}

// An ID that is not found gives an empty record with ID 0, not an error.
void TSynBigTableRecord::RecordGet(uint32_t aID, TSynTableData& result) const {
  std::string data;
  if (Get(aID, data))
    result.Init(fTable.get(), aID, data);
  else
    result.Init(fTable.get(), 0);
}

bool TSynBigTableRecord::RecordUpdate(const TSynTableData& aRecord) {
  return Update(aRecord.VID, aRecord.VValue) != 0;
}

TSynTableData TSynBigTableRecord::VariantVoid() const {
  TSynTableData d;
  d.Init(fTable.get(), 0);
  return d;
}

TSynTableData TSynBigTableRecord::VariantGet(uint32_t aID) const {
  TSynTableData d;
  RecordGet(aID, d);
  return d;
}

}  // namespace bigtable
