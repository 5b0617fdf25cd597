/*
 * These helpers name, read, edit and write the text record that install jobs share through a
 * memory block. An update is a read of the whole text, one or more WithInstallItem calls on that
 * copy, and a write of the whole text back. Nothing here locks the block, so a change another
 * writer makes between the read and the write is lost.
 */
#include "VLNative/host/InstallRecord.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "QPUpdate/common/f_PubFunc.h"
#include "platform/Process.h"

namespace vlnative {
namespace {

// One pass, left to right: replaced text is not searched again, so a run can need a further call.
// `from` must not be empty, or the search would never advance.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string InstallShareName(std::string_view installFile) {
  std::string name(installFile);
  ReplaceAll(name, "/", "\\");
  // Triples go before pairs: three "\" become one here, whereas pairs first would leave two. Four
  // become two here and one in the next step. For example, "C:\a//b" ends as "inno_C__a_b".
  ReplaceAll(name, "\\\\\\", "\\");
  ReplaceAll(name, "\\\\", "\\");
  ReplaceAll(name, "\\", "_");
  ReplaceAll(name, ":", "_");
  return "inno_" + name;
}

std::string ReadInstallRecord(const uint8_t* memory, size_t size) {
  if (memory == nullptr) return {};
  const auto* text = reinterpret_cast<const char*>(memory);
  // The length is bounded by `size`, so a block without a NUL is not read past its end.
  return std::string(text, ::strnlen(text, size));
}

bool WriteInstallRecord(uint8_t* memory, size_t size, const std::string& text) {
  // The 1 is for the NUL: a block of 1024 bytes takes at most 1023 bytes of text.
  if (memory == nullptr || text.size() + 1 > size) return false;
  // The NUL first: a reader sees the old text cut short or the new one,
  // never a text running past its end.
  memory[text.size()] = 0;
  std::memcpy(memory, text.data(), text.size());
  return true;
}

std::string InstallItem(const std::string& text, std::string_view key) { return qpupdate::GetParamValue(text, key); }

std::optional<int64_t> InstallNumber(const std::string& text, std::string_view key) {
  const std::string value = InstallItem(text, key);
  if (value.empty() || value.size() > 19) return std::nullopt;
  size_t i = value[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and is no number.
  if (i == value.size()) return std::nullopt;
  int64_t n = 0;
  for (; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return std::nullopt;
    // For "42", n goes from 0 to 4, then 4 * 10 + 2 = 42.
    n = n * 10 + (value[i] - '0');
  }
  return value[0] == '-' ? -n : n;
}

std::string WithInstallItem(const std::string& text, std::string_view key, std::string_view value) {
  std::string out = qpupdate::SetParamValue(text, key, value);
  // Closes the last item, so "Per=0" becomes "Per=0;"; an empty text stays empty.
  if (!out.empty() && out.back() != ';') out += ';';
  return out;
}

std::optional<int64_t> InstallProcessStart(int64_t pid) {
  // Checked before the cast, so that a pid read from a record cannot turn into another process's
  // id by narrowing.
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  const auto start = platform::ProcessStartTime(static_cast<platform::ProcessId>(pid));
  if (!start) return std::nullopt;
  // Writer and follower both get the time from here, cut to whole milliseconds, so the follower
  // can compare for equality.
  return std::chrono::duration_cast<std::chrono::milliseconds>(start->time_since_epoch()).count();
}

}  // namespace vlnative
