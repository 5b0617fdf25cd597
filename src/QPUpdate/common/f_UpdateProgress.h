// The upgrade progress area MF_DM_PROGRESS: a named shared mapping of 32 KB
// in which an upgrading program publishes the progress of each
// registration's upgrade for other processes to read.
//
//   offset 0    4 bytes    process id of the writer that created the area
//   offset 4    256 bytes  file name of that writer's program (NUL-ended)
//   offset 260  22 progress records of 1467 bytes each
//
// A reader accepts the area only while the header's process id runs a
// program of the header's file name; an area left by a writer that has
// ended is never read. Each object serialises its own operations; there is
// no lock between processes (records are written whole).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/FileMapping.h"

namespace qpupdate {

inline constexpr const char* kProgressAreaName = "MF_DM_PROGRESS";
inline constexpr size_t kProgressAreaSize = 0x8000;
inline constexpr size_t kProgressHeaderSize = 260;
inline constexpr size_t kProgressRecordSize = 1467;
inline constexpr size_t kProgressRecordCount = (kProgressAreaSize - kProgressHeaderSize) / kProgressRecordSize;

// One progress record as it lies in the area. Texts are zero-padded;
// integers 32-bit little-endian; the bytes not named here are carried as
// they are.
struct TProgressRecord {
  std::array<uint8_t, kProgressRecordSize> bytes{};

  std::string FirstField() const { return Text(0, 40); }
  std::string RegId() const { return Text(40, 40); }
  std::string Cpid() const { return Text(80, 314); }
  uint8_t Status() const { return bytes[394]; }
  int32_t Idx() const { return Int(395); }
  int32_t ClientCount() const { return Int(399); }
  int32_t Pos() const { return Int(403); }
  int32_t Max() const { return Int(407); }
  uint8_t RecordFlag() const { return bytes[1200]; }
  uint8_t RecordState() const { return bytes[1205]; }
  uint8_t AreaFlag() const { return bytes[1206]; }

  // Texts are cut to leave their terminating NUL.
  void SetFirstField(std::string_view v) { SetText(0, 40, v); }
  void SetRegId(std::string_view v) { SetText(40, 40, v); }
  void SetCpid(std::string_view v) { SetText(80, 314, v); }
  void SetStatus(uint8_t v) { bytes[394] = v; }
  void SetIdx(int32_t v) { SetInt(395, v); }
  void SetClientCount(int32_t v) { SetInt(399, v); }
  void SetPos(int32_t v) { SetInt(403, v); }
  void SetMax(int32_t v) { SetInt(407, v); }

 private:
  std::string Text(size_t offset, size_t size) const;
  void SetText(size_t offset, size_t size, std::string_view value);
  int32_t Int(size_t offset) const;
  void SetInt(size_t offset, int32_t value);
};

class TProgressReaderWriter {
 public:
  // A writer creates (or takes over) the area, zeroes it and writes its
  // header; it throws std::runtime_error "创建内存映射文件错误." when it
  // cannot. A reader opens the area when a live writer has it.
  explicit TProgressReaderWriter(bool reader);
  ~TProgressReaderWriter();  // a writer zeroes the area
  TProgressReaderWriter(const TProgressReaderWriter&) = delete;
  TProgressReaderWriter& operator=(const TProgressReaderWriter&) = delete;

  int ReadProgress(std::string_view regId, TProgressRecord& record);
  // Stores `record` under `regId` (its key field is set to `regId`): in the
  // record of that id, else in the first free one.
  int WriteProgress(std::string_view regId, const TProgressRecord& record);
  int SetRecordFlag(std::string_view regId, uint8_t value);
  int GetRecordState(std::string_view regId, uint8_t& value);
  int SetRecordState(std::string_view regId, uint8_t value);
  int GetAreaFlag(uint8_t& value);
  int SetAreaFlag(uint8_t value);
  bool IsAreaEmpty();
  bool IsAreaOpen();
  const std::string& LastMessage() const { return message_; }

 private:
  // Record k of the area, or null past the last.
  uint8_t* RecordAt(size_t k) const;
  uint8_t* FirstRecord() const { return RecordAt(0); }
  uint8_t* NextRecord(const uint8_t* record) const;
  uint8_t* FindRecord(std::string_view regId) const;
  uint8_t* FindFreeRecord() const;
  // Reader: opens the area when it is not open yet; true when open.
  bool EnsureOpen();

  std::mutex lock_;
  bool reader_;
  std::unique_ptr<platform::FileMapping> mapping_;
  std::string message_;
};

// The reader the library keeps for its whole life.
TProgressReaderWriter& GetProgressReader();
// Frees the reader (closing the area); the next use opens it again. Only
// while no call uses it (the module's unload).
void ReleaseProgressReader();

}  // namespace qpupdate
