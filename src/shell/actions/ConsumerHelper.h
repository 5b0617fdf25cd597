// The shell's binding of the push-message client library
// <drive>/Vorelta/VLPNS/libVLPNSApi.so, and the message filter the shell
// hands to its reading exports.
//
// The library is loaded once, on the first GetInstance, and every wrapper
// looks its export up by name when it is called. Texts are UTF-8 here and
// UTF-16 only at the library's boundary. Every wrapper answers the export's
// result, or -1 with an error text in `aFuncParams`: "没有找到VLPNSApi.dll"
// without the library, else the wrapper's name and the failure (a missing
// export too). The reading and query wrappers run one at a time under one
// process-wide lock; SetCofig, SendMsgReceipt and AttachToMsgDB do not take
// it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/Module.h"
#include "push/VLPNSApi/VLPNSApi.h"

namespace shell {

// The current local time as "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeText();
// The shell's filter over one stored message, against the local time `now`
// ("YYYY-MM-DD hh:mm:ss"); business types and values compare without case:
//   "000000_ZYTZ" kept unless isDiscard is "true";
//   "xctp" dropped when discarded or when a non-empty expireTime is below
//     `now` (text order);
//   "xms.cancel" dropped; every other type kept.
bool KeepMessage(const nlohmann::json& message, const std::string& now);
// The filter as the library calls it (a null message is kept).
bool MessageQueryFilter(const nlohmann::json* messageObj);

class TConsumerHelper {
 public:
  // The library's place: <drive>/Vorelta/VLPNS/libVLPNSApi.so.
  static std::filesystem::path DefaultLibrary();
  // The process's binding, loading the library on the first call.
  static TConsumerHelper& GetInstance();
  // Puts a binding of another library in place of the process's one (test
  // programs and benchmarks); no wrapper call may be running.
  static void ReplaceInstance(std::unique_ptr<TConsumerHelper> helper);

  // Loads `library`; a failed load leaves the binding without library.
  explicit TConsumerHelper(const std::filesystem::path& library);
  TConsumerHelper(const TConsumerHelper&) = delete;
  TConsumerHelper& operator=(const TConsumerHelper&) = delete;

  bool Loaded() const { return module_.loaded(); }

  int32_t SetCofig(const std::string& ClientID, const std::string& AppID, const std::string& AppSecret,
                   const std::string& AccountType, const std::string& AccountName, const std::string& Token,
                   const std::string& MAC, const std::string& CompanyArray, const std::string& AreaCode,
                   int32_t Interval, int32_t Timeout, std::string& UniRegID, std::string& aFuncParams);
  int32_t FetchEx(const std::string& UniRegID, const std::string& bizType, int32_t MsgCount, std::string& JsonArray,
                  int64_t& BeginOffset, int64_t& EndOffset, std::string& aFuncParams, TQueryFilter QueryFilter);
  int32_t Fetch(const std::string& UniRegID, const std::string& bizType, int32_t MsgCount, std::string& JsonArray,
                int64_t& BeginOffset, int64_t& EndOffset, std::string& aFuncParams);
  int32_t FetchOffsetEx(const std::string& UniRegID, const std::string& bizType, int32_t MsgCount, int64_t Offset,
                        int64_t& EndOffset, std::string& JsonArray, std::string& aFuncParams,
                        TQueryFilter QueryFilter);
  int32_t FetchOffset(const std::string& UniRegID, const std::string& bizType, int32_t MsgCount, int64_t Offset,
                      int64_t& EndOffset, std::string& JsonArray, std::string& aFuncParams);
  int32_t FetchAEx(const std::string& UniRegID, const std::string& bizType, int64_t BeginOffset,
                   std::string& JsonArray, int64_t& RetBeginOffset, int64_t& RetEndOffset, int64_t& RetMsgCount,
                   std::string& aFuncParams, TQueryFilter QueryFilter);
  int32_t FetchA(const std::string& UniRegID, const std::string& bizType, int64_t BeginOffset, std::string& JsonArray,
                 int64_t& RetBeginOffset, int64_t& RetEndOffset, int64_t& RetMsgCount, std::string& aFuncParams);
  int32_t FilterQuery(const std::string& UniRegID, const std::string& KeyValues, std::string& JsonArray,
                      std::string& aFuncParams);
  // All 64 bits of the message id reach the library.
  int32_t SendMsgReceipt(const std::string& UniRegID, int64_t MsgID, int32_t Receipt, std::string& aFuncParams);
  // Without the library only ErrorMsg is set.
  void GetLastNetFetchError(const std::string& UniRegID, std::string& ErrorCode, std::string& ErrorMsg);
  int32_t AttachToMsgDB(const std::string& UniRegID, const std::string& AppID, const std::string& NewReceiver,
                        std::string& aFuncParams);
  int32_t HttpRequestFetch(const std::string& UniRegID, std::string& aFuncParams);

  static constexpr const char* kNoLibrary = "没有找到VLPNSApi.dll";

 private:
  template <class Fn>
  Fn* Export(const char* name);

  platform::Module module_;
};

}  // namespace shell
