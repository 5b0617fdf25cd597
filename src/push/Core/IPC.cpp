// The pipe command handlers of TCore.
#include "push/Core/IPC.h"

#include <stdexcept>

#include "platform/TextConv.h"
#include "push/Common/DebugLogClass.h"
#include "push/Common/PubUtils.h"
#include "push/Core.h"
#include "push/Core/FeedbackClass.h"
#include "push/Core/VLMessage.h"

namespace push {

namespace {

std::string Diagnostic(const void* object) { return std::to_string(reinterpret_cast<std::uintptr_t>(object)); }

std::string NotRegistered(const std::string& id) { return id + "不存在！"; }

}  // namespace

// Text values on the pipe are in the ANSI code page of both ends, which is
// UTF-8 on this platform: they pass as they are, only mended when invalid.
std::string ReadAnsiText(ipc::TMessageData& message, std::string_view name) {
  return platform::SanitizeUtf8(message.Data().ReadUTF8String(name));
}

void WriteAnsiText(ipc::TMessageData& message, std::string_view name, std::string_view text) {
  message.Data().WriteUTF8String(name, platform::SanitizeUtf8(text));
}

void TCore::OnSetConfig(ipc::TCommContext&, ipc::TMessageData& request, ipc::TMessageData& response) {
  DebugLog("OnSetConfig start", kLogInfo);
  try {
    const std::string accountType = ReadAnsiText(request, "AccountType");
    DebugLog("创建Consumer start", kLogInfo);
    std::shared_ptr<TConsumer> consumer;
    if (accountType == "1") {
      consumer = std::make_shared<TLoginConsumer>();
    } else {
      consumer = std::make_shared<TAnonymousConsumer>();
    }
    consumer->Open({}, true);
    DebugLog("创建Consumer end", kLogInfo);

    const std::optional<Json> record = ParseJsonLenient(ReadAnsiText(request, "Consumer"));
    if (!record || !record->is_object()) throw std::runtime_error("Consumer is not a JSON object");
    consumer->SetSuperObject(*record);

    // The identifier names the consumer's folder: only the form the service
    // itself derives is taken, so a request cannot reach outside data/.
    const std::string id = consumer->GetDataId();
    if (!IsValidUniRegID(id)) throw std::runtime_error("UniRegID [" + id + "] is not a valid consumer identifier");
    consumer->SetFileName(FModuleDir / "data" / id / kConsumerFileName);

    DoSetConfig(consumer, true);
    response.Data().WriteBoolean("Success", true);
    DebugLog("OnSetConfig end", kLogInfo);
  } catch (const std::exception& e) {
    response.Data().WriteBoolean("Success", false);
    WriteAnsiText(response, "ErrorMsg", e.what());
    DebugLog(std::string("OnSetConfig 异常：") + e.what(), kLogError);
  }
}

void TCore::OnHttpFetch(ipc::TCommContext&, ipc::TMessageData& request, ipc::TMessageData& response) {
  const std::string id = ReadAnsiText(request, "Consumer");
  const ConsumerLock lock = FindLock(id);
  if (!lock) return;  // never configured: an empty answer
  try {
    // A busy consumer is being fetched already: wait for that fetch and
    // answer with its result instead of fetching twice.
    const bool free = lock->try_lock();
    if (!free) lock->lock();
    const std::lock_guard hold(*lock, std::adopt_lock);
    DebugLog("OnHttpFetch" + id + "进入", kLogInfo);
    const ConsumerPtr consumer = FConsumerProvider->GetConsumer(id);
    if (!consumer) throw std::runtime_error(NotRegistered(id));
    if (free) FetchLocked(consumer);
    // Capped again: a state file of an earlier run may hold a longer text.
    const std::string errorMsg = CapErrorText(consumer->GetLastErrorMsg());
    WriteAnsiText(response, "ErrorCode", CapErrorText(consumer->GetLastError()));
    WriteAnsiText(response, "ErrorMsg", errorMsg);
    response.Data().WriteBoolean("Success", errorMsg.empty());
    DebugLog("OnHttpFetch" + id + "退出", kLogInfo);
  } catch (const std::exception& e) {
    response.Data().Clear();
    response.Data().WriteBoolean("Success", false);
    WriteAnsiText(response, "ErrorMsg", CapErrorText(std::string("OnHttpFetch异常：") + e.what()));
  }
}

void TCore::OnFeedback(ipc::TCommContext&, ipc::TMessageData& request, ipc::TMessageData& response) {
  bool success = false;
  std::string errorMsg, errorCode;
  try {
    const std::optional<Json> feedInfo = ParseJsonLenient(ReadAnsiText(request, "FeedInfo"));
    if (!feedInfo || !feedInfo->is_object()) throw std::runtime_error("FeedInfo is not a JSON object");
    const auto feedback = feedInfo->find("Feedback");
    const std::unique_ptr<TFeedbackInfo> receipt =
        TFeedbackInfo::FromFeedbackValue(feedback == feedInfo->end() ? Json() : *feedback);
    const auto member = feedInfo->find("Consumer");
    const std::string id = JsonValueText(member == feedInfo->end() ? nullptr : &*member);

    const ConsumerLock lock = FindLock(id);
    if (!lock) throw std::runtime_error("Item not found");
    const std::lock_guard hold(*lock);
    const ConsumerPtr consumer = FConsumerProvider->GetConsumer(id);
    if (!consumer) throw std::runtime_error(NotRegistered(id));

    // The status is stored before the server is asked, so a receipt the
    // server refuses still marks the message.
    bigtable::TMsgTable& table = FMessageClient->GetMsgTable(id);
    // A table that could not be opened would find nothing and the mark be
    // lost for good once the server has counted the receipt.
    if (table.Table().Refused()) throw std::runtime_error(table.Table().OpenError());
    if (table.FindKey("MsgID", bigtable::TVarValue(receipt->GetMsgId()))) {
      if (const std::unique_ptr<TVLMessage> message = TVLMessage::FromText(table.MessageText())) {
        message->SetStatus(receipt->GetStatus());
        table.Update();
        table.SetMessageText(message->AsJson());
        table.Commit();
        table.SaveFile();
      }
    }
    success = FMessageClient->feedback(*consumer, *receipt, errorMsg, errorCode);
    if (success) {
      errorMsg.clear();
      errorCode.clear();
    }
  } catch (const std::exception& e) {
    success = false;
    errorCode.clear();
    errorMsg = e.what();
  }
  WriteAnsiText(response, "ErrorCode", CapErrorText(errorCode));
  WriteAnsiText(response, "ErrorMsg", CapErrorText(errorMsg));
  response.Data().WriteBoolean("Success", success);
}

void TCore::OnGetLastNetError(ipc::TCommContext&, ipc::TMessageData& request, ipc::TMessageData& response) {
  try {
    const std::string id = ReadAnsiText(request, "Consumer");
    const ConsumerPtr consumer = FConsumerProvider->GetConsumer(id);
    if (!consumer) throw std::runtime_error(NotRegistered(id));
    const std::string code = CapErrorText(consumer->GetLastError());
    const std::string message = CapErrorText(consumer->GetLastErrorMsg());
    WriteAnsiText(response, "ErrorCode", code);
    WriteAnsiText(response, "ErrorMsg", message);
    DebugLog("OnGetLastNetError [Consumer" + Diagnostic(consumer.get()) + "]DataID=" + id + " ErrorCode=" + code +
                 " ErrorMsg=" + message,
             kLogInfo);
  } catch (const std::exception& e) {
    response.Data().Clear();
    WriteAnsiText(response, "ErrorMsg", e.what());
  }
}

void TCore::OnSignal(ipc::TCommContext&, ipc::TMessageData& request, ipc::TMessageData&) {
  SaveSignal(ReadAnsiText(request, "Consumer"));
}

}  // namespace push
