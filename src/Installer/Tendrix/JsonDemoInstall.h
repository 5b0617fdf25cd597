// The package manifest InstallManifest.json: a read-only typed binding over
// one JSON document.
//
// A binding holds a JSON object inside a shared document. A string read
// from a member that holds a number or Boolean is that value's JSON text; an
// absent member reads as "". A getter of a list or object member that is
// absent creates an empty one in the document in memory.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace installer {

class TJsonDataBinding {
 public:
  // A binding of a fresh document "{}".
  TJsonDataBinding();
  TJsonDataBinding(std::shared_ptr<nlohmann::json> document, nlohmann::json* node);
  virtual ~TJsonDataBinding() = default;

  // Reads the text; text that is no JSON object loads as "{}".
  void LoadFromText(std::string_view text);
  bool LoadFromFile(const std::filesystem::path& file);
  bool SaveToFile(const std::filesystem::path& file) const;
  std::string SaveToText() const;
  // The held object, "{}" created when the node holds none.
  nlohmann::json& Object() const;
  bool IsObject() const { return node_ != nullptr && node_->is_object(); }

 protected:
  std::string GetString(const char* member) const;
  void SetString(const char* member, std::string_view value);
  bool Has(const char* member) const;
  // The member's node, created as `kind` when absent; nullptr when it holds
  // another kind.
  nlohmann::json* Child(const char* member, nlohmann::json::value_t kind) const;
  const std::shared_ptr<nlohmann::json>& Document() const { return document_; }

 private:
  std::shared_ptr<nlohmann::json> document_;
  nlohmann::json* node_ = nullptr;
};

// A typed view of a JSON array whose items are wrapped in `Item`.
template <typename Item>
class TJsonDataBindingList : public TJsonDataBinding {
 public:
  using TJsonDataBinding::TJsonDataBinding;
  int Count() const { return static_cast<int>(Array().size()); }
  Item Items(int index) const { return Item(Document(), &Array().at(static_cast<size_t>(index))); }
  Item First() const { return Items(0); }
  Item Last() const { return Items(Count() - 1); }
  Item Add() {
    Array().push_back(nlohmann::json::object());
    return Last();
  }
  Item Insert(int index) {
    Array().insert(Array().begin() + index, nlohmann::json::object());
    return Items(index);
  }
  void Delete(int index) { Array().erase(Array().begin() + index); }
  // The index of the first item whose member `name` reads as `value`
  // (without regard to case); -1 when none does.
  int IndexOfValue(const char* name, std::string_view value) const;
  std::optional<Item> Find(const char* name, std::string_view value) const {
    const int index = IndexOfValue(name, value);
    return index < 0 ? std::nullopt : std::optional<Item>(Items(index));
  }
  bool Remove(const char* name, std::string_view value) {
    const int index = IndexOfValue(name, value);
    if (index >= 0) Delete(index);
    return index >= 0;
  }

 private:
  nlohmann::json& Array() const;
};

template <typename Item>
nlohmann::json& TJsonDataBindingList<Item>::Array() const {
  nlohmann::json& node = Object();
  if (!node.is_array()) node = nlohmann::json::array();
  return node;
}

bool SameJsonText(std::string_view a, std::string_view b);

template <typename Item>
int TJsonDataBindingList<Item>::IndexOfValue(const char* name, std::string_view value) const {
  for (int i = 0; i < Count(); ++i) {
    const nlohmann::json& item = Array().at(static_cast<size_t>(i));
    if (!item.is_object()) continue;
    const auto member = item.find(name);
    if (member == item.end()) continue;
    if (SameJsonText(member->is_string() ? member->template get<std::string>() : member->dump(), value)) return i;
  }
  return -1;
}

class TJsonSvcType : public TJsonDataBinding {
 public:
  using TJsonDataBinding::TJsonDataBinding;
  std::string GetInterval() const { return GetString("interval"); }
  void SetInterval(std::string_view value) { SetString("interval", value); }
  std::string GetRunas() const { return GetString("runas"); }
  void SetRunas(std::string_view value) { SetString("runas", value); }
  std::string GetId() const { return GetString("id"); }
  void SetId(std::string_view value) { SetString("id", value); }
  std::string GetBin() const { return GetString("bin"); }
  std::string GetEventplan() const { return GetString("eventplan"); }
};

class TJsonImportantFilesTypeList : public TJsonDataBindingList<TJsonDataBinding> {
 public:
  using TJsonDataBindingList<TJsonDataBinding>::TJsonDataBindingList;
};

class TJsonInstalledPackageType : public TJsonDataBinding {
 public:
  using TJsonDataBinding::TJsonDataBinding;
  TJsonImportantFilesTypeList GetImportantFiles() const;
  std::string GetPath() const { return GetString("path"); }
  std::string GetMain() const { return GetString("main"); }
  std::string GetVersion() const { return GetString("version"); }
  std::string GetResData() const { return GetString("ResData"); }
  std::string GetName() const { return GetString("name"); }
  TJsonSvcType GetSvc() const;
  std::string GetPid() const { return GetString("pid"); }
  std::string GetMainmd5() const;
  std::string GetUpdatemode() const;
  void SetPath(std::string_view value) { SetString("path", value); }
  void SetMain(std::string_view value) { SetString("main", value); }
  void SetVersion(std::string_view value) { SetString("version", value); }
  void SetResData(std::string_view value) { SetString("ResData", value); }
  void SetName(std::string_view value) { SetString("name", value); }
  void SetPid(std::string_view value) { SetString("pid", value); }
  void SetMainmd5(std::string_view value) { SetString("mainmd5", value); }
  void SetUpdatemode(std::string_view value) { SetString("updatemode", value); }
  // Whether `file` (a path in `packageFolder`) belongs to the user: always
  // without a `usercfg` member, else when a `usercfg` text names it.
  bool IsUserFile(const std::filesystem::path& file, const std::filesystem::path& packageFolder) const;
};

class TJsonInstalledPackageTypeList : public TJsonDataBindingList<TJsonInstalledPackageType> {
 public:
  using TJsonDataBindingList<TJsonInstalledPackageType>::TJsonDataBindingList;
};

class TJsonDemoInstallType : public TJsonDataBinding {
 public:
  using TJsonDataBinding::TJsonDataBinding;
  // The `apps` list; an `apps` that is no array reads as an empty list.
  TJsonInstalledPackageTypeList GetApps() const;
};

// `path` with "%WinDrive%", "%WINDIR%" and "%SYSDIR%" replaced (without
// regard to case) and mapped onto this machine's folders.
std::filesystem::path ReplacePathMacros(std::string_view path);

// Whether a product may install into `folder` (a path as ReplacePathMacros
// gives it): an absolute path with no ".." part below the drive root, not
// the drive root itself. The installer runs elevated, so a manifest must
// not reach any other folder.
bool IsConfinedInstallFolder(const std::filesystem::path& folder);

// Manifest bytes as UTF-8 text: a byte-order mark skipped; text that is not
// valid UTF-8 is read as GBK.
std::string ManifestText(std::string_view bytes);

struct LoadJsonResult {
  bool ok = false;
  std::shared_ptr<TJsonDemoInstallType> root;
  std::string error;
};
LoadJsonResult LoadJsonDemonInstall(const std::filesystem::path& file);

}  // namespace installer
