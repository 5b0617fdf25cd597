/*
 * Backs one shared object that offers a memory store, an area code, a download folder, a log and
 * HTTP settings. NativeMethodVariable makes the object on first use and prepares the shared HTTP
 * client with it; NativeMethods goes through that call, ExistingNativeMethods only looks, and
 * FreeNativeMethods ends it. Area code and download folder come from memory when set there, else
 * from files of the machine. The methods let go of lock_ before they touch those files or call
 * another method that takes it.
 */
#include "VLNative/core/NativeMethod.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <fstream>
#include <sstream>

#include "VLNative/core/BackWorker.h"
#include "base/Http/HttpClientImpl.h"
#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeTrace.h"
#include "VLNative/json/GJsonText.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/DateTime.h"
#include "platform/Drives.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace fs = std::filesystem;

namespace vlnative {
namespace {

// Compared with the result of FreeKiB, so the unit must stay KiB: 5242880 is 5368709120 bytes. A
// drive with exactly this much passes.
constexpr int64_t kMinFreeKiB = 5242880;  // 5 GiB
constexpr const char* kInstallSection = "07770100010000";

fs::path InstallPathIni() { return platform::FromWindowsPath("\\Vorelta\\Common\\installpath.ini"); }

// A folder of this machine given as an absolute path ("/home/u/dl").
bool IsLocalPath(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Answers the bytes an ordinary user may still fill, which can be less than all free blocks, or -1
// when the root maps to no folder or the query fails. FreeKiB turns that -1 into 0.
int64_t DefaultFreeSpace(const std::string& root) {
  const auto folder = IsLocalPath(root) ? std::optional<fs::path>(root) : platform::DrivePath(root);
  if (!folder) return -1;
  std::error_code ec;
  const fs::space_info info = fs::space(*folder, ec);
  if (ec) return -1;
  return static_cast<int64_t>(info.available);
}

// "d:/dl" gives "D:\"; a text without a colon in second place gives an empty root, which FreeKiB
// counts as no space.
std::string DriveRootOf(const std::string& path) {
  if (path.size() < 2 || path[1] != ':') return {};
  return std::string{static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))), ':', '\\'};
}

// Characters 2 to 7 of a text (code points, not bytes).
std::string Middle(const std::string& utf8, size_t from, size_t count) {
  const std::u16string w = platform::Utf8ToUtf16(utf8);
  return platform::Utf16ToUtf8(w.substr(from, count));
}

}  // namespace

// ---- TMemStore ------------------------------------------------------------------

TMemStore::TMemStore() : root_(vljson::ParseJsonObject(u"{}")) {}

// Follows a dotted path and creates what is absent, so reading changes the store too: "a.b.c" on
// an empty store makes the objects a and b and a null value c. The result is the stored node,
// which Set_ then writes into.
vljson::IJsonValuePtr TMemStore::Walk(const std::u16string& path) {
  vljson::IJsonObjectPtr obj = root_;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find(u'.', start);
    const std::u16string name = path.substr(start, dot == std::u16string::npos ? std::u16string::npos : dot - start);
    if (dot == std::u16string::npos) {
      if (obj->IndexOf(name) < 0) obj->PutValue(name, vljson::NewJsonValue());
      return obj->GetValue(name);
    }
    if (obj->IndexOf(name) < 0) obj->PutObject(name, vljson::NewJsonObject());
    vljson::IJsonValuePtr inner = obj->GetValue(name);
    // A plain value in the middle of a path gives way to an empty object: when "a" holds a text,
    // walking "a.b" discards that text.
    if (inner->ValueType() != vljson::jvObject) inner->SetObject(vljson::NewJsonObject());
    obj = inner->AsObject();
    start = dot + 1;
  }
}

// Strings come back without quotes, other values as JSON text. A null and an empty string both end
// as the "undefined" object text, so a caller cannot tell them apart.
std::u16string TMemStore::Get(const std::u16string& path) {
  const vljson::IJsonValuePtr v = Walk(path);
  std::u16string text;
  switch (v->ValueType()) {
    case vljson::jvNull: break;
    case vljson::jvString:
    case vljson::jsRawString: text = v->AsString(); break;
    default: text = v->ToJson(); break;
  }
  return text.empty() ? u"{ \"type\": \"undefined\" }" : text;
}

bool TMemStore::Set_(const std::u16string& path, const std::u16string& value) {
  if (path.empty()) return false;
  if (value.empty()) {
    root_->Remove(path);
  } else {
    // The value is stored as a string whatever it looks like: a JSON object passed here is kept as
    // its text, and Get returns that text unchanged.
    Walk(path)->SetString(value);
  }
  return true;
}

// ---- TNativeMethod ----------------------------------------------------------------

TNativeMethod::TNativeMethod() : freeSpace_(DefaultFreeSpace) {}

TNativeMethod::~TNativeMethod() {
  // An exception that leaves a destructor ends the process, so a failing cleanup is only written
  // to the debug output.
  try {
    // From here on MemStore answers null instead of making a new store while the object is being
    // torn down.
    destroying_ = true;
    // The workers of the process go first, then the member objects.
    if (TBackgroundWorkerList* list = ExistingDefaultWorkerList()) {
      list->ClearGroup("");
      list->Sweep();
    }
    memStore_.reset();
  } catch (const std::exception& e) {
    DebugOutput(std::string("[TNativeMethod.Destroy]") + e.what());
  }
}

void TNativeMethod::SetFreeSpaceFunction(TFreeSpace fn) {
  std::lock_guard guard(lock_);
  // An empty function restores the default, since calling an empty std::function in FreeKiB would
  // throw.
  freeSpace_ = fn ? std::move(fn) : TFreeSpace(DefaultFreeSpace);
}

int64_t TNativeMethod::FreeKiB(const std::string& path) {
  // A path of this machine is measured where it lies; a drive path on its
  // drive's root.
  const std::string root = IsLocalPath(path) ? path : DriveRootOf(path);
  if (root.empty()) return 0;
  const int64_t bytes = freeSpace_(root);
  return bytes < 0 ? 0 : bytes / 1024;
}

// The store is made on the first call and stays owned by this object; callers must not delete the
// pointer or keep it beyond the object's life.
TMemStore* TNativeMethod::MemStore() {
  std::lock_guard guard(lock_);
  if (destroying_) return nullptr;
  if (!memStore_) memStore_ = std::make_unique<TMemStore>();
  return memStore_.get();
}

// Tries the value set in memory, then EnviParams.cfg in the host folder, then the common ini file.
// What the files give is not cached, so a changed file shows at the next call.
std::u16string TNativeMethod::GetAreaCode() {
  std::string code;
  bool found = false;
  {
    std::lock_guard guard(lock_);
    if (!areaCode_.empty()) {
      code = platform::Utf16ToUtf8(areaCode_);
      found = true;
    }
  }
  if (!found) {
    const fs::path cfg = HostFolder() / "Config" / "EnviParams.cfg";
    std::error_code ec;
    if (fs::is_regular_file(cfg, ec)) {
      try {
        std::ifstream in(cfg, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string bytes = text.str();
        // The byte order mark is not part of the JSON text, so it is cut off before parsing.
        if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
        const vljson::IJsonValuePtr doc = vljson::ParseJson(platform::Utf8ToUtf16(bytes));
        if (doc->ValueType() == vljson::jvObject) {
          // Any JSON object settles the source, even one without an area code: the ini file is
          // then not asked and the answer is "000000".
          found = true;
          const vljson::IJsonObjectPtr root = doc->AsObject();
          if (root->IndexOf(u"EnviParams") >= 0) {
            const vljson::IJsonValuePtr env = root->GetValue(u"EnviParams");
            if (env->ValueType() == vljson::jvObject && env->AsObject()->IndexOf(u"areaCode") >= 0) {
              const vljson::IJsonValuePtr v = env->AsObject()->GetValue(u"areaCode");
              code = platform::Utf16ToUtf8(v->ValueType() == vljson::jvString ? v->AsString() : v->ToJson());
            }
          }
        }
      } catch (const std::exception&) {
        found = false;  // unreadable or not JSON: the ini rule
      }
    }
  }
  if (!found) {
    std::error_code ec;
    fs::create_directories(platform::known::CommonDir(), ec);
    const fs::path ini = platform::known::CommonFile(platform::known::kVLCommonIni);
    if (fs::exists(ini, ec)) {
      const std::string swjgdm = platform::Trim(platform::ini::ReadString(ini, "QYXX", "SWJGDM", ""));
      if (platform::Utf8ToUtf16(swjgdm).size() >= 6) {
        // Skips the first character and takes the next six: "14403050000" gives "440305".
        code = Middle(swjgdm, 1, 6);
      } else {
        code = platform::Trim(platform::ini::ReadString(ini, "Common", "Areacode", ""));
      }
    }
  }
  std::u16string w = platform::Utf8ToUtf16(code);
  // Short codes are filled up with zeros to six digits: "44" becomes "440000" and "4403" becomes
  // "440300". Other lengths pass unchanged.
  if (w.empty()) return u"000000";
  if (w.size() == 2) return w + u"0000";
  if (w.size() == 4) return w + u"00";
  return w;
}

// Kept in memory only; an empty value sends GetAreaCode back to the files.
void TNativeMethod::SetAreaCode(const std::u16string& value) {
  std::lock_guard guard(lock_);
  areaCode_ = value;
}

// Keeps the folder in memory and in the ini file, without trailing separators: "D:\dl\" is stored
// as "D:\dl". It takes lock_ itself, so GetDownloadDir calls it with the lock free.
void TNativeMethod::SetDownloadDir(const std::u16string& value) {
  std::u16string v = value;
  while (!v.empty() && (v.back() == u'\\' || v.back() == u'/')) v.pop_back();
  {
    std::lock_guard guard(lock_);
    downloadDir_ = v;
  }
  const fs::path ini = InstallPathIni();
  std::error_code ec;
  fs::create_directories(ini.parent_path(), ec);
  platform::ini::WriteString(ini, kInstallSection, "DownloadDir", platform::Utf16ToUtf8(v));
}

std::u16string TNativeMethod::GetDownloadDir() {
  {
    std::lock_guard guard(lock_);
    // A folder once kept is answered without measuring its drive again, even if the drive has
    // filled up since.
    if (!downloadDir_.empty()) return downloadDir_;
  }
  const std::string value = platform::ini::ReadString(InstallPathIni(), kInstallSection, "DownloadDir", "");
  std::error_code dirError;
  // A folder of this machine counts as on a fixed drive when it exists.
  const bool onFixed = !value.empty() && (IsLocalPath(value) ? fs::is_directory(value, dirError)
                                                             : platform::GetDriveType(value) == platform::DriveType::Fixed);
  // The saved folder is taken only on a fixed drive with enough space; otherwise the search below
  // picks a folder and saves it.
  if (onFixed && FreeKiB(value) >= kMinFreeKiB) {
    std::lock_guard guard(lock_);
    downloadDir_ = platform::Utf8ToUtf16(value);
    return downloadDir_;
  }
  std::vector<platform::DriveInfo> fixed;
  for (const auto& d : platform::ListDrives()) {
    if (d.type == platform::DriveType::Fixed) fixed.push_back(d);
  }
  // With no usable saved folder, the first fixed drive that already has a VLDownload folder and
  // enough space wins. A saved folder that is merely short of space skips this and goes to the
  // comparison of drives.
  if (!onFixed) {
    for (const auto& d : fixed) {
      const std::string folder = d.root() + "VLDownload";
      std::error_code ec;
      if (fs::is_directory(HostPath(folder), ec) && FreeKiB(folder) >= kMinFreeKiB) {
        SetDownloadDir(platform::Utf8ToUtf16(folder));
        return platform::Utf8ToUtf16(folder);
      }
    }
  }
  std::string chosen;
  int64_t chosenFree = 0;
  bool any = false;
  for (const auto& d : fixed) {
    const int64_t free = FreeKiB(d.root());
    // The first drive is taken even with 0 KiB free, and on equal space the earlier drive stays.
    if (!any || free > chosenFree) {
      chosen = d.root() + "VLDownload";
      chosenFree = free;
      any = true;
    }
  }
  std::error_code ec;
  // An empty value names the host folder, which exists.
  const bool valueExists = value.empty() || fs::is_directory(HostPath(value), ec);
  // Moving pays only if the best drive has enough space: with 1 GiB left at the saved folder and 3
  // GiB on the best drive the saved folder stays, with 20 GiB there the new one is chosen.
  SetDownloadDir(platform::Utf8ToUtf16(valueExists && chosenFree < kMinFreeKiB ? value : chosen));
  std::lock_guard guard(lock_);
  return downloadDir_;
}

int64_t TNativeMethod::CreateTimeStampInt() { return platform::NowLocalUnixMilliseconds(); }

std::u16string TNativeMethod::CreateTimeStamp() { return vljson::text::IntegerToText(CreateTimeStampInt()); }

void TNativeMethod::Log(const std::u16string& text) { WriteTraceLog(text); }

namespace {
// Held through a plain pointer, so no static destructor runs at exit and FreeNativeMethods decides
// when the object ends.
struct TObjectState {
  std::mutex lock;
  intf::IntfPtr<INativeMethod> object;
};
TObjectState* g_objectState = nullptr;
TObjectState& ObjectState() {
  if (g_objectState == nullptr) g_objectState = new TObjectState;  // freed explicitly at unload
  return *g_objectState;
}
}  // namespace

// Returns the address of the stored pointer, not a new reference; that address is valid until
// FreeNativeMethods deletes the state. The HTTP setup runs under the lock, once for each object
// made.
intf::IntfPtr<INativeMethod>* NativeMethodVariable() {
  TObjectState& state = ObjectState();
  std::lock_guard guard(state.lock);
  if (!state.object) {
    state.object = intf::IntfPtr<INativeMethod>(new TNativeMethod());
    // Downloads of the plug-in keep side files and resume by default; URLs
    // go out with their own escapes (signed URLs stay intact).
    vlhttp::DefaultHttpClient()->SetResumeBrokenTransfer(true);
    vlhttp::SetDecodeUrls(false);
    // A machine may trust one more certificate file for HTTPS.
    const std::string caFile =
        platform::ini::ReadString(platform::known::CommonFile("VLNative.ini"), "http", "CAFile", "");
    // A certificate file that cannot be read is logged and the start goes on without it.
    if (!caFile.empty() && !vlhttp::SetExtraCaFile(caFile)) {
      WriteTraceLog(u"【异常】" + platform::Utf8ToUtf16("[CAFile]" + caFile + " cannot be read"));
    }
  }
  return &state.object;
}

TNativeMethod& NativeMethods() { return *(*NativeMethodVariable())->Instance(); }

// Makes neither the state nor the object, so cleanup code can ask without bringing them back to
// life.
TNativeMethod* ExistingNativeMethods() {
  if (g_objectState == nullptr) return nullptr;
  std::lock_guard guard(g_objectState->lock);
  return g_objectState->object ? g_objectState->object->Instance() : nullptr;
}

void FreeNativeMethods() {
  // The object is taken out under the lock but released after it, because its destructor clears
  // the workers, and code run from there that asks for the object would block on the same mutex.
  intf::IntfPtr<INativeMethod> object;
  {
    std::lock_guard guard(ObjectState().lock);
    object = std::move(ObjectState().object);
  }
  object.reset();
  // The state goes last, after the guard has unlocked its mutex and the object's destructor has
  // finished.
  delete std::exchange(g_objectState, nullptr);
}

// ---- HTTP settings ----------------------------------------------------------------

bool TNativeMethod::HttpConfig(const WebStr& json) {
  vljson::IJsonObjectPtr config;
  try {
    const vljson::IJsonValuePtr parsed = vljson::ParseJson(json);
    if (!parsed || parsed->ValueType() != vljson::jvObject) return false;
    config = parsed->AsObject();
  } catch (const std::exception&) {
    return false;
  }
  const intf::IntfPtr<intf::IHttpClient> client = vlhttp::DefaultHttpClient();
  auto text = [&config](const char16_t* key, WebStr& out) {
    if (config->IndexOf(key) < 0) return false;
    out = config->GetValue(key)->AsString();
    return true;
  };
  auto number = [&config](const char16_t* key, int64_t& out) {
    if (config->IndexOf(key) < 0) return false;
    out = config->GetValue(key)->AsInteger();
    return true;
  };
  WebStr value;
  int64_t n = 0;
  if (text(u"agent", value)) client->SetAgent(value);
  if (text(u"accessType", value)) {
    using vljson::text::EqualsNoCase;
    // An unknown access type falls back to a direct connection; the names are compared without
    // letter case.
    intf::THttpAccessType type = intf::hatDirectToInternet;
    if (EqualsNoCase(value, u"useWinhttpConfig")) {
      type = intf::hatUseWinHttpConfig;
    } else if (EqualsNoCase(value, u"usePreConfig")) {
      type = intf::hatUseIEConfig;
    } else if (EqualsNoCase(value, u"useProxy")) {
      type = intf::hatUseProxy;
    }
    client->SetAccessType(type);
  }
  if (number(u"timeout", n)) client->SetTimeOut(static_cast<uint32_t>(n));
  if (text(u"proxy", value)) client->SetProxy(value);
  if (text(u"proxyUser", value)) client->SetProxyUser(value);
  if (text(u"proxyPassword", value)) client->SetProxyPassword(value);
  if (number(u"retryTimes", n)) {
    client->SetDownloadRequestTimes(static_cast<uint32_t>(n));
    // At least one request must be made. The value is read back after the cast to 32 bits, so
    // 4294967296, which the cast turns into 0, also becomes 1.
    if (client->GetDownloadRequestTimes() == 0) client->SetDownloadRequestTimes(1);
  }
  return true;
}

// The parts are copied even when the split fails, so callers must check the result before using
// them.
bool TNativeMethod::CrackUrl(const WebStr& url, TNativeURLParts& parts) {
  intf::THttpURLParts cracked;
  const bool ok = vlhttp::DefaultHttpClient()->CrackUrl(url, cracked);
  parts.nScheme = cracked.nScheme;
  parts.Scheme = cracked.Scheme;
  parts.HostName = cracked.HostName;
  parts.Port = cracked.Port;
  parts.UserName = cracked.UserName;
  parts.Password = cracked.Password;
  parts.UrlPath = cracked.UrlPath;
  parts.ExtraInfo = cracked.ExtraInfo;
  return ok;
}

}  // namespace vlnative
