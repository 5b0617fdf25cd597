/*
 * Gives processes a block of memory they share by name, paired with a named event for signalling
 * that its content changed. The constructor opens the event first and then the mapping, and either
 * failure leaves as a runtime_error. Reading and writing go straight through the mapped bytes,
 * with no locking here, so callers bring their own order.
 */
#include "VLNative/transfers/ShareMemFile.h"

#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/FileMapping.h"
#include "platform/NamedEvent.h"
#include "platform/TextConv.h"

namespace vlnative {

namespace {

std::string EventName(const intf::WebStr& name) {
  std::string text = platform::Utf16ToUtf8(name);
  // Only the event's name is changed: "a\b" gives the event "sharemem_a_b", while the mapping
  // keeps "a\b".
  for (char& c : text)
    if (c == '\\') c = '_';
  return "sharemem_" + text;
}

}  // namespace

TShareMemoryFile::TShareMemoryFile(const intf::WebStr& name, int32_t size, uint32_t access)
    : name_(name), size_(size) {
  try {
    event_ = platform::NamedEvent::Create(EventName(name), platform::EventReset::Manual, true);
    // Thrown as a system_error so that the handler below converts it like a platform failure.
    if (size <= 0) throw std::system_error(EINVAL, std::generic_category(), "size of shared memory");
    // The write bit gives a writable view; the read bit alone a read-only
    // one; the copy bit or nothing a writable one.
    const bool writable = (access & kFileMapWrite) != 0 || (access & kFileMapRead) == 0;
    mapping_ = platform::FileMapping::Create(platform::Utf16ToUtf8(name), static_cast<size_t>(size),
                                             &alreadyExists_, writable);
    // A mapping made by an earlier holder keeps its first size.
    if (mapping_->size() < static_cast<size_t>(size)) size_ = static_cast<int32_t>(mapping_->size());
  } catch (const std::system_error& e) {
    throw std::runtime_error(e.code().message());
  }
}

TShareMemoryFile::~TShareMemoryFile() {
  mapping_.reset();
  event_.reset();
  size_ = 0;
}

uint8_t* TShareMemoryFile::GetMemory() { return mapping_ ? mapping_->data() : nullptr; }

bool TShareMemoryFile::WaitFor(uint32_t timeoutMs) {
  if (!event_ || !event_->Wait(std::chrono::milliseconds(timeoutMs))) return false;
  // The event is manual-reset: without this, the next wait would return at once on the old signal.
  event_->Reset();
  return true;
}

bool TShareMemoryFile::SetEvent() {
  if (!event_) return false;
  event_->Set();
  return true;
}

intf::IntfPtr<IShareMemoryFile> NewShareMemoryFile(const intf::WebStr& name, int32_t size, uint32_t access) {
  return intf::IntfPtr<IShareMemoryFile>(new TShareMemoryFile(name, size, access));
}

}  // namespace vlnative
