/*
 * Keeps fetched answers on disk per buffer host and finds them again by key. LoadIndex compares
 * the server's version text with the stored one, then either reads the folder indexes into memory
 * or deletes the cached files. Records queued by AppendRes stay in memory until asynSave allows
 * saving; the manager's thread then writes their bodies, the changed indexes and last the new
 * version text. The folder map, queue and settings share one recursive lock, so a method may call
 * another one while holding it, and the flags and counters are atomics. LoadOfflineBuffer sets the
 * order at start: settings, index, thread.
 */
#include "Hostara/cache/u_ResManage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

#include "Hostara/core/FrameLog.h"
#include "Hostara/core/f_orlath.h"
#include "base/Http/HttpClientImpl.h"
#include "platform/AtomicFile.h"
#include "platform/NamedEvent.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace hostara {

namespace {

// An empty path stays empty instead of becoming "/", so an unset root can still be recognised by
// its emptiness.
std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// Lets a thread that is still running at exit keep its manager.
std::mutex gManageLock;
// Guarded by gManageLock. It is null before the first use and again after the thread of the
// current manager has given up.
TResManage* gManage = nullptr;
// Managers whose thread gave up: kept, since callers may still hold them.
std::vector<TResManage*>* gForgotten = nullptr;

}  // namespace

std::string MakeIndexKey(const std::string& url, const std::string& bufferHost, const std::string& catchKey) {
  std::string key;
  if (!catchKey.empty()) {
    key = catchKey;
  } else {
    // Just the length of bufferHost counts here, so the caller must pass the prefix that really
    // matched. A url no longer than the prefix gives an empty key.
    key = url.size() > bufferHost.size() ? url.substr(bufferHost.size()) : std::string();
    size_t at = 0;
    while ((at = key.find("&_", at)) != std::string::npos) {
      const size_t next = key.find('&', at + 1);
      // The position is not advanced after erasing: the next parameter has moved to it, so in
      // "&_a=1&_b=2" the second one is found too. A last parameter, with no "&" behind it, is
      // erased to the end.
      key.erase(at, next == std::string::npos ? std::string::npos : next - at);
    }
  }
  return platform::LowerCase(key);
}

// The length of 38 is 36 GUID characters plus two braces. Since each position must be a
// hexadecimal digit, a hyphen or a brace, a name that passes holds no path separator and no "..".
bool IsGuidFileName(const std::string& name) {
  static const char* kShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (name.size() != 38) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (kShape[i] == 'X') {
      if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    } else if (name[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

// The order and width of the fields are the file format: ReadIndexFile reads them back one by one
// without tags, so a change here needs the same change there. The length field is the size of
// mResource, or 0 for an entry without a stream.
void WriteIndexFile(std::ostream& stream, const std::vector<TResPtr>& entries) {
  WriteIndexInt(stream, 1);
  WriteIndexInt(stream, static_cast<int32_t>(entries.size()));
  for (const auto& e : entries) {
    WriteIndexText(stream, e->sUrl);
    WriteIndexText(stream, e->sFileExt);
    WriteIndexByte(stream, e->bIsPsScript ? 1 : 0);
    WriteIndexInt64(stream, e->bHasStream ? static_cast<int64_t>(e->mResource.size()) : 0);
    WriteIndexText(stream, e->sBufferDir);
    WriteIndexText(stream, e->sBufferHost);
    WriteIndexText(stream, e->sIndexKey);
    WriteIndexText(stream, e->sStoreFileName);
    WriteIndexText(stream, e->MimeType);
    WriteIndexText(stream, e->sLastModify);
  }
}

void ReadIndexFile(std::istream& stream, int32_t& version, int32_t& count, std::vector<TResPtr>& entries) {
  version = ReadIndexInt(stream);
  count = ReadIndexInt(stream);
  // The count has been read by now, so the caller can log it even when the version makes the index
  // count as empty.
  if (version <= 0) return;
  for (int32_t i = 0; i < count; ++i) {
    auto e = std::make_shared<TSyResoureData>();
    // The body stays on disk: an entry read from an index describes a finished resource but
    // carries no bytes of its own.
    e->bHasStream = false;
    e->bFinished = true;
    e->sUrl = ReadIndexText(stream);
    e->sFileExt = ReadIndexText(stream);
    e->bIsPsScript = ReadIndexByte(stream) != 0;
    e->iTotal = ReadIndexInt64(stream);
    e->sBufferDir = ReadIndexText(stream);
    e->sBufferHost = ReadIndexText(stream);
    e->sIndexKey = ReadIndexText(stream);
    e->sStoreFileName = ReadIndexText(stream);
    e->MimeType = ReadIndexText(stream);
    e->sLastModify = ReadIndexText(stream);
    // Appended after its last field has been read, so an error in the middle of an entry leaves
    // complete entries in the list and drops the partial one.
    entries.push_back(std::move(e));
  }
}

void WriteFileAtomic(const std::string& path, const std::string& bytes) {
  const fs::path target(path);
  // The temporary file lies beside its target so that the rename stays within one file system. The
  // fresh GUID keeps two writers of the same target from sharing a temporary file. The folder must
  // already exist, or opening fails and throws.
  const fs::path temp = target.parent_path() / (".~" + NewGuidText() + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + temp.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings a late write error, such as a full disk, to light before the old file
    // is replaced. The inner block then closes the stream ahead of the rename.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      fs::remove(temp, ec);
      throw std::runtime_error("cannot write " + temp.string());
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw std::runtime_error("cannot replace " + path);
  }
}

// ---- the manager ---------------------------------------------------------------

int64_t TResManage::Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TResManage::TResManage() {
  FVerStreams[0] = std::make_shared<TVersionStream>();
  FVerStreams[1] = std::make_shared<TVersionStream>();
}

// The join waits for a pass that is under way, including its file writes or network test. The flag
// must be set first, or the loop in Execute would not end.
TResManage::~TResManage() {
  FbStop = true;
  if (FThread.joinable()) FThread.join();
}

std::string TResManage::StartPage() const {
  std::lock_guard g(FLock);
  return FStartPage;
}

void TResManage::SetStartPage(const std::string& url) {
  std::lock_guard g(FLock);
  FStartPage = url;
}

void TResManage::SetMessagePump(std::function<void()> pump) {
  std::lock_guard g(FLock);
  FPump = std::move(pump);
}

std::string TResManage::BaseRoot() const {
  std::lock_guard g(FLock);
  return FBaseRoot;
}

bool TResManage::HasHosts() const {
  std::lock_guard g(FLock);
  return !FLstConfigs.empty();
}

// The first configured prefix that matches wins, so the order of the settings matters when one
// prefix begins with another. Case is ignored, and `host` receives the prefix as configured.
// Without a match `host` is left as it was.
std::string TResManage::BufferDirOf(const std::string& url, std::string& host) const {
  std::lock_guard g(FLock);
  for (const auto& [dir, prefix] : FLstConfigs) {
    if (!prefix.empty() && url.size() >= prefix.size() &&
        platform::SameText(std::string_view(url).substr(0, prefix.size()), prefix)) {
      host = prefix;
      return dir;
    }
  }
  return {};
}

// The lock is released before CheckVersion, which can wait for seconds; other threads can use the
// manager meanwhile. The paths must be set by then, because the check reads version.txt through
// FVerPath.
void TResManage::LoadIndex(const std::string& root, const std::string& verUrl,
                           const std::vector<std::pair<std::string, std::string>>& configs, uint32_t timeOut) {
  {
    std::lock_guard g(FLock);
    FBaseRoot = WithSlash(root);
    FLstConfigs = configs;
    FVerUrl = verUrl;
    FVerPath = FBaseRoot + "version.txt";
  }
  FiTimeOut = timeOut;
  if (CheckVersion()) {
    LoadAllIndex();
  } else {
    ClearAllBuffer();
  }
}

// True means the cached files may stay. False is returned in one case: the server gave a text
// containing "version" that differs from version.txt. A time-out or an unusable answer therefore
// keeps the old cache, so the application can still start off-line.
bool TResManage::CheckVersion() {
  if (FVerUrl.empty()) return true;
  const uint32_t timeOut = FiTimeOut;
  WriteLogText("正在检查版本[" + FVerUrl + "],超时设置为" + std::to_string(timeOut) + "毫秒");
  std::vector<std::string> tries;
  if (FVerUrl.size() >= 5 && platform::SameText(std::string_view(FVerUrl).substr(0, 5), "https")) {
    tries.push_back("http" + FVerUrl.substr(5));
  }
  tries.push_back(FVerUrl);
  std::function<void()> pump;
  {
    std::lock_guard g(FLock);
    // Copied under the lock but called without it, so whatever the pump runs does not block other
    // users of the manager.
    pump = FPump;
  }
  for (size_t i = 0; i < tries.size(); ++i) {
    const std::string eventName = NewGuidText();
    auto event = platform::NamedEvent::Create(eventName, platform::EventReset::Manual, false);
    // A fresh stream per try: a fetch that outlives its wait writes into
    // its own stream only.
    FVerStreams[i] = std::make_shared<TVersionStream>();
    TGetHostVersion::Create(false, FVerStreams[i], tries[i], eventName);
    // The first try gets the configured time-out, a second one a fixed 5000 ms. With a time-out of
    // 3000 the caller may thus be held for about 8 seconds in all.
    const int64_t limit = i == 0 ? timeOut : 5000;
    const int64_t begin = Now();
    bool signalled = false;
    while (true) {
      // Waiting in slices of 5 ms lets the pump run between them and the time limit be checked.
      if (event->Wait(std::chrono::milliseconds(5))) {
        signalled = true;
        break;
      }
      if (Now() - begin >= limit) break;
      if (pump) pump();
    }
    event->Set();
    if (!signalled) {
      FbCanConect = false;
      WriteLogText("获取版本超时：" + tries[i]);
      continue;
    }
    const std::string answer = FVerStreams[i]->Text();
    if (answer.find("version") == std::string::npos) {
      WriteLogText("获取版本失败[" + answer + "]：" + tries[i]);
      continue;
    }
    FbCanConect = true;
    // A version file that is missing or cannot be read counts as none.
    std::string old;
    bool exists = false;
    if (!platform::ReadWholeFile(FVerPath, old, exists)) old.clear();
    if (old != answer) {
      WriteLogText("检测到版本不一致[" + old + "][" + answer + "]：");
      std::lock_guard g(FLock);
      // Just remembered here. SaveIndex writes it to version.txt after the new resources, so if
      // the process ends before that, the next start finds the old text and clears the cache
      // again.
      FNewVerContent = answer;
      return false;
    }
    WriteLogText("当前版本[" + answer + "]与服务端一致");
    return true;
  }
  return true;
}

// Rebuilds the folder map from the configured hosts, holding the lock throughout so that no lookup
// sees it half filled. A host without an index file still gets an empty folder.
void TResManage::LoadAllIndex() {
  WriteLogText("读取索引1");
  const int64_t begin = Now();
  std::lock_guard g(FLock);
  FLstResMgnt.clear();
  for (const auto& [dir, host] : FLstConfigs) {
    TFolder& folder = FLstResMgnt[dir];
    folder.items.clear();
    folder.tag = 0;
    const std::string storeRoot = FBaseRoot + dir + "/";
    const std::string path = storeRoot + "MainIndex.idx";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    int32_t version = 0, count = 0;
    std::vector<TResPtr> entries;
    std::string error;
    try {
      std::string bytes;
      bool exists = false;
      if (!platform::ReadWholeFile(path, bytes, exists) || !exists) throw std::runtime_error("cannot open " + path);
      std::istringstream in(bytes);
      ReadIndexFile(in, version, count, entries);
    } catch (const std::exception& e) {
      error = e.what();
    }
    WriteLogText("读取缓存文件" + path + " 版本=" + std::to_string(version) + " 行数：" + std::to_string(count));
    for (auto& e : entries) {
      // A stored-file name that is no GUID text could name a file outside
      // the folder: the entry is dropped.
      if (!IsGuidFileName(e->sStoreFileName)) continue;
      // The store folder is not part of the index but is derived from the present root, so a
      // buffer root that was moved stays usable.
      e->sStoreRoot = storeRoot;
      // emplace does not replace: of two entries with the same key, the first one read is kept.
      folder.items.emplace(e->sIndexKey, e);
    }
    // A damaged index keeps what was read before the damage; the other
    // folders load as usual.
    if (!error.empty()) WriteLogText("读取缓存文件" + path + " 失败:" + error);
  }
  WriteLogText("读取缓存耗时：" + std::to_string(Now() - begin));
}

// Removes just the index and files with a braced name; other files in the folder stay. The names
// are collected first so that the directory is not changed while it is being iterated.
void TResManage::ClearFolderFiles(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    std::error_code e2;
    if (!item.is_regular_file(e2)) continue;
    const std::string name = item.path().filename().string();
    if ((name.size() >= 2 && name.front() == '{' && name.back() == '}') ||
        platform::SameText(name, "MainIndex.idx")) {
      files.push_back(item.path());
    }
  }
  WriteLogText("目录：" + folder + " 需要清除" + std::to_string(files.size()) + "个文件");
  for (const auto& file : files) {
    std::error_code e2;
    if (fs::remove(file, e2) && !e2) continue;
    // A file that cannot be deleted, for example because it is still open, is moved to a fresh
    // name. An old MainIndex.idx then no longer lies where LoadAllIndex looks for it.
    const std::string renamed = WithSlash(folder) + NewGuidText();
    fs::rename(file, renamed, e2);
    WriteLogText("删除失败：" + file.string() + " ,改名为：" + renamed);
  }
}

void TResManage::ClearAllBuffer() {
  WriteLogText("ClearAllBuffer 1");
  std::vector<std::pair<std::string, std::string>> configs;
  std::string root;
  {
    std::lock_guard g(FLock);
    configs = FLstConfigs;
    root = FBaseRoot;
  }
  std::error_code ec;
  // An empty root must stop here: the folder names would otherwise be taken relative to the
  // current directory.
  if (!root.empty() && fs::is_directory(root, ec)) {
    for (const auto& [dir, host] : configs) ClearFolderFiles(root + dir);
  }
  WriteLogText("ClearAllBuffer 2");
}

// Empties memory and disk under one hold of the lock, so no entry can be looked up while its file
// is being deleted. ClearAllBuffer takes the lock again, which works because it is recursive.
void TResManage::ClearRes() {
  std::lock_guard g(FLock);
  FLstResMgnt.clear();
  if (!FLstConfigs.empty() && !FBaseRoot.empty()) ClearAllBuffer();
}

void TResManage::AppendRes(const TResPtr& res) {
  std::lock_guard g(FLock);
  Fqueue.push_back(res);
}

size_t TResManage::QueueSize() {
  std::lock_guard g(FLock);
  return Fqueue.size();
}

std::vector<TResPtr> TResManage::FolderEntries(const std::string& dir) {
  std::lock_guard g(FLock);
  std::vector<TResPtr> out;
  auto it = FLstResMgnt.find(dir);
  if (it != FLstResMgnt.end()) {
    for (const auto& [key, e] : it->second.items) out.push_back(e);
  }
  return out;
}

TResPtr TResManage::FindRes(const TSyResoureData& res) {
  std::lock_guard g(FLock);
  // Looking up an unknown folder adds an empty one to the map. This does no harm to the disk, as
  // SaveIndex skips folders without items.
  TFolder& folder = FLstResMgnt[res.sBufferDir];
  auto it = folder.items.find(res.sIndexKey);
  if (it == folder.items.end()) return nullptr;
  // A copy of the entry without its data: the manager's thread may change
  // the entry while the caller reads it.
  const TSyResoureData& e = *it->second;
  auto copy = std::make_shared<TSyResoureData>();
  copy->sUrl = e.sUrl;
  copy->sFileName = e.sFileName;
  copy->sFileExt = e.sFileExt;
  copy->bFinished = e.bFinished;
  copy->bIsPsScript = e.bIsPsScript;
  copy->bHasStream = false;
  copy->iTotal = e.iTotal;
  copy->sBufferDir = e.sBufferDir;
  copy->sBufferHost = e.sBufferHost;
  copy->sStoreRoot = e.sStoreRoot;
  copy->sStoreFileName = e.sStoreFileName;
  copy->sIndexKey = e.sIndexKey;
  copy->MimeType = e.MimeType;
  copy->sLastModify = e.sLastModify;
  return copy;
}

// Decides after a page load whether saving may start; it can set FbCanSave but does not clear it.
// With a limit of 15, 14 requests leave it as it is and 15 switch it on. A negative limit switches
// it on whatever the count, provided no errors were counted.
void TResManage::asynSave() {
  const int32_t errors = FiLoadErrCnt;
  if (errors > 0) {
    WriteLogText("页面加载时发生了" + std::to_string(errors) + "次错误，所以资源缓存不生效！");
    // The decision is made for this page load; a later clean one may
    // switch saving on.
    FiLoadErrCnt -= errors;
    return;
  }
  const int32_t limit = FiLimitRequest;
  const int32_t count = FiLoadCnt;
  WriteLogText("资源缓存已生效,当前已请求次数：" + std::to_string(count) + " 阀值：" + std::to_string(limit));
  if (limit < 0 || count >= limit) {
    FbCanSave = true;
  } else {
    WriteLogText("页面加载请求次数少于" + std::to_string(limit) + "次，所以资源缓存不生效！");
  }
}

// A key already in the folder keeps its entry and file name, and the new bytes replace the old
// file; a new key gets a file of its own. A record without a stream is ignored, as it has nothing
// to write.
void TResManage::SaveRes(const TResPtr& res) {
  if (!res || !res->bHasStream) return;
  std::lock_guard g(FLock);
  TFolder& folder = FLstResMgnt[res->sBufferDir];
  auto it = folder.items.find(res->sIndexKey);
  if (it != folder.items.end()) {
    // Marked before the write, so the folder's index is still rewritten later if something fails
    // in between.
    folder.tag = 100;
    WriteFileAtomic(res->sStoreRoot + it->second->sStoreFileName, res->mResource);
    it->second->MimeType = res->MimeType;
    return;
  }
  folder.tag = 100;
  res->sStoreFileName = NewGuidText();
  fs::create_directories(res->sStoreRoot);
  WriteFileAtomic(res->sStoreRoot + res->sStoreFileName, res->mResource);
  // Added after the body is on disk: when the write throws, the index never gets an entry whose
  // file does not exist.
  folder.items.emplace(res->sIndexKey, res);
}

bool TResManage::SaveResToDisk() {
  if (!FbCanSave) {
    WriteLogText("资源保存未生效SaveResToDisk！");
    return false;
  }
  std::lock_guard g(FLock);
  if (!Fqueue.empty()) WriteLogText("资源保存SaveResToDisk=" + std::to_string(Fqueue.size()));
  bool isNew = false;
  while (!Fqueue.empty()) {
    TResPtr res = std::move(Fqueue.front());
    // Taken off the queue before it is saved, so a record whose write throws is dropped instead of
    // failing again on each pass. The records behind it stay queued for the next pass.
    Fqueue.pop_front();
    if (res && res->bNeedSave) {
      SaveRes(res);
      isNew = true;
    }
  }
  return isNew;
}

void TResManage::WriteFolderIndex(TFolder& folder) {
  std::vector<TResPtr> entries;
  for (const auto& [key, e] : folder.items) entries.push_back(e);
  std::ostringstream out;
  WriteIndexFile(out, entries);
  // The folder must not be empty, which SaveIndex checks before the call. Its entries share one
  // store root, so the first one supplies the path.
  const std::string dir = entries.front()->sStoreRoot;
  fs::create_directories(dir);
  WriteFileAtomic(dir + "MainIndex.idx", out.str());
}

// The order is bodies, then indexes, then version text. A crash in between can leave a body that
// no index names, or an old version text that makes the next start clear the cache, but not a new
// version text beside indexes still to be written.
void TResManage::SaveIndex() {
  if (!FbCanSave) {
    WriteLogText("资源保存未生效！");
    return;
  }
  WriteLogText("资源保存SaveRes=" + std::to_string(QueueSize()));
  SaveResToDisk();
  std::string version;
  std::string path;
  {
    std::lock_guard g(FLock);
    for (auto& [name, folder] : FLstResMgnt) {
      if (folder.tag != 100 || folder.items.empty()) continue;
      WriteFolderIndex(folder);
      // Reset after the write has succeeded; if it throws, the tag stays 100 and the next call
      // tries this folder again.
      folder.tag = 0;
    }
    WriteLogText("资源保存SaveRes 结束=" + std::to_string(Fqueue.size()));
    version = std::move(FNewVerContent);
    // A moved-from string has no guaranteed content, so it is emptied explicitly; otherwise a
    // later call might write the version again.
    FNewVerContent.clear();
    path = FVerPath;
  }
  if (!version.empty() && !path.empty()) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFileAtomic(path, version);
  }
}

void TResManage::ForceSaveRes() {
  WriteLogText("退出时资源保存开始" + std::to_string(QueueSize()));
  SaveIndex();
  WriteLogText("退出时资源保存结束" + std::to_string(QueueSize()));
}

void TResManage::Start() {
  std::lock_guard g(FLock);
  if (FStarted) return;
  FStarted = true;
  FThread = std::thread([this] { Execute(); });
}

// One round of the thread's work; the caller keeps the times between rounds. The first save
// happens as soon as saving is on and something is queued, later ones at intervals of at least 200
// ms. While the network counts as down, it is tested at most once a second.
bool TResManage::Pass(bool& firstDone, int64_t& lastSave, int64_t& lastTest, int64_t& lastDownLog) {
  const int64_t now = Now();
  if (!firstDone) {
    if (FbCanSave && QueueSize() > 0) {
      WriteLogText("首次加载完成，资源保存开始" + std::to_string(QueueSize()));
      if (SaveResToDisk()) SaveIndex();
      WriteLogText("首次加载完成，资源保存结束" + std::to_string(QueueSize()));
      firstDone = true;
      lastSave = now;
    }
  } else if (now - lastSave >= 200) {
    // Set before saving, so a save that throws also waits for the next interval.
    lastSave = now;
    if (FbCanSave && SaveResToDisk()) SaveIndex();
  }
  if (!FbCanConect && now - lastTest >= 1000) {
    lastTest = now;
    try {
      intf::IntfPtr<intf::IHttpClient> client = vlhttp::NewHttpClient();
      client->SetTimeOut(FiTimeOut);
      client->SetConnectTimeOut(FiTimeOut);
      const std::string page = StartPage();
      if (!page.empty() && client->TestConnection(platform::Utf8ToUtf16(page), nullptr)) {
        FbCanConect = true;
        WriteLogText("检测到网络已连通");
      } else if (now - lastDownLog >= 10000) {
        lastDownLog = now;
        WriteLogText("当前网络无法连通");
      }
    } catch (const std::exception& e) {
      WriteLogText(std::string("测试网络时异常：") + e.what());
    }
  }
  return true;
}

void TResManage::Execute() {
  int failures = 0;
  bool firstDone = false;
  // With -10000 the first failed network test is logged at once; after that the message appears at
  // most every 10 seconds.
  int64_t lastSave = 0, lastTest = 0, lastDownLog = -10000;
  auto sleepFor = [this](int ms) {
    // Sleeps in steps of 10 ms so that a stop request is noticed quickly, even during the 1000 ms
    // pause after a failure.
    for (int waited = 0; waited < ms && !FbStop; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  while (!FbStop) {
    sleepFor(50);
    if (FbStop) break;
    try {
      Pass(firstDone, lastSave, lastTest, lastDownLog);
      failures = 0;
    } catch (const std::exception& e) {
      WriteLogText(std::string("TResManage.Execute异常：") + e.what());
      // Counts failures in a row, since a pass without an exception resets it to 0. Ten are
      // tolerated; the eleventh ends the thread.
      if (++failures > 10) {
        {
          std::lock_guard g(gManageLock);
          // A manager that was not made by ResManage, or has already been replaced, must not
          // displace the current one.
          if (gManage == this) {
            // The next use makes a new manager.
            if (gForgotten == nullptr) gForgotten = new std::vector<TResManage*>();
            gForgotten->push_back(gManage);
            gManage = nullptr;
          }
        }
        WriteLogText("TResManage.Execute异常过多，退出此线程!");
        return;
      }
      sleepFor(1000);
    }
  }
}

// The process's manager lives until the process ends: its thread may still
// run at exit, so it is never destroyed (a forgotten one neither).
TResManage& ResManage() {
  // The lock keeps two threads that call at the same time from each creating a manager.
  std::lock_guard g(gManageLock);
  if (gManage == nullptr) gManage = new TResManage();
  return *gManage;
}

void LoadOfflineBuffer() { LoadOfflineBuffer(GetOrlath(), ResManage()); }

void LoadOfflineBuffer(const TOrlath& orlath, TResManage& manage) {
  std::vector<std::pair<std::string, std::string>> hosts;
  std::string root, verUrl, startPage;
  uint32_t timeOut = 3000;
  int32_t limit = 15;
  {
    // The settings are copied under the shared lock, which is released before LoadIndex, so the
    // wait for the server does not hold up a writer of the settings.
    std::shared_lock lock(orlath.SettingsLock());
    for (const auto& item : orlath.OffLineHosts().Items()) hosts.push_back(item);
    const TControlParams& p = orlath.ControlParams;
    root = p.BufferDir;
    verUrl = p.sVerUrl;
    timeOut = p.iRequestTimeOut;
    limit = p.iLimitRequest;
    startPage = p.surl;
  }
  if (hosts.empty()) return;
  manage.SetLimitRequest(limit);
  manage.SetStartPage(startPage);
  manage.LoadIndex(root, verUrl, hosts, timeOut);
  // Started last, so the thread's first pass already finds the index, the limit and the start page
  // in place. A repeated call does not start a second thread.
  manage.Start();
}

}  // namespace hostara
