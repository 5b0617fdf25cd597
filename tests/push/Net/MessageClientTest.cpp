// The fetch cycle end to end: fake server -> protocol and parsers -> data.db,
// Files/ and the consumer's state file, read back with the table reader.
#include <gtest/gtest.h>

#include "FakeMessageServer.h"
#include "NetTestSupport.h"
#include "base/codecs/Base64.h"
#include "push/Core/MessageClient.h"
#include "push/Core/Protocol/MessageParse.h"
#include "support/TestSupport.h"

namespace {

using push::Json;
using fakeserver::FakeMessageServer;
using fakeserver::ServedFile;
namespace fs = std::filesystem;

// One stored record as the reader sees it.
struct StoredRecord {
  std::int64_t msgId;
  std::string bizType, top, contentType, sendTime;
  Json message;
};

class MessageClientTest : public ::testing::Test {
 protected:
  FakeMessageServer server;
  const fs::path serviceDir = vltest::TempDir() / "service";
  const fs::path dataDir = serviceDir / "data";
  const fs::path filesDir = serviceDir / "Files";
  push::TProtocol protocol{serviceDir};
  std::unique_ptr<push::TMessageClient> client;

  void SetUp() override {
    server.Start();
    protocol.SetHost(server.BaseUrl());
    protocol.SetFileHost(server.FileHost());
    Restart();
  }

  // A new client, as after a service restart.
  void Restart() {
    client = std::make_unique<push::TMessageClient>(dataDir);
    client->SetProtocol(&protocol);
  }

  // Every record of a consumer's data.db, through a read-only reader.
  std::vector<StoredRecord> Stored(push::IConsumer& consumer) {
    bigtable::TMsgTable reader(dataDir / consumer.GetDataId() / "data.db", bigtable::TFileOpenMode::ReadOnly);
    std::vector<StoredRecord> records;
    for (bool found = reader.FindAllAndFirst(false); found && !reader.Eof(); reader.Next()) {
      records.push_back({reader.MsgID(), reader.BizType(), reader.Top(), reader.ContentType(), reader.SendTime(),
                         Json::parse(reader.MessageText())});  // strict JSON
    }
    return records;
  }

  std::int64_t StoredOffset(push::IConsumer& consumer) {
    const auto state = push::LoadJsonFile(dataDir / consumer.GetDataId() / push::kConsumerInternalFileName);
    return state ? push::JsonToInteger(state->contains("offset") ? &state->at("offset") : nullptr) : -1;
  }

  std::vector<std::int64_t> StoredIds(push::IConsumer& consumer) {
    std::vector<std::int64_t> ids;
    for (const auto& record : Stored(consumer)) ids.push_back(record.msgId);
    return ids;
  }
};

TEST_F(MessageClientTest, BatchesAreStoredOnceWithTheOffset) {
  auto consumer = push_test::MakeLoginConsumer(dataDir);
  consumer->SetOffset(50);  // a service start asks from 0 anyway
  server.QueueBatch(R"([
    {"msgId":1,"bizType":"notice","contentType":"1","content":"line1\nline2 \"q\" 中文","top":"true",
     "notifyStyle":"2","sendTime":"2026-12-01 10:00:00","expireTime":"2026-12-31 00:00:00"},
    {"msgId":4294967297,"bizType":"notice"},
    {"msgId":4294967297,"bizType":"duplicate"},
    {"msgId":3,"bizType":"notice"}])");
  client->ObtainMessage(*consumer);
  EXPECT_TRUE(server.Violations().empty()) << server.Violations().front();
  EXPECT_EQ(server.Requests().at(0).Param("offset"), "0");

  const auto records = Stored(*consumer);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].msgId, 1);
  EXPECT_EQ(records[0].bizType, "notice");
  EXPECT_EQ(records[0].top, "true");
  EXPECT_EQ(records[0].contentType, "1");
  EXPECT_EQ(records[0].sendTime, "2026-12-01 10:00:00");
  EXPECT_EQ(records[0].message["content"], "line1\nline2 \"q\" 中文");
  EXPECT_EQ(records[1].msgId, 4294967297LL);  // not confused with message 1
  EXPECT_EQ(records[1].bizType, "notice");    // the first of the duplicates
  EXPECT_EQ(records[2].msgId, 3);
  EXPECT_EQ(StoredOffset(*consumer), 3);
  EXPECT_EQ(consumer->GetLastError(), "");

  // The next fetch continues from the offset; an empty batch leaves the file.
  server.QueueBatch("[]");
  const std::string before = vltest::ReadFile(dataDir / consumer->GetDataId() / "data.db");
  client->ObtainMessage(*consumer);
  EXPECT_EQ(server.Requests().at(1).Param("offset"), "3");
  EXPECT_EQ(vltest::ReadFile(dataDir / consumer->GetDataId() / "data.db"), before);
  EXPECT_EQ(StoredOffset(*consumer), 3);

  // A failing fetch keeps the offset and records the error.
  server.QueueFetch({500, "down", "text/plain"});
  client->ObtainMessage(*consumer);
  EXPECT_EQ(consumer->GetLastError(), "Exception");
  EXPECT_EQ(StoredOffset(*consumer), 3);

  // After a restart the fetch asks from 0 again and adds only what is new.
  Restart();
  server.QueueBatch(R"([{"msgId":1},{"msgId":4294967297},{"msgId":3},{"msgId":4}])");
  client->ObtainMessage(*consumer);
  EXPECT_EQ(server.Requests().back().Param("offset"), "0");
  EXPECT_EQ(StoredIds(*consumer), (std::vector<std::int64_t>{1, 4294967297LL, 3, 4}));
  EXPECT_EQ(StoredOffset(*consumer), 4);
}

TEST_F(MessageClientTest, ATableOpenedByAReceiptKeepsTheOffset) {
  auto consumer = push_test::MakeGuestConsumer(dataDir);
  consumer->SetOffset(40);
  client->GetMsgTable(consumer->GetDataId());
  server.QueueBatch(R"([{"msgId":41}])");
  client->ObtainMessage(*consumer);
  EXPECT_TRUE(server.Violations().empty()) << server.Violations().front();
  EXPECT_EQ(server.Requests().at(0).Param("offset"), "40");
  EXPECT_EQ(StoredIds(*consumer), (std::vector<std::int64_t>{41}));

  // Identifiers that are not ours never name a folder.
  EXPECT_THROW(client->GetMsgTable("../x"), std::runtime_error);
}

// A data.db that cannot be opened for writing: the table keeps nothing, so a
// fetch fails before the server is asked and the offset stays; a receipt
// and the fetch after the fault open the table again.
TEST_F(MessageClientTest, ATableThatCannotBeOpenedIsNotKeptOpen) {
  auto consumer = push_test::MakeGuestConsumer(dataDir);
  consumer->SetOffset(40);
  const fs::path db = dataDir / consumer->GetDataId() / "data.db";
  fs::create_directories(db);  // a folder where the file should be
  EXPECT_TRUE(client->GetMsgTable(consumer->GetDataId()).Table().Refused());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      client->ObtainMessage(*consumer);
      ADD_FAILURE() << "a fetch into a table that keeps nothing succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open " + db.string() + ": Is a directory");
    }
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(consumer->GetOffset(), 40);

  fs::remove(db);
  EXPECT_FALSE(client->GetMsgTable(consumer->GetDataId()).Table().Refused());  // the receipt's open
  server.QueueBatch(R"([{"msgId":41}])");
  client->ObtainMessage(*consumer);
  EXPECT_EQ(server.Requests().at(0).Param("offset"), "40");
  EXPECT_EQ(StoredIds(*consumer), (std::vector<std::int64_t>{41}));
  EXPECT_EQ(StoredOffset(*consumer), 41);
}

TEST_F(MessageClientTest, ADamagedFileMovedAsideRestartsFromOffsetZero) {
  auto consumer = push_test::MakeGuestConsumer(dataDir);
  consumer->SetOffset(40);
  fs::create_directories(dataDir / consumer->GetDataId());
  vltest::WriteFile(dataDir / consumer->GetDataId() / "data.db", std::string(64, '\x5a'));
  client->GetMsgTable(consumer->GetDataId());  // a receipt opens it first
  server.QueueBatch(R"([{"msgId":1},{"msgId":2}])");
  client->ObtainMessage(*consumer);
  EXPECT_EQ(server.Requests().at(0).Param("offset"), "0");
  EXPECT_EQ(StoredIds(*consumer), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(StoredOffset(*consumer), 2);
  // Later fetches go on from the stored offset.
  client->ObtainMessage(*consumer);
  EXPECT_EQ(server.Requests().at(1).Param("offset"), "2");
}

TEST_F(MessageClientTest, ParsersFetchFilesAndCarryOutCancelMessages) {
  const std::string pdf1 = "first pdf bytes";
  const std::string pdf2 = "second, different pdf";
  const std::string text = "content file text";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "downloaded picture";
  const std::string gif = "GIF89a decoded picture";
  server.ServeFile("docs/2020/a.pdf", {pdf1, "application/pdf"});
  server.ServeFile("other/a.pdf", {pdf2, "application/pdf"});
  server.ServeFile("docs/c.txt", {text, "text/plain"});
  server.ServeFile("p.png", {png, "image/png"});
  auto consumer = push_test::MakeLoginConsumer(dataDir);

  // First batch: attachments with and without MD5, a content file, both
  // kinds of picture, and names that must not leave Files/.
  server.QueueBatch(R"([
    {"msgId":1,"bizType":"n","top":"true","fileList":[{"filePath":"docs/2020/a.pdf","MD5":")" +
                    fakeserver::OpenSslMd5Lower(pdf1) + R"("}]},
    {"msgId":2,"bizType":"n","top":"true","fileList":[{"filePath":"other/a.pdf"},{"filePath":"x/.."},
                                                       {"filePath":"..\\..\\evil.pdf"}]},
    {"msgId":3,"bizType":"n","contentType":"3","content":"docs/c.txt","MD5":")" +
                    fakeserver::OpenSslMd5Lower(text) + R"(",
     "digest":{"type":"1","image":")" + server.FileHost() + R"(p.png","imageFormat":".png"}},
    {"msgId":4,"bizType":"n","digest":{"type":"2","image":")" + codecs::Base64EncodeText(gif) +
                    R"(","imageFormat":".gif"}},
    {"msgId":5,"bizType":"n","digest":{"type":"2","image":"AAAA","imageFormat":"/../../x"}},
    {"msgId":6,"bizType":"n","digest":{"type":"1","image":"file:///etc/passwd","imageFormat":".txt"}}])");
  client->ObtainMessage(*consumer);
  EXPECT_TRUE(server.Violations().empty()) << server.Violations().front();

  auto records = Stored(*consumer);
  ASSERT_EQ(records.size(), 6u);
  const Json& m1 = records[0].message;
  const Json& m2 = records[1].message;
  EXPECT_EQ(m1["fileList"][0]["localContent"], (filesDir / "a.pdf").string());
  EXPECT_EQ(vltest::ReadFile(filesDir / "a.pdf"), pdf1);
  // Same name, different file: a file of its own, never the first one.
  const std::string second = m2["fileList"][0]["localContent"];
  EXPECT_NE(second, (filesDir / "a.pdf").string());
  EXPECT_EQ(fs::path(second).parent_path(), filesDir);
  EXPECT_EQ(vltest::ReadFile(second), pdf2);
  EXPECT_TRUE(m2["fileList"][1].contains("downFileError"));
  EXPECT_FALSE(m2["fileList"][1].contains("localContent"));
  // "..\..\evil.pdf" keeps only its last part, inside Files/.
  EXPECT_EQ(fs::path(m2["fileList"][2]["localContent"].get<std::string>()).parent_path(), filesDir);
  EXPECT_FALSE(fs::exists(serviceDir.parent_path() / "evil.pdf"));

  EXPECT_EQ(vltest::ReadFile(records[2].message["localContent"].get<std::string>()), text);
  EXPECT_EQ(records[2].message["digest"]["localImagePath"], (filesDir / "3.png").string());
  EXPECT_EQ(vltest::ReadFile(filesDir / "3.png"), png);
  EXPECT_EQ(records[3].message["digest"]["image"], "");
  EXPECT_EQ(records[3].message["digest"]["localImagePath"], (filesDir / "4.gif").string());
  EXPECT_EQ(vltest::ReadFile(filesDir / "4.gif"), gif);
  // An unsafe picture format is skipped: nothing written, data kept.
  EXPECT_FALSE(records[4].message["digest"].contains("localImagePath"));
  EXPECT_FALSE(fs::exists(serviceDir / "x"));
  // A file:// address is never read (the failed download is only queued).
  EXPECT_FALSE(fs::exists(filesDir / "6.txt"));

  // The same message fetched again reuses its files.
  const size_t getsBefore = server.RequestsTo("/files/").size();
  Restart();
  server.QueueBatch(R"([{"msgId":1,"fileList":[{"filePath":"docs/2020/a.pdf","MD5":")" +
                    fakeserver::OpenSslMd5Lower(pdf1) + R"("}]}])");
  client->ObtainMessage(*consumer);
  EXPECT_EQ(server.RequestsTo("/files/").size(), getsBefore);

  // Second batch: cancel and cancel-top aimed at stored ids, at an id of the
  // same batch and at an unknown id.
  server.QueueBatch(R"([
    {"msgId":20,"bizType":"n","top":"true"},
    {"msgId":21,"bizType":"xms.cancel","customContent":{"msgIdList":[1,20,999]}},
    {"msgId":22,"bizType":"xms.cancelTop","customContent":{"msgIdList":[2,20,998]}}])");
  client->ObtainMessage(*consumer);
  records = Stored(*consumer);
  std::map<std::int64_t, StoredRecord> byId;
  for (const auto& record : records) byId.emplace(record.msgId, record);
  ASSERT_EQ(byId.size(), 9u);  // the control messages are stored too
  EXPECT_EQ(byId.at(1).message["isDiscard"], true);
  EXPECT_EQ(byId.at(2).top, "false");
  EXPECT_EQ(byId.at(2).message["top"], "false");
  EXPECT_FALSE(byId.at(2).message.contains("isDiscard"));
  EXPECT_EQ(byId.at(20).message["isDiscard"], true);
  EXPECT_EQ(byId.at(20).message["top"], "false");
  EXPECT_EQ(byId.at(20).top, "false");
  EXPECT_FALSE(byId.at(3).message.contains("isDiscard"));
  EXPECT_EQ(byId.at(3).top, "");
  EXPECT_EQ(StoredOffset(*consumer), 22);
}

TEST_F(MessageClientTest, AFileWaitingForItsRetryKeepsItsName) {
  server.ServeFile("q/a.pdf", {"first", "application/pdf", false, 1});  // fails once: queued
  server.ServeFile("r/a.pdf", {"second", "application/pdf"});
  auto consumer = push_test::MakeLoginConsumer(dataDir);
  server.QueueBatch(R"([{"msgId":1,"fileList":[{"filePath":"q/a.pdf"}]},
                        {"msgId":2,"fileList":[{"filePath":"r/a.pdf"}]}])");
  client->ObtainMessage(*consumer);
  const auto records = Stored(*consumer);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message["fileList"][0]["localContent"], (filesDir / "a.pdf").string());
  EXPECT_FALSE(fs::exists(filesDir / "a.pdf"));  // nothing torn left by the failure
  EXPECT_EQ(records[1].message["fileList"][0]["localContent"], (filesDir / "2_0_a.pdf").string());
  EXPECT_EQ(vltest::ReadFile(filesDir / "2_0_a.pdf"), "second");
}

// After a restart the server sends stored messages again: they are not
// parsed again, so their files are neither fetched again nor left behind
// under new names.
TEST_F(MessageClientTest, StoredMessagesAreNotParsedAgainAfterARestart) {
  server.ServeFile("docs/a.pdf", {"first pdf", "application/pdf"});
  server.ServeFile("other/a.pdf", {"second pdf", "application/pdf"});
  auto consumer = push_test::MakeLoginConsumer(dataDir);
  const std::string batch = R"([{"msgId":1,"fileList":[{"filePath":"docs/a.pdf"}]},
                                {"msgId":2,"fileList":[{"filePath":"other/a.pdf"}]})";
  server.QueueBatch(batch + "]");
  client->ObtainMessage(*consumer);
  const auto gets = server.RequestsTo("/files/").size();
  EXPECT_EQ(gets, 2u);
  const auto filesBefore = std::distance(fs::directory_iterator(filesDir), fs::directory_iterator());
  const Json storedBefore = Stored(*consumer)[1].message;

  // A new service: a new protocol too, which knows nothing of the files of
  // the earlier run.
  push::TProtocol restarted{serviceDir};
  restarted.SetHost(server.BaseUrl());
  restarted.SetFileHost(server.FileHost());
  Restart();
  client->SetProtocol(&restarted);
  server.QueueBatch(batch + R"(,{"msgId":3}])");
  client->ObtainMessage(*consumer);
  EXPECT_EQ(server.RequestsTo("/v1/").back().Param("offset"), "0");
  EXPECT_EQ(server.RequestsTo("/files/").size(), gets);
  EXPECT_EQ(std::distance(fs::directory_iterator(filesDir), fs::directory_iterator()), filesBefore);
  EXPECT_EQ(StoredIds(*consumer), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(Stored(*consumer)[1].message, storedBefore);
  EXPECT_EQ(StoredOffset(*consumer), 3);
}

// Items of the data array that are not objects are passed over; the offset
// is the id of the last message seen, wherever the junk stands.
TEST_F(MessageClientTest, TheOffsetIsTheLastMessageSeen) {
  auto consumer = push_test::MakeGuestConsumer(dataDir);
  const std::pair<const char*, std::int64_t> batches[] = {
      {R"([{"msgId":7},42])", 7},
      {R"(["x",{"msgId":9},null,[1]])", 9},
      {R"([1,2])", 9},  // no message: the offset stays
  };
  for (const auto& [batch, offset] : batches) {
    server.QueueBatch(batch);
    client->ObtainMessage(*consumer);
    EXPECT_EQ(StoredOffset(*consumer), offset) << batch;
  }
  EXPECT_EQ(StoredIds(*consumer), (std::vector<std::int64_t>{7, 9}));
}

TEST(MessageParse, SafeNames) {
  EXPECT_EQ(push::AttachmentFileName("docs/2020/a.pdf"), "a.pdf");
  EXPECT_EQ(push::AttachmentFileName("docs\\b.doc"), "b.doc");
  EXPECT_EQ(push::AttachmentFileName("plain.txt"), "plain.txt");
  for (const char* bad : {"", "docs/", "a/.", "a\\..", "..", "."}) EXPECT_FALSE(push::AttachmentFileName(bad)) << bad;
  for (const char* good : {"", ".png", ".a", ".0123456789"}) EXPECT_TRUE(push::IsSafeImageFormat(good)) << good;
  for (const char* bad : {".", "png", ".01234567890", "./x", ".p/g", "/../x", ".p\\g", ".p g"})
    EXPECT_FALSE(push::IsSafeImageFormat(bad)) << bad;
}

}  // namespace
