#include "base/BigTableLib/SynBigTable.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>

namespace bigtable {

namespace {

// A table holds its user's data: its files (the table, its journal and a
// rewrite's new file) are readable and writable by their owner only.
constexpr std::filesystem::perms kTableFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
// Only a regular file of this user's is taken for any of them, never
// through a link and never waiting on a FIFO: what another user placed
// under their names is refused.
constexpr platform::FileAccess kOwnFile = platform::FileAccess::OwnFile;

constexpr char kJournalMagic[8] = {'V', 'L', 'B', 'T', 'J', 'N', 'L', '1'};
constexpr int kSaveBufLen = 65536;
constexpr int kRewriteBufLen = 16 * 1024 * 1024;
// Read-only openers that meet a save in progress try again this often.
constexpr int kOpenAttempts = 8;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(20);
// Sequential walks read the stored records in pieces of this size.
constexpr int64_t kWalkWindow = 1 << 20;

uint32_t Crc32(const void* data, size_t len, uint32_t crc = 0) {
  const auto* p = static_cast<const Bytef*>(data);
  uLong c = crc;
  while (len > 0) {
    auto n = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
    c = crc32(c, p, n);
    p += n;
    len -= n;
  }
  return static_cast<uint32_t>(c);
}

void Put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t Get64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

bool InSorted(const std::vector<uint32_t>& v, uint32_t x) {
  return std::binary_search(v.begin(), v.end(), x);
}

bool InsertSorted(std::vector<uint32_t>& v, uint32_t x) {
  auto it = std::lower_bound(v.begin(), v.end(), x);
  if (it != v.end() && *it == x) return false;
  v.insert(it, x);
  return true;
}

std::string TimeStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// The table whose walk this thread is inside (its read lock is held). In the
// static TLS block even in a library loaded at run time: no per-thread block
// is allocated on first use, so nothing is left for a thread's end (or a
// leak checker at exit) to walk after the library is unloaded.
__attribute__((tls_model("initial-exec"))) thread_local const TSynBigTable* tWalking = nullptr;

}  // namespace

// The journal of one save: enough to put the file back as it was before the
// save, and to recognise a save that did complete.
//   magic[8] inode oldEnd oldSize newSize (u64 each) newCrc(u32)
//   oldTrailer (oldSize - oldEnd bytes) crc32-of-all-before(u32)
struct TSynBigTable::Journal {
  uint64_t inode = 0;
  int64_t oldEnd = 0, oldSize = 0, newSize = 0;
  uint32_t newCrc = 0;
  std::string oldTrailer;

  // The fixed part, before the old trailer and the closing CRC.
  void EncodeHeader(std::string& s) const {
    s.assign(kJournalMagic, 8);
    Put64(s, inode);
    Put64(s, static_cast<uint64_t>(oldEnd));
    Put64(s, static_cast<uint64_t>(oldSize));
    Put64(s, static_cast<uint64_t>(newSize));
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(newCrc >> (8 * i)));
  }

  bool Decode(const std::string& s) {
    constexpr size_t kHead = 8 + 32 + 4;
    if (s.size() < kHead + 4 || s.compare(0, 8, kJournalMagic, 8) != 0) return false;
    uint32_t all = 0;
    for (int i = 0; i < 4; ++i)
      all |= static_cast<uint32_t>(static_cast<uint8_t>(s[s.size() - 4 + static_cast<size_t>(i)])) << (8 * i);
    if (Crc32(s.data(), s.size() - 4) != all) return false;
    inode = Get64(s.data() + 8);
    oldEnd = static_cast<int64_t>(Get64(s.data() + 16));
    oldSize = static_cast<int64_t>(Get64(s.data() + 24));
    newSize = static_cast<int64_t>(Get64(s.data() + 32));
    newCrc = 0;
    for (int i = 0; i < 4; ++i)
      newCrc |= static_cast<uint32_t>(static_cast<uint8_t>(s[40 + static_cast<size_t>(i)])) << (8 * i);
    oldTrailer = s.substr(kHead, s.size() - kHead - 4);
    return oldEnd >= 0 && oldSize - oldEnd == static_cast<int64_t>(oldTrailer.size());
  }
};

// ------------------------------------------------------------ life cycle

TSynBigTable::TSynBigTable(const std::filesystem::path& fileName, TFileOpenMode mode)
    : fFileName(fileName), fMode(mode) {
  OpenFile();
}

TSynBigTable::TSynBigTable(const std::filesystem::path& fileName, TFileOpenMode mode, TDontOpen)
    : fFileName(fileName), fMode(mode) {}

TSynBigTable::~TSynBigTable() {
  try {
    CloseFile();
  } catch (...) {
    // A destructor must not throw; the journal keeps the file recoverable.
  }
}

void TSynBigTable::CloseFile() {
  if (!fOpen) return;
  UpdateToFile(false, true);
  fFile.Close();
  fOpen = false;
  // Nothing is in flight any more: leave no spent journal behind. One that
  // could not be read (no descriptor left) may hold an unfinished save that
  // the next open must apply: it stays.
  if (!ReadOnly()) {
    Journal j;
    int unreadable = 0;
    if (!ReadJournal(j, &unreadable) && unreadable == 0) platform::RemoveFile(JournalName());
  }
}

std::filesystem::path TSynBigTable::JournalName() const {
  return std::filesystem::path(fFileName.string() + ".~jnl");
}

std::filesystem::path TSynBigTable::RewriteName() const {
  return std::filesystem::path(fFileName.string() + ".~new");
}

void TSynBigTable::ResetState() {
  fCount = 0;
  fCurrentID = 0;
  fCurrentInMemoryDataSize = 0;
  fInMemoryData.clear();
  fInMemoryID.clear();
  fModified = false;
  fID.clear();
  fOffset.clear();
  fOffset64 = false;
  fDeleted.clear();
  fAliasSource.clear();
  fAliasReal.clear();
  fAliasRealSorted.clear();
  fFileSize = 0;
  fRefused = false;
  fOpenError.clear();
  fPrevTail.clear();
  fPrevTrailerAt = 0;
  TrailerStep(tsRead, nullptr, nullptr);  // the kind's section, emptied
}

void TSynBigTable::OpenFile() {
  // A kind is known by its magic: a class that claims another kind's magic
  // would read and write that kind's files with the wrong trailer section.
  const uint32_t magic = InternalMagic();
  const char* owner = magic == kMagicPlain       ? "bigtable::TSynBigTable"
                      : magic == kMagicKeyed     ? "bigtable::TSynBigTableString"
                      : magic == kMagicRecord    ? "bigtable::TSynBigTableRecord"
                      : magic == kMagicMetaData  ? "bigtable::TSynBigTableMetaData"
                                                 : nullptr;
  if (owner && KindName() != owner)
    throw ESynException(KindName() + " shall have its own InternalMagic");
  ResetState();
  fOpen = true;
  if (ReadOnly())
    OpenReadOnly();
  else
    OpenWriter();
}

void TSynBigTable::OpenWriter() {
  platform::RemoveFile(RewriteName());
  if (!RecoverJournal()) {
    // An interrupted save that could not be applied: the file lacks its
    // trailer until it is, so the table is refused and the journal kept.
    fRefused = true;
    TrailerStep(tsAfterOpen, nullptr, nullptr);
    return;
  }
  if (!fFile.OpenWrite(fFileName, kTableFileMode, kOwnFile)) {
    // No usable file: an empty table that keeps nothing.
    const std::string reason = std::generic_category().message(errno);
    fRefused = true;
    fOpenError = "cannot open " + fFileName.string() + ": " + reason;
    TrailerStep(tsAfterOpen, nullptr, nullptr);
    return;
  }
  int64_t size = fFile.Size();
  if (size < 16) {
    // Too short to hold a table: start a new one.
    if (size > 0) fFile.Truncate(0);
    TrailerStep(tsAfterOpen, nullptr, nullptr);
    return;
  }
  bool ok = false;
  try {
    ok = LoadFromFile(size);
  } catch (const ESynException&) {
    ok = false;
  }
  if (!ok) MoveAsideAndCreate();
}

void TSynBigTable::MoveAsideAndCreate() {
  fFile.Close();
  std::filesystem::path aside = fFileName.string() + ".corrupt-" + TimeStamp();
  for (int n = 1; std::filesystem::exists(aside); ++n)
    aside = fFileName.string() + ".corrupt-" + TimeStamp() + "-" + std::to_string(n);
  platform::RenameFile(fFileName, aside);
  platform::SyncFolderOf(fFileName);
  fMovedAsideTo = aside;
  ResetState();
  if (!fFile.Create(fFileName, kTableFileMode, kOwnFile)) {
    const std::string reason = std::generic_category().message(errno);
    fRefused = true;
    fOpenError = "cannot create " + fFileName.string() + ": " + reason;
  }
  TrailerStep(tsAfterOpen, nullptr, nullptr);
}

void TSynBigTable::OpenReadOnly() {
  std::string reason = "the file keeps changing";
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // A busy writer usually finishes its save within a millisecond.
    if (attempt > 0) std::this_thread::sleep_for(attempt < 4 ? kOpenRetryDelay / 20 : kOpenRetryDelay);
    ResetState();
    if (!fFile.OpenRead(fFileName, kOwnFile)) {
      const int error = errno;
      // No file: an empty table; a reader never creates one. A file that is
      // there but cannot be opened (no descriptor left, not readable, not
      // the user's) is no empty table: the reader is refused and says why.
      if (error != ENOENT && error != ENOTDIR) {
        fRefused = true;
        fOpenError = "cannot open " + fFileName.string() + ": " + std::generic_category().message(error);
      }
      TrailerStep(tsAfterOpen, nullptr, nullptr);
      return;
    }
    // A save under way: the state before it is whole in its journal.
    auto fromJournal = [this](const Journal& j) {
      if (j.inode != fFile.Inode() || fFile.Size() < j.oldEnd) return false;
      ResetState();
      try {
        if (j.oldSize < 16) {
          TrailerStep(tsAfterOpen, nullptr, nullptr);
          return true;
        }
        return DecodeWholeTrailer(j.oldTrailer, j.oldSize);
      } catch (const ESynException&) {
        return false;
      }
    };
    Journal before;
    if (ReadJournal(before)) {
      if (fromJournal(before)) return;
      continue;
    }
    platform::FileStat stamp, stampAfter{-1, {-1, 0}, 0};
    fFile.Stat(stamp);
    const int64_t size = stamp.size;
    if (size < 16) {
      TrailerStep(tsAfterOpen, nullptr, nullptr);
      return;
    }
    std::string tail;
    bool got = ReadTail(size, tail);
    // A save that started meanwhile leaves a complete journal before it
    // touches the file (a journal cut short means it did not yet); one that
    // also finished changed the file's size and time.
    Journal after;
    bool journal = ReadJournal(after);
    if (journal && fromJournal(after)) return;
    fFile.Stat(stampAfter);
    if (journal || size != stampAfter.size || stamp.mtime != stampAfter.mtime) continue;
    // What was read is what the file holds: decode it, no retry on damage.
    reason = "the trailer fails its checks";
    try {
      if (got && DecodeWholeTrailer(tail, size)) return;
    } catch (const ESynException& e) {
      reason = e.what();
    }
    break;
  }
  ResetState();
  fRefused = true;
  fOpenError = "busy or damaged: " + fFileName.string() + ": " + reason;
  fFile.Close();
}

bool TSynBigTable::ReadTail(int64_t size, std::string& tail) const {
  uint8_t last[8];
  if (!fFile.ReadAllAt(size - 8, last, 8)) return false;
  TFileBufferReader rd(last, 8);
  auto len = static_cast<int32_t>(rd.ReadCardinal());
  if (len <= 8 || len > size) return false;
  tail.resize(static_cast<size_t>(len));
  return fFile.ReadAllAt(size - len, tail.data(), len);
}

bool TSynBigTable::ReadJournal(Journal& j, int* unreadable) const {
  if (unreadable) *unreadable = 0;
  platform::File f;
  if (!f.OpenRead(JournalName(), kOwnFile)) {
    if (unreadable && errno != ENOENT && errno != ENOTDIR) *unreadable = errno;
    return false;
  }
  int64_t size = f.Size();
  if (size < 0) {
    if (unreadable) *unreadable = errno;
    return false;
  }
  if (size == 0 || size > (int64_t{1} << 31)) return false;
  std::string s(static_cast<size_t>(size), '\0');
  if (!f.ReadAllAt(0, s.data(), size)) {
    if (unreadable) *unreadable = errno != 0 ? errno : EIO;
    return false;
  }
  return j.Decode(s);
}

bool TSynBigTable::RecoverJournal() {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(JournalName(), ec))) return true;
  Journal j;
  int unreadable = 0;
  if (!ReadJournal(j, &unreadable)) {
    if (unreadable != 0) {
      // The table cannot be opened until its journal can be read. The
      // text names the journal where it is the cause (another user's file,
      // not a regular file, unreadable), the table where the process ran
      // short of descriptors or memory.
      const bool shortage = unreadable == EMFILE || unreadable == ENFILE || unreadable == ENOMEM;
      fOpenError = "cannot open " + (shortage ? fFileName : JournalName()).string() + ": " +
                   std::generic_category().message(unreadable);
      return false;
    }
    // Read, and it does not decode: cut short before the save touched the
    // file, or made invalid by the save's commit. It has served.
    platform::RemoveFile(JournalName());
    platform::SyncFolderOf(fFileName);
    return true;
  }
  platform::File f;
  if (!f.OpenWrite(fFileName, std::nullopt, kOwnFile)) {
    fOpenError = "cannot open " + fFileName.string() + ": " + std::generic_category().message(errno);
    return false;
  }
  // A journal of another file (the table was replaced since) would make
  // every reader retry and refuse; it is of no use to this one.
  if (f.Inode() == j.inode) {
    int64_t size = f.Size();
    bool completed = false;
    if (size == j.newSize && j.newSize >= j.oldEnd) {
      std::string tail(static_cast<size_t>(j.newSize - j.oldEnd), '\0');
      completed = f.ReadAllAt(j.oldEnd, tail.data(), static_cast<int64_t>(tail.size())) &&
                  Crc32(tail.data(), tail.size()) == j.newCrc;
    }
    if (!completed) {
      // Put back the state before the interrupted save. Should this fail,
      // the exception leaves the journal for the next open.
      f.Truncate(j.oldEnd);
      f.WriteAt(j.oldEnd, j.oldTrailer.data(), static_cast<int64_t>(j.oldTrailer.size()));
    }
    f.Sync();
  }
  platform::RemoveFile(JournalName());
  platform::SyncFolderOf(fFileName);
  return true;
}

bool TSynBigTable::LoadFromFile(int64_t size) {
  std::string tail;
  if (!ReadTail(size, tail) || !DecodeWholeTrailer(tail, size)) return false;
  fPrevTail = std::move(tail);
  fPrevTrailerAt = 0;
  return true;
}

bool TSynBigTable::DecodeWholeTrailer(const std::string& tail, int64_t fileSize) {
  // `tail` runs from the end of the records to the end of the file.
  if (tail.size() < 8) return false;
  TFileBufferReader rd(tail.data() + tail.size() - 8, 8);
  auto len = static_cast<int32_t>(rd.ReadCardinal());
  uint32_t magic = rd.ReadCardinal();
  if (magic != InternalMagic() || len <= 8 || static_cast<size_t>(len) != tail.size()) return false;
  if (!DecodeTrailer(tail.substr(0, tail.size() - 8), fileSize - len, fileSize)) return false;
  fFileSize = fileSize;
  return true;
}

bool TSynBigTable::DecodeTrailer(const std::string& trailer, int64_t recordsEnd, int64_t fileSize) {
  TFileBufferReader rd(trailer.data(), trailer.size());
  // No valid array can declare more values than the file has bytes.
  rd.SetMaxArrayCount(static_cast<uint64_t>(fileSize));
  uint32_t count = rd.ReadVarUInt32();
  uint32_t deleted = rd.ReadVarUInt32();
  uint32_t aliases = rd.ReadVarUInt32();
  if (count > 0x7fffffffu || count < deleted || count < aliases ||
      count > static_cast<uint64_t>(fileSize))
    return false;
  fReadLiveCount = static_cast<int>(count - deleted - aliases);
  TrailerStep(tsRead, &rd, nullptr);
  if (count == 0) {
    if (recordsEnd != 0) return false;
    TrailerStep(tsAfterOpen, nullptr, nullptr);
    return true;
  }
  fCurrentID = rd.ReadVarUInt32();
  if (fCurrentID == 0) return false;
  auto readArray = [&](std::vector<uint32_t>& v, uint32_t expected) {
    v.clear();
    int n = rd.ReadVarUInt32Array(v);
    if (n != static_cast<int>(expected)) return false;
    v.resize(expected);
    return true;
  };
  if (!readArray(fID, count) || !readArray(fDeleted, deleted) ||
      !readArray(fAliasSource, aliases) || !readArray(fAliasReal, aliases))
    return false;
  uint8_t flag = rd.ReadByte();
  fOffset.clear();
  if (flag == 0) {
    std::vector<uint32_t> ends;
    if (!readArray(ends, count)) return false;
    fOffset.assign(ends.begin(), ends.end());
  } else if (flag == 1) {
    if (rd.ReadVarUInt64Array(fOffset) != static_cast<int>(count)) return false;
    fOffset.resize(count);
    fOffset64 = true;
  } else {
    return false;
  }
  if (rd.Remaining() != 0) return false;
  // Everything the engine later trusts: IDs ascending and given out, record
  // ends ascending and meeting the trailer exactly, sorted lists sorted.
  for (size_t i = 0; i < count; ++i) {
    if (fID[i] == 0 || fID[i] > fCurrentID || (i > 0 && fID[i] <= fID[i - 1])) return false;
    if (i > 0 && fOffset[i] < fOffset[i - 1]) return false;
  }
  if (static_cast<int64_t>(fOffset[count - 1]) != recordsEnd) return false;
  auto ascending = [](const std::vector<uint32_t>& v) {
    return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end();
  };
  if (!ascending(fDeleted) || !ascending(fAliasSource)) return false;
  // Deleted IDs and alias pairs must name stored records, and a version
  // may belong to one record only: otherwise the live count would not
  // match what a walk finds.
  auto stored = [this](uint32_t id) { return std::binary_search(fID.begin(), fID.end(), id); };
  for (uint32_t id : fDeleted)
    if (!stored(id)) return false;
  std::vector<uint32_t> targets(fAliasReal);
  std::sort(targets.begin(), targets.end());
  if (std::adjacent_find(targets.begin(), targets.end()) != targets.end()) return false;
  for (size_t i = 0; i < aliases; ++i) {
    uint32_t src = fAliasSource[i], dst = fAliasReal[i];
    if (!stored(src) || !stored(dst) || dst <= src || IsDeleted(src) || IsDeleted(dst) ||
        std::binary_search(targets.begin(), targets.end(), src) ||
        std::binary_search(fAliasSource.begin(), fAliasSource.end(), dst))
      return false;
  }
  fCount = static_cast<int>(count);
  TrailerStep(tsAfterOpen, nullptr, nullptr);
  return true;
}

// ------------------------------------------------------------ saving

void TSynBigTable::UpdateToFile(bool forceFlushOnDisk, bool /*dontReopenReadBuffer*/) {
  if (fRefused || ReadOnly() || !fModified || !fFile.IsOpen()) return;
  std::unique_lock lock(fLock);
  SaveLocked(forceFlushOnDisk, true);
}

void TSynBigTable::WriteTrailer(TFileBufferWriter& wr, int count, uint32_t currentID,
                                const std::vector<uint32_t>& ids, const std::vector<uint32_t>& deleted,
                                const std::vector<uint32_t>& aliasSource,
                                const std::vector<uint32_t>& aliasReal, const std::vector<uint64_t>& ends,
                                bool offset64) {
  const int64_t trailerStart = wr.TotalWritten();
  wr.WriteVarUInt32(static_cast<uint32_t>(count));
  wr.WriteVarUInt32(static_cast<uint32_t>(deleted.size()));
  wr.WriteVarUInt32(static_cast<uint32_t>(aliasSource.size()));
  TrailerStep(tsWrite, nullptr, &wr);
  wr.WriteVarUInt32(currentID);
  wr.WriteVarUInt32Array(ids, wkSorted);
  wr.WriteVarUInt32Array(deleted, wkSorted);
  wr.WriteVarUInt32Array(aliasSource, wkSorted);
  wr.WriteVarUInt32Array(aliasReal, wkVarUInt32);
  wr.Write1(offset64 ? 1 : 0);
  if (offset64) {
    wr.WriteVarUInt64DynArray(ends.data(), count, true);
  } else {
    std::vector<uint32_t> ends32(ends.begin(), ends.end());
    wr.WriteVarUInt32Array(ends32, wkOffsetU);
  }
  wr.Write4(static_cast<int32_t>(wr.TotalWritten() - trailerStart + 8));
  wr.Write4(static_cast<int32_t>(InternalMagic()));
}

void TSynBigTable::SaveLocked(bool forceFlushOnDisk, bool useJournal) {
  TrailerStep(tsBeforeSave, nullptr, nullptr);
  const int64_t oldEnd = fCount > 0 ? static_cast<int64_t>(fOffset[static_cast<size_t>(fCount - 1)]) : 0;
  // The new state is built on top of the old one and undone when any write
  // fails: the stored lists only grow at their ends, so the old state is
  // their old length, plus the deleted IDs of waiting records this save
  // drops and the physical indexes it moves.
  const int oldCount = fCount;
  const bool oldOffset64 = fOffset64;
  std::vector<uint32_t> droppedDeleted;
  std::vector<int32_t> newIndexs;  // filled once a waiting record is dropped
  auto undo = [&] {
    fCount = oldCount;
    fID.resize(static_cast<size_t>(oldCount));
    fOffset.resize(static_cast<size_t>(oldCount));
    fOffset64 = oldOffset64;
    for (uint32_t id : droppedDeleted) InsertSorted(fDeleted, id);
    if (!newIndexs.empty()) {
      // Back from the new physical indexes to the old ones.
      std::vector<int32_t> back(newIndexs.size(), -1);
      for (size_t k = 0; k < newIndexs.size(); ++k)
        if (newIndexs[k] >= 0) back[static_cast<size_t>(newIndexs[k])] = static_cast<int32_t>(k);
      PhysicalIndexesMoved(back);
    }
  };
  // The buffers of a save are kept from one save to the next: a large
  // table's trailer is rewritten at each save and fresh memory costs more
  // than the copying.
  std::string& tail = fSaveBuffer;
  tail.clear();
  int64_t trailerStart = 0;
  try {
    tail.reserve(static_cast<size_t>(fCurrentInMemoryDataSize + std::max<int64_t>(fFileSize - oldEnd, 0)) +
                 4096);
    TFileBufferWriter wr(&tail, kSaveBufLen);
    if (!fInMemoryData.empty()) {
      int64_t end = oldEnd + fCurrentInMemoryDataSize;
      if (end > k64BitLimit) fOffset64 = true;
      int64_t pos = oldEnd;
      const int firstPending = fCount;
      for (size_t i = 0; i < fInMemoryData.size(); ++i) {
        uint32_t id = fInMemoryID[i];
        auto del = std::lower_bound(fDeleted.begin(), fDeleted.end(), id);
        if (del != fDeleted.end() && *del == id) {
          // Added and deleted before any save: never written. The records
          // after it move down one place, and so must their physical indexes.
          fDeleted.erase(del);
          droppedDeleted.push_back(id);
          if (newIndexs.empty()) {
            newIndexs.resize(static_cast<size_t>(firstPending) + fInMemoryData.size());
            for (size_t k = 0; k < newIndexs.size(); ++k)
              newIndexs[k] = k < static_cast<size_t>(firstPending) + i ? static_cast<int32_t>(k) : -1;
          }
          continue;
        }
        if (!newIndexs.empty()) newIndexs[static_cast<size_t>(firstPending) + i] = fCount;
        const std::string& d = fInMemoryData[i];
        wr.Write(d.data(), static_cast<int64_t>(d.size()));
        pos += static_cast<int64_t>(d.size());
        fID.push_back(id);
        fOffset.push_back(static_cast<uint64_t>(pos));
        ++fCount;
      }
      if (!newIndexs.empty()) PhysicalIndexesMoved(newIndexs);
    }

    trailerStart = wr.TotalWritten();
    WriteTrailer(wr, fCount, fCurrentID, fID, fDeleted, fAliasSource, fAliasReal, fOffset, fOffset64);
    wr.Flush();
  } catch (...) {
    undo();
    throw;
  }

  const int64_t newSize = oldEnd + static_cast<int64_t>(tail.size());
  platform::File journal;
  // The old trailer: as this table wrote or read it last, else from the
  // file.
  std::string_view oldTrailer;
  std::string readBack;
  const int64_t oldSize = std::max(fFileSize, oldEnd);
  {
    const auto oldLen = static_cast<size_t>(oldSize - oldEnd);
    if (fPrevTail.size() >= fPrevTrailerAt && fPrevTail.size() - fPrevTrailerAt == oldLen) {
      oldTrailer = std::string_view(fPrevTail).substr(fPrevTrailerAt);
    } else {
      readBack.resize(oldLen);
      if (!fFile.ReadAllAt(oldEnd, readBack.data(), static_cast<int64_t>(oldLen))) readBack.clear();
      oldTrailer = readBack;
    }
  }
  bool touched = false;  // the file itself was written to
  try {
    if (useJournal) {
      if (!fJournalState) fJournalState = std::make_unique<Journal>();
      Journal& j = *fJournalState;
      j.inode = fFile.Inode();
      j.oldEnd = oldEnd;
      j.newSize = newSize;
      j.newCrc = Crc32(tail.data(), tail.size());
      j.oldSize = oldEnd + static_cast<int64_t>(oldTrailer.size());
      std::string& header = fJournalBuffer;
      j.EncodeHeader(header);
      const uint32_t all = Crc32(oldTrailer.data(), oldTrailer.size(), Crc32(header.data(), header.size()));
      char crc[4];
      for (int i = 0; i < 4; ++i) crc[i] = static_cast<char>(all >> (8 * i));
      // The journal file stays between saves (made invalid at each commit),
      // so that a durable save need not flush the folder each time.
      const bool fresh = !std::filesystem::exists(JournalName());
      if (!journal.OpenWrite(JournalName(), kTableFileMode, kOwnFile))
        throw ESynException("cannot create " + JournalName().string());
      const auto h = static_cast<int64_t>(header.size());
      const auto n = static_cast<int64_t>(oldTrailer.size());
      journal.WriteAt(0, header.data(), h);
      journal.WriteAt(h, oldTrailer.data(), n);
      journal.WriteAt(h + n, crc, 4);
      journal.Truncate(h + n + 4);
      if (forceFlushOnDisk) {
        journal.Sync();
        if (fresh) platform::SyncFolderOf(fFileName);
      }
    }
    auto stage = [](int n) {
      if (SaveStageHook) SaveStageHook(n);
    };
    stage(1);
    touched = true;
    const auto half = static_cast<int64_t>(tail.size() / 2);
    fFile.WriteAt(oldEnd, tail.data(), half);
    stage(2);
    fFile.WriteAt(oldEnd + half, tail.data() + half, static_cast<int64_t>(tail.size()) - half);
    stage(3);
    // A failed save may have left the file longer than this one makes it.
    if (std::max(fFileSize, fFile.Size()) > newSize) fFile.Truncate(newSize);
    if (forceFlushOnDisk) fFile.Sync();
    stage(4);
  } catch (...) {
    undo();
    if (touched) {
      // Put the old trailer back. Should that fail too, the journal still
      // holds it and the next open (or the next save) restores the file.
      try {
        fFile.WriteAt(oldEnd, oldTrailer.data(), static_cast<int64_t>(oldTrailer.size()));
        fFile.Truncate(oldEnd + static_cast<int64_t>(oldTrailer.size()));
        if (forceFlushOnDisk) fFile.Sync();
        if (useJournal && journal.IsOpen()) journal.WriteAt(0, std::string(8, '\0').data(), 8);
      } catch (...) {
      }
    } else if (useJournal && journal.IsOpen()) {
      try {
        journal.WriteAt(0, std::string(8, '\0').data(), 8);
      } catch (...) {
      }
    }
    throw;
  }
  // The commit. Should it be lost with the power, the journal's recorded
  // new bytes match the flushed file and the next open keeps the save.
  // Clearing the magic is enough: the file keeps its pages for the next
  // save, which writes over them. Should clearing it fail, the file holds
  // the whole new state and the journal says so: it is committed anyway.
  if (useJournal) {
    try {
      journal.WriteAt(0, std::string(8, '\0').data(), 8);
    } catch (...) {
    }
  }
  fInMemoryData.clear();
  fInMemoryID.clear();
  fCurrentInMemoryDataSize = 0;
  fModified = false;
  fFileSize = newSize;
  // Keep this tail: its trailer is what the next save must journal.
  std::swap(fSaveBuffer, fPrevTail);
  fPrevTrailerAt = static_cast<size_t>(trailerStart);
}

// ------------------------------------------------------------ changes

uint32_t TSynBigTable::AddLocked(std::string_view data, uint32_t forcedID, int* physicalIndex) {
  uint32_t id;
  if (forcedID == 0) {
    id = fCurrentID + 1;
  } else {
    // The ID given out last is taken too: two records would share it.
    if (forcedID <= fCurrentID) return 0;
    id = forcedID;
  }
  fCurrentID = id;
  fModified = true;
  fInMemoryData.emplace_back(data);
  fInMemoryID.push_back(id);
  if (physicalIndex) *physicalIndex = fCount + static_cast<int>(fInMemoryData.size()) - 1;
  fCurrentInMemoryDataSize += static_cast<int64_t>(data.size());
  return id;
}

uint32_t TSynBigTable::Add(std::string_view data, uint32_t forcedID, int* physicalIndex,
                           int /*oldPhysicalIndex*/) {
  if (fRefused || ReadOnly()) return 0;
  uint32_t id;
  {
    std::unique_lock lock(fLock);
    id = AddLocked(data, forcedID, physicalIndex);
  }
  if (id && fCurrentInMemoryDataSize > kMaxInMemoryDataSize) UpdateToFile(false, false);
  return id;
}

uint32_t TSynBigTable::Update(uint32_t aID, std::string_view data, int* physicalIndexOld,
                              int* physicalIndexNew) {
  if (fRefused || ReadOnly()) return 0;
  int phys;
  uint32_t previous;
  {
    std::unique_lock lock(fLock);
    if (aID == 0 || aID > fCurrentID || IsDeleted(aID) || IsAliasTarget(aID)) return 0;
    phys = IDToIndex(aID, true);
    if (phys < 0) return 0;
    if (physicalIndexOld) *physicalIndexOld = phys;
    if (phys >= fCount) {
      // The current version still waits in memory: replace it.
      std::string& cur = fInMemoryData[static_cast<size_t>(phys - fCount)];
      fCurrentInMemoryDataSize += static_cast<int64_t>(data.size()) - static_cast<int64_t>(cur.size());
      cur.assign(data);
      fModified = true;
      if (physicalIndexNew) *physicalIndexNew = phys;
      return aID;
    }
    previous = AliasTargetOf(aID);
  }
  // Through the kind's Add, so that descendants keep their indexes.
  int newPhys = -1;
  uint32_t newID = Add(data, 0, &newPhys, phys);
  if (newID == 0) return 0;
  std::unique_lock lock(fLock);
  auto it = std::lower_bound(fAliasSource.begin(), fAliasSource.end(), aID);
  if (previous != 0) {
    InsertSorted(fDeleted, previous);
    fAliasReal[static_cast<size_t>(it - fAliasSource.begin())] = newID;
  } else {
    fAliasReal.insert(fAliasReal.begin() + (it - fAliasSource.begin()), newID);
    fAliasSource.insert(it, aID);
  }
  DropAliasRealSorted();
  if (physicalIndexNew) *physicalIndexNew = newPhys;
  return newID;
}

bool TSynBigTable::Delete(uint32_t aID, int* physicalIndex) {
  if (aID == 0 || fRefused || ReadOnly()) return false;
  std::unique_lock lock(fLock);
  if (IsAliasTarget(aID)) return false;
  int phys = IDToIndex(aID, true);
  if (phys < 0) return false;
  if (!InsertSorted(fDeleted, aID)) return false;
  fModified = true;
  auto it = std::lower_bound(fAliasSource.begin(), fAliasSource.end(), aID);
  if (it != fAliasSource.end() && *it == aID) {
    auto k = it - fAliasSource.begin();
    InsertSorted(fDeleted, fAliasReal[static_cast<size_t>(k)]);
    fAliasReal.erase(fAliasReal.begin() + k);
    fAliasSource.erase(it);
    DropAliasRealSorted();
  }
  if (physicalIndex) *physicalIndex = phys;
  return true;
}

// ------------------------------------------------------------ lookups

bool TSynBigTable::IsDeleted(uint32_t id) const { return InSorted(fDeleted, id); }

uint32_t TSynBigTable::AliasTargetOf(uint32_t source) const {
  auto it = std::lower_bound(fAliasSource.begin(), fAliasSource.end(), source);
  if (it == fAliasSource.end() || *it != source) return 0;
  return fAliasReal[static_cast<size_t>(it - fAliasSource.begin())];
}

uint32_t TSynBigTable::AliasSourceOf(uint32_t target) const {
  if (fAliasSource.empty()) return 0;
  if (fAliasRealSorted.size() != fAliasSource.size()) {
    fAliasRealSorted.clear();
    for (size_t i = 0; i < fAliasSource.size(); ++i)
      fAliasRealSorted.emplace_back(fAliasReal[i], fAliasSource[i]);
    std::sort(fAliasRealSorted.begin(), fAliasRealSorted.end());
  }
  auto it = std::lower_bound(fAliasRealSorted.begin(), fAliasRealSorted.end(),
                             std::make_pair(target, uint32_t{0}));
  if (it == fAliasRealSorted.end() || it->first != target) return 0;
  return it->second;
}

bool TSynBigTable::IsAliasTarget(uint32_t id) const { return AliasSourceOf(id) != 0; }

uint32_t TSynBigTable::IDAt(int physicalIndex) const {
  if (physicalIndex < 0) return 0;
  if (physicalIndex < fCount) return fID[static_cast<size_t>(physicalIndex)];
  auto p = static_cast<size_t>(physicalIndex - fCount);
  return p < fInMemoryID.size() ? fInMemoryID[p] : 0;
}

int TSynBigTable::IDToIndex(uint32_t aID, bool handleAliases) const {
  if (aID == 0 || aID > fCurrentID) return -1;
  if (handleAliases) {
    uint32_t target = AliasTargetOf(aID);
    if (target) aID = target;
  }
  auto it = std::lower_bound(fID.begin(), fID.end(), aID);
  if (it != fID.end() && *it == aID) return static_cast<int>(it - fID.begin());
  auto m = std::lower_bound(fInMemoryID.begin(), fInMemoryID.end(), aID);
  if (m != fInMemoryID.end() && *m == aID) return fCount + static_cast<int>(m - fInMemoryID.begin());
  return -1;
}

uint32_t TSynBigTable::PhysicalIndexToID(int physicalIndex, bool handleAliases) const {
  uint32_t id = IDAt(physicalIndex);
  if (id && handleAliases) {
    uint32_t source = AliasSourceOf(id);
    if (source) id = source;
  }
  return id;
}

int64_t TSynBigTable::GetOffset(int index) const {
  if (index < 0 || index >= fCount) return 0;
  return static_cast<int64_t>(fOffset[static_cast<size_t>(index)]);
}

int TSynBigTable::GetCount() const {
  return fCount + static_cast<int>(fInMemoryData.size()) - static_cast<int>(fDeleted.size()) -
         static_cast<int>(fAliasSource.size());
}

std::string_view TSynBigTable::ReadStored(int index, std::string& temp) const {
  int64_t start = GetOffset(index - 1);
  int64_t end = GetOffset(index);
  temp.resize(static_cast<size_t>(end - start));
  if (!fFile.ReadAllAt(start, temp.data(), end - start)) return {};
  return temp;
}

std::string_view TSynBigTable::GetPointerFromPhysicalIndex(int physicalIndex, std::string& temp) const {
  std::string_view raw;
  if (physicalIndex < 0) return {};
  if (physicalIndex < fCount) {
    raw = ReadStored(physicalIndex, temp);
  } else {
    auto p = static_cast<size_t>(physicalIndex - fCount);
    if (p >= fInMemoryData.size()) return {};
    raw = fInMemoryData[p];
  }
  if (fReadConverter && !raw.empty()) {
    std::string out;
    fReadConverter(raw, out);
    temp = std::move(out);
    return temp;
  }
  return raw;
}

bool TSynBigTable::Get(uint32_t aID, std::string& data) const {
  // A walk's callback may read again: it already holds the read lock.
  std::shared_lock lock(fLock, std::defer_lock);
  if (tWalking != this) lock.lock();
  data.clear();
  if (IsDeleted(aID)) return false;
  int phys = IDToIndex(aID, true);
  if (phys < 0) return false;
  std::string temp;
  std::string_view v = GetPointerFromPhysicalIndex(phys, temp);
  if (v.data() == temp.data())
    data = std::move(temp);
  else
    data.assign(v);
  return true;
}

int64_t TSynBigTable::GetLength(uint32_t aID) const {
  std::string d;
  if (!Get(aID, d)) return -1;
  return static_cast<int64_t>(d.size());
}

bool TSynBigTable::Get(uint32_t aIDFirst, uint32_t aIDLast, std::vector<std::string>& data) const {
  data.clear();
  if (aIDLast < aIDFirst) return true;
  bool all = true;
  for (uint64_t id = aIDFirst; id <= aIDLast; ++id) {
    data.emplace_back();
    all = Get(static_cast<uint32_t>(id), data.back()) && all;
  }
  return all;
}

std::optional<std::string> TSynBigTable::GetAsStream(uint32_t aID) const {
  std::string d;
  if (!Get(aID, d)) return std::nullopt;
  return d;
}

bool TSynBigTable::GetPart(uint32_t aID, int64_t offset, int64_t len, std::string& data) const {
  data.clear();
  std::string temp;
  std::string_view v = GetPointer(aID, temp);
  if (v.data() == nullptr || offset < 0 || offset >= static_cast<int64_t>(v.size()) || len <= 0)
    return false;
  data.assign(v.substr(static_cast<size_t>(offset), static_cast<size_t>(len)));
  return true;
}

std::string_view TSynBigTable::GetPointer(uint32_t aID, std::string& temp) const {
  std::shared_lock lock(fLock, std::defer_lock);
  if (tWalking != this) lock.lock();
  if (IsDeleted(aID)) return {};
  int phys = IDToIndex(aID, true);
  if (phys < 0) return {};
  std::string_view v = GetPointerFromPhysicalIndex(phys, temp);
  // An empty record is still a record: give it an address.
  if (v.data() == nullptr) {
    temp.clear();
    return std::string_view(temp.data(), 0);
  }
  return v;
}

uint32_t TSynBigTable::AddFile(const std::filesystem::path& aFileName) {
  platform::File f;
  if (!f.OpenRead(aFileName)) return 0;
  const int64_t size = f.Size();
  if (size <= 0) return 0;
  std::string data(static_cast<size_t>(size), '\0');
  if (!f.ReadAllAt(0, data.data(), size)) return 0;
  return Add(data);
}

bool TSynBigTable::FileFormatCheck(const std::filesystem::path& aFileName, uint32_t magic) {
  try {
    platform::File f;
    if (!f.OpenRead(aFileName)) return false;
    const int64_t size = f.Size();
    uint8_t last[4];
    if (size <= 4 || !f.ReadAllAt(size - 4, last, 4)) return false;
    TFileBufferReader rd(last, 4);
    return rd.ReadCardinal() == magic;
  } catch (...) {
    return false;
  }
}

void TSynBigTable::Clear() {
  if (ReadOnly()) return;
  {
    std::unique_lock lock(fLock);
    fFile.Close();
    platform::RemoveFile(fFileName);
    platform::RemoveFile(JournalName());
    platform::SyncFolderOf(fFileName);
  }
  OpenFile();
}

std::string TSynBigTable::KindName() const {
  int status = 0;
  const char* raw = typeid(*this).name();
  char* name = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string result = status == 0 && name ? name : raw;
  std::free(name);
  return result;
}

// ------------------------------------------------------------ iteration

void TSynBigTable::GetIterating(const TSynBigTableIterateEvent& callBack,
                                TSynBigTableIterationOrder order, bool dontRetrieveData) const {
  std::shared_lock lock(fLock, std::defer_lock);
  if (tWalking != this) lock.lock();
  // Marks this thread as inside a walk of this table until the walk ends.
  struct TWalkMark {
    const TSynBigTable* previous;
    explicit TWalkMark(const TSynBigTable* t) : previous(tWalking) { tWalking = t; }
    ~TWalkMark() { tWalking = previous; }
  } mark(this);
  const int total = fCount + static_cast<int>(fInMemoryData.size());
  // Stored records are read in large pieces: walks are sequential.
  std::string window;
  int64_t windowStart = 0;
  std::string temp;
  auto dataAt = [&](int phys) -> std::string_view {
    if (dontRetrieveData) return {};
    if (phys >= fCount || fReadConverter) return GetPointerFromPhysicalIndex(phys, temp);
    int64_t start = GetOffset(phys - 1), end = GetOffset(phys);
    if (start < windowStart || end > windowStart + static_cast<int64_t>(window.size())) {
      int64_t len = std::max(end - start, std::min(kWalkWindow, GetOffset(fCount - 1) - start));
      window.resize(static_cast<size_t>(len));
      int64_t got = fFile.ReadAt(start, window.data(), len);
      window.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
      windowStart = start;
      if (end > windowStart + static_cast<int64_t>(window.size())) return {};
    }
    return std::string_view(window).substr(static_cast<size_t>(start - windowStart),
                                           static_cast<size_t>(end - start));
  };
  for (int phys = 0; phys < total; ++phys) {
    uint32_t id = IDAt(phys);
    if (IsDeleted(id)) continue;
    uint32_t source = AliasSourceOf(id);     // id is a hidden version of `source`
    uint32_t target = AliasTargetOf(id);     // id was updated to `target`
    uint32_t reportID = id;
    int dataIndex = phys;
    switch (order) {
      case ioPhysical:
      case ioInternalPhysical:
        if (target) continue;
        if (source) reportID = source;
        break;
      case ioID:
      case ioInternalID:
        if (source) continue;
        if (target) {
          dataIndex = IDToIndex(target, false);
          if (dataIndex < 0) continue;
        }
        break;
      default:
        if (source || target) continue;
        break;
    }
    if (order == ioInternalPhysical || order == ioInternalID) {
      if (!callBack(reportID, dataIndex, {})) return;
      continue;
    }
    std::string_view data = dataAt(dataIndex);
    if (!callBack(reportID, dataIndex, data)) return;
  }
}

int TSynBigTable::GetAllIDs(std::vector<uint32_t>& ids, TSynBigTableIterationOrder order) const {
  ids.clear();
  GetIterating([&](uint32_t id, int, std::string_view) { ids.push_back(id); return true; },
               order, true);
  return static_cast<int>(ids.size());
}

int TSynBigTable::GetAllPhysicalIndexes(std::vector<int32_t>& indexes) const {
  indexes.clear();
  GetIterating([&](uint32_t, int idx, std::string_view) { indexes.push_back(idx); return true; },
               ioInternalPhysical, true);
  return static_cast<int>(indexes.size());
}

uint32_t TSynBigTable::GetID(int index) const {
  if (index < 0) return 0;
  if (index < fCount) {
    uint32_t id = fID[static_cast<size_t>(index)];
    bool special = (!fDeleted.empty() && fDeleted.front() <= id) ||
                   (!fAliasSource.empty() && fAliasSource.front() <= id);
    if (!special) return id;
  }
  uint32_t found = 0;
  int left = index;
  GetIterating(
      [&](uint32_t id, int, std::string_view) {
        if (left-- == 0) {
          found = id;
          return false;
        }
        return true;
      },
      ioInternalID, true);
  return found;
}

// ------------------------------------------------------------ kinds

void TSynBigTable::TrailerStep(TTrailerStep, TFileBufferReader*, TFileBufferWriter*) {}

void TSynBigTable::AfterPack(const std::vector<int32_t>&) {}

void TSynBigTable::PhysicalIndexesMoved(const std::vector<int32_t>& newIndexs) {
  AfterPack(newIndexs);
  if (OnAfterPack) OnAfterPack(newIndexs);
}

// The part of a table's state that a rewrite replaces.
struct TSynBigTable::TFileState {
  int count = 0;
  uint32_t currentID = 0;
  int64_t inMemorySize = 0;
  std::vector<std::string> inMemoryData;
  std::vector<uint32_t> inMemoryID;
  std::vector<uint32_t> id;
  std::vector<uint64_t> offset;
  bool offset64 = false;
  std::vector<uint32_t> deleted, aliasSource, aliasReal;
  platform::File file;
  int64_t fileSize = 0;
  std::string prevTail;
  size_t prevTrailerAt = 0;
  bool modified = false;
};

void TSynBigTable::SwapFileState(TFileState& s) {
  std::swap(fCount, s.count);
  std::swap(fCurrentID, s.currentID);
  std::swap(fCurrentInMemoryDataSize, s.inMemorySize);
  std::swap(fInMemoryData, s.inMemoryData);
  std::swap(fInMemoryID, s.inMemoryID);
  std::swap(fID, s.id);
  std::swap(fOffset, s.offset);
  std::swap(fOffset64, s.offset64);
  std::swap(fDeleted, s.deleted);
  std::swap(fAliasSource, s.aliasSource);
  std::swap(fAliasReal, s.aliasReal);
  std::swap(fFile, s.file);
  std::swap(fFileSize, s.fileSize);
  std::swap(fPrevTail, s.prevTail);
  std::swap(fPrevTrailerAt, s.prevTrailerAt);
  std::swap(fModified, s.modified);
  fAliasRealSorted.clear();
}

void TSynBigTable::RewriteFile(
    const std::function<void(std::string_view in, std::string& out)>& convert) {
  if (fRefused || ReadOnly() || !fFile.IsOpen()) return;
  std::unique_lock lock(fLock);
  // The walk below runs inside this write lock.
  struct TWalkMark {
    const TSynBigTable* previous;
    explicit TWalkMark(const TSynBigTable* t) : previous(tWalking) { tWalking = t; }
    ~TWalkMark() { tWalking = previous; }
  } mark(this);
  const std::filesystem::path tmp = RewriteName();
  platform::RemoveFile(tmp);
  TFileState next;
  if (!next.file.Create(tmp, kTableFileMode, kOwnFile)) throw ESynException("cannot create " + tmp.string());
  const int total = fCount + static_cast<int>(fInMemoryData.size());
  std::vector<int32_t> newIndexs(static_cast<size_t>(total), -1);
  uint64_t pos = 0;
  bool remapped = false, swapped = false;
  auto stage = [](int n) {
    if (SaveStageHook) SaveStageHook(n);
  };
  // The new file is complete and on the disk before it replaces the old
  // one in one rename, so a crash leaves either file whole; until then the
  // old state is kept aside and comes back when anything fails.
  try {
    {
      TFileBufferWriter wr(&next.file, 0, kRewriteBufLen);
      std::string out;
      GetIterating(
          [&](uint32_t id, int dataIndex, std::string_view data) {
            convert(data, out);
            wr.Write(out.data(), static_cast<int64_t>(out.size()));
            pos += out.size();
            newIndexs[static_cast<size_t>(dataIndex)] = static_cast<int32_t>(next.id.size());
            next.id.push_back(id);
            next.offset.push_back(pos);
            return true;
          },
          ioID);
      wr.Flush();
    }
    next.count = static_cast<int>(next.id.size());
    // Offsets that clients hold must stay unique: the current ID never goes
    // back, even when the highest records were deleted.
    next.currentID = std::max(fCurrentID, next.id.empty() ? 0u : next.id.back());
    next.offset64 = !next.offset.empty() && next.offset.back() > static_cast<uint64_t>(k64BitLimit);
    next.fileSize = static_cast<int64_t>(pos);
    PhysicalIndexesMoved(newIndexs);
    remapped = true;
    SwapFileState(next);  // `next` now holds the old state
    swapped = true;
    // Indexes are sorted on the new records (which may have a new layout).
    TrailerStep(tsBeforeSave, nullptr, nullptr);
    std::string trailer;
    {
      TFileBufferWriter tw(&trailer, kSaveBufLen);
      WriteTrailer(tw, fCount, fCurrentID, fID, fDeleted, fAliasSource, fAliasReal, fOffset, fOffset64);
      tw.Flush();
    }
    fFile.WriteAt(static_cast<int64_t>(pos), trailer.data(), static_cast<int64_t>(trailer.size()));
    fFile.Sync();
    stage(5);
    platform::RenameFile(tmp, fFileName);
    fFileSize = static_cast<int64_t>(pos + trailer.size());
    fPrevTail = std::move(trailer);
    fPrevTrailerAt = 0;
  } catch (...) {
    if (swapped) SwapFileState(next);
    if (remapped) {
      std::vector<int32_t> back(
          static_cast<size_t>(std::count_if(newIndexs.begin(), newIndexs.end(), [](int32_t n) { return n >= 0; })),
          -1);
      for (size_t k = 0; k < newIndexs.size(); ++k)
        if (newIndexs[k] >= 0) back[static_cast<size_t>(newIndexs[k])] = static_cast<int32_t>(k);
      PhysicalIndexesMoved(back);
    }
    next.file.Close();
    platform::RemoveFile(tmp);
    throw;
  }
  platform::SyncFolderOf(fFileName);
  stage(6);
  // The old file goes with its last handle. As after opening: the kinds
  // check their sections against the records (a field added with an index
  // gets its entries).
  next.file.Close();
  TrailerStep(tsAfterOpen, nullptr, nullptr);
}

void TSynBigTable::Pack(bool forceFlushOnDisk) {
  if (fRefused || ReadOnly() || !fFile.IsOpen()) return;
  bool rewrite = false;
  {
    std::shared_lock lock(fLock);
    if (fCount == 0 || (fDeleted.empty() && fAliasSource.empty() && fInMemoryData.empty())) return;
    rewrite = !fAliasSource.empty() ||
              std::any_of(fDeleted.begin(), fDeleted.end(),
                          [this](uint32_t id) { return std::binary_search(fID.begin(), fID.end(), id); });
  }
  // Only waiting records to store or drop: a save does exactly that.
  if (!rewrite) {
    UpdateToFile(forceFlushOnDisk, false);
    return;
  }
  // Stored bytes are never moved inside the file: read-only openers may be
  // reading them. The kept records go to a new file that replaces the old.
  RewriteFile([](std::string_view in, std::string& out) { out.assign(in); });
}

}  // namespace bigtable
