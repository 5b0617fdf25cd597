/*
 * Keeps the list of watched programs in step with a file that several processes share. A change is
 * a function that edits a list: Apply runs it on the copy in memory, queues it in pending_ and
 * lets SaveLocked replay the queue on whatever the file holds at that moment. A load replays the
 * same queue after it has taken in manifest keepers and pruned dead entries. The list, the queue
 * and the file work are guarded by lock_, which the public methods take and the private ones
 * expect to be held. One instance serves the process and is loaded before it is first handed out.
 */
#include "QPUpdate/common/f_VoreltabgupDispatch.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvPublic.h"
#include "platform/AtomicFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace qpupdate {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTimeFormat = "yyyy-mm-dd hh:nn:ss";

// A missing or null member reads as "", and a value of another type as its JSON text, so a
// productID stored as the number 5 becomes "5".
std::string Text(const json& object, const char* member) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Accepts an integer or a string that is a number to its last character: "12" gives 12, while
// "12a" stops after two of three characters and gives 0. Text that stoi rejects or that overflows
// int also ends at 0, as do fractions and other JSON types.
int Times(const json& value) {
  if (value.is_number_integer()) return value.get<int>();
  if (value.is_string()) {
    try {
      size_t used = 0;
      const std::string s = value.get<std::string>();
      const int n = std::stoi(s, &used);
      return used == s.size() ? n : 0;
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// The stored path goes through LocalPath before the test. A directory, an empty path or a failed
// query counts as no program, without throwing.
bool ProgramExists(const std::string& exe) {
  std::error_code ec;
  return !exe.empty() && fs::is_regular_file(LocalPath(exe), ec);
}

// Idle: no statistics, or every month counted lies before the cutoff.
bool IsIdle(const TRunningInfo& info, platform::TDateTime now) {
  // Dates are compared as text, which is right because yyyymm has a fixed width. In March 2024 the
  // cutoff is "202301": a use in "202301" keeps the entry, while one in "202212" does not.
  const std::string cutoff = MonthText(now, kKeeperIdleMonths);
  for (const TStatInfo& s : info.statInfos)
    if (!(s.date < cutoff)) return false;
  // Also reached when there are no statistics at all, so a new entry needs a count before the next
  // load or it is pruned.
  return true;
}

// The returned pointer belongs to the list and ends with its entry. A save or load replaces
// items_, so don't keep the pointer past either.
TRunningInfo* FindIn(const TRunningInfoList& items, std::string_view exe) {
  for (const auto& item : items)
    if (platform::SameText(item->exe, exe)) return item.get();
  return nullptr;
}

// One stored element as an entry; `now` stands in for a time that cannot be read.
std::unique_ptr<TRunningInfo> EntryOf(const json& element, platform::TDateTime now) {
  // Missing members become empty text here; callers have already made sure that the element is an
  // object with an exe.
  auto info = std::make_unique<TRunningInfo>();
  info->exe = Text(element, "exe");
  info->exccmd = Text(element, "exccmd");
  info->productID = Text(element, "productID");
  const std::string time = Text(element, "lastUpdateTime");
  try {
    info->lastUpdateTime = ParseRuleTime(time);
  } catch (const std::exception&) {
    info->lastUpdateTime = now;
    WriteDebugLog(fmt::format("非法的日期: {}", time));
  }
  // Elements of statInfos that are not objects are skipped, and a missing count is taken as 0.
  if (const auto stats = element.find("statInfos"); stats != element.end() && stats->is_array())
    for (const json& s : *stats)
      if (s.is_object()) info->statInfos.push_back({s.contains("times") ? Times(s["times"]) : 0, Text(s, "date")});
  return info;
}

// The list as the file holds it, every element kept (a merge drops nothing
// that another process wrote; loads prune).
TRunningInfoList ParseList(const std::string& text) {
  TRunningInfoList items;
  // With exceptions turned off, bad JSON comes back as a discarded value; that and any value other
  // than an array give an empty list.
  const json array = json::parse(text, nullptr, false);
  if (array.is_discarded() || !array.is_array()) return items;
  const platform::TDateTime now = platform::Now();
  for (const json& element : array)
    if (element.is_object() && !Text(element, "exe").empty()) items.push_back(EntryOf(element, now));
  return items;
}

// Members in this order; the array text is assembled from elements whose
// member order is kept (ordered_json).
std::string ListText(const TRunningInfoList& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    nlohmann::ordered_json element;
    element["exe"] = item->exe;
    element["exccmd"] = item->exccmd;
    element["productID"] = item->productID;
    element["lastUpdateTime"] = platform::FormatDateTime(kTimeFormat, item->lastUpdateTime);
    element["statInfos"] = nlohmann::ordered_json::array();
    for (const TStatInfo& s : item->statInfos)
      element["statInfos"].push_back(nlohmann::ordered_json{{"date", s.date}, {"times", s.times}});
    if (i > 0) text += ',';
    // Bytes that are not valid UTF-8 are replaced, since dump would otherwise throw and abort the
    // save.
    text += element.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  text += "]";
  return text;
}

}  // namespace

// Works on a running month number so that year borders need no special case. For December 2024 and
// monthsBack -1 the index is 2024 * 12 + 11 + 1 = 24300, which splits into year 2025 and month 0 +
// 1, giving "202501".
std::string MonthText(platform::TDateTime now, int monthsBack) {
  const platform::DateTimeParts parts = platform::DecodeDateTime(now);
  int index = parts.year * 12 + (parts.month - 1) - monthsBack;
  return fmt::format("{:04d}{:02d}", index / 12, index % 12 + 1);
}

std::string ExpandKeeperMacros(std::string_view text, const fs::path& manifestDir, platform::TDateTime now) {
  const std::string drive = platform::DriveRoot().string();
  std::string out(text);
  out = platform::ReplaceNoCase(out, "%thisdir%", manifestDir.string());
  out = platform::ReplaceNoCase(out, "%parentdir%", manifestDir.parent_path().string());
  out = platform::ReplaceNoCase(out, "%voreltadir%", (platform::DriveRoot() / platform::known::kVoreltaDir).string());
  out = platform::ReplaceNoCase(out, "%sysdirver%", drive);
  out = platform::ReplaceNoCase(out, "%windrive%", drive);
  out = platform::ReplaceNoCase(out, "%thismonth%", MonthText(now, 0));
  // MonthText counts backwards, hence -1 for the next month and 1 for the previous one.
  out = platform::ReplaceNoCase(out, "%nextmonth%", MonthText(now, -1));
  out = platform::ReplaceNoCase(out, "%prevmonth%", MonthText(now, 1));
  out = platform::ReplaceNoCase(out, "%now%", platform::FormatDateTime(kTimeFormat, now));
  return out;
}

std::string ReadRuleFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    WriteDebugLog(fmt::format("规则文件 {} 不存在.", path.string()));
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file sets the fail bit on bytes and not on in, so it returns "" without a log line; a
  // file that could not be opened leaves in failed and is logged.
  if (!in && !in.eof()) {
    WriteDebugLog(fmt::format("从规则文件{}读取数据失败. {}", path.string(), "read error"));
    return {};
  }
  return bytes.str();
}

bool WriteRuleFile(const fs::path& path, std::string_view text) {
  // Written beside and renamed over the file, so a reader in another process
  // sees the old or the new list, never a part.
  const fs::path temp = path.string() + fmt::format(".{}.tmp", platform::CurrentProcessId());
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closed before the test because buffered data may be written only now, and an error such as a
    // full disk would show up here.
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      WriteDebugLog(fmt::format("写入字符串到文件[{}]失败. {}", path.string(), "write error"));
      return false;
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    WriteDebugLog(fmt::format("写入字符串到文件[{}]失败. {}", path.string(), ec.message()));
    return false;
  }
  return true;
}

platform::TDateTime ParseRuleTime(std::string_view text) { return ParseDateTime(text); }

TVoreltabgupDispatch::TVoreltabgupDispatch(fs::path fileName, fs::path manifestRoot)
    : fileName_(std::move(fileName)), manifestRoot_(std::move(manifestRoot)) {}

// Gives changes whose save failed earlier a last try. SaveLocked logs standard exceptions instead
// of passing them on, so they don't leave the destructor.
TVoreltabgupDispatch::~TVoreltabgupDispatch() {
  std::lock_guard guard(lock_);
  if (!pending_.empty()) SaveLocked();
}

std::vector<TRunningInfo> TVoreltabgupDispatch::Items() const {
  // Entries are copied out under the lock, so the caller's list stays valid when another thread
  // saves and items_ is replaced.
  std::lock_guard guard(lock_);
  std::vector<TRunningInfo> copy;
  for (const auto& item : items_) copy.push_back(*item);
  return copy;
}

std::optional<TRunningInfo> TVoreltabgupDispatch::Find(std::string_view exe) const {
  std::lock_guard guard(lock_);
  if (const TRunningInfo* info = FindIn(items_, exe)) return *info;
  return std::nullopt;
}

// Scans the direct sub-folders of root and appends to the caller's JSON array, not to items_, so
// the load can treat declared and stored entries alike. A folder with a missing or malformed
// manifest is passed over.
bool TVoreltabgupDispatch::FindVLKeeperConfigRegs(const fs::path& root, json& array) const {
  bool added = false;
  const platform::TDateTime now = platform::Now();
  std::error_code ec;
  // A root that is missing or can't be listed sets ec and ends the loop with nothing added. Checks
  // on single entries use their own sec, so one bad entry does not stop the scan.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec)) continue;
    const fs::path dir = it->path();
    const fs::path manifestFile = dir / "InstallManifest.json";
    if (!fs::is_regular_file(manifestFile, sec)) continue;
    const json manifest = json::parse(ReadRuleFile(manifestFile), nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) continue;
    const auto apps = manifest.find("apps");
    if (apps == manifest.end() || !apps->is_array()) continue;
    for (const json& app : *apps) {
      if (!app.is_object() || !app.contains("keepers") || !app["keepers"].is_array()) continue;
      for (const json& keeperIn : app["keepers"]) {
        if (!keeperIn.is_object()) continue;
        std::string exe = ExpandKeeperMacros(Text(keeperIn, "exe"), dir, now);
        // A path with no leading slash and no colon is relative to the manifest's folder:
        // "bin/a.exe" declared in folder P becomes P/bin/a.exe.
        if (!exe.empty() && exe.front() != '/' && exe.find(':') == std::string::npos)
          exe = (dir / platform::ToSlashes(exe)).string();
        exe = LocalPath(exe).string();
        // The program must exist and a productID must be given, otherwise the declaration is
        // ignored.
        if (!ProgramExists(exe) || Text(keeperIn, "productID").empty()) continue;
        bool known = false;
        // The array already holds the keepers appended by this scan, so a program named in two
        // manifests is added once. A stored entry wins over the declaration and keeps its counts.
        for (const json& element : array)
          if (element.is_object() && platform::SameText(Text(element, "exe"), exe)) known = true;
        if (known) continue;
        json keeper = keeperIn;
        keeper["exe"] = exe;
        // Without statistics the entry would be idle and pruned by the very load that adds it, so
        // it starts with one use this month. The macro is expanded just below, together with dates
        // the manifest gives itself.
        if (!keeper.contains("statInfos") || !keeper["statInfos"].is_array())
          keeper["statInfos"] = json::array({json{{"date", "%thismonth%"}, {"times", 1}}});
        for (json& stat : keeper["statInfos"])
          if (stat.is_object()) stat["date"] = ExpandKeeperMacros(Text(stat, "date"), dir, now);
        std::string last = ExpandKeeperMacros(Text(keeper, "lastUpdateTime"), dir, now);
        keeper["lastUpdateTime"] = last.empty() ? platform::FormatDateTime(kTimeFormat, now) : last;
        keeper["fromKeeperConfig"] = true;
        array.push_back(std::move(keeper));
        added = true;
      }
    }
  }
  return added;
}

// Reads, extends and prunes the list inside one locked edit of the file, then makes the result the
// list in memory. Returns false when the file could not be updated or an exception was caught.
bool TVoreltabgupDispatch::LoadRegisterInfoFromFile() {
  WriteDebugLog("进入TVoreltabgupDispatch.LoadRegisterInfoFromFile.");
  std::lock_guard guard(lock_);
  bool result = true;
  try {
    std::error_code ec;
    if (fileName_.has_parent_path()) fs::create_directories(fileName_.parent_path(), ec);
    // Under the file's lock: the pruned list is written back only when the
    // load dropped or added entries (or changes of this instance wait), and
    // never over entries another process wrote meanwhile.
    // Thrown out of the edit when the load changed nothing: no write, and a
    // missing file is not created.
    struct Unchanged {};
    TRunningInfoList loaded;
    std::string error;
    bool updated = true;
    try {
      updated = platform::UpdateFileAtomically(
        fileName_,
        [&](const std::string& current) -> std::string {
          json array = json::parse(current, nullptr, false);
          // Text that can't be parsed, which includes the empty text, counts as an empty array. If
          // no manifest adds a keeper and no change waits, the file is then left as it is.
          if (array.is_discarded()) array = json::array();
          if (!array.is_array()) throw std::runtime_error("not a JSON array");
          const bool added = FindVLKeeperConfigRegs(manifestRoot_, array);
          const platform::TDateTime now = platform::Now();
          loaded.clear();
          for (const json& element : array) {
            if (!element.is_object() || !ProgramExists(Text(element, "exe"))) continue;
            auto info = EntryOf(element, now);
            if (IsIdle(*info, now)) continue;
            loaded.push_back(std::move(info));
          }
          // Waiting changes come after pruning, so an entry just registered without a count is not
          // dropped by this load.
          for (const Change& change : pending_) change(loaded);
          WriteDebugLog(fmt::format("当前注册环境数：{}", loaded.size()));
          // Appended keepers are in array too, so equal sizes alone would hide them: 3 stored plus
          // 1 added gives 4 and 4. That is why added is tested as well.
          if (loaded.size() == array.size() && !added && pending_.empty()) throw Unchanged{};
          return ListText(loaded);
        },
        error);
    } catch (const Unchanged&) {
    }
    if (!updated) {
      WriteDebugLog(fmt::format("写入字符串到文件[{}]失败. {}", fileName_.string(), error));
      result = false;
    } else {
      // Also reached after Unchanged, where the queue was empty anyway. On failure the queue
      // stays, to be replayed by the next save or load.
      pending_.clear();
    }
    items_ = std::move(loaded);
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("[TVoreltabgupDispatch.LoadRegisterInfoFromFile] 异常. ") + e.what());
    result = false;
  }
  WriteDebugLog("退出TVoreltabgupDispatch.LoadRegisterInfoFromFile.");
  return result;
}

bool TVoreltabgupDispatch::SaveRegisterInfoToFile() {
  std::lock_guard guard(lock_);
  return SaveLocked();
}

// Needs lock_ held by the caller, because the mutex is not recursive.
bool TVoreltabgupDispatch::SaveLocked() {
  WriteDebugLog("进入TVoreltabgupDispatch.SaveRegisterInfoToFile.");
  bool result = false;
  try {
    std::error_code ec;
    if (fileName_.has_parent_path()) fs::create_directories(fileName_.parent_path(), ec);
    TRunningInfoList merged;
    std::string error;
    result = platform::UpdateFileAtomically(
        fileName_,
        [&](const std::string& current) {
          // Starts from the file and not from items_, so counts and entries of other processes
          // survive.
          merged = ParseList(current);
          for (const Change& change : pending_) change(merged);
          return ListText(merged);
        },
        error);
    if (result) {
      pending_.clear();
      // The merged list already contains the queued changes, so it replaces the copy on which
      // Apply ran them first. If memory shows 3 uses and the file 5, one count makes them 4 and 6,
      // and memory then takes the 6.
      items_ = std::move(merged);
    } else {
      WriteDebugLog(fmt::format("写入字符串到文件[{}]失败. {}", fileName_.string(), error));
    }
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("TVoreltabgupDispatch.SaveRegisterInfoToFile异常.") + e.what());
  }
  WriteDebugLog("退出TVoreltabgupDispatch.SaveRegisterInfoToFile.");
  return result;
}

// Call with lock_ held. The change runs on the list in memory and again on the list from the file,
// and once more after a failed save, so it must own what it captures and look its entry up anew.
// When the save fails, the change still shows in memory and stays queued.
bool TVoreltabgupDispatch::Apply(Change change) {
  change(items_);
  pending_.push_back(std::move(change));
  return SaveLocked();
}

TVoreltabgupDispatch::Change TVoreltabgupDispatch::RegisterChange(const std::string& exe,
                                                                   const std::string& productID) {
  const platform::TDateTime now = platform::Now();
  // The time is taken when the change is made, so a delayed save still records the moment of
  // registration. For an existing entry exccmd and the statistics are kept, while exe takes on the
  // caller's spelling.
  return [exe, productID, now](TRunningInfoList& items) {
    TRunningInfo* info = FindIn(items, exe);
    if (info == nullptr) info = items.emplace_back(std::make_unique<TRunningInfo>()).get();
    info->exe = exe;
    info->productID = productID;
    info->lastUpdateTime = now;
  };
}

// Counted on the entry as the file has it when saved (another process may
// have counted meanwhile); an entry removed meanwhile stays removed.
TVoreltabgupDispatch::Change TVoreltabgupDispatch::CountChange(const std::string& exe) {
  // Fixed at the call, so a use on the last day of a month counts there even if it is written
  // later.
  const std::string month = MonthText(platform::Now());
  return [exe, month](TRunningInfoList& items) {
    TRunningInfo* info = FindIn(items, exe);
    if (info == nullptr) return;
    TStatInfo* stat = nullptr;
    for (TStatInfo& s : info->statInfos)
      if (platform::SameText(s.date, month)) stat = &s;
    // A month without a record starts at 0 and the increment below makes it 1.
    if (stat == nullptr) stat = &info->statInfos.emplace_back(TStatInfo{0, month});
    ++stat->times;
  };
}

bool TVoreltabgupDispatch::RegisterVoreltabgup(const std::string& exe, const std::string& productID) {
  WriteDebugLog("进入TVoreltabgupDispatch.RegisterVoreltabgup.");
  bool result = false;
  try {
    std::lock_guard guard(lock_);
    result = Apply(RegisterChange(exe, productID));
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("TVoreltabgupDispatch.RegisterVoreltabgup异常.") + e.what());
  }
  WriteDebugLog("退出TVoreltabgupDispatch.RegisterVoreltabgup.");
  return result;
}

bool TVoreltabgupDispatch::RegisterAndCount(const std::string& exe, const std::string& productID) {
  WriteDebugLog("进入TVoreltabgupDispatch.RegisterVoreltabgup.");
  bool result = false;
  try {
    std::lock_guard guard(lock_);
    Change reg = RegisterChange(exe, productID);
    Change count = CountChange(exe);
    // Registration comes first because counting skips a program that has no entry. Wrapping both
    // in one change makes them one step in the queue and one save.
    result = Apply([reg, count](TRunningInfoList& items) {
      reg(items);
      count(items);
    });
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("TVoreltabgupDispatch.RegisterVoreltabgup异常.") + e.what());
  }
  WriteDebugLog("退出TVoreltabgupDispatch.RegisterVoreltabgup.");
  return result;
}

void TVoreltabgupDispatch::EncreaseTimes(const std::string& exe, const std::string& productID) {
  (void)productID;  // the entry is found by its program alone
  WriteDebugLog("进入TVoreltabgupDispatch.EncreaseTimes.");
  try {
    std::lock_guard guard(lock_);
    // Tests the list in memory; CountChange looks again in the file's list, where another process
    // may have removed the entry.
    if (FindIn(items_, exe) == nullptr)
      WriteDebugLog(fmt::format("未找到[{}]的注册环境,不能计数.", exe));
    else
      Apply(CountChange(exe));
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("[TVoreltabgupDispatch.EncreaseTimes] 异常. ") + e.what());
  }
  WriteDebugLog("退出TVoreltabgupDispatch.EncreaseTimes.");
}

bool TVoreltabgupDispatch::UnregisterVoreltabgup(const std::string& exe) {
  WriteDebugLog("进入TVoreltabgupDispatch.UnregisterVoreltabgup.");
  bool result = false;
  try {
    std::lock_guard guard(lock_);
    result = Apply([exe](TRunningInfoList& items) {
      // Removes all entries of that program. The result tells whether the save worked, not whether
      // an entry was there.
      std::erase_if(items, [&](const auto& item) { return platform::SameText(item->exe, exe); });
    });
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("TVoreltabgupDispatch.UnregisterVoreltabgup异常.") + e.what());
  }
  WriteDebugLog("退出TVoreltabgupDispatch.UnregisterVoreltabgup");
  return result;
}

namespace {
// Built on the first call, which C++ makes thread-safe, so neither the lock nor the instance
// depends on the order in which static objects are set up.
std::mutex& DispatchLock() {
  static std::mutex lock;
  return lock;
}
std::unique_ptr<TVoreltabgupDispatch>& DispatchInstance() {
  static std::unique_ptr<TVoreltabgupDispatch> dispatch;
  return dispatch;
}
}  // namespace

void ReleaseVoreltabgupDispatch() {
  // Declared before the guard and so destroyed after it: the destructor's save, with its file
  // access, runs when DispatchLock is free again.
  std::unique_ptr<TVoreltabgupDispatch> released;
  std::lock_guard guard(DispatchLock());
  released = std::move(DispatchInstance());
}

TVoreltabgupDispatch& GetVoreltabgupDispatch() {
  std::lock_guard guard(DispatchLock());
  std::unique_ptr<TVoreltabgupDispatch>& dispatch = DispatchInstance();
  if (!dispatch) {
    dispatch = std::make_unique<TVoreltabgupDispatch>(fs::path(GetUpdateRootPath()) / kKeeperFileName,
                                                      platform::DriveRoot() / platform::known::kVoreltaDir);
    // Loaded while DispatchLock is held, so no other thread gets an instance that is not loaded
    // yet. The result is not checked; after a failed load the instance is still handed out.
    dispatch->LoadRegisterInfoFromFile();
  }
  return *dispatch;
}

bool RegisterVoreltabgupIntf(const std::string& exe, const std::string& productID) {
  return GetVoreltabgupDispatch().RegisterAndCount(exe, productID);
}

bool UnregisterVoreltabgupIntf(const std::string& exe) { return GetVoreltabgupDispatch().UnregisterVoreltabgup(exe); }

}  // namespace qpupdate
