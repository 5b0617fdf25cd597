// Files replaced "at the next restart", standing in for MoveFileEx with
// MOVEFILE_DELAY_UNTIL_REBOOT.
//
// The pending operations are one ordered list, kept as on Windows in the
// local-machine registry: the multi-string `PendingFileRenameOperations` of
// `SYSTEM\CurrentControlSet\Control\Session Manager`, two items per
// operation (source, target; an empty target deletes the source). Appending
// is one locked read-modify-write, so concurrent schedulers lose nothing.
//
// The machine's start-up is the platform's start-up command (vlstartup),
// which applies the list in order before it starts the automatic services.
// On this platform a file in use could be replaced at once; the list is kept
// and applied all the same, so that callers behave as they do on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct PendingFileOperation {
  std::filesystem::path source;
  std::filesystem::path target;  // empty: delete the source
};

// Appends one operation; both paths are made absolute (against the current
// folder), an empty target stays empty. Writing the machine's list needs
// elevation, as on Windows (see ServiceAdminGranted in ServiceManager.h).
// Answers a Windows error code: 0; 5 without elevation; 87 for an empty
// source or a path holding a NUL; 29 when the list cannot be written.
uint32_t ScheduleMoveAtRestart(const std::filesystem::path& source, const std::filesystem::path& target);

// Appends all the operations, in order, in one write of the list: either
// every one of them waits for the restart afterwards or none does. Paths and
// answers as ScheduleMoveAtRestart (87 when any source is empty or any path
// holds a NUL; nothing is written then). An empty batch writes nothing.
uint32_t ScheduleMovesAtRestart(const std::vector<PendingFileOperation>& operations);

// The operations waiting, in order.
std::vector<PendingFileOperation> PendingRestartOperations();

// Takes the waiting operations that `which` picks out of the list, in one
// write (the others keep their order). Answers as ScheduleMovesAtRestart:
// 0 (also when none is picked), 5 without elevation, 29 when the list
// cannot be written; nothing is taken then.
uint32_t WithdrawRestartOperations(const std::function<bool(const PendingFileOperation&)>& which);

struct AppliedFileOperation {
  PendingFileOperation operation;
  bool ok = false;
  std::string error;  // why it failed
  // A move an earlier start made before it was ended (ok).
  bool madeBefore = false;
  // A failed operation that was no longer listed once the list was
  // written: withdrawn while the start-up ran.
  bool withdrawn = false;
};

// Applies the waiting operations in order: a move replaces an existing
// target file (moving across file systems copies, giving the copy the
// source's time, then deletes); a delete removes a file or an empty folder
// (a source already gone counts as deleted). A failed operation is reported
// and the next ones still run. The operations read leave the list, found by
// their source and target (not by their place: others may be withdrawn
// meanwhile); ones appended meanwhile stay for the next start.
//
// A start ended part-way (a kill, a power cut) leaves the list whole and a
// record of the moves it began, each with the identity of the file it
// moves, written before the move. The next start counts a move whose source
// is gone and whose file is at its target (or was moved on from there, or
// replaced there, by a later recorded move) as made before, not as failed.
// So it does a move whose source holds the file a later recorded move put
// there (a list that moves t -> u, then s -> t): t is not moved again.
// A record cut off inside its write is left out, and the file is cut back
// to its last whole record before the next records are appended.
std::vector<AppliedFileOperation> ApplyRestartOperations();

}  // namespace platform
