// The receipt of one message: the status the user's action gave it.
//
// Receipt JSON: {"MsgId":<integer>,"Status":<integer>,"FilePath":"<text>"};
// absent members read as 0 and "". On the pipe (value `FeedInfo` of the
// command FEEDBACK) a receipt travels as {"Feedback":<receipt>,"Consumer":id}
// where <receipt> is the receipt JSON's text as a string or the object
// itself. The message id keeps all 64 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "push/Common/jsonModel.h"

namespace push {

class IFeedbackInfo {
 public:
  virtual ~IFeedbackInfo() = default;
  virtual std::int64_t GetMsgId() = 0;
  virtual std::int32_t GetStatus() = 0;
  virtual std::string GetFilePath() = 0;
  virtual std::string AsJson() = 0;
};

class TFeedbackInfo : public TSerializeObject, public IFeedbackInfo {
 public:
  std::int64_t GetMsgId() override { return FMsgId; }
  std::int32_t GetStatus() override { return FStatus; }
  std::string GetFilePath() override { return FFilePath; }
  std::string AsJson() override { return TSerializeObject::AsJson(); }

  void SetMsgId(std::int64_t value) { FMsgId = value; }
  void SetStatus(std::int32_t value) { FStatus = value; }
  void SetFilePath(std::string value) { FFilePath = std::move(value); }

  // A receipt from the `Feedback` value of a FeedInfo: the receipt object
  // itself, or a string holding its JSON text. A value that is neither (or
  // a text that is not a JSON object) gives an empty receipt (MsgId 0).
  static std::unique_ptr<TFeedbackInfo> FromFeedbackValue(const Json& value);

 protected:
  void PublishProperties(Properties& properties) override;

 private:
  std::int64_t FMsgId = 0;
  std::int32_t FStatus = 0;
  std::string FFilePath;
};

}  // namespace push
