// The fetch of the server's version text for the off-line cache's version
// check, on a thread of its own that ends by itself, and the helpers of the
// cache and the page calls: temporary names, GUID texts, the error box and
// the binary fields of the cache's index file.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace hostara {

// The answer of a version fetch. Shared by the fetch thread and its caller,
// so the caller may stop waiting and let go of it at any time.
struct TVersionStream {
  std::mutex lock;
  std::string data;
  std::string Text() {
    std::lock_guard<std::mutex> g(lock);
    return data;
  }
};

// GETs `verUrl` into the stream and then sets the named event (created, or
// opened when the caller made it, and reset at the start). Every outcome
// goes only to the framework log and the stream; the event is always set.
class TGetHostVersion : public std::enable_shared_from_this<TGetHostVersion> {
 public:
  // Starts at once unless `suspended`; a suspended fetch starts with Start.
  static std::shared_ptr<TGetHostVersion> Create(bool suspended, std::shared_ptr<TVersionStream> dataMem,
                                                  std::string verUrl, std::string eventName);
  void Start();

 private:
  TGetHostVersion() = default;
  void Execute();
  std::string FVerUrl;
  std::string FEventName;
  std::shared_ptr<TVersionStream> FDataMem;
  std::once_flag FStarted;
};

// The temporary folder ($TMPDIR or /tmp) with a trailing separator.
std::string GetTempDir();
// A new GUID in braces, upper-case hexadecimal, 38 characters.
std::string NewGuidText();
// GetTempDir() + NewGuidText() + suffix.
std::string NewTempFileName(const std::string& suffix);
// An error box (caption "错误") through the framework's dialog service.
void ShowErrorBox(const std::string& text);

// Fields of the index file, little-endian. Reads throw std::runtime_error
// when the stream ends early; writes when it cannot be written.
void WriteIndexInt(std::ostream& stream, int32_t value);
void WriteIndexInt64(std::ostream& stream, int64_t value);
void WriteIndexByte(std::ostream& stream, uint8_t value);
// A 16-bit length (65535 and a 32-bit length from 65,520 bytes on), the
// bytes and a NUL (nothing after an empty length).
void WriteIndexText(std::ostream& stream, const std::string& text);
int32_t ReadIndexInt(std::istream& stream);
int64_t ReadIndexInt64(std::istream& stream);
uint8_t ReadIndexByte(std::istream& stream);
// Throws "读字符串错." for a 16-bit length from 65,520 to 65,534.
std::string ReadIndexText(std::istream& stream);

}  // namespace hostara
