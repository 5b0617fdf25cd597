/*
 * Wraps the exports of a push-message library as calls on UTF-8 strings, and decides which stored
 * messages a query keeps. A caller takes the process's one binding from GetInstance; most wrappers
 * pass a lambda to Guarded, which checks the library, takes the shared lock where asked, runs the
 * lambda and turns an exception into an error text. Inside the lambda, Export finds the function,
 * Wide converts the inputs, TextBuffer receives texts and OnFetchJsonArray copies the JSON out.
 * The reading wrappers whose names end in Ex accept a filter such as MessageQueryFilter; their
 * plain forms pass null.
 */
#include "shell/actions/ConsumerHelper.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/DateTime.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

// Serializes the reading and query calls of the whole process.
std::mutex& ReadLock() {
  // The mutex is not recursive: code that runs inside a locked wrapper, such as a filter called by
  // the library, must not call another wrapper that takes it.
  static std::mutex lock;
  return lock;
}

std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<TConsumerHelper>& InstanceSlot() {
  static std::unique_ptr<TConsumerHelper> instance;
  return instance;
}

// A missing key and a value of another type both give an empty text, so a JSON true under
// isDiscard does not count as the text "true".
std::string TextOf(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A text buffer of `units` UTF-16 units that starts empty, handed to the
// library by the address of its pointer.
class TextBuffer {
 public:
  // ptr_ points into data_, so data_ must stay declared first, and the object goes by reference
  // because a copy's ptr_ would still point at the source.
  explicit TextBuffer(size_t units) : data_(units, u'\0'), ptr_(data_.data()) {}
  char16_t** Out() { return &ptr_; }
  std::string Text() const { return platform::Utf16ToUtf8(std::u16string(data_.data())); }

 private:
  std::vector<char16_t> data_;
  char16_t* ptr_;
};

// The array callback: a copy of the text into the caller's own string.
void OnFetchJsonArray(const char16_t* JsonArray, void* UserData) {
  if (UserData == nullptr) return;
  *static_cast<std::string*>(UserData) = JsonArray == nullptr ? std::string() : platform::Utf16ToUtf8(JsonArray);
}

// A text in, as the library reads it.
struct Wide {
  // A temporary Wide lives until the end of the full call expression, so its pointer holds during
  // the library call and no longer.
  explicit Wide(const std::string& text) : value(platform::Utf8ToUtf16(text)) {}
  const char16_t* get() const { return value.c_str(); }
  std::u16string value;
};

// The frame every wrapper shares: the answer without the library, the
// library's error text, and an exception's text after the wrapper's name.
// `call` makes the library call with the error buffer and answers its result;
// `lock` serializes the reading and query calls.
template <class Call>
int32_t Guarded(bool loaded, std::mutex* lock, const char* wrapper, std::string& aFuncParams, Call call) {
  // Tested before the lock, so a missing library never waits for a running fetch.
  if (!loaded) {
    aFuncParams = TConsumerHelper::kNoLibrary;
    return -1;
  }
  // An empty guard owns nothing; with a lock it is held until the return, so the library call and
  // the copy of its error text both fall under it.
  std::unique_lock<std::mutex> guard;
  if (lock != nullptr) guard = std::unique_lock(*lock);
  int32_t result = -1;
  TextBuffer error(kTextBufferChars);
  try {
    result = call(error);
    aFuncParams = error.Text();
  } catch (const std::exception& e) {
    // No separator is added: a missing FetchEx export reads "TConsumerHelper.Fetch未找到函数FetchEx".
    aFuncParams = std::string("TConsumerHelper.") + wrapper + e.what();
  }
  return result;
}

}  // namespace

// Fixed-width fields from year to second make text order equal time order, which KeepMessage
// relies on; nn stands for the minutes.
std::string LocalTimeText() { return platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now()); }

bool KeepMessage(const nlohmann::json& message, const std::string& now) {
  if (!message.is_object()) return true;
  const std::string bizType = TextOf(message, "bizType");
  const bool discarded = platform::SameText(TextOf(message, "isDiscard"), "true");
  if (platform::SameText(bizType, "000000_ZYTZ")) return !discarded;
  if (platform::SameText(bizType, "xctp")) {
    if (discarded) return false;
    const std::string expireTime = TextOf(message, "expireTime");
    // Equal times keep the message. On one day, 10:00:00 against a now of 10:00:01 is dropped; an
    // expireTime with the day alone is a prefix of now and sorts below it, so it is dropped during
    // that day.
    return expireTime.empty() || !(expireTime < now);
  }
  if (platform::SameText(bizType, "xms.cancel")) return false;
  return true;
}

bool MessageQueryFilter(const nlohmann::json* messageObj) {
  if (messageObj == nullptr) return true;
  // Exceptions are kept out of the library's frames, and a message that cannot be judged is kept.
  try {
    return KeepMessage(*messageObj, LocalTimeText());
  } catch (const std::exception&) {
    return true;
  }
}

fs::path TConsumerHelper::DefaultLibrary() {
  return platform::known::VoreltaRoot() / platform::known::kVLPNSDir / platform::PlatformModuleName("VLPNSApi.dll");
}

TConsumerHelper& TConsumerHelper::GetInstance() {
  // Held across the load, so two first callers cannot both build a binding. One without a library
  // stays in the slot too, and later calls do not try again.
  std::lock_guard guard(InstanceLock());
  auto& slot = InstanceSlot();
  if (!slot) slot = std::make_unique<TConsumerHelper>(DefaultLibrary());
  return *slot;
}

void TConsumerHelper::ReplaceInstance(std::unique_ptr<TConsumerHelper> helper) {
  std::lock_guard guard(InstanceLock());
  // Destroys the former binding, so references taken from GetInstance before are dead; a null
  // helper makes the next GetInstance load the default library.
  InstanceSlot() = std::move(helper);
}

TConsumerHelper::TConsumerHelper(const fs::path& library) {
  if (fs::is_regular_file(library)) module_ = platform::Module::Load(library);
}

// Throws instead of returning null, so that the wrapper's catch turns a missing export into an
// error text and only that wrapper fails. The callers take Fn from the library header's
// declaration by decltype, which lets the compiler check the arguments.
template <class Fn>
Fn* TConsumerHelper::Export(const char* name) {
  Fn* fn = module_.Find<Fn>(name);
  if (fn == nullptr) throw std::runtime_error(std::string("未找到函数") + name);
  return fn;
}

int32_t TConsumerHelper::SetCofig(const std::string& ClientID, const std::string& AppID, const std::string& AppSecret,
                                  const std::string& AccountType, const std::string& AccountName,
                                  const std::string& Token, const std::string& MAC, const std::string& CompanyArray,
                                  const std::string& AreaCode, int32_t Interval, int32_t Timeout, std::string& UniRegID,
                                  std::string& aFuncParams) {
  TextBuffer id(kUniRegIDBufferChars);
  return Guarded(Loaded(), nullptr, "SetCofig", aFuncParams, [&](TextBuffer& error) {
    std::fputs("SetCofig start\n", stderr);
    auto* fn = Export<decltype(::SetConfig)>("SetConfig");
    const int32_t result = fn(Wide(ClientID).get(), Wide(AppID).get(), Wide(AppSecret).get(), Wide(AccountType).get(),
                              Wide(AccountName).get(), Wide(Token).get(), Wide(MAC).get(), Wide(CompanyArray).get(),
                              Wide(AreaCode).get(), Interval, Timeout, id.Out(), error.Out());
    // Written only once the export has returned, whatever its result; a missing export leaves the
    // caller's UniRegID as it was.
    UniRegID = id.Text();
    return result;
  });
}

int32_t TConsumerHelper::FetchEx(const std::string& UniRegID, const std::string& bizType, int32_t MsgCount,
                                 std::string& JsonArray, int64_t& BeginOffset, int64_t& EndOffset,
                                 std::string& aFuncParams, TQueryFilter QueryFilter) {
  return Guarded(Loaded(), &ReadLock(), "Fetch", aFuncParams, [&](TextBuffer& error) {
    // Emptied first, so no older text remains if the callback does not run. Without the library
    // this lambda is skipped, and JsonArray keeps its old text.
    JsonArray.clear();
    // The leading :: picks the library's function; a plain FetchEx would name this member.
    auto* fn = Export<decltype(::FetchEx)>("FetchEx");
    const int32_t result = fn(Wide(UniRegID).get(), Wide(bizType).get(), MsgCount, &OnFetchJsonArray, &JsonArray,
                              &BeginOffset, &EndOffset, error.Out(), QueryFilter);
    return result;
  });
}

int32_t TConsumerHelper::Fetch(const std::string& UniRegID, const std::string& bizType, int32_t MsgCount,
                               std::string& JsonArray, int64_t& BeginOffset, int64_t& EndOffset,
                               std::string& aFuncParams) {
  return FetchEx(UniRegID, bizType, MsgCount, JsonArray, BeginOffset, EndOffset, aFuncParams, nullptr);
}

int32_t TConsumerHelper::FetchOffsetEx(const std::string& UniRegID, const std::string& bizType, int32_t MsgCount,
                                       int64_t Offset, int64_t& EndOffset, std::string& JsonArray,
                                       std::string& aFuncParams, TQueryFilter QueryFilter) {
  return Guarded(Loaded(), &ReadLock(), "FetchOffset", aFuncParams, [&](TextBuffer& error) {
    JsonArray.clear();
    auto* fn = Export<decltype(::FetchOffsetEx)>("FetchOffsetEx");
    const int32_t result = fn(Wide(UniRegID).get(), Wide(bizType).get(), MsgCount, Offset, &OnFetchJsonArray,
                              &JsonArray, &EndOffset, error.Out(), QueryFilter);
    return result;
  });
}

int32_t TConsumerHelper::FetchOffset(const std::string& UniRegID, const std::string& bizType, int32_t MsgCount,
                                     int64_t Offset, int64_t& EndOffset, std::string& JsonArray,
                                     std::string& aFuncParams) {
  return FetchOffsetEx(UniRegID, bizType, MsgCount, Offset, EndOffset, JsonArray, aFuncParams, nullptr);
}

int32_t TConsumerHelper::FetchAEx(const std::string& UniRegID, const std::string& bizType, int64_t BeginOffset,
                                  std::string& JsonArray, int64_t& RetBeginOffset, int64_t& RetEndOffset,
                                  int64_t& RetMsgCount, std::string& aFuncParams, TQueryFilter QueryFilter) {
  return Guarded(Loaded(), &ReadLock(), "FetchA", aFuncParams, [&](TextBuffer& error) {
    JsonArray.clear();
    auto* fn = Export<decltype(::FetchAEx)>("FetchAEx");
    // FetchAEx hands the callback *UserData.
    void* userData = &JsonArray;
    // With &JsonArray here, the library would take the string's first bytes for the pointer. The
    // local userData has to stay alive for the whole call.
    const int32_t result = fn(Wide(UniRegID).get(), Wide(bizType).get(), BeginOffset, &OnFetchJsonArray, &userData,
                              &RetBeginOffset, &RetEndOffset, &RetMsgCount, error.Out(), QueryFilter);
    return result;
  });
}

int32_t TConsumerHelper::FetchA(const std::string& UniRegID, const std::string& bizType, int64_t BeginOffset,
                                std::string& JsonArray, int64_t& RetBeginOffset, int64_t& RetEndOffset,
                                int64_t& RetMsgCount, std::string& aFuncParams) {
  return FetchAEx(UniRegID, bizType, BeginOffset, JsonArray, RetBeginOffset, RetEndOffset, RetMsgCount, aFuncParams,
                  nullptr);
}

int32_t TConsumerHelper::FilterQuery(const std::string& UniRegID, const std::string& KeyValues, std::string& JsonArray,
                                     std::string& aFuncParams) {
  return Guarded(Loaded(), &ReadLock(), "FilterQuery", aFuncParams, [&](TextBuffer& error) {
    JsonArray.clear();
    auto* fn = Export<decltype(::FilterQuery)>("FilterQuery");
    const int32_t result = fn(Wide(UniRegID).get(), Wide(KeyValues).get(), &OnFetchJsonArray, &JsonArray, error.Out());
    return result;
  });
}

int32_t TConsumerHelper::SendMsgReceipt(const std::string& UniRegID, int64_t MsgID, int32_t Receipt,
                                        std::string& aFuncParams) {
  // Takes no lock, so a receipt can be sent while a fetch is still running.
  return Guarded(Loaded(), nullptr, "SendMsgReceipt", aFuncParams, [&](TextBuffer& error) {
    auto* fn = Export<decltype(::SendMsgReceipt)>("SendMsgReceipt");
    const int32_t result = fn(Wide(UniRegID).get(), MsgID, Receipt, error.Out());
    return result;
  });
}

void TConsumerHelper::GetLastNetFetchError(const std::string& UniRegID, std::string& ErrorCode, std::string& ErrorMsg) {
  if (!Loaded()) {
    ErrorMsg = kNoLibrary;
    return;
  }
  // Repeats Guarded's frame by hand, because two texts come back and there is no result to answer.
  std::lock_guard guard(ReadLock());
  TextBuffer code(kTextBufferChars);
  TextBuffer message(kTextBufferChars);
  try {
    auto* fn = Export<decltype(::GetLastNetFetchError)>("GetLastNetFetchError");
    fn(Wide(UniRegID).get(), code.Out(), message.Out());
    ErrorCode = code.Text();
    ErrorMsg = message.Text();
  } catch (const std::exception& e) {
    // When the export is missing, ErrorCode keeps its old value and only ErrorMsg tells of the
    // failure.
    ErrorMsg = std::string("TConsumerHelper.GetLastNetFetchError") + e.what();
  }
}

int32_t TConsumerHelper::AttachToMsgDB(const std::string& UniRegID, const std::string& AppID,
                                       const std::string& NewReceiver, std::string& aFuncParams) {
  return Guarded(Loaded(), nullptr, "AttachToMsgDB", aFuncParams, [&](TextBuffer& error) {
    auto* fn = Export<decltype(::AttachToMsgDB)>("AttachToMsgDB");
    const int32_t result = fn(Wide(UniRegID).get(), Wide(AppID).get(), Wide(NewReceiver).get(), error.Out());
    return result;
  });
}

int32_t TConsumerHelper::HttpRequestFetch(const std::string& UniRegID, std::string& aFuncParams) {
  return Guarded(Loaded(), &ReadLock(), "HttpRequestFetch", aFuncParams, [&](TextBuffer& error) {
    auto* fn = Export<decltype(::HttpRequestFetch)>("HttpRequestFetch");
    const int32_t result = fn(Wide(UniRegID).get(), error.Out());
    return result;
  });
}

}  // namespace shell
