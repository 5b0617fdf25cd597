/*
 * Loads an install manifest into one shared JSON document and serves it through views that each
 * hold a share of the document and a raw pointer to a node in it. LoadJsonDemonInstall reads the
 * file, ManifestText settles its encoding and LoadFromText parses it; from there the getters walk
 * down through Child and read values with GetString. Absent members yield empty values rather than
 * errors. The path functions turn a manifest's folder text into a local path and decide whether it
 * may be installed into.
 */
#include "Installer/Tendrix/JsonDemoInstall.h"

#include <fstream>

#include "Installer/common/DaemonLog.h"
#include "Installer/common/InstallerUtils.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace installer {

namespace fs = std::filesystem;
using nlohmann::json;

bool SameJsonText(std::string_view a, std::string_view b) { return platform::SameText(a, b); }

TJsonDataBinding::TJsonDataBinding()
    : document_(std::make_shared<json>(json::object())), node_(document_.get()) {}

// `node` must lie in `document`, whose share keeps it alive. A view of a list item must not be
// held across an Add, Insert or Delete on that list, as the items may move.
TJsonDataBinding::TJsonDataBinding(std::shared_ptr<json> document, json* node)
    : document_(std::move(document)), node_(node) {}

// A const getter may land here with no node, hence the const_cast. The result is not sure to be an
// object: a list's node is an array, so callers test the kind.
json& TJsonDataBinding::Object() const {
  if (node_ == nullptr) {
    auto* self = const_cast<TJsonDataBinding*>(this);
    self->document_ = std::make_shared<json>(json::object());
    self->node_ = self->document_.get();
  }
  if (node_->is_null()) *node_ = json::object();
  return *node_;
}

void TJsonDataBinding::LoadFromText(std::string_view text) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) parsed = json::object();
  Object() = std::move(parsed);
}

bool TJsonDataBinding::LoadFromFile(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  // A file that cannot be read loads as an empty document.
  std::string bytes;
  bool exists = false;
  if (!platform::ReadWholeFile(file, bytes, exists)) bytes.clear();
  LoadFromText(ManifestText(bytes));
  return true;
}

bool TJsonDataBinding::SaveToFile(const fs::path& file) const {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << SaveToText();
  return static_cast<bool>(out);
}

std::string TJsonDataBinding::SaveToText() const { return Object().dump(); }

// A member holding null counts as present here, though GetString reads it as "".
bool TJsonDataBinding::Has(const char* member) const {
  const json& node = Object();
  return node.is_object() && node.contains(member);
}

std::string TJsonDataBinding::GetString(const char* member) const {
  const json& node = Object();
  if (!node.is_object()) return {};
  const auto it = node.find(member);
  if (it == node.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

void TJsonDataBinding::SetString(const char* member, std::string_view value) {
  json& node = Object();
  if (node.is_object()) node[member] = std::string(value);
}

// With `kind` array, "{}" gains an empty list, which a later save writes out. A member of another
// kind, null included, is left alone; the getters then return a view of a fresh document, and
// changes made there do not reach the manifest.
json* TJsonDataBinding::Child(const char* member, json::value_t kind) const {
  json& node = Object();
  if (!node.is_object()) return nullptr;
  auto it = node.find(member);
  if (it == node.end()) {
    node[member] = kind == json::value_t::array ? json::array() : json::object();
    return &node[member];
  }
  return it->type() == kind ? &*it : nullptr;
}

TJsonImportantFilesTypeList TJsonInstalledPackageType::GetImportantFiles() const {
  json* list = Child("ImportantFiles", json::value_t::array);
  return list ? TJsonImportantFilesTypeList(Document(), list) : TJsonImportantFilesTypeList();
}

TJsonSvcType TJsonInstalledPackageType::GetSvc() const {
  json* svc = Child("svc", json::value_t::object);
  return svc ? TJsonSvcType(Document(), svc) : TJsonSvcType();
}

std::string TJsonInstalledPackageType::GetMainmd5() const { return platform::UpperCase(GetString("mainmd5")); }

std::string TJsonInstalledPackageType::GetUpdatemode() const { return platform::LowerCase(GetString("updatemode")); }

bool TJsonInstalledPackageType::IsUserFile(const fs::path& file, const fs::path& packageFolder) const {
  // A `usercfg` that is present but no array names no file, so the answer is false. The Has test
  // also keeps the [] below from adding the member.
  if (!Has("usercfg")) return true;
  const json& list = Object()["usercfg"];
  if (!list.is_array()) return false;
  const std::string wanted = file.lexically_normal().string();
  for (const json& item : list) {
    const std::string text = item.is_string() ? item.get<std::string>() : item.dump();
    if (text.empty()) continue;
    const std::string named = CombinePath(packageFolder.string(), platform::ToSlashes(text));
    if (!named.empty() && platform::SameText(named, wanted)) return true;
  }
  return false;
}

TJsonInstalledPackageTypeList TJsonDemoInstallType::GetApps() const {
  json* apps = Child("apps", json::value_t::array);
  return apps ? TJsonInstalledPackageTypeList(Document(), apps) : TJsonInstalledPackageTypeList();
}

fs::path ReplacePathMacros(std::string_view path) {
  // The macros name folders of the Windows drive, which maps onto the drive root.
  std::string text(path);
  text = platform::ReplaceNoCase(text, "%WinDrive%", "C:");
  text = platform::ReplaceNoCase(text, "%WINDIR%", "C:\\");
  text = platform::ReplaceNoCase(text, "%SYSDIR%", "C:\\System32\\");
  return platform::FromWindowsPath(text);
}

bool IsConfinedInstallFolder(const fs::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return false;
  // Tested on the path as given, since normalising would fold "a/../b" into "b" and hide the "..".
  for (const fs::path& part : folder) {
    if (part == "..") return false;
  }
  const auto trimmed = [](const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  const std::string root = trimmed(platform::DriveRoot());
  const std::string path = trimmed(folder);
  // The closing slash makes the match end at a component: with root "/data/c", "/data/c/App"
  // passes but "/data/c2" does not, and "/data/c" itself is too short. A root of "/" already ends
  // in one.
  const std::string prefix = root == "/" ? root : root + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

std::string ManifestText(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // Text that sanitising leaves unchanged is valid UTF-8. The choice covers the whole text: one
  // invalid byte has all of it read as GBK.
  if (platform::SanitizeUtf8(bytes) == bytes) return std::string(bytes);
  return platform::GbkToUtf8(bytes);
}

// `root` is set exactly when `ok` is true. A manifest with broken JSON still succeeds, with a root
// that lists no apps.
LoadJsonResult LoadJsonDemonInstall(const fs::path& file) {
  LoadJsonResult result;
  DaemonLog().Log("begin TDemoInstallProductMgr.LoadJsonDemonInstall ");
  try {
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
      auto root = std::make_shared<TJsonDemoInstallType>();
      root->LoadFromFile(file);
      result.root = std::move(root);
      result.ok = true;
    } else {
      result.error = "未找到相关InstallManifest.jsonn配置文件:" + file.string();
    }
  } catch (const std::exception& e) {
    result.ok = false;
    result.error = e.what();
    DaemonLog().LogFmt("TDemoInstallProductMgr.LoadJsonDemonInstall err :{}", e.what());
  }
  DaemonLog().Log("end TDemoInstallProductMgr.LoadJsonDemonInstall");
  return result;
}

}  // namespace installer
