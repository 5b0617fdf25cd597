/*
 * Gives each record of the engine's file a unique text key, by holding two maps, key to ID and ID
 * to key, that must stay mirror images of each other. Keyed changes hold fKeyLock across the key
 * check, the engine call and the map update, so no other thread sees the maps half changed; the
 * lock is recursive because these methods call one another. Lookups turn the key into an ID and
 * leave the rest to the engine. TrailerStep writes the keys in map order on save, then reads and
 * checks them on open.
 */
#include "base/BigTableLib/SynBigTableString.h"

namespace bigtable {

TSynBigTableString::TSynBigTableString(const std::filesystem::path& fileName, TFileOpenMode mode)
    : TSynBigTable(fileName, mode, TDontOpen{}) {
  // Opening waits until this constructor body: a virtual call from the base constructor would not
  // reach this class's TrailerStep, and the key maps would not exist yet.
  OpenFile();
}

TSynBigTableString::~TSynBigTableString() {
  // An exception leaving a destructor would end the program, so a failed close stops here.
  try {
    CloseFile();
  } catch (...) {
    // The journal keeps the file recoverable.
  }
}

uint32_t TSynBigTableString::Add(std::string_view data, std::string_view aKey, uint32_t forcedID) {
  std::lock_guard guard(fKeyLock);
  if (aKey.empty() || fKeyToID.count(std::string(aKey))) return 0;
  // The maps change only after the engine has given an ID, so a refused add leaves no key without
  // a record.
  uint32_t id = TSynBigTable::Add(data, forcedID);
  if (id == 0) return 0;
  fKeyToID.emplace(std::string(aKey), id);
  fIDToKey.emplace(id, std::string(aKey));
  return id;
}

uint32_t TSynBigTableString::Add(std::string_view data, uint32_t forcedID, int* physicalIndex,
                                 int oldPhysicalIndex) {
  if (oldPhysicalIndex < 0) return 0;
  return TSynBigTable::Add(data, forcedID, physicalIndex, oldPhysicalIndex);
}

bool TSynBigTableString::Delete(uint32_t aID, int* physicalIndex) {
  std::lock_guard guard(fKeyLock);
  if (!TSynBigTable::Delete(aID, physicalIndex)) return false;
  auto it = fIDToKey.find(aID);
  if (it != fIDToKey.end()) {
    // it->second must be used before the second erase destroys it.
    fKeyToID.erase(it->second);
    fIDToKey.erase(it);
  }
  return true;
}

bool TSynBigTableString::Delete(std::string_view aKey) {
  std::lock_guard guard(fKeyLock);
  uint32_t id = StringToID(aKey);
  return id != 0 && Delete(id);
}

uint32_t TSynBigTableString::Update(std::string_view aKey, std::string_view data) {
  std::lock_guard guard(fKeyLock);
  uint32_t id = StringToID(aKey);
  // The key goes on naming the record's first ID, even when the engine returns a new version's ID,
  // so the maps need no change.
  return id ? TSynBigTable::Update(id, data) : 0;
}

bool TSynBigTableString::Get(std::string_view aKey, std::string& data) const {
  uint32_t id = StringToID(aKey);
  if (id == 0) {
    data.clear();
    return false;
  }
  return TSynBigTable::Get(id, data);
}

std::string_view TSynBigTableString::GetPointer(std::string_view aKey, std::string& temp) const {
  uint32_t id = StringToID(aKey);
  return id ? TSynBigTable::GetPointer(id, temp) : std::string_view();
}

std::optional<std::string> TSynBigTableString::GetAsStream(std::string_view aKey) const {
  uint32_t id = StringToID(aKey);
  if (id == 0) return std::nullopt;
  return TSynBigTable::GetAsStream(id);
}

uint32_t TSynBigTableString::StringToID(std::string_view aKey) const {
  std::lock_guard guard(fKeyLock);
  auto it = fKeyToID.find(std::string(aKey));
  return it == fKeyToID.end() ? 0 : it->second;
}

std::string TSynBigTableString::IDToString(uint32_t aID) const {
  std::lock_guard guard(fKeyLock);
  auto it = fIDToKey.find(aID);
  return it == fIDToKey.end() ? std::string() : it->second;
}

int TSynBigTableString::GetAllIDs(std::vector<uint32_t>& ids, TSynBigTableIterationOrder order) const {
  if (order != ioID && order != ioFaster) return TSynBigTable::GetAllIDs(ids, order);
  std::lock_guard guard(fKeyLock);
  ids.clear();
  if (order == ioID)
    for (auto& [id, key] : fIDToKey) ids.push_back(id);
  else
    for (auto& [key, id] : fKeyToID) ids.push_back(id);
  return static_cast<int>(ids.size());
}

void TSynBigTableString::UpdateToFile(bool forceFlushOnDisk, bool dontReopenReadBuffer) {
  std::lock_guard guard(fKeyLock);
  TSynBigTable::UpdateToFile(forceFlushOnDisk, dontReopenReadBuffer);
}

void TSynBigTableString::Pack(bool forceFlushOnDisk) {
  std::lock_guard guard(fKeyLock);
  TSynBigTable::Pack(forceFlushOnDisk);
}

int TSynBigTableString::GetCount() const {
  std::lock_guard guard(fKeyLock);
  return static_cast<int>(fKeyToID.size());
}

void TSynBigTableString::TrailerStep(TTrailerStep step, TFileBufferReader* rd, TFileBufferWriter* wr) {
  switch (step) {
    case tsRead: {
      fKeyToID.clear();
      fIDToKey.clear();
      if (!rd) break;
      std::vector<uint32_t> ids;
      std::vector<std::string> keys;
      int n = rd->ReadVarUInt32Array(ids);
      // The two arrays run in parallel, so both must have exactly the live record count.
      if (n < 0 || n != fReadLiveCount) TFileBufferReader::ErrorInvalidContent();
      if (rd->ReadVarRawUTF8DynArray(keys) != n) TFileBufferReader::ErrorInvalidContent();
      for (int i = 0; i < n; ++i) {
        const auto k = static_cast<size_t>(i);
        // Keys in strictly rising byte order, each ID once.
        if (keys[k].empty() || ids[k] == 0 || (i > 0 && !(keys[k - 1] < keys[k])) ||
            !fIDToKey.emplace(ids[k], keys[k]).second)
          TFileBufferReader::ErrorInvalidContent();
        // Keys arrive sorted, so the hint at the end makes each insert constant time.
        fKeyToID.emplace_hint(fKeyToID.end(), keys[k], ids[k]);
      }
      break;
    }
    case tsWrite: {
      std::vector<uint32_t> ids;
      std::vector<std::string> keys;
      ids.reserve(fKeyToID.size());
      keys.reserve(fKeyToID.size());
      // Walking fKeyToID gives the strictly rising key order that tsRead insists on.
      for (auto& [key, id] : fKeyToID) {
        keys.push_back(key);
        ids.push_back(id);
      }
      wr->WriteVarUInt32Array(ids, wkVarUInt32);
      wr->WriteRawUTF8DynArray(keys);
      break;
    }
    case tsAfterOpen:
      // Every key names a live record.
      for (auto& [id, key] : fIDToKey)
        if (IsDeleted(id) || IsAliasTarget(id) || IDToIndex(id, false) < 0)
          TFileBufferReader::ErrorInvalidContent();
      break;
    case tsBeforeSave:
      break;
  }
}

}  // namespace bigtable
