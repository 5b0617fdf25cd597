// The framework's channel between its processes: a named shared block of
// fixed size with a companion mutex ("LOCK_" + name) that serialises the
// senders and a companion event ("EVT_" + name) that tells a sender its
// answer is ready. The objects belong to the current user (mode 0600).
//
// Record layout (offsets from the start of the block):
//   web event         int32 event id at 0, event name at 4 (201 bytes with
//                     its NUL), text at 205 (parameters out, answer back)
//   address hand-over UTF-16 address at 0, NUL-terminated
//   script hand-over  int32 web-view id at 0, UTF-16 script at 4
//   process record    TProcInfo at 0
//   base information  two int32 (process id, main window) at 5,243,030
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {
class FileMapping;
class NamedMutex;
class NamedEvent;
}  // namespace platform

namespace hostara {

// Names of the framework's two blocks.
inline constexpr const char* kVlWebBrowserShareMemKey = "vlWebBrowserShareMemKey";
inline constexpr const char* kVlWebPreRunProcShareMemKey = "vlWebPreRunProcShareMemKey";
// Prefix of the block of a render process's synchronous page-call answers.
inline constexpr const char* kSyncCallFunPrefix = "EVT_SyncCallFun_";

struct TProcInfo {
  int32_t ProcId;
  int32_t ProcHd;
};

class TShareMem {
 public:
  static constexpr size_t kBlockSize = 5248080;
  static constexpr size_t kCopyLimit = 5242979;
  static constexpr size_t kBaseInfoOffset = 5243030;
  static constexpr size_t kEventIdOffset = 0;
  static constexpr size_t kEventNameOffset = 4;
  static constexpr size_t kEventNameSize = 201;
  static constexpr size_t kEventTextOffset = 205;
  static constexpr size_t kScriptWebIdOffset = 0;
  static constexpr size_t kScriptTextOffset = 4;
  static constexpr std::chrono::milliseconds kCopyLockTimeout{3000};

  // Keeps the name and creates or opens the mutex and the event; maps
  // nothing yet. When a lock object cannot be made, LockMap and the event
  // operations fail.
  TShareMem(std::string sShareMemKey, bool bManualResetEvent);
  TShareMem(const TShareMem&) = delete;
  TShareMem& operator=(const TShareMem&) = delete;
  // Releases the mutex when held, unmaps, closes the lock objects.
  ~TShareMem();

  // Opens the block, or creates it zero-filled (this object then is its
  // creator). True at once when already mapped.
  bool OpenMap();
  // True when the mutex was acquired within `timeoutMs`.
  bool LockMap(int timeoutMs);
  void unLockMap();
  // Copy `size` bytes from/to the start of the block under the mutex
  // (3000 ms); 0 when size exceeds kCopyLimit, the block is not mapped or
  // the mutex was not acquired, else 1.
  int Read(void* data, size_t size);
  int Write(const void* data, size_t size);

  uint8_t* pData() const;
  // The base information record (process id, main window).
  uint8_t* getBaseInfo() const;
  bool SetVlEvent();
  bool ReSetVlEvent();
  // False only when the time passed without the event.
  bool WaitEvent(int timeoutMs);

  // Text records: `text` and its NUL at `offset`, cut to fit `capacity`
  // bytes and the block's end; reading stops at a NUL or the same bound.
  bool PutText(size_t offset, std::string_view text, size_t capacity = kBlockSize);
  std::string GetText(size_t offset, size_t capacity = kBlockSize) const;

  const std::string& Name() const { return FshareMemName; }
  bool IsCreater() const { return FIsCreater; }

 private:
  std::unique_ptr<platform::FileMapping> hmapping;
  std::unique_ptr<platform::NamedMutex> hmapmutex;
  std::string FshareMemName;
  bool FIsCreater = false;
  std::unique_ptr<platform::NamedEvent> hEvent;
};

}  // namespace hostara
