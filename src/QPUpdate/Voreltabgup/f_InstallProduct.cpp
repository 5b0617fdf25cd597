#include "QPUpdate/Voreltabgup/f_InstallProduct.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "QPUpdate/Voreltabgup/f_VLUtils.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "platform/DateTime.h"
#include "platform/Descriptor.h"
#include "platform/File.h"
#include "platform/FileOps.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/UniqueFd.h"
#include "platform/WinError.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace voreltabgup {

using qpupdate::WriteUpgradeLog;

namespace {


bool FileExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

// "<package without extension><suffix>/"
std::string WorkFolder(const std::string& package, const std::string& suffix) {
  fs::path p(package);
  p.replace_extension();
  return p.string() + suffix + "/";
}

void SyncFolder(const std::string& folder) { platform::SyncFolder(folder); }

// Makes everything written to the file system holding `path` durable.
bool SyncFileSystemOf(const std::string& path) { return platform::fileop::SyncFileSystem(path) == 0; }

bool SyncedAppend(const std::string& file, const std::string& line, bool sync = true) {
  const bool created = !FileExists(file);
  platform::UniqueFd fd =
      platform::OpenDescriptor(file, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenAppend);
  if (!fd.ok()) return false;
  const std::string text = line + "\n";
  bool ok = platform::WriteAll(fd.get(), text.data(), text.size());
  if (sync || created) ok = platform::SyncDescriptor(fd.get()) && ok;
  fd.reset();
  if (created) SyncFolder(fs::path(file).parent_path().string());
  return ok;
}

using qpupdate::FindBackupFolders;
constexpr const char* kAsideMark = qpupdate::kWorkFolderAsideMark;

// Work folders removed on a thread of their own while the caller goes on;
// the destructor waits until they are gone.
class FolderRemoval {
 public:
  FolderRemoval() = default;
  ~FolderRemoval() { Wait(); }
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;

  // Waits until the folders are gone.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

  void Start(std::vector<std::string> folders) {
    if (folders.empty()) return;
    const auto remove = [](const std::vector<std::string>& list) {
      for (const std::string& folder : list) qpupdate::RemoveFolder(folder);
    };
    try {
      thread_ = std::thread([folders, remove] { remove(folders); });
    } catch (const std::system_error&) {
      remove(folders);  // no thread to be had: the caller waits instead
    }
  }

 private:
  std::thread thread_;
};

// Empties the work folder `dir` (with a trailing "/"), creating it when
// missing. A folder with contents is put aside under a new name and an
// empty one made in its place; the folders put aside (also those a killed
// run left behind) are added to `aside` for removal. A folder that cannot be
// put aside, or that is a link, is emptied in place.
void EmptyWorkFolder(const std::string& dir, std::vector<std::string>& aside) {
  const fs::path folder = fs::path(dir).parent_path();
  const std::string prefix = folder.filename().string() + kAsideMark;
  std::error_code ec;
  for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (name.starts_with(prefix) && name.size() == prefix.size() + 6 &&
        it->symlink_status(typeError).type() == fs::file_type::directory)
      aside.push_back(it->path().string());
  }
  if (fs::is_directory(fs::symlink_status(folder, ec)) && fs::directory_iterator(folder, ec) != fs::directory_iterator()) {
    std::string name = (folder.parent_path() / (prefix + "XXXXXX")).string();
    if (platform::MakeUniqueFolder(name)) {
      // The empty folder just made is replaced by the one put aside.
      if (platform::fileop::MoveFile(folder, name, true) == 0) {
        aside.push_back(name);
        fs::create_directory(folder, ec);
        return;
      }
      fs::remove(name, ec);
    }
  }
  if (fs::is_directory(folder, ec)) {
    DeleteFolderContents(folder, true);
  } else {
    fs::create_directories(folder, ec);
  }
}

// The journal of one install run, open while the run writes it. Lines may
// be queued: they go into the file, unsynced, with the next line written.
class JournalWriter {
 public:
  explicit JournalWriter(std::string file) : file_(std::move(file)) {}
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  void Queue(const std::string& line) {
    pending_ += line;
    pending_ += '\n';
  }
  // Writes the queued lines and then `line` (none when empty); with `sync`
  // all of them are durable on return.
  bool Write(const std::string& line, bool sync) {
    if (!line.empty()) Queue(line);
    if (!fd_.ok()) {
      const bool created = !FileExists(file_);
      fd_ = platform::OpenDescriptor(file_, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenAppend);
      if (!fd_.ok()) return false;
      // A new journal is found by its folder's entry: that is synced too.
      if (created && (!platform::SyncDescriptor(fd_.get()) || !SyncFolderOk(fs::path(file_).parent_path().string()))) {
        return false;
      }
    }
    const bool ok = platform::WriteAll(fd_.get(), pending_.data(), pending_.size());
    pending_.clear();
    return ok && (!sync || platform::SyncDescriptor(fd_.get()));
  }

 private:
  static bool SyncFolderOk(const std::string& folder) { return platform::SyncFolder(folder); }

  std::string file_;
  platform::UniqueFd fd_;
  std::string pending_;
};

// True when both files exist and hold the same bytes.
bool SameBytes(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (!FileExists(a) || !FileExists(b) || fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  char ba[1 << 16], bb[1 << 16];
  while (fa && fb) {
    fa.read(ba, sizeof ba);
    fb.read(bb, sizeof bb);
    if (fa.gcount() != fb.gcount() || std::memcmp(ba, bb, static_cast<size_t>(fa.gcount())) != 0) return false;
  }
  return true;
}

bool Md5OfFd(int fd, std::string& hex) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  char buffer[1 << 16];
  while (ok) {
    const int64_t n = platform::ReadSome(fd, buffer, sizeof buffer);
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(n)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  hex.clear();
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return ok && platform::SeekTo(fd, 0);
}

}  // namespace

// ---- Extraction ------------------------------------------------------------------

// Entry names are converted to UTF-8, whatever the process's locale: the
// reader converts into the locale of the calling thread.
class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale() : locale_(::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (locale_ != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(locale_);
  }
  ~ScopedUtf8Locale() {
    if (locale_ == static_cast<locale_t>(nullptr)) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

namespace {

// Writes the files of an extraction on a thread of its own while the next
// entries are decompressed. The jobs run in the order queued; the first
// that fails ends the writing, and its text is kept.
class ExtractWriter {
 public:
  ExtractWriter() : thread_([this] { Run(); }) {}
  ~ExtractWriter() {
    std::string ignored;
    Finish(ignored);
  }
  ExtractWriter(const ExtractWriter&) = delete;
  ExtractWriter& operator=(const ExtractWriter&) = delete;

  // Each false once a job has failed.
  bool Create(const std::string& path, mode_t mode) { return Push(Job{Job::kCreate, path, mode, {}, 0}); }
  bool Write(const void* data, size_t size, int64_t offset) {
    return Push(Job{Job::kWrite, {}, 0, std::string(static_cast<const char*>(data), size), offset});
  }
  bool Close() { return Push(Job{Job::kClose, {}, 0, {}, 0}); }
  // Waits for the queued jobs; false with `error` set when one failed.
  bool Finish(std::string& error) {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (failed_) error = error_;
    return !failed_;
  }
  // The system's error code of the failed job (0 when none or unknown).
  int SystemError() const { return systemError_; }

 private:
  struct Job {
    enum Kind { kCreate, kWrite, kClose } kind;
    std::string path;
    mode_t mode;
    std::string bytes;
    int64_t offset;
  };
  // The bytes the reader may be ahead of the writer.
  static constexpr size_t kMaxQueued = 16u << 20;

  bool Push(Job job) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || queued_ < kMaxQueued; });
    if (failed_) return false;
    queued_ += job.bytes.size();
    const bool wake = jobs_.empty();
    jobs_.push_back(std::move(job));
    lock.unlock();
    if (wake) changed_.notify_all();
    return true;
  }

  void Run() {
    platform::UniqueFd out;
    std::string path;
    // The first failure ends the writing for good: the jobs queued behind
    // it, in this batch or a later one, are only counted off. Were a later
    // batch's files still created, the failed file's descriptor would be
    // dropped unclosed and its blocks kept until the process ends.
    std::string failure;
    int code = 0;
    for (;;) {
      std::deque<Job> jobs;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
        if (jobs_.empty()) break;
        jobs.swap(jobs_);
      }
      size_t done = 0;
      for (Job& job : jobs) {
        done += job.bytes.size();
        if (!failure.empty()) continue;
        if (job.kind == Job::kCreate) {
          out.reset();
          path = job.path;
          out = platform::OpenDescriptor(
              path, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate | platform::kOpenNoFollow,
              job.mode);
          if (!out.ok()) {
            code = errno;
            failure = "cannot create [" + path + "]: " + std::generic_category().message(code);
          } else {
            platform::SetModeOfOpen(out.get(), job.mode);
          }
        } else if (job.kind == Job::kWrite) {
          // A short write is continued: its rest then fails with the reason.
          if (!platform::WriteAllAt(out.get(), job.bytes.data(), job.bytes.size(), job.offset)) {
            code = errno;
            failure = "cannot write [" + path + "]: " + std::generic_category().message(code);
          }
        } else {
          out.reset();
        }
        // The failed file is let go at once: the caller removes the
        // extraction as soon as it learns of the failure.
        if (!failure.empty()) out.reset();
      }
      {
        std::lock_guard lock(mutex_);
        queued_ -= done;
        if (!failure.empty() && !failed_) {
          failed_ = true;
          error_ = failure;
          systemError_ = code;
        }
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  size_t queued_ = 0;
  bool ending_ = false;
  bool failed_ = false;
  std::string error_;
  int systemError_ = 0;
  std::thread thread_;
};

}  // namespace

bool ExtractPackage(int fd, const std::string& folder, std::string& error, int* systemError) {
  if (systemError != nullptr) *systemError = 0;
  const ScopedUtf8Locale utf8Names;
  archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  archive_read_support_format_zip(a);
  // ZIP names without the UTF-8 flag are GBK.
  archive_read_set_options(a, "zip:hdrcharset=CP936");
  std::unique_ptr<archive, decltype(&archive_read_free)> guard(a, archive_read_free);
  if (archive_read_open_fd(a, fd, 65536) != ARCHIVE_OK) {
    error = archive_error_string(a) ? archive_error_string(a) : "cannot open the archive";
    return false;
  }
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(folder, ec);
  const std::string base = root.string() + "/";
  std::unordered_set<std::string> checkedFolders;
  ExtractWriter writer;
  // A failure of the writer belongs to an earlier entry than the reader's:
  // it is the one reported.
  const auto fail = [&](const std::string& text, int code = 0) {
    if (writer.Finish(error)) {
      error = text;
    } else {
      code = writer.SystemError();
    }
    if (systemError != nullptr) *systemError = code;
    return false;
  };
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error_string(a) ? archive_error_string(a) : "damaged archive");
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = utf8 ? utf8 : archive_entry_pathname(entry);
    std::string name = platform::ToSlashes(raw ? raw : "");
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR)) {
      return fail("entry [" + name + "] is a link or special file");
    }
    while (type == AE_IFDIR && name.size() > 1 && name.back() == '/') name.pop_back();
    const std::string target = ContainedPath(base, name);
    if (target.empty()) return fail("entry [" + name + "] leaves the extraction folder");
    const fs::path parent = type == AE_IFDIR ? fs::path(target) : fs::path(target).parent_path();
    // Nothing the archive wrote can point elsewhere, but check the real path
    // of each folder once (the archive makes no links, so it stays true).
    if (!checkedFolders.contains(parent.string())) {
      fs::create_directories(parent, ec);
      if (ec) return fail("cannot create [" + parent.string() + "]: " + ec.message(), ec.value());
      const fs::path real = fs::weakly_canonical(parent, ec);
      if (ec || (real != root && !PathInside(real.string(), base)))
        return fail("entry [" + name + "] leaves the extraction folder");
      checkedFolders.insert(parent.string());
    }
    if (type == AE_IFDIR) continue;
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    if (!writer.Create(target, mode)) return fail("");
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rr;
    while ((rr = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
      if (!writer.Write(block, size, offset)) return fail("");
    }
    if (!writer.Close()) return fail("");
    if (rr != ARCHIVE_EOF)
      return fail(archive_error_string(a) ? archive_error_string(a) : "cannot write [" + target + "]");
  }
  if (writer.Finish(error)) return true;
  if (systemError != nullptr) *systemError = writer.SystemError();
  return false;
}

// ---- Journal recovery -----------------------------------------------------------------

std::string BackupFolderOf(const std::string& packageFile) { return qpupdate::InstallBackupFolder(packageFile); }

namespace {

std::string WithSlash(std::string folder) {
  folder = platform::ToSlashes(folder);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// What a journal says about its install.
struct JournalView {
  std::string backupDir;  // with a trailing "/"
  bool present = false;
  std::string status;  // of the last status line; empty while the install runs
  std::string runId;   // empty for an install outside a run
  int position = -1;
  std::string installPath;
  std::vector<std::string> runBackups;
  std::string record;
  std::vector<json> steps;
  // Steps marked "sealed" trust their backups only up to this index: their
  // targets are touched only after a "sealed" line covers them.
  int sealedUpto = -1;
  bool Open() const { return present && status != "rolledback" && status != "finished"; }
};

// Throws json::exception for a line with a value of the wrong type.
JournalView ReadJournal(const std::string& backupDir) {
  JournalView view;
  view.backupDir = WithSlash(backupDir);
  std::ifstream in(fs::path(view.backupDir) / kJournalName);
  if (!in) return view;
  view.present = true;
  std::string line;
  while (std::getline(in, line)) {
    json record = json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) continue;  // a torn last line
    const std::string op = record.value("op", "");
    if (op == "begin") {
      view.runId = record.value("run", "");
      view.position = record.value("pos", -1);
      view.installPath = record.value("installPath", "");
      view.record = record.value("record", "");
      if (record.contains("runBackups") && record["runBackups"].is_array()) {
        for (const json& dir : record["runBackups"])
          if (dir.is_string()) view.runBackups.push_back(WithSlash(dir.get<std::string>()));
      }
    } else if (op == "step") {
      // Each value the undo reads has its type.
      (void)record.value("i", -1);
      (void)record.value("sealed", false);
      (void)record.value("existed", false);
      (void)record.value("backupOwned", false);
      for (const char* key : {"target", "backup", "createdDir"}) (void)record.value(key, "");
      view.steps.push_back(record);
    } else if (op == "sealed") {
      view.sealedUpto = std::max(view.sealedUpto, record.value("upto", -1));
    } else if (op == "status") {
      view.status = record.value("status", "");
    }
  }
  return view;
}

bool MarkJournal(const JournalView& view, const std::string& status) {
  return SyncedAppend((fs::path(view.backupDir) / kJournalName).string(),
                      json{{"op", "status"}, {"status", status}}.dump());
}

// Puts back the old files of one open journal, removes what the install
// added and its install record, and marks the journal rolled back.
bool UndoJournal(const JournalView& view, std::string& error) {
  const fs::path file = fs::path(view.backupDir) / kJournalName;
  WriteUpgradeLog(fmt::format("发现未完成的安装日志[{}]，开始恢复 {} 个文件。", file.string(), view.steps.size()));
  bool ok = true;
  for (auto it = view.steps.rbegin(); it != view.steps.rend(); ++it) {
    // A step of a batch no seal covers: its target was never touched, and
    // its backup may not have reached the disk.
    if (it->value("sealed", false) && it->value("i", -1) > view.sealedUpto) continue;
    const std::string target = it->value("target", "");
    const std::string backup = it->value("backup", "");
    const std::string createdDir = it->value("createdDir", "");
    // A copy cut off by the crash leaves its temporary file beside the target.
    {
      const fs::path folder = fs::path(target).parent_path();
      const std::string prefix = "." + fs::path(target).filename().string() + ".copy-";
      std::error_code dirError;
      for (fs::directory_iterator d(folder, dirError), end; !dirError && d != end; d.increment(dirError)) {
        if (d->path().filename().string().starts_with(prefix) && platform::fileop::IsCopyTemporary(d->path())) {
          fs::remove(d->path(), dirError);
        }
      }
    }
    if (it->value("existed", false)) {
      // A backup already put back by an earlier attempt is gone: the target
      // holds its bytes. A target with the backup's bytes but other
      // permission bits (a program an older build left without its execute
      // bit) gets the backup back too.
      if (it->value("backupOwned", false) && FileExists(backup) &&
          !(SameBytes(backup, target) && platform::fileop::ModeOfReplacedFile(backup) ==
                                             platform::fileop::ModeOfReplacedFile(target))) {
        platform::fileop::MakeWritable(target);
        // The folder may be gone with an earlier package's undo. The backup
        // goes back under the target's name, which needs no room on the
        // target's disk; it is copied only from another disk.
        std::error_code folderError;
        fs::create_directories(fs::path(target).parent_path(), folderError);
        const uint32_t code =
            folderError ? platform::winerror::FromErrno(folderError.value())
                        : platform::fileop::MoveFile(backup, target, true);
        if (code != 0) {
          ok = false;
          error = fmt::format("回滚时，复制[{}]文件失败:[{}]{}。", backup, code, platform::FormatMessage(code));
        }
      }
    } else {
      if (FileExists(target) && platform::fileop::DeleteFile(target) != 0) {
        ok = false;
        error = fmt::format("回滚时，删除[{}]文件失败。", target);
      }
      if (!createdDir.empty()) qpupdate::RemoveFolder(createdDir);
    }
    // The steps before it stay as they are: the next attempt resumes here,
    // so that a file two steps share ends with the older step's bytes.
    if (!ok) break;
  }
  // The record claims a version that is no longer there.
  if (!view.record.empty() && FileExists(view.record) && platform::fileop::DeleteFile(view.record) != 0) {
    ok = false;
    error = fmt::format("回滚时，删除安装记录[{}]失败。", view.record);
  }
  // A save of the record cut off by the crash leaves its temporary file
  // ".<record>.XXXXXX" beside it.
  if (!view.record.empty()) {
    const std::string prefix = "." + fs::path(view.record).filename().string() + ".";
    std::error_code dirError;
    for (fs::directory_iterator d(fs::path(view.record).parent_path(), dirError), end; !dirError && d != end;
         d.increment(dirError)) {
      const std::string name = d->path().filename().string();
      std::error_code removeError;
      if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && FileExists(d->path().string()))
        fs::remove(d->path(), removeError);
    }
  }
  // The old files are back for good before the journal says so: the steps
  // put them back unsynced, on the install folder's disk, which need not be
  // the journal's.
  // An install folder removed since is synced through the nearest folder
  // that is still there.
  fs::path installFolder = view.installPath;
  std::error_code existsError;
  while (!installFolder.empty() && !fs::exists(installFolder, existsError) && installFolder != installFolder.parent_path())
    installFolder = installFolder.parent_path();
  if (installFolder.empty()) installFolder = ".";
  if (ok && !(SyncFileSystemOf(installFolder.string()) && SyncFileSystemOf(view.backupDir))) {
    ok = false;
    error = fmt::format("回滚时，同步[{}]失败。", view.installPath);
  }
  if (ok) MarkJournal(view, "rolledback");
  return ok;
}

// The journals of every run that `seeds` belong to: each seed, and the other
// installs of its run, found through the run's list of backup folders. A
// folder of that list may by now hold the journal of a later run (a retry
// that reuses the package): only a journal of the same run is taken from
// it, so that a recovery never reaches into another run, least of all the
// one in progress.
std::vector<JournalView> CollectRuns(const std::vector<std::string>& seeds, std::string* unreadable = nullptr) {
  std::vector<JournalView> all;
  std::vector<std::string> seen;
  // Each folder with the run its journal must belong to; empty for a seed.
  std::vector<std::pair<std::string, std::string>> pending;
  for (auto it = seeds.rbegin(); it != seeds.rend(); ++it) pending.emplace_back(WithSlash(*it), std::string());
  while (!pending.empty()) {
    const auto [dir, run] = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    JournalView view;
    try {
      view = ReadJournal(dir);
    } catch (const json::exception& e) {
      // Left as it is for a later look; the other journals are settled.
      seen.push_back(dir);
      const std::string text = fmt::format("安装日志[{}{}]无法读取，保留不动：{}", dir, kJournalName, e.what());
      WriteUpgradeLog(text);
      if (unreadable != nullptr && unreadable->empty()) *unreadable = text;
      continue;
    }
    if (!run.empty() && view.runId != run) continue;
    seen.push_back(dir);
    if (!view.present) continue;
    if (!view.runId.empty())
      for (const std::string& other : view.runBackups) pending.emplace_back(other, view.runId);
    all.push_back(std::move(view));
  }
  return all;
}

// Settles the journals: a run that reached its commit (a journal of it
// "finished", or a run `committed` names) has its open journals marked
// finished; every other open install is undone, the newest first: later
// runs before earlier ones, and within a run the later packages first, so
// that every file ends with the bytes it had before the run.
bool SettleJournals(std::vector<JournalView>& journals, const std::function<bool(const std::string&)>& committed,
                    std::string& error) {
  std::vector<std::string> finishedRuns;
  for (const JournalView& view : journals) {
    if (!view.runId.empty() && (view.status == "finished" || (committed && committed(view.runId))))
      finishedRuns.push_back(view.runId);
  }
  std::vector<const JournalView*> undo;
  for (const JournalView& view : journals) {
    if (!view.Open()) continue;
    if (!view.runId.empty() &&
        std::find(finishedRuns.begin(), finishedRuns.end(), view.runId) != finishedRuns.end()) {
      WriteUpgradeLog(fmt::format("安装日志[{}]所属的安装已完成，保留安装结果。", view.backupDir));
      MarkJournal(view, "finished");
      continue;
    }
    undo.push_back(&view);
  }
  std::stable_sort(undo.begin(), undo.end(), [](const JournalView* a, const JournalView* b) {
    if (a->runId != b->runId) return a->runId > b->runId;
    return a->position > b->position;
  });
  // An install that cannot be undone keeps the earlier installs of its run
  // and of its folder as they are: undoing them now would leave their old
  // files under the later install's, whose next undo would put its own
  // backups (and files in folders they removed) back over them.
  std::vector<std::string> heldRuns, heldFolders;
  bool ok = true;
  for (const JournalView* view : undo) {
    const bool runHeld = !view->runId.empty() &&
                         std::find(heldRuns.begin(), heldRuns.end(), view->runId) != heldRuns.end();
    const bool folderHeld = !view->installPath.empty() &&
                            std::find(heldFolders.begin(), heldFolders.end(), view->installPath) != heldFolders.end();
    std::string one;
    if (runHeld || folderHeld) {
      WriteUpgradeLog(fmt::format("安装日志[{}]暂不恢复：其后的安装尚未恢复。", view->backupDir));
    } else if (UndoJournal(*view, one)) {
      continue;
    } else {
      ok = false;
      error = one;
    }
    if (!view->runId.empty()) heldRuns.push_back(view->runId);
    if (!view->installPath.empty()) heldFolders.push_back(view->installPath);
  }
  return ok;
}

}  // namespace

bool RecoverInstallJournal(const std::string& backupDir, std::string& error) {
  // A journal that does not read keeps its backups: the package's work
  // folders are not emptied over it.
  std::string unreadable;
  std::vector<JournalView> journals = CollectRuns({backupDir}, &unreadable);
  const bool settled = SettleJournals(journals, nullptr, error);
  if (!unreadable.empty()) error = unreadable;
  return settled && unreadable.empty();
}


void RecoverInstallJournals(const std::string& root) {
  std::vector<std::string> dirs;
  FindBackupFolders(root, dirs);
  std::vector<JournalView> journals = CollectRuns(dirs);
  std::string error;
  if (!SettleJournals(journals, nullptr, error)) WriteUpgradeLog("恢复安装失败: " + error);
}

bool RecoverRegisteredInstalls(const std::string& qpUpdateIni, const std::string& regId) {
  std::error_code ec;
  if (!fs::exists(qpUpdateIni, ec)) return true;
  platform::IniFile ini(qpUpdateIni);
  if (!ini.Load()) return true;
  const auto wanted = [&regId](const std::string& id) { return regId.empty() || platform::SameText(id, regId); };
  // Each product line of a registration with the backup folders of its
  // packages.
  struct Line {
    std::string section, product, value;
    std::vector<std::string> backups;
  };
  std::vector<Line> lines;
  std::vector<std::string> seeds;
  for (const std::string& section : ini.ReadSections()) {
    if (platform::LowerCase(section).rfind("upgradestatus_", 0) != 0 || !wanted(section.substr(14))) continue;
    for (const auto& [product, value] : ini.ReadSectionValues(section)) {
      Line line{section, product, value, {}};
      const std::string paths = qpupdate::GetParamValue(value, "path");
      size_t start = 0;
      while (start <= paths.size()) {
        size_t end = paths.find(',', start);
        if (end == std::string::npos) end = paths.size();
        const std::string package = paths.substr(start, end - start);
        start = end + 1;
        if (package.empty()) continue;
        line.backups.push_back(WithSlash(BackupFolderOf(platform::ToSlashes(package))));
        seeds.push_back(line.backups.back());
      }
      lines.push_back(std::move(line));
    }
  }
  // A journal may be open whatever the registry says of its package (a line
  // reset meanwhile): every package folder of a registration is searched.
  std::vector<std::string> regIds;
  if (regId.empty()) {
    for (const auto& [id, value] : ini.ReadSectionValues("ClientInfo")) regIds.push_back(id);
    for (const std::string& section : ini.ReadSections())
      if (platform::StartsWithNoCase(section, "upgradestatus_")) regIds.push_back(section.substr(14));
  } else {
    regIds.push_back(regId);
  }
  std::sort(regIds.begin(), regIds.end());
  regIds.erase(std::unique(regIds.begin(), regIds.end()), regIds.end());
  for (const std::string& id : regIds)
    if (qpupdate::IsSafeRegId(id)) FindBackupFolders(qpupdate::PackageFolder(id), seeds);
  std::vector<JournalView> journals = CollectRuns(seeds);
  const auto runOf = [&journals](const std::string& backup) -> std::string {
    for (const JournalView& view : journals)
      if (view.backupDir == backup) return view.runId;
    return {};
  };
  // A run went through once a journal of it says "finished": its commit
  // marks every journal of the run before any product line records the new
  // versions. A line that says 4 (or names the new version) without that
  // mark was written by no commit: the files may be half new, half old.
  std::vector<std::string> committedRuns;
  for (const JournalView& view : journals)
    if (!view.runId.empty() && view.status == "finished") committedRuns.push_back(view.runId);
  const auto committed = [&committedRuns](const std::string& run) {
    return std::find(committedRuns.begin(), committedRuns.end(), run) != committedRuns.end();
  };
  // The backup folders whose install is undone (or left open) here.
  std::vector<std::string> undone;
  for (const JournalView& view : journals)
    if (view.Open() && (view.runId.empty() || !committed(view.runId))) undone.push_back(view.backupDir);
  std::string error;
  const bool settled = SettleJournals(journals, committed, error);
  if (!settled) WriteUpgradeLog("恢复安装失败: " + error);

  // The lines of a committed run that still say "installing" get the
  // version the run installed, as the end of the run would have written;
  // a line at 4 of an install undone goes back to 3.
  bool changed = false;
  for (const Line& line : lines) {
    // 4 is the first of the two writes that record an install at its end.
    const std::string status = qpupdate::GetParamValue(line.value, "status");
    if (status != "2" && status != "3" && status != "4") continue;
    const bool ofCommittedRun = std::any_of(line.backups.begin(), line.backups.end(), [&](const std::string& b) {
      const std::string run = runOf(b);
      return !run.empty() && committed(run);
    });
    if (!ofCommittedRun) {
      // A line at 4 whose install is undone keeps its old version and goes
      // back to the install, so that the next run installs the packages.
      const bool ofUndoneInstall = std::any_of(line.backups.begin(), line.backups.end(), [&](const std::string& b) {
        return std::find(undone.begin(), undone.end(), b) != undone.end();
      });
      if (status != "4" || !ofUndoneInstall) continue;
      WriteUpgradeLog(fmt::format("产品[{}]的安装未完成，保留其版本[{}]，等待重新安装。", line.product,
                                  qpupdate::GetParamValue(line.value, "curVer")));
      ini.WriteString(line.section, line.product, qpupdate::SetParamValue(line.value, "status", "3"));
      changed = true;
      continue;
    }
    std::string value = qpupdate::SetParamValue(line.value, "curVer", qpupdate::GetParamValue(line.value, "upgradeVer"));
    value = qpupdate::SetParamValue(value, "status", "0");
    WriteUpgradeLog(fmt::format("产品[{}]的安装已完成，记录其版本[{}]。", line.product,
                                qpupdate::GetParamValue(line.value, "upgradeVer")));
    ini.WriteString(line.section, line.product, value);
    changed = true;
  }
  if (changed && !ini.Save()) WriteUpgradeLog(fmt::format("写入[{}]失败", qpUpdateIni));
  return settled;
}

// ---- TInstallProducts -----------------------------------------------------------

bool TInstallProducts::HasContainer() const {
  return std::any_of(items_.begin(), items_.end(), [](const IInstallProduct& p) { return p->IsContainer(); });
}

IInstallProduct TInstallProducts::Find(const std::string& name) const {
  const int index = IndexOfName(name);
  return index < 0 ? nullptr : items_[static_cast<size_t>(index)];
}

void TInstallProducts::PutByName(const std::string& name, IInstallProduct product) {
  const int index = IndexOfName(name);
  if (index >= 0) items_[static_cast<size_t>(index)] = std::move(product);
}

int TInstallProducts::Add(IInstallProduct product) {
  items_.push_back(std::move(product));
  return Count() - 1;
}

namespace {

// A sort key "<stem>_<n>" (a product's n-th package) as its stem and the
// number; any other key as itself with no number.
std::pair<std::string, long long> SortParts(const std::string& key) {
  const size_t underscore = key.rfind('_');
  if (underscore != std::string::npos && underscore + 1 < key.size() && key.size() - underscore - 1 <= 18 &&
      std::all_of(key.begin() + static_cast<std::ptrdiff_t>(underscore) + 1, key.end(),
                  [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return {platform::LowerCase(key.substr(0, underscore)), std::stoll(key.substr(underscore + 1))};
  }
  return {platform::LowerCase(key), -1};
}

}  // namespace

void TInstallProducts::Sort() {
  // The packages of one product follow their index as a number: the 11th
  // package comes after the 2nd.
  std::stable_sort(items_.begin(), items_.end(), [](const IInstallProduct& a, const IInstallProduct& b) {
    return SortParts(a->SortKey()) < SortParts(b->SortKey());
  });
  for (size_t i = 0; i < items_.size(); ++i) items_[i]->SetOrderNo(static_cast<int32_t>(i));
}

int TInstallProducts::IndexOf(const IInstallProduct& product) const {
  const auto it = std::find(items_.begin(), items_.end(), product);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

int TInstallProducts::IndexOfName(const std::string& name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (platform::SameText(items_[i]->ProductName(), name)) return static_cast<int>(i);
  }
  return -1;
}

// ---- TInstallProduct ------------------------------------------------------------

TInstallProduct::TInstallProduct(const std::string& productName, const std::string& installPath,
                                 const std::string& packageFile, TInstallProduct* parent, bool isContainer)
    : FParent(parent),
      FProductName(productName),
      FPackageFile(packageFile),
      FFiles(std::make_shared<TInstallFiles>()),
      FInstallPath(installPath.empty() || installPath.back() == '/' ? installPath : installPath + "/"),
      FIsContainer(isContainer),
      FSubProducts(std::make_shared<TInstallProducts>()) {
  Reset();
}

void TInstallProduct::Reset() {
  FErrorMsg.clear();
  FCurrentFile = -1;
  FCancelled = false;
  FUntouched = true;
  FSourceDir.clear();
  FBackupDir.clear();
  FNewVersion.clear();
  FOldVersion.clear();
  FState = 0;
  FFiles->Clear();
}

void TInstallProduct::Notify(int code, TInstallFile* step) {
  if (FOnNotify) FOnNotify(code, this, step);
}

bool TInstallProduct::Cancelled() {
  if (!FCancelled) return false;
  FErrorMsg = kCancelledText;
  return true;
}

int TInstallProduct::Fail(const std::string& message) {
  FErrorMsg = message;
  return -1;
}

bool TInstallProduct::JournalAppend(const std::string& line, bool sync) {
  return SyncedAppend(FBackupDir + kJournalName, line, sync);
}

bool TInstallProduct::Extract(int* systemError) {
  *systemError = 0;
  platform::UniqueFd closer = platform::OpenDescriptor(FPackageFile, platform::kOpenRead);
  if (!closer.ok()) {
    FErrorMsg = fmt::format("解压失败：不支持的安装包压缩格式:{}", std::generic_category().message(errno));
    return false;
  }
  const int fd = closer.get();
  // The package checked is the package extracted: both read from this
  // descriptor.
  if (!FExpectedMd5.empty()) {
    std::string md5;
    if (!Md5OfFd(fd, md5) || platform::LowerCase(md5) != platform::LowerCase(FExpectedMd5)) {
      FErrorMsg = fmt::format("安装文件[{}]校验失败：MD5[{}]与下载时的[{}]不符！", FPackageFile, md5, FExpectedMd5);
      return false;
    }
  }
  std::string error;
  if (!ExtractPackage(fd, FSourceDir, error, systemError)) {
    FErrorMsg = fmt::format("解压失败：不支持的安装包压缩格式:{}", error);
    return false;
  }
  return true;
}

int TInstallProduct::PrepareUpdate() {
  try {
    Reset();
    if (!FileExists(FPackageFile)) return Fail(fmt::format("安装文件[{}]不存在，请检查！", FPackageFile));
    if (!qpupdate::IsSafeNamePart(FProductName)) return Fail(fmt::format("产品名称[{}]无效！", FProductName));

    FSourceDir = WorkFolder(FPackageFile, "_Source");
    FBackupDir = WorkFolder(FPackageFile, "_Backup");
    // A journal left by a run that never ended: put the old files back
    // before the backups are emptied.
    std::string recoverError;
    if (!RecoverInstallJournal(FBackupDir, recoverError)) {
      return Fail("恢复上次未完成的安装失败：" + recoverError);
    }
    // What earlier runs left in the work folders is removed while the
    // package is extracted: the removal is over when preparation ends.
    FolderRemoval removal;
    {
      std::vector<std::string> aside;
      for (const std::string& dir : {FSourceDir, FBackupDir}) EmptyWorkFolder(dir, aside);
      removal.Start(std::move(aside));
    }
    if (!FRecordFile.empty()) qpupdate::DeleteFileForce(FRecordFile);

    char magic[2] = {0, 0};
    {
      std::ifstream in(FPackageFile, std::ios::binary);
      in.read(magic, 2);
    }
    const std::string kind(magic, 2);
    if (kind == "7z") {
      WriteUpgradeLog(fmt::format("准备解压[{}]7zip文件。", FPackageFile));
    } else if (kind == "PK") {
      WriteUpgradeLog(fmt::format("准备解压[{}]zip文件。", FPackageFile));
    } else {
      return Fail(fmt::format("安装文件[{}]为不支持的压缩格式，请检查！", FPackageFile));
    }
    // A failed extraction is removed: a package too large for its disk
    // would keep the disk full until the next run.
    const auto failExtraction = [this] {
      qpupdate::RemoveFolder(FSourceDir);
      return -1;
    };
    int extractError = 0;
    if (!Extract(&extractError)) {
      // The disk may be full only until the old work folders are gone:
      // once they are, the package is extracted again.
      if (extractError != ENOSPC && extractError != EDQUOT) return failExtraction();
      WriteUpgradeLog(fmt::format("解压[{}]时磁盘空间不足，等待旧的工作文件删除后重新解压。", FPackageFile));
      removal.Wait();
      DeleteFolderContents(fs::path(FSourceDir).parent_path(), true);
      FErrorMsg.clear();
      if (!Extract(&extractError)) return failExtraction();
    }
    if (Cancelled()) return -1;

    const std::string manifest = FSourceDir + "update.xml";
    if (!FileExists(manifest)) {
      return Fail(fmt::format("安装包文件[{}]中缺少安装配置文件[{}]，请检查！", fs::path(FPackageFile).filename().string(),
                              manifest));
    }
    FManifest = OpenInstallManifest(manifest);
    if (Cancelled()) return -1;
    const TXMLUPDATE_FILE_BTXXType header = FManifest->UPDATE_FILE_BTXX();
    FNewVersion = header.NEWVERSION();
    FOldVersion = header.OLDVERSION();
    if (!qpupdate::IsSafeNamePart(FNewVersion) || !qpupdate::IsSafeNamePart(FOldVersion)) {
      return Fail(fmt::format("安装包版本[{}][{}]无效！", FOldVersion, FNewVersion));
    }

    const std::string deletePath = FInstallPath + "_DeleteFiles/";
    std::error_code ec;
    fs::create_directories(deletePath, ec);
    FRecordFile = FInstallPath + fmt::format("update_{}_{}_{}_{}.xml", FProductName,
                                             platform::FormatDateTime("yyyymmdd", platform::Now()), FOldVersion,
                                             FNewVersion);
    const std::vector<TXMLUPDATE_FILE_MXXXType> entries = FManifest->UPDATE_FILE_MXXX().All();
    // One look at the running processes serves every step.
    const auto running = std::make_shared<const std::unordered_set<std::string>>(RunningProgramFiles());
    const std::string ownProgram = OwnProgramFile();
    TNewPaths newPaths;
    for (size_t n = 0; n < entries.size(); ++n) {
      if (Cancelled()) return -1;
      const int i = static_cast<int>(n);
      auto step = std::make_shared<TInstallFile>(FSourceDir, FInstallPath, FBackupDir, deletePath, entries[n]);
      step->SetIndex(i);
      step->SetRunningPrograms(running);
      step->SetOwnProgram(ownProgram);
      if (step->PrepareUpdate() != 0) return Fail(step->ErrorMsg());
      step->SetTargetFile(newPaths.Spell(step->TargetFile()));
      FFiles->Add(step);
    }
    if (Cancelled()) return -1;
    return 0;
  } catch (const std::exception& e) {
    FErrorMsg = std::string("[TInstallProduct.PrepareUpdate]") + e.what();
    WriteUpgradeLog(FErrorMsg);
    return -1;
  }
}

int TInstallProduct::ExecuteUpdate() {
  FErrorMsg.clear();
  FState = 1;
  Notify(inProductStart, nullptr);
  TInstallFile* last = nullptr;
  int result = -1;
  try {
    if (Cancelled()) {
      // nothing started
    } else if (PrepareUpdate() != 0) {
      FState = 1;
      Notify(inError, nullptr);
    } else {
      FUntouched = false;
      FState = 2;
      json begin{{"op", "begin"}, {"installPath", FInstallPath}, {"record", FRecordFile}};
      if (!FRunId.empty()) {
        begin["run"] = FRunId;
        begin["pos"] = FRunPosition;
        begin["runBackups"] = FRunBackups;
      }
      JournalWriter journal(FBackupDir + kJournalName);
      bool ok = journal.Write(begin.dump(), true);
      if (!ok) {
        FErrorMsg = fmt::format("写入安装日志[{}]失败！", FBackupDir + kJournalName);
      } else {
        WriteUpgradeLog(fmt::format("已写入安装日志[{}]。", FBackupDir + kJournalName));
      }
      // The files go in batches. Each batch first journals its steps and
      // backs its old files up, unsynced; one sync of the file system then
      // makes the batch's journal lines and backups durable, and a synced
      // "sealed" line lets recovery trust them; only then are the batch's
      // targets replaced. A target named twice, or an old file that cannot
      // be backed up, ends the batch before it. The first batch is small,
      // so that the first files go in soon; each next one is twice as
      // large, so that n files cost about log2(n / 256) syncs.
      int batchFiles = 256;
      const int count = FFiles->Count();
      for (int first = 0; ok && first < count; batchFiles *= 2) {
        int end = first;
        std::unordered_set<std::string> targets;
        for (; ok && end < count && end - first < batchFiles; ++end) {
          const IInstallFile step = FFiles->Items(end);
          if (!targets.insert(step->TargetFile()).second) break;
          last = step.get();
          if (Cancelled()) {
            ok = false;
            break;
          }
          const bool existed = FileExists(step->TargetFile());
          const bool backupOwned = !step->BackupFile().empty() && !FileExists(step->BackupFile());
          // Written with the batch's seal: a step line without it is never
          // trusted, and the step's target is untouched until then.
          journal.Queue(json{{"op", "step"},
                             {"i", end},
                             {"sealed", true},
                             {"target", step->TargetFile()},
                             {"backup", step->BackupFile()},
                             {"existed", existed},
                             {"backupOwned", backupOwned},
                             {"createdDir", step->FolderToCreate()}}
                            .dump());
          if (step->BackupTarget(false) != 0) {
            // The batch ends before the step that failed; on its own, at
            // the head of a batch, it fails the install as its step.
            if (end > first) break;
            FCurrentFile = end;
            Notify(inStepStart, last);
            FErrorMsg = step->ErrorMsg();
            Notify(inError, last);
            Notify(inStepEnd, last);
            ok = false;
            break;
          }
        }
        if (!ok) break;
        if (!journal.Write("", false) || !SyncFileSystemOf(FBackupDir) ||
            !journal.Write(json{{"op", "sealed"}, {"upto", end - 1}}.dump(), true)) {
          FErrorMsg = fmt::format("写入安装日志[{}]失败！", FBackupDir + kJournalName);
          Notify(inError, last);
          ok = false;
          break;
        }
        for (int i = first; ok && i < end; ++i) {
          const IInstallFile step = FFiles->Items(i);
          last = step.get();
          FCurrentFile = i;
          if (Cancelled()) {
            ok = false;
            break;
          }
          Notify(inStepStart, last);
          if (Cancelled()) {
            Notify(inStepEnd, last);
            ok = false;
            break;
          }
          if (step->ReplaceTarget(false) != 0) {
            FErrorMsg = step->ErrorMsg();
            Notify(inError, last);
            Notify(inStepEnd, last);
            ok = false;
            break;
          }
          // Recovery reads only the step lines: this one need not be durable.
          journal.Queue(json{{"op", "done"}, {"i", i}}.dump());
          WriteUpgradeLog(fmt::format("[{}]已安装文件 {}/{}。", FProductName, i + 1, count));
          Notify(inStepEnd, last);
        }
        first = end;
      }
      // The new files are durable before the install record says so.
      if (ok && !(SyncFileSystemOf(FInstallPath) && SyncFileSystemOf(FBackupDir))) {
        FErrorMsg = fmt::format("写入安装日志[{}]失败！", FBackupDir + kJournalName);
        ok = false;
      }
      if (ok) {
        SaveInstallManifest(FRecordFile, FManifest);
        WriteUpgradeLog(fmt::format("已保存安装记录[{}]。", FRecordFile));
        if (!Cancelled()) result = 0;
      }
      if (result == 0) {
        journal.Write(json{{"op", "status"}, {"status", "installed"}}.dump(), true);
      } else {
        journal.Write("", false);
      }
    }
  } catch (const std::exception& e) {
    FErrorMsg = std::string("[TInstallProduct.ExecuteUpdate]") + e.what();
    WriteUpgradeLog(FErrorMsg);
    result = -1;
  }
  FState = result == 0 ? 3 : 4;
  Notify(inProductEnd, last);
  return result;
}

int TInstallProduct::RestoreUpdate() {
  FErrorMsg.clear();
  if (FUntouched) return 3;
  FState = 5;
  Notify(inProductRollbackStart, nullptr);
  TInstallFile* last = nullptr;
  bool ok = true;
  try {
    for (int i = std::min(FCurrentFile, FFiles->Count() - 1); i >= 0; --i) {
      const IInstallFile step = FFiles->Items(i);
      last = step.get();
      FCurrentFile = i;
      Notify(inStepRestoreStart, last);
      if (step->RestoreUpdate() != 0) {
        // The product ends as a failed restore and keeps its backups; the
        // earlier steps are restored all the same.
        WriteUpgradeLog(step->ErrorMsg());
        if (ok) FErrorMsg = step->ErrorMsg();
        ok = false;
        Notify(inError, last);
      }
      Notify(inStepRestoreEnd, last);
    }
    if (!FRecordFile.empty()) qpupdate::DeleteFileForce(FRecordFile);
    if (ok) {
      FUntouched = true;
      // The old files are back for good before the journal says so: the
      // steps put them back unsynced.
      if (SyncFileSystemOf(FInstallPath) && SyncFileSystemOf(FBackupDir))
        JournalAppend(json{{"op", "status"}, {"status", "rolledback"}}.dump());
    }
  } catch (const std::exception& e) {
    FErrorMsg = std::string("[TInstallProduct.ExecuteUpdate]") + e.what();
    WriteUpgradeLog(FErrorMsg);
    ok = false;
  }
  FState = ok ? 6 : 7;
  Notify(inProductRollbackEnd, last);
  return ok ? 0 : -1;
}

void TInstallProduct::CommitUpdate() {
  if (!FBackupDir.empty() && FState == 3 && FileExists(FBackupDir + kJournalName))
    JournalAppend(json{{"op", "status"}, {"status", "finished"}}.dump());
}

void TInstallProduct::KeepForRecovery() {
  if (FUntouched) return;
  WriteUpgradeLog(fmt::format("[{}]的后续安装未能回滚，保留其安装日志与备份，留待恢复。", FProductName));
  // As a failed restore: nothing marks the journal, the work folders stay.
  FState = 7;
}

int TInstallProduct::FinishUpdate(bool deleteWorkFolders, bool deletePackage) {
  int result = 0;
  Notify(inCleanupStart, nullptr);
  WriteUpgradeLog(fmt::format("开始清理[{}]的工作文件。", FProductName));
  try {
    if (!FBackupDir.empty() && FState == 3 && FileExists(FBackupDir + kJournalName)) {
      JournalAppend(json{{"op", "status"}, {"status", "finished"}}.dump());
    }
    // A failed restore keeps its backups: they are the only old copies.
    if (deleteWorkFolders && FState != 7) {
      if (!FSourceDir.empty()) qpupdate::RemoveFolder(FSourceDir);
      if (!FBackupDir.empty()) qpupdate::RemoveFolder(FBackupDir);
    }
    if (deletePackage) {
      qpupdate::DeleteFileForce(FPackageFile);
      fs::path cfg(FPackageFile);
      cfg.replace_extension(".cfg");
      qpupdate::DeleteFileForce(cfg.string());
    }
  } catch (const std::exception& e) {
    FErrorMsg = std::string("[TInstallProduct.FinishUpdate]") + e.what();
    result = -1;
  }
  Notify(inCleanupEnd, nullptr);
  return result;
}

int TInstallProduct::AddSubProduct(const IInstallProduct& product) {
  const int existing = FSubProducts->IndexOf(product);
  if (existing >= 0) return existing;
  if (FSubProducts->IndexOfName(product->ProductName()) >= 0) {
    FErrorMsg = fmt::format("产品[{}]已包含，不能重复注册！", product->ProductName());
    return -1;
  }
  if (product->IsContainer()) {
    FErrorMsg = fmt::format("产品[{}]是容器，而非产品[{}]的子产品。", product->ProductName(), FProductName);
    return -1;
  }
  product->SetParent(this);
  return FSubProducts->Add(product);
}

}  // namespace voreltabgup
