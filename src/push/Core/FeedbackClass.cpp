/*
 * Ties a receipt's fields to their JSON names in PublishProperties and builds receipts from either
 * form of the pipe value.
 */
#include "push/Core/FeedbackClass.h"

namespace push {

void TFeedbackInfo::PublishProperties(Properties& properties) {
  TSerializeObject::PublishProperties(properties);
  properties.Int64("MsgId", FMsgId);
  properties.Int32("Status", FStatus);
  properties.Text("FilePath", FFilePath);
}

std::unique_ptr<TFeedbackInfo> TFeedbackInfo::FromFeedbackValue(const Json& value) {
  if (value.is_string()) {
    const auto parsed = ParseJsonLenient(value.get_ref<const std::string&>());
    // Failed parsing and non-object text such as "[1]" both fall back to an empty object.
    return CreateRecord<TFeedbackInfo>(parsed && parsed->is_object() ? *parsed : Json::object());
  }
  return CreateRecord<TFeedbackInfo>(value.is_object() ? value : Json::object());
}

}  // namespace push
