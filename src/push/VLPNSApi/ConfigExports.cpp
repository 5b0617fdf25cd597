// The exports that configure a consumer and send commands to the service.
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "push/Common/DebugLogClass.h"
#include "push/Common/PubUtils.h"
#include "push/Common/jsonModel.h"
#include "push/Core/Consumer.Provider.h"
#include "push/Core/Consumer.h"
#include "push/Core/FeedbackClass.h"
#include "push/VLPNSApi/ApiCommon.h"
#include "push/VLPNSApi/VLPNSApi.h"

namespace vlpnsapi {
namespace {

namespace fs = std::filesystem;
using push::Json;

// Items of a delimited list as the class library reads it: ";" and blanks
// separate items, a double quote encloses an item (a doubled quote inside
// stands for one). Empty items are left out.
std::vector<std::string> DelimitedItems(std::string_view text) {
  std::vector<std::string> items;
  // The bytes of a multi-byte UTF-8 character are negative or above ' ', depending on the
  // signedness of char, so they are not taken for blanks. NUL is not a blank either.
  auto blank = [](char c) { return c > 0 && static_cast<unsigned char>(c) <= ' '; };
  size_t p = 0;
  while (p < text.size() && blank(text[p])) ++p;
  // Each pass reads one item and then the separators behind it, and starts on a character that is
  // not blank. For a b;"c;d" the passes give a, b and c;d. A pass that starts on ";" yields an
  // empty item, which is dropped, and the separator step moves on, so ";;" cannot stall the loop.
  while (p < text.size()) {
    std::string item;
    if (text[p] == '"') {
      ++p;
      // Inside quotes ";" and blanks are plain characters: "a""b" gives a"b. Without a closing
      // quote the item runs to the end of the text.
      while (p < text.size()) {
        if (text[p] == '"') {
          if (p + 1 < text.size() && text[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += text[p++];
      }
    } else {
      const size_t start = p;
      while (p < text.size() && !blank(text[p]) && text[p] != ';') ++p;
      item.assign(text.substr(start, p - start));
    }
    if (!item.empty()) items.push_back(std::move(item));
    while (p < text.size() && blank(text[p])) ++p;
    if (p < text.size() && text[p] == ';') {
      // Steps over the ";" itself before it looks for blanks, so that the next pass starts on an
      // item, on another ";" or at the end.
      do ++p;
      while (p < text.size() && blank(text[p]));
    }
  }
  return items;
}

// Turns a missing parameter into an exception whose message DoSetConfig's catch block hands to the
// caller. Only an empty value fails; one made of blanks passes.
void Require(const std::string& value, const char* message) {
  if (value.empty()) throw std::invalid_argument(message);
}

// Starts the service program lying beside the library.
void StartService() {
  platform::Command command;
  command.program = push::GetModuleDir() / platform::PlatformModuleName("VLPNS.exe");
  command.workingDir = push::GetModuleDir();
  std::error_code error;
  // A failed start is logged and not reported upward; the caller notices it when its connection
  // tries fail.
  if (platform::StartDetached(command, error) == 0)
    push::DebugLog("SetConfig 启动VLPNS失败：" + command.program.string() + " " + error.message(), push::kLogError);
}

// Starts the service and connects `client` to it, with up to four tries of
// one budget each, 100 ms apart.
void StartServiceAndConnect(push::ipc::TIPCClient& client) {
  // Drops the old connection first: the loop below runs only while the client is not connected, so
  // a connection still counted as open would end it before the first try.
  client.DisconnectClient();
  StartService();
  // When every try uses up its 1000 ms, the loop takes about 4.4 s, as the pause also follows the
  // last failed try.
  for (int attempt = 0; attempt < 4 && !client.IsConnected(); ++attempt) {
    client.ReconnectClient(kSetConfigConnectTimeout);
    if (!client.IsConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace
}  // namespace vlpnsapi

namespace vlpnsapi {
namespace {

// Builds the consumer's record from the parameters, derives its id, and sends both to the service
// as SETCONFIG, starting the service if need be. The result is 0 only when a whole answer says
// Success; otherwise it is -1 with the reason in aFuncParams. The first parameter is accepted but
// ignored.
int32_t DoSetConfig(const char16_t* /*ClientID*/, const char16_t* AppID, const char16_t* AppSecret,
                            const char16_t* AccountType, const char16_t* AccountName, const char16_t* Token,
                            const char16_t* MAC, const char16_t* CompanyArray, const char16_t* AreaCode,
                            int32_t Interval, int32_t Timeout, char16_t** UniRegID, char16_t** aFuncParams) {
  int32_t result = -1;
  try {
    push::DebugLog("SetConfig start", push::kLogInfo);
    const std::string accountType = FromApi(AccountType);
    const std::string appId = FromApi(AppID);
    const std::string area = FromApi(AreaCode);
    Require(accountType, "AccountType不能为空");
    Json record = Json::object();
    std::unique_ptr<push::TConsumer> consumer;
    std::string id;
    // "1" selects a login account; any other non-empty type is treated as a guest. Each branch
    // checks only the fields its kind needs.
    if (accountType == "1") {
      const std::string token = FromApi(Token);
      const std::string accountName = FromApi(AccountName);
      Require(token, "Token不能为空");
      Require(accountName, "AccountName不能为空");
      record["Token"] = token;
      record["AccountName"] = accountName;
      record["RegisterType"] = push::kRegisterLogin;
      // The id is the hash of the three texts joined without a separator: "7", "0571" and "bob"
      // hash as "70571bob". The token is not part of it, so a new token keeps the same id. appId
      // and area are checked further down, but those checks throw before the id is used.
      id = push::Md5Hex(appId + area + accountName);
      consumer = std::make_unique<push::TLoginConsumer>();
    } else {
      const std::string mac = FromApi(MAC);
      const std::string appSecret = FromApi(AppSecret);
      Require(mac, "MAC不能为空");
      Require(appSecret, "AppSecret不能为空");
      record["Mac"] = mac;
      record["AppSecret"] = appSecret;
      record["RegisterType"] = push::kRegisterGuest;
      // The same scheme with the MAC in place of the account name; the AppSecret does not affect
      // the id.
      id = push::Md5Hex(appId + area + mac);
      consumer = std::make_unique<push::TAnonymousConsumer>();
    }
    record["Timeout"] = Timeout;
    Require(appId, "AppID不能为空");
    record["AppId"] = appId;
    Require(area, "AreaCode不能为空！");
    record["Area"] = area;
    record["EventPlan"] = Interval;
    record["LastFetchTime"] = platform::Now();
    Json receivers = Json::array();
    for (auto& item : DelimitedItems(FromApi(CompanyArray))) receivers.push_back(std::move(item));
    // The list is stored as a string that holds a JSON array, not as a nested array: a;b becomes
    // the text of an array with the items a and b.
    record["Receivers"] = push::WriteJson(receivers);
    record["RceiverType"] = "2";
    consumer->LoadFrom(record);
    // The record carries no id, so it is set on the consumer separately, before AsJson below packs
    // the consumer for the service.
    consumer->SetUniRegID(id);

    auto client = NewIPCClient(kSetConfigConnectTimeout);
    // The identifier is the caller's even when the service cannot be reached.
    CopyOut(UniRegID, id, kUniRegIDBufferChars);
    const TCommandValues values = {{"Consumer", consumer->AsJson()}, {"AccountType", accountType}};
    std::unique_ptr<push::ipc::TMessageData> answer;
    // A service that closed the connection before it began to answer (it
    // was ending as it took it) has not answered either: one is started and
    // the command sent once more.
    bool answered = false;
    if (client->IsConnected()) {
      answer = RunCommand(*client, "SETCONFIG", values);
      // A refusal counts as answered, so a command the service has turned down is not sent again.
      answered = !client->BrokeBeforeAnswer();
    }
    // Covers both a first connection that failed and one that broke before the answer. The second
    // attempt is final: its outcome is judged below without another retry.
    if (!answered) {
      StartServiceAndConnect(*client);
      if (client->IsConnected()) answer = RunCommand(*client, "SETCONFIG", values);
    }
    if (client->IsConnected()) {
      // The order matters: answer may be null, and Success means something only once the whole
      // answer has arrived.
      if (answer && client->AnswerValid() && answer->Data().ReadBoolean("Success")) {
        result = 0;
      } else {
        CopyText(aFuncParams, ServiceErrorText(*client, answer.get()));
      }
    } else {
      push::DebugLog("SetConfig IPC连接失败", push::kLogInfo);
      // The caller learns why: the service did not answer in time.
      CopyText(aFuncParams, "ErrorCode=" + std::to_string(client->LastError()) +
                                ";ErrorMsg=" + push::ipc::SysErrorMessage(client->LastError()));
    }
  } catch (...) {
    const std::string message = CurrentExceptionText();
    result = -1;
    // This text has no ErrorCode part, unlike the other two failure texts, so a host that splits
    // it must allow for the code being absent.
    CopyText(aFuncParams, "ErrorMsg=SetConfig失败，错误信息：" + message);
    push::DebugLog("SetConfig error " + message, push::kLogError);
  }
  push::DebugLog("SetConfig end", push::kLogInfo);
  return result;
}

// Gives a new receiver a copy of a guest's stored messages. It works on the folders under data/
// alone and sends nothing to the service.
int32_t DoAttachToMsgDB(const char16_t* UniRegID, const char16_t* AppID, const char16_t* NewReceiver,
                                char16_t** aFuncParams) {
  try {
    const std::string id = FromApi(UniRegID);
    push::TConsumerProvider provider(push::GetDataDir());
    const push::ConsumerPtr consumer = provider.CreateConsumer(id);
    if (!consumer) {
      CopyText(aFuncParams, "ErrorMsg=UniRegID传入错误");
      return -1;
    }
    // The class of the loaded consumer tells a guest from a login account; only a guest's messages
    // may be handed on.
    if (dynamic_cast<push::IAnonymousConsumer*>(consumer.get()) == nullptr) {
      CopyText(aFuncParams, "ErrorMsg=原账号不是游客账号！");
      return -1;
    }
    // The folder name hashes AppID and NewReceiver alone. It equals the id SetConfig derives only
    // when NewReceiver is the area followed by the account name: "7" and "0571bob" match
    // SetConfig's "7", "0571" and "bob".
    const fs::path target = ConsumerDir(push::Md5Hex(FromApi(AppID) + FromApi(NewReceiver)));
    std::error_code error;
    // An existing folder is left as it is and the call still succeeds, so a repeated call cannot
    // overwrite messages the receiver already has.
    if (!fs::exists(target, error)) {
      platform::MakePrivateFolder(target);
      // A guest without messages yet has nothing to hand on; a failed copy
      // only means the new consumer fetches its messages itself.
      fs::copy_file(ConsumerDir(id) / "data.db", target / "data.db", error);
      // Runs only after a successful copy and reuses error, so the warning below covers a failure
      // of either step; the result stays 0 in both cases.
      if (!error) fs::permissions(target / "data.db", push::kPrivateFileMode, error);
      if (error) push::DebugLog("AttachToMsgDB 复制data.db失败：" + error.message(), push::kLogWarning);
    }
    return 0;
  } catch (...) {
    const std::string message = CurrentExceptionText();
    CopyText(aFuncParams, "ErrorMsg=AttachToMsgDB失败，错误信息：" + message);
    push::DebugLog("AttachToMsgDB error " + message, push::kLogError);
    return -1;
  }
}

// Asks the service to fetch for one consumer. Success returns from inside the try and leaves
// aFuncParams untouched; every failure sets text and falls through to the shared reporting at the
// end.
int32_t DoHttpRequestFetch(const char16_t* UniRegID, char16_t** aFuncParams) {
  int32_t result = -1;
  std::string text;
  try {
    auto client = NewIPCClient(kCommandConnectTimeout);
    if (client->IsConnected()) {
      auto answer = RunCommand(*client, "HTTPFETCH", {{"Consumer", FromApi(UniRegID)}});
      if (answer && client->AnswerValid() && answer->Data().ReadBoolean("Success")) return 0;
      text = ServiceErrorText(*client, answer.get());
    } else {
      text = "IPC服务连接不上";
    }
  } catch (...) {
    text = "HttpRequestFetch异常，" + CurrentExceptionText();
  }
  CopyText(aFuncParams, text);
  push::DebugLog("HttpRequestFetch " + text, push::kLogInfo);
  return result;
}

// Reports the host's receipt for one message to the service. As in DoHttpRequestFetch, only
// success returns early, and aFuncParams is written on failure alone.
int32_t DoSendMsgReceipt(const char16_t* UniRegID, int64_t MsgID, int32_t Receipt, char16_t** aFuncParams) {
  std::string text;
  try {
    auto client = NewIPCClient(kCommandConnectTimeout);
    if (client->IsConnected()) {
      push::TFeedbackInfo receipt;
      receipt.SetMsgId(MsgID);
      receipt.SetStatus(Receipt);
      // The receipt and the consumer's id travel together as one JSON text under FeedInfo, where
      // the other commands send Consumer as a value of its own.
      const Json feedInfo = {{"Feedback", receipt.AsJson()}, {"Consumer", FromApi(UniRegID)}};
      auto answer = RunCommand(*client, "FEEDBACK", {{"FeedInfo", push::WriteJson(feedInfo)}});
      if (answer && client->AnswerValid() && answer->Data().ReadBoolean("Success")) return 0;
      text = ServiceErrorText(*client, answer.get());
    } else {
      // No command was sent here, so there is no service answer to quote; the text comes from the
      // client's connection error.
      text = "ErrorMsg=" + push::ipc::SysErrorMessage(client->LastError());
    }
  } catch (...) {
    text = "ErrorMsg=SendMsgReceipt失败,错误信息；" + CurrentExceptionText();
  }
  CopyText(aFuncParams, text);
  push::DebugLog("SendMsgReceipt " + text, push::kLogInfo);
  return -1;
}

// Has no result to signal failure with: without a connection or an answer both buffers keep what
// the caller put there, and the reason goes to the log only. An exception is reported through
// ErrorMsg alone.
void DoGetLastNetFetchError(const char16_t* UniRegID, char16_t** ErrorCode, char16_t** ErrorMsg) {
  try {
    auto client = NewIPCClient(kCommandConnectTimeout);
    if (!client->IsConnected()) {
      push::DebugLog("GetLastNetFetchError IPC连接失败" + client->ErrorDesc(), push::kLogInfo);
      return;
    }
    auto answer = RunCommand(*client, "LASTNETERROR", {{"Consumer", FromApi(UniRegID)}});
    if (!answer) {
      push::DebugLog("GetLastNetFetchError 返回失败", push::kLogInfo);
      return;
    }
    // Both texts are read before either buffer is written, so a read that throws leaves ErrorCode
    // as the caller had it.
    const std::string code = answer->Data().ReadUTF8String("ErrorCode");
    const std::string message = answer->Data().ReadUTF8String("ErrorMsg");
    CopyText(ErrorCode, code);
    CopyText(ErrorMsg, message);
    push::DebugLog("GetLastNetFetchError " + message, push::kLogInfo);
  } catch (...) {
    const std::string text = "ErrorMsg=GetLastNetFetchError失败,错误信息；" + CurrentExceptionText();
    CopyText(ErrorMsg, text);
    push::DebugLog("GetLastNetFetchError " + text, push::kLogInfo);
  }
}

}  // namespace
}  // namespace vlpnsapi

using namespace vlpnsapi;

VL_EXPORT int32_t SetConfig(const char16_t* ClientID, const char16_t* AppID, const char16_t* AppSecret,
                            const char16_t* AccountType, const char16_t* AccountName, const char16_t* Token,
                            const char16_t* MAC, const char16_t* CompanyArray, const char16_t* AreaCode,
                            int32_t Interval, int32_t Timeout, char16_t** UniRegID, char16_t** aFuncParams) {
  // Also covers the log calls outside DoSetConfig's try block. If the last of them throws, the
  // host gets -1 even though the service may have taken the configuration.
  return Guarded(
      [&] {
        return DoSetConfig(ClientID, AppID, AppSecret, AccountType, AccountName, Token, MAC, CompanyArray, AreaCode,
                           Interval, Timeout, UniRegID, aFuncParams);
      },
      -1);
}

VL_EXPORT int32_t AttachToMsgDB(const char16_t* UniRegID, const char16_t* AppID, const char16_t* NewReceiver,
                                char16_t** aFuncParams) {
  return Guarded([&] { return DoAttachToMsgDB(UniRegID, AppID, NewReceiver, aFuncParams); }, -1);
}

VL_EXPORT int32_t HttpRequestFetch(const char16_t* UniRegID, char16_t** aFuncParams) {
  // The failure text is copied and logged after the try block of DoHttpRequestFetch, so an
  // exception from those two steps is stopped only here.
  return Guarded([&] { return DoHttpRequestFetch(UniRegID, aFuncParams); }, -1);
}

VL_EXPORT int32_t SendMsgReceipt(const char16_t* UniRegID, int64_t MsgID, int32_t Receipt, char16_t** aFuncParams) {
  return Guarded([&] { return DoSendMsgReceipt(UniRegID, MsgID, Receipt, aFuncParams); }, -1);
}

VL_EXPORT void GetLastNetFetchError(const char16_t* UniRegID, char16_t** ErrorCode, char16_t** ErrorMsg) {
  Guarded(
      [&] {
        DoGetLastNetFetchError(UniRegID, ErrorCode, ErrorMsg);
        // Guarded takes its result type from onFailure and needs a value from the body; this 0
        // serves only that and is dropped.
        return 0;
      },
      0);
}
