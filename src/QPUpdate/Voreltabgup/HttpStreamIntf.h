// Multipart form-data objects handed out by the download objects: a
// name/value store, the multipart/form-data encoder and the decoder of
// response header lines. Texts are UTF-8; streams are byte buffers.
#pragma once

#include <cstdint>
#include <string>

#include "base/intf/Interface.h"

namespace voreltabgup {

class IFormData : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0x2023801B, 0x190A, 0x4789, {0x80, 0xE1, 0x86, 0xE9, 0x4E, 0xB8, 0xC0, 0x7B}};
  virtual int32_t Count() = 0;
  virtual std::string ValueFromIndex(int32_t index) = 0;
  virtual std::string NameFromIndex(int32_t index) = 0;
  // The first entry whose name matches without letter case.
  virtual std::string Values(const std::string& name) = 0;
  virtual int32_t IndexOfName(const std::string& name) = 0;
  virtual bool IsFile(const std::string& name) = 0;
  // The bytes of the named file entry (kept until the next call); nullptr
  // for another entry. Throws std::runtime_error when the file cannot be read.
  virtual const std::string* FileContent(const std::string& name) = 0;
  // Sets or appends a plain entry; an empty value removes the entry.
  virtual void SetValue(const std::string& name, const std::string& value) = 0;
  virtual void Clear() = 0;
  virtual void SaveToFile(const std::string& path) = 0;
  // Appends the object's bytes to `stream`.
  virtual void SaveToStream(std::string& stream) = 0;
  virtual std::string AsString() = 0;
};

class IMultiPartFormDataEncoder : public IFormData {
 public:
  static constexpr intf::GUID IID = {0x9C6C751F, 0xAEB8, 0x4926, {0x87, 0x13, 0x24, 0xEB, 0xE0, 0x62, 0x6E, 0x17}};
  virtual std::string GetBoundary() = 0;
  virtual std::string GetContentType() = 0;
  virtual void SetBoundary(const std::string& value) = 0;
  virtual void SetContentType(const std::string& value) = 0;
  virtual void AddField(const std::string& name, const std::string& value) = 0;
  virtual void AddFile(const std::string& name, const std::string& path) = 0;
};

class IResponse : public IFormData {
 public:
  static constexpr intf::GUID IID = {0xE4CDEB94, 0xA78D, 0x4E57, {0xAD, 0xEC, 0x1D, 0x4E, 0x1D, 0x23, 0x1A, 0xD3}};
  virtual std::string RawText() = 0;
  virtual int32_t RawLength() = 0;
  virtual void SetRawText(const std::string& text) = 0;
  // The stream's bytes up to the first zero byte become the raw text.
  virtual void LoadFromFile(const std::string& path) = 0;
  virtual void LoadFromStream(const std::string& stream) = 0;
  virtual void LoadFromString(const std::string& text) = 0;
};

class IMultiPartFormDataDecoder : public IResponse {
 public:
  static constexpr intf::GUID IID = {0x056CFBFF, 0xE10D, 0x4002, {0x8F, 0xD2, 0x7A, 0x41, 0x4A, 0x2F, 0x46, 0x36}};
  virtual std::string GetBoundary() = 0;
  virtual std::string GetContentType() = 0;
  virtual void SetBoundary(const std::string& value) = 0;
  virtual void SetContentType(const std::string& value) = 0;
};

}  // namespace voreltabgup
