#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

#include "platform/Registry.h"
#include "platform/RestartReplace.h"
#include "platform/ServiceManager.h"
#include "platform/WinError.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr std::string_view kValueName = "PendingFileRenameOperations";

std::vector<std::string> Items(const std::optional<RegValue>& value) {
  std::vector<std::string> items;
  if (!value || value->type != RegType::MultiString) return items;
  size_t start = 0;
  for (size_t i = 0; i < value->data.size(); ++i) {
    if (value->data[i] == '\0') {
      items.push_back(value->data.substr(start, i - start));
      start = i + 1;
    }
  }
  return items;
}

std::string Absolute(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

// What identifies the file a move takes along: its device, inode, size and
// modification time ("dev:ino:size:sec.nsec"). A rename keeps all four; a
// move across file systems keeps the size and is given the time.
struct FileIdentity {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, seconds = 0, nanoseconds = 0;
};

std::optional<FileIdentity> IdentityOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

std::string IdentityText(const FileIdentity& id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" + std::to_string(id.size) + ":" +
         std::to_string(id.seconds) + "." + std::to_string(id.nanoseconds);
}

std::optional<FileIdentity> ParseIdentity(const std::string& text) {
  FileIdentity id;
  unsigned long long device = 0, inode = 0;
  long long size = 0, seconds = 0, nanoseconds = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%llu:%llu:%lld:%lld.%lld%c", &device, &inode, &size, &seconds, &nanoseconds,
                  &end) != 5)
    return std::nullopt;
  id.device = device;
  id.inode = inode;
  id.size = size;
  id.seconds = seconds;
  id.nanoseconds = nanoseconds;
  return id;
}

// Whether `now` is the file `moved` was: the same file on its own device,
// a copy of the same size and time on another.
bool SameFile(const FileIdentity& moved, const FileIdentity& now) {
  if (moved.size != now.size || moved.seconds != now.seconds || moved.nanoseconds != now.nanoseconds) return false;
  return moved.device != now.device || moved.inode == now.inode;
}

// The moves a start-up has begun, beside the machine's hive: one record per
// move (source, target, identity of the file it moves, each ended by NUL),
// appended before its file step and kept until the operations applied have
// left the list. A start after a kill tells by them a move it already made
// (its source gone or refilled by a later move, the file it moved at its
// target, or moved on or replaced there by a later move) from one that
// cannot be made.
struct BegunMove {
  std::string source, target;
  FileIdentity moved;
};

fs::path BegunMovesFile() {
  return RegistryHivePath(RegHive::LocalMachine).parent_path() / "PendingFileRenameOperations.begun";
}

// The records of the moves begun, and the length of the file up to the end
// of the last whole one. A record is whole once its third NUL is written
// and its identity reads; one that a kill, a power cut or a full disk cut
// off inside its write is not, and is left out.
struct BegunMoves {
  std::vector<BegunMove> moves;
  std::streamoff wholeLength = 0;
};

BegunMoves ReadBegunMoves() {
  BegunMoves begun;
  std::ifstream in(BegunMovesFile(), std::ios::binary);
  std::string source, target, identity;
  while (std::getline(in, source, '\0') && std::getline(in, target, '\0') && std::getline(in, identity, '\0') &&
         !in.eof()) {
    if (const auto id = ParseIdentity(identity)) {
      begun.moves.push_back({source, target, *id});
      begun.wholeLength = in.tellg();
    }
  }
  return begun;
}

// Cuts the record file back to its last whole record, so that the records
// appended next read as their own and not as the rest of a cut one.
void CutBackToWholeRecords(std::streamoff wholeLength) {
  std::error_code ec;
  const auto size = fs::file_size(BegunMovesFile(), ec);
  if (!ec && size > static_cast<uintmax_t>(wholeLength))
    fs::resize_file(BegunMovesFile(), static_cast<uintmax_t>(wholeLength), ec);
}

// Whether the file at the source of the move begun[i] is one that a later
// recorded move brought there after that move took its own file away (a
// list that moves t -> u, then s -> t): the file now there is the later
// move's, and not the one begun[i] moved.
bool RefilledAfter(const std::vector<BegunMove>& begun, size_t i, const FileIdentity& atSource) {
  if (SameFile(begun[i].moved, atSource)) return false;
  for (size_t j = i + 1; j < begun.size(); ++j) {
    if (begun[j].target == begun[i].source && begun[j].source != begun[i].source &&
        SameFile(begun[j].moved, atSource)) {
      return true;
    }
  }
  return false;
}

// Whether the move `op` was made by an earlier start: its source is gone,
// or holds a file a later recorded move brought there (RefilledAfter), and
// the file it moved (by its record) is at its target, or left the place it
// came to by a later recorded move: one that carried it on (its source that
// place, its file this one: the search goes on from its target), or one
// that moved another file onto that place and so replaced it.
bool MadeBefore(const std::vector<BegunMove>& begun, const PendingFileOperation& op) {
  const std::string source = op.source.string(), target = op.target.string();
  const std::optional<FileIdentity> atSource = IdentityOf(op.source);
  for (size_t i = 0; i < begun.size(); ++i) {
    if (begun[i].source != source || begun[i].target != target) continue;
    if (atSource && !RefilledAfter(begun, i, *atSource)) continue;
    std::string at = target;
    const FileIdentity moved = begun[i].moved;
    for (size_t j = i + 1;; ++j) {
      if (const auto now = IdentityOf(at); now && SameFile(moved, *now)) return true;
      const auto carriedOn = [&](const BegunMove& later) { return later.source == at && SameFile(moved, later.moved); };
      const auto replaced = [&](const BegunMove& later) { return later.target == at && later.source != at; };
      while (j < begun.size() && !carriedOn(begun[j]) && !replaced(begun[j])) ++j;
      if (j >= begun.size()) break;
      if (replaced(begun[j])) return true;
      at = begun[j].target;
    }
  }
  return false;
}

void Apply(AppliedFileOperation& applied, std::ofstream& begun) {
  const PendingFileOperation& op = applied.operation;
  std::error_code ec;
  if (op.target.empty()) {
    fs::remove(op.source, ec);
  } else {
    if (const auto id = IdentityOf(op.source); id && begun.is_open()) {
      const std::string record =
          op.source.string() + '\0' + op.target.string() + '\0' + IdentityText(*id) + '\0';
      begun.write(record.data(), static_cast<std::streamsize>(record.size()));
      begun.flush();
    }
    fs::rename(op.source, op.target, ec);
    if (ec == std::errc::cross_device_link) {
      ec.clear();
      const auto time = fs::last_write_time(op.source, ec);
      if (!ec) fs::copy_file(op.source, op.target, fs::copy_options::overwrite_existing, ec);
      // The copy gets the time of the file it copies: so it is known again
      // once the source is gone.
      if (!ec) fs::last_write_time(op.target, time, ec);
      if (!ec) fs::remove(op.source, ec);
    }
  }
  applied.ok = !ec;
  if (ec) applied.error = ec.message();
}

}  // namespace

uint32_t ScheduleMoveAtRestart(const fs::path& source, const fs::path& target) {
  return ScheduleMovesAtRestart({PendingFileOperation{source, target}});
}

uint32_t ScheduleMovesAtRestart(const std::vector<PendingFileOperation>& operations) {
  using namespace winerror;
  std::vector<std::string> added;
  added.reserve(operations.size() * 2);
  for (const PendingFileOperation& op : operations) {
    if (op.source.empty()) return ERROR_INVALID_PARAMETER;
    std::string from = Absolute(op.source), to = Absolute(op.target);
    if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) return ERROR_INVALID_PARAMETER;
    added.push_back(std::move(from));
    added.push_back(std::move(to));
  }
  if (!ServiceAdminGranted()) return ERROR_ACCESS_DENIED;
  if (added.empty()) return ERROR_SUCCESS;
  auto key = RegistryKey::Create(RegHive::LocalMachine, kSessionManagerKey);
  if (!key) return ERROR_WRITE_FAULT;
  const bool written = key->UpdateValue(kValueName, [&](const std::optional<RegValue>& current) {
    std::vector<std::string> items = Items(current);
    items.insert(items.end(), added.begin(), added.end());
    return std::optional<RegValue>(RegValue::MultiString(items));
  });
  return written ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

std::vector<PendingFileOperation> PendingRestartOperations() {
  std::vector<PendingFileOperation> ops;
  auto key = RegistryKey::Open(RegHive::LocalMachine, kSessionManagerKey);
  if (!key) return ops;
  const std::vector<std::string> items = Items(key->ReadValue(kValueName));
  for (size_t i = 0; i + 1 < items.size(); i += 2) ops.push_back({items[i], items[i + 1]});
  return ops;
}

uint32_t WithdrawRestartOperations(const std::function<bool(const PendingFileOperation&)>& which) {
  using namespace winerror;
  const std::vector<PendingFileOperation> waiting = PendingRestartOperations();
  if (std::none_of(waiting.begin(), waiting.end(), which)) return ERROR_SUCCESS;
  if (!ServiceAdminGranted()) return ERROR_ACCESS_DENIED;
  auto key = RegistryKey::Open(RegHive::LocalMachine, kSessionManagerKey);
  if (!key) return ERROR_WRITE_FAULT;
  // Picked again from the list as it is under the lock: operations
  // appended meanwhile stay unless they are picked too.
  const bool written = key->UpdateValue(kValueName, [&](const std::optional<RegValue>& current) -> std::optional<RegValue> {
    const std::vector<std::string> items = Items(current);
    std::vector<std::string> kept;
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
      if (which(PendingFileOperation{items[i], items[i + 1]})) continue;
      kept.push_back(items[i]);
      kept.push_back(items[i + 1]);
    }
    if (kept.empty()) return std::nullopt;
    return RegValue::MultiString(kept);
  });
  return written ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

std::vector<AppliedFileOperation> ApplyRestartOperations() {
  std::vector<AppliedFileOperation> results;
  const std::vector<PendingFileOperation> waiting = PendingRestartOperations();
  if (waiting.empty()) return results;
  const BegunMoves read = ReadBegunMoves();
  const std::vector<BegunMove>& begun = read.moves;
  CutBackToWholeRecords(read.wholeLength);
  std::ofstream record(BegunMovesFile(), std::ios::binary | std::ios::app);
  for (const PendingFileOperation& op : waiting) {
    results.push_back({op, false, {}});
    AppliedFileOperation& applied = results.back();
    if (!op.target.empty() && MadeBefore(begun, op)) {
      applied.ok = true;
      applied.madeBefore = true;
      continue;
    }
    Apply(applied, record);
  }
  record.close();
  // Each operation read leaves the list as the entry of equal source and
  // target, picked under the lock: while they ran, other writers may have
  // withdrawn some of them and appended new ones, so the list's first
  // entries need not be the ones read. Of equal entries the first goes, one
  // per operation read; an appended one always comes after them. An
  // operation that failed and is no longer listed was withdrawn meanwhile.
  auto key = RegistryKey::Open(RegHive::LocalMachine, kSessionManagerKey);
  bool written = false;
  if (key) {
    written = key->UpdateValue(kValueName, [&](const std::optional<RegValue>& current) -> std::optional<RegValue> {
      const std::vector<std::string> items = Items(current);
      std::map<std::pair<std::string, std::string>, std::vector<size_t>> listed;
      for (size_t i = 0; i + 1 < items.size(); i += 2) listed[{items[i], items[i + 1]}].push_back(i);
      std::vector<bool> taken(items.size(), false);
      std::map<std::pair<std::string, std::string>, size_t> next;
      for (AppliedFileOperation& done : results) {
        const std::pair<std::string, std::string> value{done.operation.source.string(),
                                                        done.operation.target.string()};
        const auto found = listed.find(value);
        size_t& used = next[value];
        if (found != listed.end() && used < found->second.size()) {
          taken[found->second[used++]] = true;
          done.withdrawn = false;
        } else {
          done.withdrawn = !done.ok;
        }
      }
      std::vector<std::string> kept;
      for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (taken[i]) continue;
        kept.push_back(items[i]);
        kept.push_back(items[i + 1]);
      }
      if (kept.empty()) return std::nullopt;
      return RegValue::MultiString(kept);
    });
  }
  // The record goes once what it vouches for has left the list.
  if (written) {
    std::error_code ec;
    fs::remove(BegunMovesFile(), ec);
  }
  return results;
}

}  // namespace platform
