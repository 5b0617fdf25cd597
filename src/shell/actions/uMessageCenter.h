// The page actions of the namespace `msg`: the shell's message consumer
// with the push-message service, read through the client library
// (TConsumerHelper).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "shell/core/uCustomAttributeUnit.h"

namespace shell {

// Fixed values of the consumer set-up.
inline constexpr int32_t kConsumerInterval = 30;
inline constexpr int32_t kConsumerTimeout = 60;

// `msg`. The main thread and both workers share the one object: its fields
// are copied under its own lock, which is never held across a library call
// or another action. A second lock lets one caller at a time take a changed
// user or company list and register again with it, so that a caller that
// comes during that registration waits for it instead of reading on the
// registration it replaces.
class TMessageCenter final : public TCefActionObject {
 public:
  bool InitEnvironment(TCallerContext* aContext);
  // (business type, count, begin offset[, end offset]) -> {J, B, E}.
  std::string GetMessage(TCallerContext* aContext);
  // (business type, count, offset[, end offset]) -> {J, offset, E}.
  std::string GetMessageOffset(TCallerContext* aContext);
  // (business type, count, begin offset) -> the messages after a fetch
  // from the server.
  std::string SynFetchMsg(TCallerContext* aContext);
  // (message id, receipt code) -> {result}.
  std::string SendMsgReceipt(TCallerContext* aContext);
  std::string SetCurUserToken(TCallerContext* aContext);
  std::string SetMsgEnterprise(TCallerContext* aContext);

  // Registers the consumer; true when the library took it.
  bool InitConsumer();

 private:
  void CheckReinit();
  std::string GetMessagePage(TCallerContext* aContext, bool offsetMode);
  void Log(const std::string& text);
  std::string Call(const std::string& action);
  std::string UniRegID();
  bool IsIniOK();

  std::mutex lock_;
  std::mutex reinit_;  // taken before lock_, held across a re-registration
  std::string FUniRegID;
  bool FisIniOK = false;
  std::string FCurUserToken;
  std::string FpreUserToken;
  uint32_t FlastSynGetMsgTime = 0;
  std::string FMsgTypes;
  std::string FCurCMPList;
  std::string FPreCMPList;
};

// Reads parameter `index` of the call as a 64-bit integer (`def` when it
// is missing or no number).
int64_t ParamInt64(TCallerContext* aContext, int32_t index, int64_t def = 0);

// Keeps this unit's actions in the program (see LinkShellActions).
void LinkMessageCenter();

}  // namespace shell
