// The shared record of a silent install: a block of shared memory named
// after the installer's path, holding one NUL-terminated text of
// `key=value;` items ("=" and ";" inside a value escaped as "&eq%" and
// "&lim%"):
//   ProcessId     the installer's pid (written by the job that started it)
//   ProcessStart  the installer's start time, milliseconds since the epoch,
//                 so that a reader can tell that pid from a later process
//   Per           progress 0..100 ("-1" or absent: unknown), written by the
//                 job ("0") and then by the installer (tools/vlshm)
//   ExitCode      the installer's exit code, once it has ended
//   step          "complete" once it has ended
// Every writer writes a whole text; a text that does not fit the block
// (with its NUL) is not written and the previous one stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlnative {

constexpr int32_t kInstallRecordBytes = 1024;

// "inno_" and the installer's path with "/" as "\", runs of two or three
// "\" as one, then "\" and ":" as "_", its letter case kept (paths that
// differ only in case are different installers here).
std::string InstallShareName(std::string_view installFile);

// The text of a record block (up to its first NUL or the block's end).
std::string ReadInstallRecord(const uint8_t* memory, size_t size);
// Writes `text` with its NUL; false (nothing written) when it does not fit.
bool WriteInstallRecord(uint8_t* memory, size_t size, const std::string& text);

// The value of item `key`; "" when there is none.
std::string InstallItem(const std::string& text, std::string_view key);
// An integer item; nothing when it is absent or no whole number.
std::optional<int64_t> InstallNumber(const std::string& text, std::string_view key);
// `text` with item `key` set to `value` (added when absent).
std::string WithInstallItem(const std::string& text, std::string_view key, std::string_view value);

// The start time recorded for process `pid`, as written to "ProcessStart";
// nothing when the process cannot be read (it has ended).
std::optional<int64_t> InstallProcessStart(int64_t pid);

}  // namespace vlnative
