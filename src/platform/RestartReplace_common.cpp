#include <algorithm>
#include <map>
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

void Apply(AppliedFileOperation& applied) {
  const PendingFileOperation& op = applied.operation;
  std::error_code ec;
  if (op.target.empty()) {
    fs::remove(op.source, ec);
  } else {
    fs::rename(op.source, op.target, ec);
    if (ec == std::errc::cross_device_link) {
      ec.clear();
      fs::copy_file(op.source, op.target, fs::copy_options::overwrite_existing, ec);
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
  for (PendingFileOperation& op : PendingRestartOperations()) {
    results.push_back({std::move(op), false, {}});
    Apply(results.back());
  }
  if (results.empty()) return results;
  // Exactly the operations applied leave the list, picked by their
  // (source, target) under the lock: while they ran, other writers may have
  // withdrawn some of them and appended new ones, so the list's first
  // entries need not be the ones read. Of equal entries the first go, as
  // many as were applied; an appended one always comes after them.
  std::map<std::pair<std::string, std::string>, size_t> applied;
  for (const AppliedFileOperation& done : results) {
    ++applied[{done.operation.source.string(), done.operation.target.string()}];
  }
  auto key = RegistryKey::Open(RegHive::LocalMachine, kSessionManagerKey);
  if (key) {
    key->UpdateValue(kValueName, [&](const std::optional<RegValue>& current) -> std::optional<RegValue> {
      auto left = applied;
      const std::vector<std::string> items = Items(current);
      std::vector<std::string> kept;
      for (size_t i = 0; i + 1 < items.size(); i += 2) {
        const auto found = left.find({items[i], items[i + 1]});
        if (found != left.end() && found->second > 0) {
          --found->second;
          continue;
        }
        kept.push_back(items[i]);
        kept.push_back(items[i + 1]);
      }
      if (kept.empty()) return std::nullopt;
      return RegValue::MultiString(kept);
    });
  }
  return results;
}

}  // namespace platform
