// A stand-in of the push-message client library whose answers each test
// sets, and which records what the shell asked of it. Built twice: whole,
// and without the FetchEx export (FAKE_WITHOUT_FETCHEX).
//
// Test controls:
//   FakeApiSet(key, value)   "messages": the stored messages as a JSON
//                            array (FetchEx filters them through the host's
//                            filter); "array": a fixed array text that
//                            FetchEx answers instead; "setConfigResult";
//                            "errorCode" / "errorMsg": the last fetch error;
//                            "uniRegID": the id a taken set-up hands out;
//                            "holdSetConfig": "1" keeps every SetConfig
//                            (once recorded) from returning until it is
//                            set to anything else
//   FakeApiRecords(kind, out, size)  recorded lines of a kind, one a line:
//                            "setConfig", "receipts", "fetches", "httpFetches"
//   FakeApiReset()
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/TextConv.h"
#include "push/VLPNSApi/VLPNSApi.h"

namespace {

// Everything the exports share. The one mutex guards both maps, and the condition variable is
// signalled by FakeApiSet and FakeApiReset so that a held SetConfig looks at its key again.
struct State {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> records;
};

// Built on the first call, so an export finds it ready whichever one a test reaches first.
State& S() {
  static State state;
  return state;
}

std::string U(const char16_t* text) { return text == nullptr ? std::string() : platform::Utf16ToUtf8(text); }

// Fills a buffer the caller owns. The room counts UTF-16 units including the terminator and must
// be at least 1: with room 4, "abcd" arrives as "abc" plus the zero. A null pointer at either
// level means the caller wants no text.
void Put(char16_t** out, const std::string& text, size_t room) {
  if (out == nullptr || *out == nullptr) return;
  std::u16string wide = platform::Utf8ToUtf16(text);
  if (wide.size() >= room) wide.resize(room - 1);
  std::copy(wide.begin(), wide.end(), *out);
  (*out)[wide.size()] = u'\0';
}

// Takes the lock itself and returns a copy. The mutex is not recursive, so calling this with the
// lock already held would deadlock.
std::string Value(const std::string& key, const std::string& def = {}) {
  std::lock_guard guard(S().lock);
  const auto it = S().values.find(key);
  return it == S().values.end() ? def : it->second;
}

void Record(const std::string& kind, const std::string& line) {
  std::lock_guard guard(S().lock);
  S().records[kind].push_back(line);
}

// Shared by the three fetch exports. The filter receives a pointer to the parsed JSON object of
// one message, and a null filter keeps them all. It runs with the lock released, because Value has
// already copied the text out.
std::string Answer(TQueryFilter filter, int64_t* count) {
  // The "\x01" default marks a key that was not set, so a test can still set "array" to an empty
  // text and have it answered. A fixed text skips the filter and leaves the count at the caller's
  // 0.
  const std::string fixed = Value("array", "\x01");
  if (fixed != "\x01") return fixed;
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& message : nlohmann::json::parse(Value("messages", "[]"))) {
    if (filter == nullptr || filter(&message)) kept.push_back(message);
  }
  *count = static_cast<int64_t>(kept.size());
  return kept.dump();
}

}  // namespace

VL_EXPORT int32_t SetConfig(const char16_t* ClientID, const char16_t* AppID, const char16_t* AppSecret,
                            const char16_t* AccountType, const char16_t* AccountName, const char16_t* Token,
                            const char16_t* MAC, const char16_t* CompanyArray, const char16_t* AreaCode,
                            int32_t Interval, int32_t Timeout, char16_t** UniRegID, char16_t** aFuncParams) {
  // Recorded before the wait below, so a test can see that the call has arrived while it is still
  // being held.
  Record("setConfig", U(ClientID) + "|" + U(AppID) + "|" + U(AppSecret) + "|" + U(AccountType) + "|" +
                          U(AccountName) + "|" + U(Token) + "|" + U(MAC) + "|" + U(CompanyArray) + "|" +
                          U(AreaCode) + "|" + std::to_string(Interval) + "|" + std::to_string(Timeout));
  {
    // The wait gives up the lock while it sleeps, so FakeApiSet can get in. The predicate runs
    // with the lock held and therefore reads the map directly instead of through Value. The block
    // ends before Value locks again.
    std::unique_lock lock(S().lock);
    S().changed.wait(lock, [] { return S().values["holdSetConfig"] != "1"; });
  }
  // Read after the hold, so a result set while the call was waiting still counts. The text must be
  // a number, since std::stoi throws on anything else.
  const int32_t result = std::stoi(Value("setConfigResult", "0"));
  Put(UniRegID, result == 0 ? Value("uniRegID", "0123456789abcdef0123456789abcdef") : "", kUniRegIDBufferChars);
  Put(aFuncParams, result == 0 ? "" : "ErrorMsg=refused", kTextBufferChars);
  return result;
}

VL_EXPORT int32_t AttachToMsgDB(const char16_t*, const char16_t*, const char16_t*, char16_t**) { return 0; }

VL_EXPORT int32_t HttpRequestFetch(const char16_t* UniRegID, char16_t**) {
  Record("httpFetches", U(UniRegID));
  return 0;
}

VL_EXPORT int32_t SendMsgReceipt(const char16_t* UniRegID, int64_t MsgID, int32_t Receipt, char16_t**) {
  Record("receipts", U(UniRegID) + "|" + std::to_string(MsgID) + "|" + std::to_string(Receipt));
  return 0;
}

VL_EXPORT void GetLastNetFetchError(const char16_t*, char16_t** ErrorCode, char16_t** ErrorMsg) {
  Put(ErrorCode, Value("errorCode"), kTextBufferChars);
  Put(ErrorMsg, Value("errorMsg"), kTextBufferChars);
}

#ifndef FAKE_WITHOUT_FETCHEX
VL_EXPORT int32_t FetchEx(const char16_t* UniRegID, const char16_t* bizType, int32_t MsgCount,
                          TJsonArrayCallback Callback, void* UserData, int64_t* BeginOffset, int64_t* EndOffset,
                          char16_t**, TQueryFilter QueryFilter) {
  Record("fetches", U(UniRegID) + "|" + U(bizType) + "|" + std::to_string(MsgCount));
  // The offsets are made up from the number kept, newest first: three kept messages give begin 3
  // and end 1, none gives 0 and 0. The text handed to the callback is a local and ends with this
  // call.
  int64_t count = 0;
  const std::u16string text = platform::Utf8ToUtf16(Answer(QueryFilter, &count));
  if (Callback != nullptr) Callback(text.c_str(), UserData);
  *BeginOffset = count;
  *EndOffset = count > 0 ? 1 : 0;
  return 0;
}
#endif

VL_EXPORT int32_t FetchOffsetEx(const char16_t* UniRegID, const char16_t* bizType, int32_t MsgCount, int64_t Offset,
                                TJsonArrayCallback Callback, void* UserData, int64_t* EndOffset, char16_t**,
                                TQueryFilter QueryFilter) {
  // Goes to the same list as FetchEx; the "|from " part tells the two apart.
  Record("fetches", U(UniRegID) + "|" + U(bizType) + "|" + std::to_string(MsgCount) + "|from " +
                        std::to_string(Offset));
  // The end offset moves back by the number kept: from offset 10 with three messages it becomes 7,
  // and with none it stays at 10.
  int64_t count = 0;
  const std::u16string text = platform::Utf8ToUtf16(Answer(QueryFilter, &count));
  if (Callback != nullptr) Callback(text.c_str(), UserData);
  *EndOffset = Offset - count;
  return 0;
}

VL_EXPORT int32_t FetchAEx(const char16_t*, const char16_t*, int64_t BeginOffset, TJsonArrayCallback Callback,
                           void** UserData, int64_t* RetBeginOffset, int64_t* RetEndOffset, int64_t* RetMsgCount,
                           char16_t**, TQueryFilter QueryFilter) {
  // Offsets run upward from the given one here: begin 10 with three kept messages returns 13 and
  // 11, and a count of 3. This call leaves no record.
  int64_t count = 0;
  const std::u16string text = platform::Utf8ToUtf16(Answer(QueryFilter, &count));
  // User data comes one pointer level deeper than in the other fetches, so it is unwrapped before
  // the callback sees it.
  if (Callback != nullptr) Callback(text.c_str(), UserData != nullptr ? *UserData : nullptr);
  *RetBeginOffset = BeginOffset + count;
  *RetEndOffset = BeginOffset + 1;
  *RetMsgCount = count;
  return 0;
}

VL_EXPORT int32_t FilterQuery(const char16_t*, const char16_t* KeyValues, TJsonArrayCallback Callback,
                              void* UserData, char16_t**) {
  // Echoes the query as a one-element array without looking at the stored messages: {"a":1} comes
  // back as [{"a":1}].
  const std::u16string text = u"[" + std::u16string(KeyValues) + u"]";
  if (Callback != nullptr) Callback(text.c_str(), UserData);
  return 0;
}

VL_EXPORT void FakeApiSet(const char* key, const char* value) {
  {
    std::lock_guard guard(S().lock);
    S().values[key] = value;
  }
  // Signalled for every key and after the lock is released; the predicate in SetConfig decides
  // whether the change concerns it.
  S().changed.notify_all();
}

// Clearing the values also drops "holdSetConfig", so a SetConfig still waiting resumes and answers
// with the defaults.
VL_EXPORT void FakeApiReset() {
  {
    std::lock_guard guard(S().lock);
    S().values.clear();
    S().records.clear();
  }
  S().changed.notify_all();
}

VL_EXPORT int FakeApiRecords(const char* kind, char* out, int size) {
  std::string text;
  {
    std::lock_guard guard(S().lock);
    for (const std::string& line : S().records[kind]) text += line + "\n";
  }
  // Copies what fits and always terminates it, yet the return value is the full length. With size
  // 4, the lines "a" and "b" (4 bytes with their breaks) are cut to 3 bytes and 4 is returned,
  // which tells the caller to retry with more room.
  if (out != nullptr && size > 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    text.copy(out, n);
    out[n] = '\0';
  }
  return static_cast<int>(text.size());
}
