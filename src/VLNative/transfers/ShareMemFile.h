// A named block of shared memory with a named manual-reset event beside it,
// shared by the processes of this user that open the same name. Download
// and install jobs keep one per target so that a second job follows the
// first instead of starting the work again.
//
// The mapping and the event live while any holder has them open; the first
// creator with write access sees zeroed memory. The event "sharemem_" + name
// ("\" replaced by "_") starts set; WaitFor consumes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/intf/Interface.h"
#include "base/intf/WebNativeCall.h"

namespace platform {
class FileMapping;
class NamedEvent;
}  // namespace platform

namespace vlnative {

// View-access bits of the constructor.
constexpr uint32_t kFileMapCopy = 1;
constexpr uint32_t kFileMapWrite = 2;
constexpr uint32_t kFileMapRead = 4;

class IShareMemoryFile : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0x80F92525, 0x9B87, 0x4ACA, {0x82, 0x0E, 0xDF, 0x63, 0xC0, 0x7C, 0x8C, 0x27}};
  virtual intf::WebStr GetName() = 0;
  virtual bool GetAlreadyExists() = 0;
  virtual uint8_t* GetMemory() = 0;
  virtual int32_t GetSize() = 0;
  virtual platform::NamedEvent* GetEvent() = 0;
  virtual uint32_t GetTag() = 0;
  virtual intf::IntfPtr<intf::IInterface> GetData() = 0;
  virtual void SetTag(uint32_t Value) = 0;
  virtual void SetData(intf::IntfPtr<intf::IInterface> Value) = 0;
  // Waits up to `timeoutMs` for the event; when it was set, resets it and
  // answers true.
  virtual bool WaitFor(uint32_t TimeoutMs) = 0;
  virtual bool SetEvent() = 0;
};

class TShareMemoryFile final : public intf::TInterfacedObject<IShareMemoryFile> {
 public:
  // Throws std::runtime_error with the system's text when the event, the
  // mapping or the view cannot be made.
  TShareMemoryFile(const intf::WebStr& name, int32_t size, uint32_t access);
  ~TShareMemoryFile() override;

  intf::WebStr GetName() override { return name_; }
  bool GetAlreadyExists() override { return alreadyExists_; }
  uint8_t* GetMemory() override;
  int32_t GetSize() override { return size_; }
  platform::NamedEvent* GetEvent() override { return event_.get(); }
  uint32_t GetTag() override { return tag_; }
  intf::IntfPtr<intf::IInterface> GetData() override { return data_; }
  void SetTag(uint32_t value) override { tag_ = value; }
  void SetData(intf::IntfPtr<intf::IInterface> value) override { data_ = std::move(value); }
  bool WaitFor(uint32_t timeoutMs) override;
  bool SetEvent() override;

 private:
  intf::WebStr name_;
  int32_t size_ = 0;
  std::unique_ptr<platform::FileMapping> mapping_;
  std::unique_ptr<platform::NamedEvent> event_;
  bool alreadyExists_ = false;
  uint32_t tag_ = 0;
  intf::IntfPtr<intf::IInterface> data_;
};

intf::IntfPtr<IShareMemoryFile> NewShareMemoryFile(const intf::WebStr& name, int32_t size, uint32_t access);

}  // namespace vlnative
