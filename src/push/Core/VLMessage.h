// A push message as the message server sends it: one JSON object, kept
// whole. TVLMessage reads the members the service needs, writes the local
// paths of downloaded files and the flags of control messages into the same
// object, and gives the object's text for the `Message` field of data.db.
//
// Members read and written (case-sensitive):
//   msgId (64-bit integer), bizType, content, contentType, MD5, localContent,
//   digest{type, image, imageFormat, MD5, localImagePath},
//   fileList[]{filePath, MD5, localContent, downFileError},
//   customContent{msgIdList[]}, status, top ("true"/"false"), isDiscard,
//   notifyStyle, sendTime, expireTime.
// Every other member the server sends stays in the object untouched.
//
// Message ids keep all 64 bits (ids above 2^31 and ids that differ by 2^32
// stay distinct).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "push/Common/jsonModel.h"

namespace push {

class IVLMessage {
 public:
  virtual ~IVLMessage() = default;

  // 0 when absent or not a number.
  virtual std::int64_t GetMsgId() = 0;
  // Members of fileList item `index` ("" when the item does not exist).
  virtual std::string GetFilePath(int index) = 0;
  virtual std::string GetFileMD5(int index) = 0;
  // Members of `digest` ("" without a digest object).
  virtual std::string GetImageFormat() = 0;
  virtual std::string GetImage() = 0;
  virtual std::string GetImageMD5() = 0;
  // Do nothing without a digest object.
  virtual void ClearImage() = 0;
  virtual void SetLocalImagePath(const std::string& value) = 0;
  virtual std::string GetDigestType() = 0;
  virtual void SetStatus(std::int32_t value) = 0;
  virtual std::string GetContentType() = 0;
  virtual std::string GetContent() = 0;
  virtual std::string GetContentMD5() = 0;
  virtual void SetLocalContent(const std::string& value) = 0;
  virtual std::string GetBizType() = 0;
  // Length of customContent.msgIdList when it is an array, else 0.
  virtual int GetCancelCount() = 0;
  virtual std::int64_t GetCancelMsgId(int index) = 0;
  virtual void SetIsDiscard(bool value) = 0;
  virtual int GetFileCount() = 0;
  // The stored text form (see WriteJson).
  virtual std::string AsJson() = 0;
  // Do nothing when the item does not exist.
  virtual void SetFileLocalContent(int index, const std::string& value) = 0;
  virtual void SetFileDownError(int index, const std::string& value) = 0;
  virtual std::string GetTop() = 0;
  virtual void SetTop(bool value) = 0;
  virtual std::string GetNotifyStyle() = 0;
  virtual std::string GetSendTime() = 0;
  virtual std::string GetExpireTime() = 0;
};

class TVLMessage : public TSerializeObject, public IVLMessage {
 public:
  // A message over `object` (a server item or a stored message's parsed
  // text); an object of another JSON type gives an empty message.
  explicit TVLMessage(const Json& object);

  // A message from a stored or received text; nullptr when the text holds
  // no JSON object. Stored texts written before control characters were
  // escaped (raw line breaks inside strings) are read too.
  static std::unique_ptr<TVLMessage> FromText(std::string_view text);

  std::int64_t GetMsgId() override;
  void SetMsgId(std::int64_t value);
  std::string GetFilePath(int index) override;
  std::string GetFileMD5(int index) override;
  std::string GetImageFormat() override;
  std::string GetImage() override;
  std::string GetImageMD5() override;
  void ClearImage() override;
  void SetLocalImagePath(const std::string& value) override;
  std::string GetDigestType() override;
  void SetStatus(std::int32_t value) override;
  std::string GetContentType() override;
  std::string GetContent() override;
  std::string GetContentMD5() override;
  void SetLocalContent(const std::string& value) override;
  std::string GetBizType() override;
  int GetCancelCount() override;
  std::int64_t GetCancelMsgId(int index) override;
  void SetIsDiscard(bool value) override;
  int GetFileCount() override;
  std::string AsJson() override;
  void SetFileLocalContent(int index, const std::string& value) override;
  void SetFileDownError(int index, const std::string& value) override;
  std::string GetTop() override;
  void SetTop(bool value) override;
  std::string GetNotifyStyle() override;
  std::string GetSendTime() override;
  std::string GetExpireTime() override;

  // The message's object (read-only view).
  const Json& Object() const { return FSuperObject; }

 private:
  Json* Digest();
  Json* FileItem(int index);
  const Json* CancelList();
};

using VLMessagePtr = std::shared_ptr<IVLMessage>;
// One fetched batch, in the server's order.
using TVLMessageList = std::vector<VLMessagePtr>;

// The text of a JSON value as the message getters give it: a string's
// characters, the JSON text of any other value, "" for nothing or null.
std::string JsonValueText(const Json* value);

// Parses a JSON text that may hold raw control characters (U+0000 to
// U+001F) inside strings, as texts stored by earlier versions do; they are
// read as the characters themselves. Nothing when the text is not JSON.
std::optional<Json> ParseStoredJson(std::string_view text);

}  // namespace push
