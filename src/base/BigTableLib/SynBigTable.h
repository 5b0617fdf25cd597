// The record-file engine: byte-string records appended back to back, then a
// trailer listing IDs, deleted IDs, update aliases and where each record
// ends. New records wait in memory until a save.
//
// Two kinds of opener share one file without any lock between processes:
// the writer (one process) and read-only openers (any number). The writer's
// save is crash-safe: before it overwrites the old trailer it writes a small
// journal ("<file>.~jnl") holding the old trailer; clearing the journal's
// magic is the commit. The writer's next open rolls an unfinished save back (or
// forward when it completed), and read-only openers read the pre-save state
// from the journal while a save is under way, so they never decode a half
// written trailer. Whole-file rewrites (compaction, field additions) build
// "<file>.~new", flush it and rename it over the file: stored bytes are
// never moved in place, since readers may be reading them. A save or a
// rewrite that fails (disk full, I/O error) leaves the table and the file
// as they were; the next save stores everything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/BigTableLib/FileBuffer.h"
#include "platform/File.h"

namespace bigtable {

enum TSynBigTableIterationOrder {
  ioNone = 0,
  ioPhysical = 1,
  ioID = 2,
  ioFaster = 3,
  ioInternalID = 4,
  ioInternalPhysical = 5,
};

enum class TFileOpenMode {
  ReadWrite,  // the one writer: creates, recovers, saves
  ReadOnly,   // never creates, truncates, rewrites or saves the file
};

// (ID, physical index of the data, data); returning false stops the walk.
using TSynBigTableIterateEvent =
    std::function<bool(uint32_t id, int dataIndex, std::string_view data)>;

class TSynBigTable {
 public:
  static constexpr uint32_t kMagicPlain = 0xABAB0006;
  static constexpr uint32_t kMagicKeyed = 0xABAB0007;
  static constexpr uint32_t kMagicRecord = 0xA5A50001;
  static constexpr uint32_t kMagicMetaData = 0xA5A50002;
  static constexpr int64_t k64BitLimit = 1073741824;
  static constexpr int64_t kMaxInMemoryDataSize = 268435456;

  explicit TSynBigTable(const std::filesystem::path& fileName,
                        TFileOpenMode mode = TFileOpenMode::ReadWrite);
  virtual ~TSynBigTable();
  TSynBigTable(const TSynBigTable&) = delete;
  TSynBigTable& operator=(const TSynBigTable&) = delete;

  virtual uint32_t InternalMagic() const { return kMagicPlain; }
  // The class's name, as errors give it.
  std::string KindName() const;

  // The new record's ID, or 0 (refused file, ForcedID below the current ID).
  virtual uint32_t Add(std::string_view data, uint32_t forcedID = 0, int* physicalIndex = nullptr,
                       int oldPhysicalIndex = -1);
  // The new version's ID, aID when the waiting bytes were replaced, 0 when
  // aID is not live.
  virtual uint32_t Update(uint32_t aID, std::string_view data, int* physicalIndexOld = nullptr,
                          int* physicalIndexNew = nullptr);
  virtual bool Delete(uint32_t aID, int* physicalIndex = nullptr);

  bool Get(uint32_t aID, std::string& data) const;
  // One entry per ID of the range; true only when all were found.
  bool Get(uint32_t aIDFirst, uint32_t aIDLast, std::vector<std::string>& data) const;
  int64_t GetLength(uint32_t aID) const;
  // The record as an in-memory stream (its bytes), or none.
  std::optional<std::string> GetAsStream(uint32_t aID) const;
  // Up to len bytes from offset; false when offset is not inside the record.
  bool GetPart(uint32_t aID, int64_t offset, int64_t len, std::string& data) const;
  // The record's bytes (waiting bytes, or a copy in temp); empty when absent.
  // Valid until the next change or save.
  std::string_view GetPointer(uint32_t aID, std::string& temp) const;
  // The whole content of a file as one record; 0 when missing or empty.
  uint32_t AddFile(const std::filesystem::path& aFileName);
  // True when the file is longer than 4 bytes and ends with `magic`.
  static bool FileFormatCheck(const std::filesystem::path& aFileName, uint32_t magic = kMagicPlain);
  // Empties the table: a new empty file replaces the old one.
  virtual void Clear();
  // Record bytes by physical index, no deletion check; empty when absent.
  std::string_view GetPointerFromPhysicalIndex(int physicalIndex, std::string& temp) const;

  void GetIterating(const TSynBigTableIterateEvent& callBack, TSynBigTableIterationOrder order,
                    bool dontRetrieveData = false) const;
  virtual int GetAllIDs(std::vector<uint32_t>& ids, TSynBigTableIterationOrder order = ioID) const;
  int GetAllPhysicalIndexes(std::vector<int32_t>& indexes) const;
  uint32_t GetID(int index) const;
  uint32_t PhysicalIndexToID(int physicalIndex, bool handleAliases) const;
  int IDToIndex(uint32_t aID, bool handleAliases) const;
  int64_t GetOffset(int index) const;

  virtual int GetCount() const;
  int StoredCount() const { return fCount; }
  uint32_t CurrentID() const { return fCurrentID; }
  int DeletedCount() const { return static_cast<int>(fDeleted.size()); }
  int64_t CurrentInMemoryDataSize() const { return fCurrentInMemoryDataSize; }
  const std::filesystem::path& FileName() const { return fFileName; }
  int64_t GetFileSizeOnDisk() const { return fFileSize; }
  bool ReadOnly() const { return fMode == TFileOpenMode::ReadOnly; }

  // The file failed its checks: no records, every change refused.
  bool Refused() const { return fRefused; }
  // Why the table was refused, else empty: a read-only open found no table
  // ("busy or damaged"), or the file is there but could not be opened, or
  // the writer could not open or create it ("cannot open <file>: <system
  // reason>"; only a regular file of the user's is opened).
  const std::string& OpenError() const { return fOpenError; }
  // The writer found a file it had to refuse, moved it aside under this
  // name and started a new one: whoever feeds the table starts again.
  const std::filesystem::path& MovedAsideTo() const { return fMovedAsideTo; }

  virtual void UpdateToFile(bool forceFlushOnDisk = false, bool dontReopenReadBuffer = false);
  // Told the new physical index of every old one (-1: gone) whenever they
  // move: after a pack or rewrite, when a save drops a record that was
  // added and deleted before it, and back again when such a change fails.
  std::function<void(const std::vector<int32_t>& newIndexs)> OnAfterPack;

  // Compacts the file: deleted records and superseded versions go, every
  // record keeps its ID (an updated one its current bytes), and the
  // physical indexes move (told to AfterPack). Waiting records are stored.
  virtual void Pack(bool forceFlushOnDisk = false);

  // Called at each step of a save's commit (1: journal written, 2: half the
  // new bytes written, 3: all written, 4: file ended, before the journal is
  // removed) and of a whole-file rewrite (5: the new file is complete and
  // flushed, before it replaces the old one; 6: it has replaced it). Lets
  // crash tests stop a writer exactly there.
  static inline void (*SaveStageHook)(int stage) = nullptr;

  // Names of the side files.
  std::filesystem::path JournalName() const;
  std::filesystem::path RewriteName() const;

 protected:
  enum TTrailerStep { tsRead, tsBeforeSave, tsWrite, tsAfterOpen };
  struct TDontOpen {};
  // For descendants: they open the file once their own state is ready.
  TSynBigTable(const std::filesystem::path& fileName, TFileOpenMode mode, TDontOpen);

  void OpenFile();
  // Saves pending changes (descendants call this from their destructor so
  // that their trailer section is still there).
  void CloseFile();
  virtual void TrailerStep(TTrailerStep step, TFileBufferReader* rd, TFileBufferWriter* wr);
  // Told the new physical index of every old one (-1: gone) after a rewrite.
  virtual void AfterPack(const std::vector<int32_t>& newIndexs);
  // AfterPack, then OnAfterPack.
  void PhysicalIndexesMoved(const std::vector<int32_t>& newIndexs);

  // Rewrites the file with the live records in ID order, each passed
  // through `convert` (which may throw to abandon the rewrite).
  void RewriteFile(const std::function<void(std::string_view in, std::string& out)>& convert);
  // Applied to every record handed out (a reader's in-memory migration).
  std::function<void(std::string_view in, std::string& out)> fReadConverter;

  void MarkModified() { fModified = true; }
  bool IsAliasTarget(uint32_t id) const;
  bool IsDeleted(uint32_t id) const;
  uint32_t IDAt(int physicalIndex) const;

  mutable std::shared_mutex fLock;
  // While a trailer is read: its live count (count - deleted - aliases),
  // for kinds whose section holds one entry per live record.
  int fReadLiveCount = 0;

 private:
  struct Journal;
  struct TFileState;
  void SwapFileState(TFileState& s);
  // False when there is no journal or it does not decode; then, when it is
  // there but could not be opened or read, `unreadable` gets the errno.
  bool ReadJournal(Journal& j, int* unreadable = nullptr) const;
  // Applies an interrupted save's journal (or removes a spent one); false
  // with fOpenError set when it could not be read or applied: it stays.
  bool RecoverJournal();
  bool LoadFromFile(int64_t size);
  // The bytes from the trailer's start (as its last 8 bytes give it) to
  // the end of a file of `size` bytes.
  bool ReadTail(int64_t size, std::string& tail) const;
  bool DecodeWholeTrailer(const std::string& tail, int64_t fileSize);
  bool DecodeTrailer(const std::string& trailer, int64_t recordsEnd, int64_t fileSize);
  void OpenReadOnly();
  void OpenWriter();
  void MoveAsideAndCreate();
  void ResetState();
  void SaveLocked(bool forceFlushOnDisk, bool useJournal);
  void WriteTrailer(TFileBufferWriter& wr, int count, uint32_t currentID, const std::vector<uint32_t>& ids,
                    const std::vector<uint32_t>& deleted, const std::vector<uint32_t>& aliasSource,
                    const std::vector<uint32_t>& aliasReal, const std::vector<uint64_t>& ends,
                    bool offset64);
  std::string_view ReadStored(int index, std::string& temp) const;
  uint32_t AliasTargetOf(uint32_t source) const;  // 0 when none
  uint32_t AliasSourceOf(uint32_t target) const;  // 0 when none
  void DropAliasRealSorted() { fAliasRealSorted.clear(); }
  uint32_t AddLocked(std::string_view data, uint32_t forcedID, int* physicalIndex);

  std::filesystem::path fFileName;
  TFileOpenMode fMode;
  int fCount = 0;
  uint32_t fCurrentID = 0;
  int64_t fCurrentInMemoryDataSize = 0;
  std::vector<std::string> fInMemoryData;
  std::vector<uint32_t> fInMemoryID;
  bool fModified = false;
  platform::File fFile;
  std::vector<uint32_t> fID;
  std::vector<uint64_t> fOffset;  // record ends
  bool fOffset64 = false;
  std::vector<uint32_t> fDeleted;      // ascending
  std::vector<uint32_t> fAliasSource;  // ascending
  std::vector<uint32_t> fAliasReal;
  // (target, source) sorted by target, built on demand.
  mutable std::vector<std::pair<uint32_t, uint32_t>> fAliasRealSorted;
  int64_t fFileSize = 0;  // size of the file as last opened or saved
  bool fRefused = false;
  bool fOpen = false;
  std::string fOpenError;
  std::filesystem::path fMovedAsideTo;
  // Reused by every save (see SaveLocked).
  std::string fSaveBuffer;
  std::string fJournalBuffer;
  // The bytes of the last save's tail (or the tail read at opening); the
  // trailer starts at fPrevTrailerAt.
  std::string fPrevTail;
  size_t fPrevTrailerAt = 0;
  std::unique_ptr<Journal> fJournalState;
};

}  // namespace bigtable
