/*
 * Shares upgrade progress between processes through a named memory area. The area starts with a
 * header holding the writer's process id and program name, followed by records of fixed size keyed
 * by registration id. A writer creates and clears the area; a reader opens it when it can and
 * tries again on later calls. Used records lie together at the front, and both searching and
 * adding depend on that. The public methods take lock_ and then call the private helpers, which do
 * not lock themselves.
 */
#include "QPUpdate/common/f_UpdateProgress.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "QPUpdate/common/UpgradeLog.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/TextConv.h"

namespace qpupdate {

namespace {

// Must match the place where SetRegId stores the id: WriteProgress stores the key through it,
// while FindRecord and FindFreeRecord look here.
constexpr size_t kRegIdOffset = 40;
constexpr size_t kRegIdSize = 40;

// Stops at the first zero byte or at `size`, so a field filled to its last byte is read whole and
// nothing beyond it is touched.
std::string FieldText(const uint8_t* at, size_t size) {
  size_t n = 0;
  while (n < size && at[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(at), n);
}

}  // namespace

std::string TProgressRecord::Text(size_t offset, size_t size) const { return FieldText(bytes.data() + offset, size); }

void TProgressRecord::SetText(size_t offset, size_t size, std::string_view value) {
  // Clearing the whole field first keeps the tail of a longer old value from showing after a
  // shorter one. At most size - 1 bytes are copied, so a 40-byte field takes 39 and keeps its
  // closing zero; `size` must be at least 1.
  std::memset(bytes.data() + offset, 0, size);
  std::memcpy(bytes.data() + offset, value.data(), std::min(value.size(), size - 1));
}

int32_t TProgressRecord::Int(size_t offset) const {
  uint32_t v = 0;
  // Low byte first: 2C 01 00 00 is built up from the top as 0, 0, 1 and then 1 * 256 + 44 = 300.
  // Going byte by byte makes alignment and the machine's byte order irrelevant.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[offset + static_cast<size_t>(i)];
  return static_cast<int32_t>(v);
}

void TProgressRecord::SetInt(size_t offset, int32_t value) {
  // Unsigned, so that the shifts are plain bit moves for negative numbers too; -1 is stored as FF
  // FF FF FF.
  auto v = static_cast<uint32_t>(value);
  for (size_t i = 0; i < 4; ++i, v >>= 8) bytes[offset + i] = static_cast<uint8_t>(v & 0xFF);
}

TProgressReaderWriter::TProgressReaderWriter(bool reader) : reader_(reader) {
  if (reader_) {
    // The result is ignored on purpose of the design: a reader may exist before any writer does,
    // and its later calls try to open the area again.
    EnsureOpen();
    return;
  }
  bool existed = false;
  try {
    mapping_ = platform::FileMapping::Create(kProgressAreaName, kProgressAreaSize, &existed);
  } catch (const std::exception&) {
    mapping_.reset();
  }
  if (!mapping_ || mapping_->size() < kProgressAreaSize) {
    mapping_.reset();
    throw std::runtime_error("创建内存映射文件错误.");
  }
  // An area that is already there is taken over: it is only logged, then cleared like a new one.
  if (existed) WriteDebugLog("内存映射文件已存在.");
  uint8_t* area = mapping_->data();
  // Clearing marks all records free. It also empties the program name, and EnsureOpen refuses an
  // area without a name, so a reader does not accept it before the name is written below.
  std::memset(area, 0, kProgressAreaSize);
  const auto pid = static_cast<uint32_t>(platform::CurrentProcessId());
  // Low byte first, as EnsureOpen reads it: 4660 (0x1234) is stored as 34 12 00 00.
  for (size_t i = 0; i < 4; ++i) area[i] = static_cast<uint8_t>((pid >> (8 * i)) & 0xFF);
  const std::string name = platform::ProgramPath().filename().string();
  // The name field is 256 bytes long; copying at most 255 leaves the closing zero from the
  // clearing above.
  std::memcpy(area + 4, name.data(), std::min<size_t>(name.size(), 255));
  WriteDebugLog("内存映射初始化成功.");
}

TProgressReaderWriter::~TProgressReaderWriter() {
  // Only the writer clears the area, so that readers still attached find no records. A reader that
  // goes away leaves the writer's data alone.
  if (!reader_ && mapping_) {
    std::memset(mapping_->data(), 0, kProgressAreaSize);
    mapping_.reset();
    WriteDebugLog("释放了内存映射.");
  }
}

bool TProgressReaderWriter::EnsureOpen() {
  // The writer is checked only while opening; an area once accepted is kept. A writer object has
  // its mapping from the constructor and leaves here.
  if (mapping_) return true;
  auto mapping = platform::FileMapping::Open(kProgressAreaName, true);
  if (!mapping || mapping->size() < kProgressAreaSize) {
    message_ = "打开内存映射文件错误.";
    return false;
  }
  const uint8_t* area = mapping->data();
  // The top byte is widened to unsigned before the shift by 24, which could otherwise run into the
  // sign bit of an int. A value that comes out negative is refused by the test pid > 0.
  const int pid = static_cast<int>(area[0] | (area[1] << 8) | (area[2] << 16) | (static_cast<uint32_t>(area[3]) << 24));
  const std::string writer = FieldText(area + 4, 256);
  // Only a live writer's area is read: the pid must still run that program.
  const std::string running = pid > 0 ? platform::ProcessExePath(pid).filename().string() : std::string();
  // Comparing names catches a process id that the system has since given to another program; an
  // empty `running` means no program was found for the id.
  if (writer.empty() || running.empty() || !platform::SameText(running, writer)) {
    message_ = "打开内存映射文件错误.";
    return false;
  }
  // Taken over only after all checks, so a refused area leaves mapping_ empty and the next call
  // tries again.
  mapping_ = std::move(mapping);
  return true;
}

uint8_t* TProgressReaderWriter::RecordAt(size_t k) const {
  // Null past the last record is what ends the loops in FindRecord and FindFreeRecord.
  if (!mapping_ || k >= kProgressRecordCount) return nullptr;
  return mapping_->data() + kProgressHeaderSize + k * kProgressRecordSize;
}

uint8_t* TProgressReaderWriter::NextRecord(const uint8_t* record) const {
  // Works the index out from the address, so `record` must point into the mapped records.
  const size_t k = static_cast<size_t>(record - (mapping_->data() + kProgressHeaderSize)) / kProgressRecordSize;
  return RecordAt(k + 1);
}

uint8_t* TProgressReaderWriter::FindRecord(std::string_view regId) const {
  for (uint8_t* r = FirstRecord(); r != nullptr; r = NextRecord(r)) {
    const std::string id = FieldText(r + kRegIdOffset, kRegIdSize);
    // Stopping here is right only while there are no gaps; WriteProgress sees to that by filling
    // the first free record.
    if (id.empty()) return nullptr;  // end of the used records
    if (platform::SameText(id, regId)) return r;
  }
  return nullptr;
}

uint8_t* TProgressReaderWriter::FindFreeRecord() const {
  // A zero first byte of the id is the same "free" mark that FindRecord sees as an empty id. Null
  // means that all records are in use.
  for (uint8_t* r = FirstRecord(); r != nullptr; r = NextRecord(r))
    if (r[kRegIdOffset] == 0) return r;
  return nullptr;
}

bool TProgressReaderWriter::IsAreaOpen() {
  std::lock_guard guard(lock_);
  return reader_ ? EnsureOpen() : mapping_ != nullptr;
}

bool TProgressReaderWriter::IsAreaEmpty() {
  std::lock_guard guard(lock_);
  // False also when the area cannot be opened, so false alone does not prove that there is
  // progress to read; IsAreaOpen tells the cases apart.
  if (!EnsureOpen()) return false;
  return FirstRecord()[0] == 0;
}

int TProgressReaderWriter::ReadProgress(std::string_view regId, TProgressRecord& record) {
  std::lock_guard guard(lock_);
  if (!EnsureOpen()) return -1;
  const uint8_t* r = FindRecord(regId);
  // On -1 `record` is left unchanged and message_ holds the reason.
  if (r == nullptr) {
    message_ = std::string(regId) + "的升级进度信息未找到.";
    return -1;
  }
  std::memcpy(record.bytes.data(), r, kProgressRecordSize);
  WriteDebugLog(fmt::format(
      "<-- 读取升级进度. regID: {}, cpid: {},  pos: {} / max: {}, idx: {} / clientCount: {}, status: {}", regId,
      record.Cpid(), record.Pos(), record.Max(), record.Idx(), record.ClientCount(), record.Status()));
  return 0;
}

int TProgressReaderWriter::WriteProgress(std::string_view regId, const TProgressRecord& record) {
  std::lock_guard guard(lock_);
  if (!EnsureOpen()) return -1;
  uint8_t* r = FindRecord(regId);
  if (r == nullptr) r = FindFreeRecord();
  // Reached when the id is new and no record is free.
  if (r == nullptr) {
    message_ = std::string(regId) + "的升级进度信息未找到.";
    return -1;
  }
  // The key goes with the record, so it is found again (an empty key would
  // mark the record free and hide every record after it).
  TProgressRecord stored = record;
  stored.SetRegId(regId);
  // Replaces the whole record, including bytes 1200, 1205 and 1206 that the flag and state setters
  // change. To keep those, start from a record fetched with ReadProgress.
  std::memcpy(r, stored.bytes.data(), kProgressRecordSize);
  return 0;
}

int TProgressReaderWriter::SetRecordFlag(std::string_view regId, uint8_t value) {
  std::lock_guard guard(lock_);
  if (!EnsureOpen()) return -1;
  uint8_t* r = FindRecord(regId);
  // Unlike in ReadProgress, an unknown id does not set message_ here or in the two state methods.
  if (r == nullptr) return -1;
  r[1200] = value;
  return 0;
}

int TProgressReaderWriter::GetRecordState(std::string_view regId, uint8_t& value) {
  std::lock_guard guard(lock_);
  if (!EnsureOpen()) return -1;
  const uint8_t* r = FindRecord(regId);
  if (r == nullptr) return -1;
  value = r[1205];
  return 0;
}

int TProgressReaderWriter::SetRecordState(std::string_view regId, uint8_t value) {
  std::lock_guard guard(lock_);
  if (!EnsureOpen()) return -1;
  uint8_t* r = FindRecord(regId);
  if (r == nullptr) return -1;
  r[1205] = value;
  return 0;
}

int TProgressReaderWriter::GetAreaFlag(uint8_t& value) {
  std::lock_guard guard(lock_);
  if (!EnsureOpen()) return -1;
  // The area's flag sits in the first record, whichever registration owns it, so it can be read
  // and set even when no record is in use.
  value = FirstRecord()[1206];
  return 0;
}

int TProgressReaderWriter::SetAreaFlag(uint8_t value) {
  std::lock_guard guard(lock_);
  if (!EnsureOpen()) return -1;
  FirstRecord()[1206] = value;
  return 0;
}

namespace {
std::mutex& ReaderLock() {
  static std::mutex lock;
  return lock;
}
std::unique_ptr<TProgressReaderWriter>& ReaderInstance() {
  static std::unique_ptr<TProgressReaderWriter> reader;
  return reader;
}
}  // namespace

TProgressReaderWriter& GetProgressReader() {
  std::lock_guard guard(ReaderLock());
  std::unique_ptr<TProgressReaderWriter>& reader = ReaderInstance();
  // Made even when no writer is running; the object then opens the area in a later call. The
  // reference is valid until ReleaseProgressReader.
  if (!reader) reader = std::make_unique<TProgressReaderWriter>(true);
  return *reader;
}

void ReleaseProgressReader() {
  // Declared before the guard, so the reader is destroyed after the lock is released. The next
  // GetProgressReader makes a new one, which checks the writer afresh.
  std::unique_ptr<TProgressReaderWriter> released;
  std::lock_guard guard(ReaderLock());
  released = std::move(ReaderInstance());
}

}  // namespace qpupdate
