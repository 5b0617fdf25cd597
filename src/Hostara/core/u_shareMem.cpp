/*
 * Gives processes a named block of memory, with a mutex to take turns and an event to signal. The
 * constructor makes only the two lock objects, so OpenMap has to succeed before data can move.
 * Read and Write take the mutex themselves; PutText, GetText and the raw pointers do not, so a
 * caller that needs a consistent record holds LockMap around them and ends with unLockMap.
 */
#include "Hostara/core/u_shareMem.h"

#include <algorithm>
#include <cstring>

#include "Hostara/core/ValueText.h"
#include "platform/FileMapping.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"

namespace hostara {

TShareMem::TShareMem(std::string sShareMemKey, bool bManualResetEvent) : FshareMemName(std::move(sShareMemKey)) {
  try {
    // Each lock object has its own try, so losing one leaves the other usable.
    hmapmutex = platform::NamedMutex::Create("LOCK_" + FshareMemName, false);
  } catch (const std::exception&) {
    hmapmutex.reset();
  }
  try {
    hEvent = platform::NamedEvent::Create("EVT_" + FshareMemName,
                                          bManualResetEvent ? platform::EventReset::Manual : platform::EventReset::Auto,
                                          false);
  } catch (const std::exception&) {
    hEvent.reset();
  }
}

TShareMem::~TShareMem() {
  if (hmapmutex) {
    // Unlocks repeatedly because one thread may hold several nested locks; a failed Unlock ends
    // the loop.
    while (hmapmutex->OwnedByThisThread() && hmapmutex->Unlock()) {
    }
  }
}

bool TShareMem::OpenMap() {
  if (hmapping) return true;
  try {
    bool existed = false;
    hmapping = platform::FileMapping::Create(FshareMemName, kBlockSize, &existed);
    // A block made elsewhere with another size would put our offsets
    // outside it.
    if (hmapping->size() < kBlockSize) {
      hmapping.reset();
      return false;
    }
    // Set only once the size has passed; a failed attempt leaves hmapping null, so a later call
    // tries again.
    FIsCreater = !existed;
    return true;
  } catch (const std::exception&) {
    hmapping.reset();
    return false;
  }
}

bool TShareMem::LockMap(int timeoutMs) {
  // A negative timeout counts as 0.
  return hmapmutex && hmapmutex->Lock(std::chrono::milliseconds(std::max(timeoutMs, 0)));
}

void TShareMem::unLockMap() {
  if (hmapmutex) hmapmutex->Unlock();
}

int TShareMem::Read(void* data, size_t size) {
  // kCopyLimit (5,242,979) lies below kBaseInfoOffset (5,243,030), so a copy from the start never
  // reaches the base information.
  if (size > kCopyLimit || !hmapping || !LockMap(static_cast<int>(kCopyLockTimeout.count()))) return 0;
  std::memcpy(data, hmapping->data(), size);
  unLockMap();
  return 1;
}

int TShareMem::Write(const void* data, size_t size) {
  if (size > kCopyLimit || !hmapping || !LockMap(static_cast<int>(kCopyLockTimeout.count()))) return 0;
  std::memcpy(hmapping->data(), data, size);
  unLockMap();
  return 1;
}

uint8_t* TShareMem::pData() const { return hmapping ? hmapping->data() : nullptr; }

uint8_t* TShareMem::getBaseInfo() const { return hmapping ? hmapping->data() + kBaseInfoOffset : nullptr; }

bool TShareMem::SetVlEvent() {
  if (!hEvent) return false;
  hEvent->Set();
  return true;
}

bool TShareMem::ReSetVlEvent() {
  if (!hEvent) return false;
  hEvent->Reset();
  return true;
}

bool TShareMem::WaitEvent(int timeoutMs) {
  if (!hEvent) return true;  // a failed wait does not hold the caller up
  return hEvent->Wait(std::chrono::milliseconds(std::max(timeoutMs, 0)));
}

bool TShareMem::PutText(size_t offset, std::string_view text, size_t capacity) {
  // Checking offset first keeps kBlockSize - offset from wrapping below zero. At offset 205 with
  // the default capacity, the bound is 5,248,080 - 205 = 5,247,875 bytes.
  if (!hmapping || offset >= kBlockSize || capacity == 0) return false;
  CopyToBuffer(text, reinterpret_cast<char*>(hmapping->data() + offset), std::min(capacity, kBlockSize - offset));
  return true;
}

std::string TShareMem::GetText(size_t offset, size_t capacity) const {
  if (!hmapping || offset >= kBlockSize) return {};
  const char* start = reinterpret_cast<const char*>(hmapping->data() + offset);
  const size_t limit = std::min(capacity, kBlockSize - offset);
  // strnlen stops at the limit, so a record without a NUL is not read past its bound.
  return std::string(start, strnlen(start, limit));
}

}  // namespace hostara
