/*
 * Runs an HTTP fetch of a version text on a thread of its own, and writes and reads the
 * little-endian fields of an index file. Create prepares a fetch, Start launches its thread, and
 * Execute clears the shared stream, resets the named event, stores the answer and only then sets
 * the event, so a woken waiter finds the stream settled. The stream's lock guards the text between
 * thread and caller. Index fields carry no tags, so a reader must call the Read functions in the
 * order of the matching writes.
 */
#include "Hostara/native/u_cefResHandle.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "Hostara/core/DialogService.h"
#include "Hostara/core/FrameLog.h"
#include "base/Http/HttpClientImpl.h"
#include "platform/NamedEvent.h"
#include "platform/TextConv.h"

namespace hostara {

std::shared_ptr<TGetHostVersion> TGetHostVersion::Create(bool suspended, std::shared_ptr<TVersionStream> dataMem,
                                                         std::string verUrl, std::string eventName) {
  // The constructor is private, so std::make_shared cannot reach it. A shared_ptr must own the
  // object before Start, which calls shared_from_this.
  std::shared_ptr<TGetHostVersion> fetch(new TGetHostVersion());
  // A null stream is replaced by a private one, so Execute can lock it without a test.
  fetch->FDataMem = dataMem ? std::move(dataMem) : std::make_shared<TVersionStream>();
  fetch->FVerUrl = std::move(verUrl);
  fetch->FEventName = std::move(eventName);
  if (!suspended) fetch->Start();
  return fetch;
}

void TGetHostVersion::Start() {
  // A second Start does nothing. If creating the thread throws, the flag stays unset and a later
  // Start may try again.
  std::call_once(FStarted, [this] {
    // The thread holds the object, and through it the stream, until it ends.
    std::thread([self = shared_from_this()] { self->Execute(); }).detach();
  });
}

// Both try blocks end in a catch-all, because an exception leaving a detached thread would
// terminate the process.
void TGetHostVersion::Execute() {
  std::unique_ptr<platform::NamedEvent> event;
  try {
    {
      // Locked only for the clearing; holding the lock across the request would block a caller's
      // Text() for as long as the server takes.
      std::lock_guard<std::mutex> g(FDataMem->lock);
      FDataMem->data.clear();
    }
    event = platform::NamedEvent::Create(FEventName, platform::EventReset::Manual, false);
    event->Reset();
    intf::IntfPtr<intf::IHttpClient> client = vlhttp::NewHttpClient();
    const intf::WebStr url = platform::Utf8ToUtf16(FVerUrl);
    intf::THttpURLParts parts;
    if (!client->CrackUrl(url, parts)) {
      WriteLogText("解析URL失败！" + FVerUrl);
    } else {
      intf::WebStr text;
      const bool ok = client->Get(url, nullptr, nullptr, text);
      std::lock_guard<std::mutex> g(FDataMem->lock);
      if (ok) {
        FDataMem->data = platform::Utf16ToUtf8(text);
        WriteLogText("获取版本成功！FDataMem.size=" + std::to_string(FDataMem->data.size()) + " [" + FDataMem->data +
                     "]");
      } else {
        WriteLogText("获取版本失败！FDataMem.size=" + std::to_string(FDataMem->data.size()) + " " + FVerUrl);
      }
    }
  } catch (const std::exception& e) {
    WriteLogText(std::string("获取版本失败！") + e.what());
  } catch (...) {
  }
  try {
    // The event is still null when an exception came before or from its creation; this second
    // attempt lets a waiter wake after such a failure too.
    if (!event) event = platform::NamedEvent::Create(FEventName, platform::EventReset::Manual, false);
    event->Set();
  } catch (...) {
  }
}

std::string GetTempDir() { return vlhttp::TempFolder().string(); }
std::string NewGuidText() { return vlhttp::NewGuidString(); }
std::string NewTempFileName(const std::string& suffix) { return GetTempDir() + NewGuidText() + suffix; }

void ShowErrorBox(const std::string& text) {
  // Without a dialog service the text is dropped silently.
  if (auto service = GetDialogService()) service->ShowError(text, "错误");
}

namespace {

template <class T>
void WriteLE(std::ostream& stream, T value) {
  char bytes[sizeof(T)];
  // Shifting instead of copying memory makes the bytes independent of the host's order: the 16-bit
  // value 0x0102 is written as 02 01.
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF);
  if (!stream.write(bytes, sizeof bytes)) throw std::runtime_error("stream write error");
}

template <class T>
T ReadLE(std::istream& stream) {
  unsigned char bytes[sizeof(T)];
  if (!stream.read(reinterpret_cast<char*>(bytes), sizeof bytes)) throw std::runtime_error("stream read error");
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return static_cast<T>(v);
}

}  // namespace

void WriteIndexInt(std::ostream& stream, int32_t value) { WriteLE<uint32_t>(stream, static_cast<uint32_t>(value)); }
void WriteIndexInt64(std::ostream& stream, int64_t value) { WriteLE<uint64_t>(stream, static_cast<uint64_t>(value)); }
void WriteIndexByte(std::ostream& stream, uint8_t value) { WriteLE<uint8_t>(stream, value); }

void WriteIndexText(std::ostream& stream, const std::string& text) {
  if (text.size() > 0xFFFFFFFFu) throw std::runtime_error("text too long for the index");
  // A 5-byte text takes 8 bytes: 05 00, the text, 00. One of 65,520 bytes starts with FF FF F0 FF
  // 00 00.
  if (text.size() < 65520) {
    WriteLE<uint16_t>(stream, static_cast<uint16_t>(text.size()));
    if (text.empty()) return;
  } else {
    WriteLE<uint16_t>(stream, 65535);
    WriteLE<uint32_t>(stream, static_cast<uint32_t>(text.size()));
  }
  if (!stream.write(text.data(), static_cast<std::streamsize>(text.size())) || !stream.put('\0')) {
    throw std::runtime_error("stream write error");
  }
}

int32_t ReadIndexInt(std::istream& stream) { return static_cast<int32_t>(ReadLE<uint32_t>(stream)); }
int64_t ReadIndexInt64(std::istream& stream) { return static_cast<int64_t>(ReadLE<uint64_t>(stream)); }
uint8_t ReadIndexByte(std::istream& stream) { return ReadLE<uint8_t>(stream); }

std::string ReadIndexText(std::istream& stream) {
  uint32_t length = ReadLE<uint16_t>(stream);
  if (length == 65535) {
    length = ReadLE<uint32_t>(stream);
  } else if (length >= 65520) {
    throw std::runtime_error("读字符串错.");
  }
  if (length == 0) return {};
  // Read in pieces: a damaged length must not allocate more than the stream
  // holds.
  std::string text;
  char buf[65536];
  // Counted in 64 bits, since a length of 0xFFFFFFFF plus one would wrap to 0 in 32 bits.
  uint64_t left = uint64_t{length} + 1;  // the NUL
  while (left > 0) {
    const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left, sizeof buf));
    if (!stream.read(buf, n)) throw std::runtime_error("stream read error");
    text.append(buf, static_cast<size_t>(n));
    left -= static_cast<uint64_t>(n);
  }
  // Removes the terminator, which was counted in `left` but is not part of the text. NUL bytes
  // inside the text survive, as the length decides where it ends.
  text.pop_back();
  return text;
}

}  // namespace hostara
