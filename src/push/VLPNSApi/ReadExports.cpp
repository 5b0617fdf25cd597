// The reading exports: the consumer's messages straight from its data.db.
//
// Each call opens data.db read-only (the service may be appending to it at
// the same time; the reader sees the records stored when it opened), walks
// the records, keeps those of the requested business types that the host's
// filter accepts, and hands them to the host's callback as one JSON array.
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/BigTableLib/MsgTable.h"
#include "platform/TextConv.h"
#include "push/Common/DebugLogClass.h"
#include "push/Common/PubUtils.h"
#include "push/Common/jsonModel.h"
#include "push/Core/Consumer.h"
#include "push/Core/VLMessage.h"
#include "push/VLPNSApi/ApiCommon.h"
#include "push/VLPNSApi/VLPNSApi.h"

namespace vlpnsapi {
namespace {

namespace fs = std::filesystem;
using bigtable::TMsgTable;
using push::Json;

constexpr const char* kUniRegIDError = "UniRegID传入错误";
constexpr const char* kNoDatabase = "ErrorMsg=data.db不存在";

// A failure the export reports with a bare text and -1, outside its own
// error prefix.
struct TRefusal {
  std::string text;
};

// The requested business types: whole items of a ";"-separated list. An
// empty list asks for every type; a message without a business type passes
// any list.
class TBizTypes {
 public:
  explicit TBizTypes(const std::string& list) {
    size_t start = 0;
    while (start <= list.size()) {
      const size_t end = std::min(list.find(';', start), list.size());
      if (end > start) FItems.push_back(list.substr(start, end - start));
      start = end + 1;
    }
    FAll = list.empty();
  }
  bool Matches(const std::string& bizType) const {
    return FAll || bizType.empty() || std::find(FItems.begin(), FItems.end(), bizType) != FItems.end();
  }

 private:
  bool FAll = false;
  std::vector<std::string> FItems;
};

// The consumer's identifier from the caller; refused unless it can only
// name a folder under data/.
std::string CheckedId(const char16_t* uniRegID) {
  std::string id = FromApi(uniRegID);
  if (!push::IsValidUniRegID(id)) throw TRefusal{kUniRegIDError};
  return id;
}

// The consumer must be known; then it gets its heartbeat, whatever the
// service answers or whether it answers at all. The answer is not waited
// for beyond a short limit: the service answers only after the consumer's
// running fetch, and while all its workers are busy the connection waits
// unserved; the request is read and the heartbeat counted all the same.
void CheckConsumerAndSignal(const std::string& id) {
  if (!fs::exists(ConsumerDir(id) / push::kConsumerFileName)) throw TRefusal{kUniRegIDError};
  auto client = NewIPCClient(kCommandConnectTimeout);
  if (!client->IsConnected()) return;
  client->SetExecuteTimeout(kSignalAnswerTimeout);
  RunCommand(*client, "SIGNAL", {{"Consumer", id}});
}

// The consumer's message table, read-only; null when there is no data.db yet
// (reported into aFuncParams). A file that fails its checks, or that is
// there but cannot be opened (a link included), raises.
std::unique_ptr<TMsgTable> OpenMsgTable(const std::string& id, char16_t** aFuncParams) {
  const fs::path file = ConsumerDir(id) / "data.db";
  if (!fs::exists(fs::symlink_status(file))) {
    CopyText(aFuncParams, kNoDatabase);
    push::DebugLog(std::string("CreateDB error") + kNoDatabase, push::kLogInfo);
    return nullptr;
  }
  auto table = std::make_unique<TMsgTable>(file, bigtable::TFileOpenMode::ReadOnly);
  if (table->Table().Refused()) throw std::runtime_error("data.db无法读取：" + table->Table().OpenError());
  return table;
}

// The current record's message as a JSON object. A record that does not
// read as one (an earlier version stored texts nested deeper than the
// parser takes) is skipped and logged: one such record must not hide the
// consumer's other messages.
std::optional<Json> StoredMessage(const TMsgTable& table, const char* name) {
  std::optional<Json> message = push::ParseStoredJson(table.MessageText());
  if (message && message->is_object()) return message;
  push::DebugLog(std::string(name) + " 跳过记录" + std::to_string(table.OID()) + "：消息不是JSON对象", push::kLogError);
  return std::nullopt;
}

// The current record's message when it passes the business-type test and
// the filter.
std::optional<Json> Accept(const TMsgTable& table, const char* name, const TBizTypes& bizTypes,
                           TQueryFilter filter) {
  if (!bizTypes.Matches(table.BizType())) return std::nullopt;
  std::optional<Json> message = StoredMessage(table, name);
  if (!message) return std::nullopt;
  if (filter != nullptr && !filter(&*message)) return std::nullopt;
  return message;
}

// Hands the array to the host.
void Deliver(const Json& array, TJsonArrayCallback callback, void* userData) {
  const std::string text = push::WriteJson(array);
  push::DebugLog(text, push::kLogDebug);
  if (callback == nullptr) return;
  const std::u16string wide = platform::Utf8ToUtf16(text);
  callback(wide.c_str(), userData);
}

// The stored ids, ascending.
std::vector<uint32_t> AllIds(TMsgTable& table) {
  std::vector<uint32_t> ids;
  table.Table().GetAllIDs(ids, bigtable::ioID);
  return ids;
}

template <class T>
void Set(T* out, T value) {
  if (out != nullptr) *out = value;
}

// Runs the body of a reading export: a refusal answers -1 with its bare
// text, any other error -1 with "ErrorMsg=" + `prefix` + the message.
template <class F>
int32_t RunReader(const char* name, const char* prefix, char16_t** aFuncParams, F&& body) {
  int32_t result = -1;
  push::DebugLog(std::string(name) + " start", push::kLogInfo);
  try {
    result = body();
  } catch (const TRefusal& refusal) {
    CopyText(aFuncParams, refusal.text);
    push::DebugLog(std::string(name) + " " + refusal.text, push::kLogInfo);
  } catch (...) {
    const std::string message = CurrentExceptionText();
    CopyText(aFuncParams, std::string("ErrorMsg=") + prefix + message);
    push::DebugLog(std::string(name) + " error " + message, push::kLogError);
  }
  push::DebugLog(std::string(name) + " end", push::kLogInfo);
  return result;
}

int32_t DoFetchEx(const char16_t* UniRegID, const char16_t* bizType, int32_t MsgCount, TJsonArrayCallback Callback,
                  void* UserData, int64_t* BeginOffset, int64_t* EndOffset, char16_t** aFuncParams,
                  TQueryFilter QueryFilter) {
  Set<int64_t>(BeginOffset, 0);
  Set<int64_t>(EndOffset, 0);
  return RunReader("Fetch", "Fetch失败，错误信息：", aFuncParams, [&] {
    const std::string id = CheckedId(UniRegID);
    auto table = OpenMsgTable(id, aFuncParams);
    if (!table) return 0;
    const TBizTypes bizTypes(FromApi(bizType));
    Json array = Json::array();
    if (MsgCount > 0 && table->FindAllAndFirst(true)) {
      for (; !table->Eof() && static_cast<int32_t>(array.size()) < MsgCount; table->Next()) {
        auto message = Accept(*table, "Fetch", bizTypes, QueryFilter);
        if (!message) continue;
        if (array.empty()) Set<int64_t>(BeginOffset, table->OID());
        Set<int64_t>(EndOffset, table->OID());
        array.push_back(std::move(*message));
      }
    }
    Deliver(array, Callback, UserData);
    return 0;
  });
}

int32_t DoFetchOffsetEx(const char16_t* UniRegID, const char16_t* bizType, int32_t MsgCount, int64_t Offset,
                        TJsonArrayCallback Callback, void* UserData, int64_t* EndOffset, char16_t** aFuncParams,
                        TQueryFilter QueryFilter) {
  Set<int64_t>(EndOffset, Offset);
  return RunReader("FetchOffset", "FetchOffset失败，错误信息：", aFuncParams, [&] {
    const std::string id = CheckedId(UniRegID);
    CheckConsumerAndSignal(id);
    auto table = OpenMsgTable(id, aFuncParams);
    if (!table) return 0;
    const TBizTypes bizTypes(FromApi(bizType));
    Json array = Json::array();
    // Start on the newest record older than Offset: the record at Offset is
    // never returned, and an Offset that names no record still pages on.
    const auto offset = static_cast<uint32_t>(Offset);
    const std::vector<uint32_t> ids = AllIds(*table);
    const auto after = std::lower_bound(ids.begin(), ids.end(), offset);
    if (MsgCount > 0 && after != ids.begin() && table->FindOID(*std::prev(after))) {
      for (; !table->Bof() && static_cast<int32_t>(array.size()) < MsgCount; table->Prev()) {
        auto message = Accept(*table, "FetchOffset", bizTypes, QueryFilter);
        if (!message) continue;
        Set<int64_t>(EndOffset, table->OID());
        array.push_back(std::move(*message));
      }
    }
    Deliver(array, Callback, UserData);
    return 0;
  });
}

int32_t DoFetchAEx(const char16_t* UniRegID, const char16_t* bizType, int64_t BeginOffset,
                   TJsonArrayCallback Callback, void** UserData, int64_t* RetBeginOffset, int64_t* RetEndOffset,
                   int64_t* RetMsgCount, char16_t** aFuncParams, TQueryFilter QueryFilter) {
  Set<int64_t>(RetMsgCount, 0);
  Set<int64_t>(RetBeginOffset, BeginOffset);
  Set<int64_t>(RetEndOffset, BeginOffset);
  return RunReader("FetchA", "FetchA失败，错误信息：", aFuncParams, [&] {
    const std::string id = CheckedId(UniRegID);
    CheckConsumerAndSignal(id);
    auto table = OpenMsgTable(id, aFuncParams);
    if (!table) return 0;
    const std::vector<uint32_t> ids = AllIds(*table);
    if (ids.empty()) return 0;  // nothing stored yet: no callback
    const TBizTypes bizTypes(FromApi(bizType));
    Json array = Json::array();
    // Start on the oldest record newer than BeginOffset (0: the first ever
    // stored); the record at BeginOffset itself is never returned.
    const auto newer = std::upper_bound(ids.begin(), ids.end(), static_cast<uint32_t>(BeginOffset));
    int64_t count = 0;
    if (newer != ids.end() && table->FindOID(*newer)) {
      for (; !table->Eof(); table->Next()) {
        auto message = Accept(*table, "FetchA", bizTypes, QueryFilter);
        if (!message) continue;
        if (count == 0) Set<int64_t>(RetEndOffset, table->OID());
        array.insert(array.begin(), std::move(*message));
        Set<int64_t>(RetMsgCount, ++count);
        Set<int64_t>(RetBeginOffset, table->OID());
      }
    }
    Deliver(array, Callback, UserData != nullptr ? *UserData : nullptr);
    return 0;
  });
}

// One search value per element, by its JSON type.
bigtable::TVarValue SearchValue(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  return push::WriteJson(value);
}

int32_t DoFilterQuery(const char16_t* UniRegID, const char16_t* KeyValues, TJsonArrayCallback Callback,
                      void* UserData, char16_t** aFuncParams) {
  return RunReader("FilterQuery", "Fetch失败，错误信息：", aFuncParams, [&] {
    const std::string id = CheckedId(UniRegID);
    auto table = OpenMsgTable(id, aFuncParams);
    if (!table) return 0;
    const std::string text = FromApi(KeyValues);
    Json array = Json::array();
    if (!text.empty()) {
      const Json keyValues = Json::parse(text, nullptr, false);
      if (keyValues.is_discarded() || !keyValues.is_array()) throw std::invalid_argument("KeyValues不是JSON数组");
      if (!keyValues.empty()) {
        // Only the first key counts.
        const Json& first = keyValues.front();
        if (!first.is_object() || !first.contains("key") || !first["key"].is_string() || !first.contains("value") ||
            !first["value"].is_array())
          throw std::invalid_argument("KeyValues的对象须有key和value数组");
        bigtable::TKeyWords values;
        for (const Json& value : first["value"]) values.push_back(SearchValue(value));
        if (table->FindKey(bigtable::TSearchKeyWords{{first["key"].get<std::string>(), values}})) {
          for (; !table->Eof(); table->Next()) {
            if (std::optional<Json> message = StoredMessage(*table, "FilterQuery")) array.push_back(std::move(*message));
          }
        }
      }
    }
    Deliver(array, Callback, UserData);
    return 0;
  });
}

}  // namespace
}  // namespace vlpnsapi

using namespace vlpnsapi;

VL_EXPORT int32_t FetchEx(const char16_t* UniRegID, const char16_t* bizType, int32_t MsgCount,
                          TJsonArrayCallback Callback, void* UserData, int64_t* BeginOffset, int64_t* EndOffset,
                          char16_t** aFuncParams, TQueryFilter QueryFilter) {
  return Guarded(
      [&] {
        return DoFetchEx(UniRegID, bizType, MsgCount, Callback, UserData, BeginOffset, EndOffset, aFuncParams,
                         QueryFilter);
      },
      -1);
}

VL_EXPORT int32_t Fetch(const char16_t* UniRegID, const char16_t* bizType, int32_t MsgCount,
                        TJsonArrayCallback Callback, void* UserData, int64_t* BeginOffset, int64_t* EndOffset,
                        char16_t** aFuncParams) {
  return Guarded(
      [&] {
        return DoFetchEx(UniRegID, bizType, MsgCount, Callback, UserData, BeginOffset, EndOffset, aFuncParams,
                         nullptr);
      },
      -1);
}

VL_EXPORT int32_t FetchOffsetEx(const char16_t* UniRegID, const char16_t* bizType, int32_t MsgCount,
                                int64_t Offset, TJsonArrayCallback Callback, void* UserData, int64_t* EndOffset,
                                char16_t** aFuncParams, TQueryFilter QueryFilter) {
  return Guarded(
      [&] {
        return DoFetchOffsetEx(UniRegID, bizType, MsgCount, Offset, Callback, UserData, EndOffset, aFuncParams,
                               QueryFilter);
      },
      -1);
}

VL_EXPORT int32_t FetchOffset(const char16_t* UniRegID, const char16_t* bizType, int32_t MsgCount, int64_t Offset,
                              TJsonArrayCallback Callback, void* UserData, int64_t* EndOffset,
                              char16_t** aFuncParams) {
  return Guarded(
      [&] {
        return DoFetchOffsetEx(UniRegID, bizType, MsgCount, Offset, Callback, UserData, EndOffset, aFuncParams,
                               nullptr);
      },
      -1);
}

VL_EXPORT int32_t FetchAEx(const char16_t* UniRegID, const char16_t* bizType, int64_t BeginOffset,
                           TJsonArrayCallback Callback, void** UserData, int64_t* RetBeginOffset,
                           int64_t* RetEndOffset, int64_t* RetMsgCount, char16_t** aFuncParams,
                           TQueryFilter QueryFilter) {
  return Guarded(
      [&] {
        return DoFetchAEx(UniRegID, bizType, BeginOffset, Callback, UserData, RetBeginOffset, RetEndOffset,
                          RetMsgCount, aFuncParams, QueryFilter);
      },
      -1);
}

VL_EXPORT int32_t FetchA(const char16_t* UniRegID, const char16_t* bizType, int64_t BeginOffset,
                         TJsonArrayCallback Callback, void** UserData, int64_t* RetBeginOffset, int64_t* RetEndOffset,
                         int64_t* RetMsgCount, char16_t** aFuncParams) {
  return Guarded(
      [&] {
        return DoFetchAEx(UniRegID, bizType, BeginOffset, Callback, UserData, RetBeginOffset, RetEndOffset,
                          RetMsgCount, aFuncParams, nullptr);
      },
      -1);
}

VL_EXPORT int32_t FilterQuery(const char16_t* UniRegID, const char16_t* KeyValues, TJsonArrayCallback Callback,
                              void* UserData, char16_t** aFuncParams) {
  return Guarded([&] { return DoFilterQuery(UniRegID, KeyValues, Callback, UserData, aFuncParams); }, -1);
}
