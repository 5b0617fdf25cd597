// The keyed record file: byte-string records, each with a unique text key.
// The keys and their IDs are kept in the trailer, in key order.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/BigTableLib/SynBigTable.h"

namespace bigtable {

class TSynBigTableString : public TSynBigTable {
 public:
  explicit TSynBigTableString(const std::filesystem::path& fileName,
                              TFileOpenMode mode = TFileOpenMode::ReadWrite);
  ~TSynBigTableString() override;

  uint32_t InternalMagic() const override { return kMagicKeyed; }

  // The new record's ID; 0 for an empty key or one in use.
  uint32_t Add(std::string_view data, std::string_view aKey, uint32_t forcedID = 0);
  // Every record has a key: adding one without a key is refused (the
  // engine's own use for new versions of updated records goes through).
  uint32_t Add(std::string_view data, uint32_t forcedID = 0, int* physicalIndex = nullptr,
               int oldPhysicalIndex = -1) override;
  bool Delete(uint32_t aID, int* physicalIndex = nullptr) override;
  using TSynBigTable::Update;

  // By key.
  bool Get(std::string_view aKey, std::string& data) const;
  using TSynBigTable::Get;
  std::string_view GetPointer(std::string_view aKey, std::string& temp) const;
  using TSynBigTable::GetPointer;
  std::optional<std::string> GetAsStream(std::string_view aKey) const;
  using TSynBigTable::GetAsStream;
  bool Delete(std::string_view aKey);
  // The new version's ID, the record's own ID when its waiting bytes were
  // replaced, 0 for an unknown key.
  uint32_t Update(std::string_view aKey, std::string_view data);

  uint32_t StringToID(std::string_view aKey) const;   // 0 when unknown
  std::string IDToString(uint32_t aID) const;         // empty when unknown
  // The key of the Index-th live record in physical order.
  std::string GetStringID(int index) const { return IDToString(GetID(index)); }

  // ioPhysical: the engine's walk; ioID: the IDs ascending; ioFaster: the
  // IDs in key order.
  int GetAllIDs(std::vector<uint32_t>& ids, TSynBigTableIterationOrder order = ioID) const override;
  // The number of keys.
  int GetCount() const override;

  // The keys are part of the trailer: no keyed change may run meanwhile.
  void UpdateToFile(bool forceFlushOnDisk = false, bool dontReopenReadBuffer = false) override;
  void Pack(bool forceFlushOnDisk = false) override;

 protected:
  void TrailerStep(TTrailerStep step, TFileBufferReader* rd, TFileBufferWriter* wr) override;

 private:
  // Serialises the keyed changes (key check, engine change, key update)
  // and the saves; always taken before the engine's lock.
  mutable std::recursive_mutex fKeyLock;
  std::map<std::string, uint32_t> fKeyToID;  // byte order
  std::map<uint32_t, std::string> fIDToKey;
};

}  // namespace bigtable
