// The message and receipt model.
#include <gtest/gtest.h>

#include "push/Core/FeedbackClass.h"
#include "push/Core/VLMessage.h"

namespace {

using push::Json;
using push::TVLMessage;

// The message is read through its accessors, then changed through its setters, and AsJson is
// parsed again so that the stored form is checked by value and not by member order.
TEST(VLMessage, AccessorsOfAFullMessage) {
  TVLMessage message(Json::parse(R"({
    "msgId": 4294967297, "bizType": "xms.notice", "content": "docs/a.txt", "contentType": "3", "MD5": "abc",
    "digest": {"type": "1", "image": "http://x/p.png", "imageFormat": ".png", "MD5": "d1"},
    "fileList": [{"filePath": "docs/2020/a.pdf", "MD5": "m1"}, {"filePath": "b.doc"}],
    "customContent": {"msgIdList": [7, 4294967303]},
    "top": true, "notifyStyle": 2, "sendTime": "2026-12-01 10:00:00", "expireTime": "2026-12-31", "extra": {"k": 1}})"));
  // All 64 bits: 2^32 + 1 is not message 1.
  EXPECT_EQ(message.GetMsgId(), 4294967297LL);
  EXPECT_EQ(message.GetBizType(), "xms.notice");
  EXPECT_EQ(message.GetContentType(), "3");
  EXPECT_EQ(message.GetContentMD5(), "abc");
  EXPECT_EQ(message.GetDigestType(), "1");
  EXPECT_EQ(message.GetImage(), "http://x/p.png");
  EXPECT_EQ(message.GetImageFormat(), ".png");
  EXPECT_EQ(message.GetImageMD5(), "d1");
  EXPECT_EQ(message.GetFileCount(), 2);
  EXPECT_EQ(message.GetFilePath(0), "docs/2020/a.pdf");
  // The second item has no MD5 member, and the accessor gives an empty string for it.
  EXPECT_EQ(message.GetFileMD5(1), "");
  EXPECT_EQ(message.GetCancelCount(), 2);
  // 4294967303 is 2^32 + 7, so an id cut to 32 bits would read as 7 and look the same as entry 0.
  EXPECT_EQ(message.GetCancelMsgId(1), 4294967303LL);
  EXPECT_EQ(message.GetTop(), "true");           // a Boolean gives its JSON text
  EXPECT_EQ(message.GetNotifyStyle(), "2");      // so does a number
  EXPECT_EQ(message.GetSendTime(), "2026-12-01 10:00:00");

  // SetTop stores text: the Boolean true from the input is replaced by the string "false".
  // SetIsDiscard and SetStatus keep a real Boolean and a number, which the checks on the stored
  // JSON tell apart.
  message.SetTop(false);
  message.SetIsDiscard(true);
  message.SetStatus(3);
  message.SetLocalContent("/f/a.txt");
  message.SetLocalImagePath("/f/1.png");
  // ClearImage empties the image address but leaves the member in place, and the local path set
  // just before it survives.
  message.ClearImage();
  message.SetFileLocalContent(1, "/f/b.doc");
  message.SetFileDownError(0, "boom");
  message.SetFileLocalContent(5, "ignored");  // no such item: nothing happens
  const Json stored = Json::parse(message.AsJson());
  EXPECT_EQ(stored["top"], "false");
  EXPECT_EQ(stored["isDiscard"], true);
  EXPECT_EQ(stored["status"], 3);
  EXPECT_EQ(stored["localContent"], "/f/a.txt");
  EXPECT_EQ(stored["digest"]["image"], "");
  EXPECT_EQ(stored["digest"]["localImagePath"], "/f/1.png");
  EXPECT_EQ(stored["fileList"][1]["localContent"], "/f/b.doc");
  EXPECT_EQ(stored["fileList"][0]["downFileError"], "boom");
  // The write to index 5 did not lengthen the list either.
  EXPECT_EQ(stored["fileList"].size(), 2u);
  EXPECT_EQ(stored["extra"]["k"], 1);  // unknown members stay
  EXPECT_EQ(stored["msgId"], 4294967297LL);
}

TEST(VLMessage, MissingParts) {
  // The list here is the string "7", not an array holding 7, so it must count as no cancel ids at
  // all.
  TVLMessage message(Json::parse(R"({"msgId": -1, "customContent": {"msgIdList": "7"}})"));
  EXPECT_EQ(message.GetMsgId(), -1);
  EXPECT_EQ(message.GetImageFormat(), "");
  EXPECT_EQ(message.GetDigestType(), "");
  EXPECT_EQ(message.GetFileCount(), 0);
  EXPECT_EQ(message.GetCancelCount(), 0);  // not an array
  EXPECT_EQ(message.GetTop(), "");
  // Neither call may create a digest in a message that came without one.
  message.ClearImage();
  message.SetLocalImagePath("x");
  EXPECT_FALSE(Json::parse(message.AsJson()).contains("digest"));
  // The constructor turns a root that is not an object into an empty message, whereas FromText
  // returns null for such text.
  EXPECT_EQ(TVLMessage(Json::parse("[1,2]")).AsJson(), "{}");
  EXPECT_EQ(TVLMessage(Json::object()).GetMsgId(), 0);
}

TEST(VLMessage, StoredTextEscapesWhatJsonRequiresAndReadsOldText) {
  TVLMessage message(Json::object());
  message.SetLocalContent("say \"hi\" \\ line1\nline2\t中文");
  const std::string text = message.AsJson();
  // In this raw string the backslashes are part of the expected text: quote, backslash, newline
  // and tab are escaped, while the Chinese characters stay as they are.
  EXPECT_EQ(text, R"({"localContent":"say \"hi\" \\ line1\nline2\t中文"})");
  // A strict reader accepts it and gets the same characters back.
  EXPECT_EQ(Json::parse(text)["localContent"], "say \"hi\" \\ line1\nline2\t中文");

  // Text stored by earlier versions carries raw control characters.
  const auto old = TVLMessage::FromText("{\"content\":\"a\nb\r\x01\",\"msgId\":5,\"q\":\"\\\"\n\"}");
  // The lines below dereference the pointer, so a failed parse has to end the test here.
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->GetContent(), "a\nb\r\x01");
  EXPECT_EQ(old->GetMsgId(), 5);
  // The value holds an escaped quote followed by a raw newline. The escaped quote must not be
  // taken for the end of the string, or the newline would be handled as if it stood outside it.
  EXPECT_EQ(old->Object()["q"], "\"\n");
  EXPECT_EQ(TVLMessage::FromText("not json"), nullptr);
  EXPECT_EQ(TVLMessage::FromText("[1]"), nullptr);
}

TEST(FeedbackInfo, JsonAndPipeForms) {
  push::TFeedbackInfo receipt;
  receipt.SetMsgId(5);
  receipt.SetStatus(2);
  // A path that was never set is still written, as an empty string.
  EXPECT_EQ(Json::parse(receipt.AsJson()), Json::parse(R"({"MsgId":5,"Status":2,"FilePath":""})"));

  // The receipt is JSON text inside a JSON string, so it is decoded twice: once here and once in
  // FromFeedbackValue, which also takes a plain object.
  const Json asString = Json::parse(R"({"Feedback":"{\"MsgId\":4294967297,\"Status\":1,\"FilePath\":\"/a\"}"})");
  const auto fromString = push::TFeedbackInfo::FromFeedbackValue(asString["Feedback"]);
  EXPECT_EQ(fromString->GetMsgId(), 4294967297LL);
  EXPECT_EQ(fromString->GetStatus(), 1);
  EXPECT_EQ(fromString->GetFilePath(), "/a");
  const auto fromObject = push::TFeedbackInfo::FromFeedbackValue(Json::parse(R"({"MsgId":9})"));
  EXPECT_EQ(fromObject->GetMsgId(), 9);
  EXPECT_EQ(fromObject->GetStatus(), 0);
  // Unreadable text gives a receipt with id 0 and not a null pointer, so the result can be
  // dereferenced.
  EXPECT_EQ(push::TFeedbackInfo::FromFeedbackValue(Json("garbage"))->GetMsgId(), 0);
}

}  // namespace
