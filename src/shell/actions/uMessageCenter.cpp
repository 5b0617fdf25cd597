/*
 * Answers the page's message calls through one consumer registration held by the client library.
 * The setters only store a new token or company list; the next read, fetch or receipt sees the
 * difference in CheckReinit and registers again through InitConsumer. A plain read answers from
 * what FetchEx gives and may queue a background pull, which comes back in as SynFetchMsg on the
 * dispatcher's message worker. Registration id, success flag and stored texts are copied in and
 * out under lock_, while reinit_ lets a single caller take a change.
 */
#include "shell/actions/uMessageCenter.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "shell/actions/ConsumerHelper.h"
#include "shell/core/uBusinessUnit.h"
#include "shell/core/uProtectedSettings.h"

namespace shell {

CEF_ACTION(TMessageCenter, "msg");
CEF_ACTION_METHOD(TMessageCenter, InitEnvironment, "", actALL);
// With actASync a page call that has a caller number runs on the task worker, so a slow read
// doesn't hold up the calling thread. The actALL methods run where they are called; a token set
// before a read is thus stored before the worker takes that read.
CEF_ACTION_METHOD(TMessageCenter, GetMessage, "", actASync);
CEF_ACTION_METHOD(TMessageCenter, GetMessageOffset, "", actASync);
CEF_ACTION_METHOD(TMessageCenter, SendMsgReceipt, "", actASync);
CEF_ACTION_METHOD(TMessageCenter, SetMsgEnterprise, "", actALL);
CEF_ACTION_METHOD(TMessageCenter, SetCurUserToken, "", actALL);
CEF_ACTION_METHOD(TMessageCenter, SynFetchMsg, "", actALL);

namespace {

// Characters, not bytes, of a UTF-8 text.
size_t CharCount(const std::string& text) {
  // Skips the UTF-8 continuation bytes (10xxxxxx), so a Chinese character of three bytes counts
  // once.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// What the log shows of a secret-bearing value.
std::string Presence(const std::string& value) {
  return value.empty() ? std::string("absent") : fmt::format("present(len={})", CharCount(value));
}

}  // namespace

// Works on the parameter's text because ParamInt is only 32 bits wide. After trimming, the whole
// rest must be a number: " +42 " gives 42, while "42x", an empty text and a value beyond 64 bits
// give `def`.
int64_t ParamInt64(TCallerContext* aContext, int32_t index, int64_t def) {
  if (aContext == nullptr || index < 0 || index >= aContext->ParamCount()) return def;
  std::string text = aContext->ParamText(index);
  const auto blank = [](unsigned char c) { return c <= ' '; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && blank(static_cast<unsigned char>(text[start]))) ++start;
  int64_t value = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  // std::from_chars takes a minus sign but refuses a plus, so the plus is stepped over here.
  if (first != last && *first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return def;
  return value;
}

// Empty on purpose: a call to it makes the linker keep this object file and with it the
// declarations above.
void LinkMessageCenter() {}

void TMessageCenter::Log(const std::string& text) {
  if (Dispatch() != nullptr) Dispatch()->Log(text);
}

// No dispatcher, an unknown action and an action that threw all come back as empty text; the
// caller can't tell them apart.
std::string TMessageCenter::Call(const std::string& action) {
  if (Dispatch() == nullptr) return {};
  return Dispatch()->CallActionFun(action, std::vector<TVarRec>{});
}

std::string TMessageCenter::UniRegID() {
  std::lock_guard guard(lock_);
  return FUniRegID;
}

bool TMessageCenter::IsIniOK() {
  std::lock_guard guard(lock_);
  return FisIniOK;
}

bool TMessageCenter::InitEnvironment(TCallerContext* /*aContext*/) { return true; }

// Gathers everything in locals and calls the library without lock_. Other threads go on seeing the
// old id and flag until both are replaced together at the end.
bool TMessageCenter::InitConsumer() {
  // 1. The current user and its token.
  std::string token;
  std::string accountName;
  // With exceptions switched off, text that is empty or no JSON gives a discarded value instead of
  // a throw. It is no object, so the token stays empty and the consumer registers as a guest.
  const nlohmann::json user = nlohmann::json::parse(Call("app.userinfor"), nullptr, false);
  if (user.is_object()) {
    if (const auto it = user.find("token"); it != user.end() && it->is_string()) token = it->get<std::string>();
  }
  // 2. The area code, cut to six characters.
  std::string areaCode;
  std::string secret;
  if (Dispatch() != nullptr) {
    areaCode = Dispatch()->Hostara().GetControlParams("StaticConfig", "EnviParams", "areaCode", "");
  }
  // Padding comes before the cut: "4403" becomes "44030000" and then "440300", while a full
  // "440305" keeps its six digits.
  areaCode = (areaCode + "0000").substr(0, 6);
  // 3. A login consumer with a token, else a guest.
  const std::string accountType(token.empty() ? "2" : "1");
  // A token can only have come out of a parsed object, so `user` can be searched for the login
  // details here.
  if (!token.empty()) {
    const auto info = user.find("loginInfo");
    if (info != user.end() && info->is_object()) {
      if (const auto id = info->find("accountId"); id != info->end() && id->is_string()) {
        accountName = id->get<std::string>();
      }
      Log(fmt::format("AccountName={}", accountName));
    }
  }
  // 4.-5.
  const std::string mac = Call("app.appmac");
  std::string companies;
  {
    // Copied out because the log and library calls below must not run under lock_.
    std::lock_guard guard(lock_);
    companies = FCurCMPList;
  }
  Log(fmt::format("msg SetConfig begin sToken = {} areaCode = {} AccountType={} sMac={} AccountName={} CMPList={}",
                  Presence(token), areaCode, accountType, mac, accountName, companies));
  // 6.-7.
  const std::string msgAppId = Call("app.MsgAppId");
  if (Dispatch() != nullptr) secret = ReadMsgSecret(Dispatch()->Hostara());
  TConsumerHelper& helper = TConsumerHelper::GetInstance();
  std::string uniRegID;
  std::string error;
  const int32_t result = helper.SetCofig(msgAppId, msgAppId, secret, accountType, accountName, token, mac, companies,
                                         areaCode, kConsumerInterval, kConsumerTimeout, uniRegID, error);
  // 8.-9.
  std::string code;
  std::string message;
  helper.GetLastNetFetchError(uniRegID, code, message);
  if (!message.empty()) Log(fmt::format("ErrorCode= {} ErrorMsg={}", code, message));
  Log(fmt::format("msg SetCofig END FUniRegID = {}  AccountType={} ", uniRegID, accountType));
  // 10.
  std::lock_guard guard(lock_);
  FUniRegID = uniRegID;
  // Only 0 counts as success. After any other result the flag is false, and the next read, fetch
  // or receipt tries the registration again.
  FisIniOK = result == 0;
  return FisIniOK;
}

// Compares the current token and company list with those of the last registration. At start both
// pairs are empty, so the first read passes straight through and registers by its own IsIniOK test
// instead.
void TMessageCenter::CheckReinit() {
  // The page's read and the background pull both come here; whichever takes
  // the change first registers, and the other waits for that to end.
  std::lock_guard reinit(reinit_);
  {
    std::lock_guard guard(lock_);
    if (FCurUserToken == FpreUserToken && FCurCMPList == FPreCMPList) return;
    // Taken over before the registration starts: a setter that comes in during InitConsumer makes
    // the pairs differ again, and the next call registers once more.
    FpreUserToken = FCurUserToken;
    FPreCMPList = FCurCMPList;
    // Forgetting the types seen so far makes the first read of a type under the new registration
    // queue a background pull again.
    FMsgTypes.clear();
  }
  Log("当前需要重新初始化MSG");
  try {
    InitConsumer();
    Log("初始化MessageCenter成功!");
  } catch (const std::exception& e) {
    Log(std::string("初始化MessageCenter异常：") + e.what());
  }
}

std::string TMessageCenter::GetMessage(TCallerContext* aContext) { return GetMessagePage(aContext, false); }

std::string TMessageCenter::GetMessageOffset(TCallerContext* aContext) { return GetMessagePage(aContext, true); }

// Both page reads end here. With fewer than three parameters the defaults stand: an empty type,
// count 0 and offsets 0.
std::string TMessageCenter::GetMessagePage(TCallerContext* aContext, bool offsetMode) {
  CheckReinit();
  std::string bizType;
  int32_t count = 0;
  int64_t beginOffset = 0;
  int64_t endOffset = 0;
  if (aContext != nullptr && aContext->ParamCount() > 2) {
    bizType = aContext->ParamText(0);
    count = aContext->ParamInt(1);
    beginOffset = ParamInt64(aContext, 2);
    if (aContext->ParamCount() > 3) endOffset = ParamInt64(aContext, 3);
  }
  // CheckReinit has already run, so a call with this type applies a changed user or company list
  // but reads nothing.
  if (bizType == "InnerGetMsg") {
    Log("InnerGetMsg ");
    return {};
  }

  std::string jsonArray;
  // Keeps the offset the page sent for the queued pull, since beginOffset itself goes into the
  // fetch and then into the answer.
  const int64_t pageBegin = beginOffset;
  if (!IsIniOK()) InitConsumer();
  TConsumerHelper& helper = TConsumerHelper::GetInstance();
  // Read after InitConsumer, which may just have replaced the id.
  const std::string uniRegID = UniRegID();
  if (IsIniOK()) {
    std::string error;
    if (offsetMode) {
      helper.FetchOffsetEx(uniRegID, bizType, count, beginOffset, endOffset, jsonArray, error, &MessageQueryFilter);
    } else {
      helper.FetchEx(uniRegID, bizType, count, jsonArray, beginOffset, endOffset, error, &MessageQueryFilter);
      const size_t length = CharCount(jsonArray);
      Log(fmt::format("异步拉数据!len={}", length));
      bool queue = true;
      {
        std::lock_guard guard(lock_);
        // The commas on both sides keep types apart: after ",12," has been stored, type "1" is
        // searched as ",1," and isn't found.
        const std::string item = "," + bizType + ",";
        const bool seen = FMsgTypes.find(item) != std::string::npos;
        // A pull is skipped only when the type was seen before and the answer has more than nine
        // characters. "[]" has two, so an empty answer asks for a pull even for a known type.
        if (length > 9 && seen) queue = false;
        if (!seen) FMsgTypes += item;
      }
      if (queue) {
        const bool queued =
            Dispatch() != nullptr &&
            Dispatch()->QueueNotifyTask("后台拉消息", NTMsg,
                                        {TVarRec::Str(bizType), TVarRec::Int(count), TVarRec::Int(pageBegin)});
        Log(queued ? fmt::format("已通知后台拉取{}", bizType) : fmt::format("通知后台拉取{}失败!", bizType));
      }
    }
  }
  std::string code;
  std::string message;
  helper.GetLastNetFetchError(uniRegID, code, message);
  // An empty array with a known fetch error gives way to the error text, so that the page can tell
  // a failed fetch from an empty mailbox. The first packed value is then no JSON.
  if (jsonArray == "[]" && !message.empty()) jsonArray = fmt::format("ErrorCode= {} ErrorMsg={}", code, message);
  return THostara::PackFunParams({TVarRec::Str(jsonArray), TVarRec::Int(beginOffset), TVarRec::Int(endOffset)});
}

// Returns the bare array text, not a packed answer: the message worker hands it on to the page's
// MessageNotify function as it is.
std::string TMessageCenter::SynFetchMsg(TCallerContext* aContext) {
  CheckReinit();
  if (aContext == nullptr || aContext->ParamCount() <= 2) return {};
  const std::string bizType = aContext->ParamText(0);
  const int32_t count = aContext->ParamInt(1);
  Log("同步去消息中心拉数据!");
  {
    std::lock_guard guard(lock_);
    FlastSynGetMsgTime = TickCount32();
  }
  if (!IsIniOK()) InitConsumer();
  TConsumerHelper& helper = TConsumerHelper::GetInstance();
  const std::string uniRegID = UniRegID();
  std::string error;
  // The server fetch has to come first, so that FetchEx below can return what it brought.
  helper.HttpRequestFetch(uniRegID, error);
  std::string jsonArray;
  int64_t beginOffset = 0;
  int64_t endOffset = 0;
  helper.FetchEx(uniRegID, bizType, count, jsonArray, beginOffset, endOffset, error, &MessageQueryFilter);
  Log(fmt::format("同步拉数据!len={}", CharCount(jsonArray)));
  return jsonArray;
}

// Packs 0 as the result when the id or the receipt code is missing, without calling the library.
std::string TMessageCenter::SendMsgReceipt(TCallerContext* aContext) {
  CheckReinit();
  int64_t result = 0;
  if (aContext != nullptr && aContext->ParamCount() >= 2) {
    // The whole 64-bit id: a 32-bit read would acknowledge another message
    // once ids pass 2^31.
    const int64_t msgId = ParamInt64(aContext, 0);
    const int32_t receipt = aContext->ParamInt(1);
    if (!IsIniOK()) InitConsumer();
    std::string error;
    result = TConsumerHelper::GetInstance().SendMsgReceipt(UniRegID(), msgId, receipt, error);
  }
  return THostara::PackFunParams({TVarRec::Int(result)});
}

std::string TMessageCenter::SetCurUserToken(TCallerContext* aContext) {
  if (aContext == nullptr || aContext->ParamCount() < 1) return "false";
  const std::string token = aContext->ParamText(0);
  std::lock_guard guard(lock_);
  // The stored token serves only as a sign of change; InitConsumer takes the token it registers
  // with from app.userinfor.
  if (token != FCurUserToken) FCurUserToken = token;
  return "true";
}

std::string TMessageCenter::SetMsgEnterprise(TCallerContext* aContext) {
  if (aContext == nullptr || aContext->ParamCount() < 1) return "false";
  const std::string companies = aContext->ParamText(0);
  std::lock_guard guard(lock_);
  // Unlike the token, this list is itself handed to the library by the next registration.
  if (companies != FCurCMPList) FCurCMPList = companies;
  return "true";
}

}  // namespace shell
