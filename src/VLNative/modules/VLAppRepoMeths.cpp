/*
 * Fronts the outside repository library and keeps the background updater's list of watched
 * programs. Page verbs read their parameters as text, call the one shared repository object and
 * answer with a bool, a number, text or JSON. That object loads the library when it is made;
 * without it the repository and extension calls answer failure or empty values, so the verbs still
 * work. Out texts pass through fixed zero-filled buffers and are turned into JSON here. The
 * watched-program list does not need the library: it is a JSON file rewritten under its own lock.
 */
#include "VLNative/modules/VLAppRepoMeths.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "QPUpdate/common/f_PubFunc.h"
#include "VLNative/core/NativeParams.h"
#include "platform/AtomicFile.h"
#include "platform/File.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace vlnative {
namespace {

constexpr const char* kLibraryName = "VLAppRepo.dll";
constexpr const char* kKeeperName = "VLbgupKeeper.cfg";

// JSON names of the page and the item keys of the library, in this order.
struct ItemName {
  // The two page names are separate because they differ for one item: Add reads "serverfile",
  // Query answers "serverflie". Changing either changes what pages send or receive.
  const char* added;    // the name Add reads
  const char* queried;  // the name Query answers
  const char16_t* key;
};
// The order of the rows is the order of the items in Add's parameter text and of the members in
// Query's answer.
constexpr ItemName kItems[] = {
    {"name", "name", u"Name"},           {"mainfile", "mainfile", u"Main"},
    {"cmdline", "cmdline", u"Exccmd"},   {"serverid", "serverid", u"SvcID"},
    {"serverfile", "serverflie", u"SvcBin"}, {"eventplan", "eventplan", u"EventPlan"},
};

bool OnlyOursOrRoots(const fs::path& path) { return platform::OnlyOwnerOrAdminMayChange(path); }


// A zero-filled out buffer and the pointer handed to the library.
struct OutBuffer {
  // Must be declared before pointer, whose initializer takes this vector's data. A copy of the
  // struct would still point into the buffer of the original, so it is used in place as a local.
  std::vector<char16_t> units = std::vector<char16_t>(kAppRepoBufferUnits, u'\0');
  char16_t* pointer = units.data();
  // What the library left: up to its NUL or the buffer's end.
  std::u16string Text() const {
    // Reads the buffer itself and not pointer, so only what the library writes in place is seen,
    // not a text it might redirect pointer to.
    const char16_t* p = units.data();
    size_t n = 0;
    while (n < kAppRepoBufferUnits && p[n] != u'\0') ++n;
    return std::u16string(p, n);
  }
};

// A member's text: a string as it is, anything else as its JSON text.
std::string MemberText(const ojson& value) {
  // The replace handler puts a substitute character for invalid UTF-8, where the default dump
  // would throw. The number 5 becomes the text 5 and true becomes true, both without quotes.
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Missing members are added, present ones overwritten, objects merged.
void MergeInto(ojson& target, const ojson& source) {
  // Only two objects under the same key are merged; arrays and plain values are replaced whole.
  // Merging {"a":{"y":2}} into {"a":{"x":1}} gives {"a":{"x":1,"y":2}}, while {"a":3} would
  // replace the inner object.
  for (auto it = source.begin(); it != source.end(); ++it) {
    if (it.value().is_object() && target.contains(it.key()) && target[it.key()].is_object()) {
      MergeInto(target[it.key()], it.value());
    } else {
      target[it.key()] = it.value();
    }
  }
}

// The file's text: UTF-16LE after its mark, UTF-8 (a mark skipped) otherwise.
std::string DecodeKeeper(const std::string& bytes) {
  // The casts matter: where char is signed, a raw byte 0xFF compares as -1 and the mark would not
  // be recognised.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string units;
    // Low byte first, two bytes per unit; an odd last byte is dropped. The bytes FF FE 5B 00 5D 00
    // give the text [].
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return platform::Utf16ToUtf8(units);
  }
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return bytes.substr(3);
  return bytes;
}

// Guards making and freeing g_instance only. It is not held while a caller uses the object.
std::mutex g_lock;
std::unique_ptr<TVLAppRepoMethods> g_instance;

}  // namespace

// ---- the repository ----------------------------------------------------------

TVLAppRepoMethods::TVLAppRepoMethods() {
  // Appending the empty path gives the trailing separator that RootPath promises.
  rootPath_ = platform::ResolveCaseInsensitive(platform::known::VoreltaRoot() / "QPEnvUpdate") / "";
  libFile_ = rootPath_ / platform::PlatformModuleName(kLibraryName);
  std::error_code ec;
  // Checked before loading, because loading already runs the library's code. The folder counts as
  // well as the file, since whoever may write there could replace the file. On this return
  // enabled_ stays false and the function pointers stay null, but both paths are set and can still
  // be asked for.
  if (!fs::is_regular_file(libFile_, ec) || !OnlyOursOrRoots(libFile_) || !OnlyOursOrRoots(libFile_.parent_path()))
    return;
  library_ = platform::Module::Load(libFile_);
  if (!library_) return;
  // enabled_ does not depend on these lookups. Each method tests its own pointer before the call,
  // so one that is null turns off that operation alone.
  install_ = library_.Find<int32_t(Text, Text, Text, Out)>("InstallAppToRepo");
  update_ = library_.Find<int32_t(Text, Text, Text)>("UpdateAppRepo");
  delete_ = library_.Find<int32_t(Text)>("DeleteAppRepo");
  query_ = library_.Find<int32_t(Text, Out, Out, Out)>("QueryAppRepo");
  pidList_ = library_.Find<int32_t(Out)>("GetAppRepoPIDList");
  setExt_ = library_.Find<int32_t(Text, Text, Text)>("SetAppRepoExt");
  getExt_ = library_.Find<int32_t(Text, Text, Out)>("GetAppRepoExt");
  getExtA_ = library_.Find<int32_t(Text, int32_t, Out, Out)>("GetAppRepoExtA");
  getExtCount_ = library_.Find<int32_t(Text, int32_t*)>("GetAppRepoExtCount");
  deleteExt_ = library_.Find<int32_t(Text, Text)>("DeleteAppRepoExt");
  enabled_ = true;
}

// The members go after this body in reverse order of declaration, so ext_ is destroyed before
// library_.
TVLAppRepoMethods::~TVLAppRepoMethods() { enabled_ = false; }

// Made on first use. The object holds a reference back to this repository, so the result must not
// be kept longer than the repository lives.
TVLAppExt& TVLAppRepoMethods::Ext() {
  if (!ext_) ext_ = std::make_unique<TVLAppExt>(*this);
  return *ext_;
}

std::u16string TVLAppRepoMethods::PIDList() {
  if (!enabled_ || pidList_ == nullptr) return u"[]";
  OutBuffer out;
  if (pidList_(&out.pointer) != 0) return u"[]";
  ojson list = ojson::array();
  const std::string text = U8(out.Text());
  size_t start = 0;
  // The last piece has no semicolon, so end becomes the text's size and start moves one past it,
  // which ends the loop. "a;;b" gives ["a","b"], and an empty text runs once, adds nothing and
  // gives [].
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) list.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return W(list.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

bool TVLAppRepoMethods::Add(const std::u16string& pid, const std::u16string& version, const std::u16string& path,
                            const std::u16string& option) {
  if (!enabled_ || install_ == nullptr) return false;
  // Text that is not JSON, the empty text included, makes parse throw, so the caller gets an
  // exception and not false. The verb replaces an empty option by {} for this reason.
  const ojson object = ojson::parse(U8(option));
  std::string items;
  if (object.is_object()) {
    // Walks the table and not the object, so the page's member order does not matter and unknown
    // members are ignored. {"mainfile":"m","name":"n"} gives Name=n;Main=m; when neither value
    // needs escaping. An option that is no object leaves the list empty.
    for (const ItemName& item : kItems) {
      const auto found = object.find(item.added);
      if (found == object.end()) continue;
      items += U8(item.key) + "=" + qpupdate::EscapeParamValue(MemberText(*found)) + ";";
    }
  }
  const std::u16string text = W(items);
  // One unit is kept for the NUL, so 10,239 units still fit and 10,240 are refused instead of
  // being cut. The copy below writes no terminator; the zero-filled buffer supplies it.
  if (text.size() + 1 > kAppRepoBufferUnits) return false;
  OutBuffer params;
  std::copy(text.begin(), text.end(), params.units.begin());
  return install_(pid.c_str(), version.c_str(), path.c_str(), &params.pointer) == 0;
}

bool TVLAppRepoMethods::Update(const std::u16string& pid, const std::u16string& version, const std::u16string& path) {
  return enabled_ && update_ != nullptr && update_(pid.c_str(), version.c_str(), path.c_str()) == 0;
}

bool TVLAppRepoMethods::Delete(const std::u16string& pid) {
  return enabled_ && delete_ != nullptr && delete_(pid.c_str()) == 0;
}

std::u16string TVLAppRepoMethods::Query(const std::u16string& pid) {
  if (!enabled_ || query_ == nullptr) return {};
  // The library fills three texts in one call, so each needs a buffer of its own.
  OutBuffer version, path, params;
  if (query_(pid.c_str(), &version.pointer, &path.pointer, &params.pointer) != 0) return {};
  ojson answer;
  answer["pid"] = U8(pid);
  answer["version"] = U8(version.Text());
  answer["path"] = U8(path.Text());
  const std::u16string list = params.Text();
  // The object keeps insertion order, so these members follow pid, version and path in table
  // order. Each name is set whatever the library returned.
  for (const ItemName& item : kItems) answer[item.queried] = U8(ReadParam(list, item.key));
  return W(answer.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

bool TVLAppRepoMethods::Keeper(const std::u16string& pid, const std::u16string& appPath,
                               const std::u16string& option) {
  // Needs only the folder and no library function, so it does not test enabled_.
  const fs::path file = platform::ResolveCaseInsensitive(platform::known::VoreltaRoot() / "QPEnvUpdate") / kKeeperName;
  return KeeperUpdate(file, U8(pid), U8(appPath), U8(option), platform::Now());
}

// ---- extension values --------------------------------------------------------

int32_t TVLAppExt::Count(const std::u16string& pid) {
  if (!repo_.enabled_ || repo_.getExtCount_ == nullptr) return 0;
  int32_t count = 0;
  // The count is the function's return value; the out variable is passed because the signature
  // asks for it, and is not read.
  return repo_.getExtCount_(pid.c_str(), &count);
}

std::u16string TVLAppExt::Get(const std::u16string& pid, const std::u16string& key) {
  if (!repo_.enabled_ || repo_.getExt_ == nullptr) return {};
  OutBuffer value;
  // A failure and a stored empty value both reach the caller as an empty text.
  if (repo_.getExt_(pid.c_str(), key.c_str(), &value.pointer) != 0) return {};
  return value.Text();
}

bool TVLAppExt::Set_(const std::u16string& pid, const std::u16string& key, const std::u16string& value) {
  return repo_.enabled_ && repo_.setExt_ != nullptr && repo_.setExt_(pid.c_str(), key.c_str(), value.c_str()) == 0;
}

std::u16string TVLAppExt::Enum(const std::u16string& pid, int32_t index) {
  // A negative index never reaches the library; the verb uses -1 for an index it cannot pass on.
  if (!repo_.enabled_ || repo_.getExtA_ == nullptr || index < 0) return {};
  OutBuffer key, value;
  if (repo_.getExtA_(pid.c_str(), index, &key.pointer, &value.pointer) != 0) return {};
  ojson answer;
  answer["key"] = U8(key.Text());
  answer["value"] = U8(value.Text());
  return W(answer.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

bool TVLAppExt::Delete(const std::u16string& pid, const std::u16string& key) {
  return repo_.enabled_ && repo_.deleteExt_ != nullptr && repo_.deleteExt_(pid.c_str(), key.c_str()) == 0;
}

// ---- the watched programs ----------------------------------------------------

bool KeeperUpdate(const fs::path& file, const std::string& pid, const std::string& appPath,
                  const std::string& option, platform::TDateTime now) {
  std::error_code ec;
  // The folder is not created: where the update environment is missing, nothing is enrolled.
  if (!fs::is_directory(file.parent_path(), ec)) return false;
  // Parsed before the file is locked or read, so a malformed option throws with the list
  // untouched.
  const ojson merge = ojson::parse(option.empty() ? std::string("{}") : option);
  std::string error;
  return platform::UpdateFileAtomically(
      file,
      [&](const std::string& current) -> std::string {
        const std::string text = DecodeKeeper(current);
        // A file that is empty or holds only blanks starts a new list. Other text must parse, or
        // the exception stops the step before any new content is returned.
        ojson list = text.find_first_not_of(" \t\r\n") == std::string::npos ? ojson::array() : ojson::parse(text);
        if (!list.is_array()) throw std::runtime_error("VLbgupKeeper.cfg holds no JSON array");
        ojson* element = nullptr;
        // Objects are tested first because value() throws on other types. A missing productID
        // reads as null, which equals no pid text. The first match is taken; later entries with
        // the same pid are left alone.
        for (ojson& item : list)
          if (item.is_object() && item.value("productID", ojson()) == ojson(pid)) {
            element = &item;
            break;
          }
        // Compares the option's exact text, so an empty option or "{ }" still rewrites the entry.
        // On this path neither lastUpdateTime nor the month's statistics change.
        if (element != nullptr && element->value("exe", ojson()) == ojson(appPath) && option == "{}")
          return current;  // nothing to change: the file stays as it is
        if (element == nullptr) {
          // The address is taken after the push, because growing the list may move its elements.
          list.push_back(ojson::object());
          element = &list.back();
        }
        (*element)["productID"] = pid;
        (*element)["exe"] = appPath;
        (*element)["lastUpdateTime"] = platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", now);
        // A statInfos that is missing or of another type is replaced by an empty array, so the
        // loop and the push below can rely on one.
        if (!element->contains("statInfos") || !(*element)["statInfos"].is_array())
          (*element)["statInfos"] = ojson::array();
        // Statistics are kept per month. A month already in the list keeps its entry and its times
        // as they are; a new one starts with times 1.
        const std::string month = platform::FormatDateTime("yyyymm", now);
        bool counted = false;
        for (const ojson& stat : (*element)["statInfos"])
          if (stat.is_object() && stat.value("date", ojson()) == ojson(month)) counted = true;
        if (!counted) (*element)["statInfos"].push_back(ojson{{"date", month}, {"times", 1}});
        // Merged last, so the option wins over the values set above: {"exe":"b"} replaces the exe
        // taken from appPath. An option that is JSON but no object is ignored here.
        if (merge.is_object()) MergeInto(*element, merge);
        // The list is written as the upgrade library writes and reads it.
        return list.dump(-1, ' ', false, ojson::error_handler_t::replace);
      },
      error);
}

TVLAppRepoMethods& AppRepoMethods() {
  // Held while the object is made, so a second thread waits for the library to load instead of
  // loading it again. An object whose load failed is kept too, and the load is not tried again
  // until it is released.
  std::lock_guard guard(g_lock);
  if (!g_instance) g_instance = std::make_unique<TVLAppRepoMethods>();
  return *g_instance;
}

void ReleaseAppRepoMethods() {
  std::lock_guard guard(g_lock);
  // References handed out earlier are invalid from here on, so no verb may still be running. A
  // later AppRepoMethods call would make a new object and load again.
  g_instance.reset();
}

// ---- page verbs ----------------------------------------------------------------

namespace {

using Ctx = intf::IWebContext*;
using Req = intf::IWebRequest*;
using Res = intf::IWebResponse*;
// Gives the verbs one signature; request is marked because some of them take no parameters.
#define VERB(name) void name##Verb(TWebMethods&, Ctx, [[maybe_unused]] Req request, Res response)

VERB(AppRepoEnable) { AnswerBool(response, AppRepoMethods().Enable()); }
VERB(AppRepoRootPath) { AnswerText(response, W(AppRepoMethods().RootPath())); }
VERB(AppRepoLibFile) { AnswerText(response, W(AppRepoMethods().LibFile())); }
VERB(AppRepoPIDList) { AnswerJson(response, AppRepoMethods().PIDList()); }
VERB(AppRepoAdd) {
  std::u16string option = ReadText(request, u"option");
  if (option.empty()) option = u"{}";
  AnswerBool(response, AppRepoMethods().Add(ReadText(request, u"pid"), ReadText(request, u"version"),
                                            ReadText(request, u"path"), option));
}
VERB(AppRepoUpdate) {
  AnswerBool(response, AppRepoMethods().Update(ReadText(request, u"pid"), ReadText(request, u"version"),
                                               ReadText(request, u"path")));
}
VERB(AppRepoDelete) { AnswerBool(response, AppRepoMethods().Delete(ReadText(request, u"pid"))); }
VERB(AppRepoQuery) { AnswerJsonOrNull(response, AppRepoMethods().Query(ReadText(request, u"pid"))); }
VERB(AppRepoExtCount) { AnswerInt(response, AppRepoMethods().Ext().Count(ReadText(request, u"pid"))); }
VERB(AppRepoExtGet) {
  AnswerText(response, AppRepoMethods().Ext().Get(ReadText(request, u"pid"), ReadText(request, u"key")));
}
VERB(AppRepoExtSet) {
  AnswerBool(response, AppRepoMethods().Ext().Set_(ReadText(request, u"pid"), ReadText(request, u"key"),
                                                   ReadText(request, u"value")));
}
VERB(AppRepoExtDelete) {
  AnswerBool(response, AppRepoMethods().Ext().Delete(ReadText(request, u"pid"), ReadText(request, u"key")));
}
VERB(AppRepoExtEnum) {
  const long long index = ReadInt(request, u"index", -1);
  // The range test comes before the cast: 4294967296 could otherwise wrap to 0 and answer the
  // first entry. Out of range becomes -1, for which Enum answers empty.
  AnswerJsonOrNull(response, AppRepoMethods().Ext().Enum(
                                 ReadText(request, u"pid"),
                                 index < INT32_MIN || index > INT32_MAX ? -1 : static_cast<int32_t>(index)));
}
VERB(AppRepoKeeper) {
  std::u16string option = ReadText(request, u"option");
  // These texts must become exactly {}, the text KeeperUpdate looks for when it decides to leave
  // the file as it is. "null" would parse, but it would cause a rewrite.
  if (option.empty() || option == u"null" || option == u"undefined") option = u"{}";
  AnswerBool(response, AppRepoMethods().Keeper(ReadText(request, u"pid"), ReadText(request, u"appPath"), option));
}

}  // namespace

// Registers only; the library is not loaded until a verb first asks for the shared object.
void AddAppRepoVerbs(const std::function<void(const char*, TWebVerb)>& add) {
  add("AppRepoEnable", &AppRepoEnableVerb);
  add("AppRepoRootPath", &AppRepoRootPathVerb);
  add("AppRepoLibFile", &AppRepoLibFileVerb);
  add("AppRepoPIDList", &AppRepoPIDListVerb);
  add("AppRepoAdd", &AppRepoAddVerb);
  add("AppRepoUpdate", &AppRepoUpdateVerb);
  add("AppRepoDelete", &AppRepoDeleteVerb);
  add("AppRepoQuery", &AppRepoQueryVerb);
  add("AppRepoExtCount", &AppRepoExtCountVerb);
  add("AppRepoExtGet", &AppRepoExtGetVerb);
  add("AppRepoExtSet", &AppRepoExtSetVerb);
  add("AppRepoExtDelete", &AppRepoExtDeleteVerb);
  add("AppRepoExtEnum", &AppRepoExtEnumVerb);
  add("AppRepoKeeper", &AppRepoKeeperVerb);
}

}  // namespace vlnative
