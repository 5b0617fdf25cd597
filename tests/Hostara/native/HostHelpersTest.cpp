/*
 * Tests the index-field readers and writers, the small host helpers and the background fetch of a
 * version text. The index tests write fields into a string stream and read them back in the same
 * order, since nothing in the stream names a field's type. The fetch tests run a local HTTP server
 * on a thread of its own. A fetch works in the background, puts its answer into a shared stream
 * object and sets a named event, on which the test waits.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>
#include <thread>

#include "Hostara/core/DialogService.h"
#include "Hostara/native/u_cefResHandle.h"
#include "platform/NamedEvent.h"
#include "support/TestSupport.h"

namespace {

TEST(IndexFields, NumbersAndTextsRoundTrip) {
  std::stringstream s;
  hostara::WriteIndexInt(s, -2);
  hostara::WriteIndexInt64(s, 0x0102030405060708LL);
  hostara::WriteIndexByte(s, 0xAB);
  // Numbers are stored low byte first: -2 is FE FF FF FF, and the 64-bit number follows directly
  // at offset 4, without padding.
  EXPECT_EQ(s.str().substr(0, 4), std::string("\xFE\xFF\xFF\xFF", 4));
  EXPECT_EQ(s.str().substr(4, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  // 65520 is written in the long form and refused as a 16-bit length, so 65519 and 65520 check
  // both sides of that border.
  const size_t sizes[] = {0, 1, 65519, 65520, 70000};
  for (size_t n : sizes) hostara::WriteIndexText(s, std::string(n, static_cast<char>('a' + n % 26)));
  EXPECT_EQ(hostara::ReadIndexInt(s), -2);
  EXPECT_EQ(hostara::ReadIndexInt64(s), 0x0102030405060708LL);
  EXPECT_EQ(hostara::ReadIndexByte(s), 0xAB);
  for (size_t n : sizes) EXPECT_EQ(hostara::ReadIndexText(s), std::string(n, static_cast<char>('a' + n % 26))) << n;
  // Every field has been consumed by now, so one more read must throw instead of returning a
  // made-up value.
  EXPECT_THROW(hostara::ReadIndexByte(s), std::runtime_error);

  // The encoded forms: an empty text is two zero bytes, a long one 65535
  // and a 32-bit length.
  std::stringstream e;
  hostara::WriteIndexText(e, "");
  EXPECT_EQ(e.str(), std::string("\0\0", 2));
  std::stringstream l;
  hostara::WriteIndexText(l, std::string(65520, 'x'));
  // 65520 is 0xFFF0, so after the FF FF marker the 32-bit length reads F0 FF 00 00. The whole
  // field is one byte longer than this 6-byte prefix and the text together.
  EXPECT_EQ(l.str().substr(0, 6), std::string("\xFF\xFF\xF0\xFF\x00\x00", 6));
  EXPECT_EQ(l.str().size(), 6u + 65520 + 1);
}

TEST(IndexFields, BadLengthsAndShortStreams) {
  // A text of 65520 bytes already takes the long form and only 65535 announces it, so these two
  // values are invalid as 16-bit lengths. The reader must refuse them with this exact message.
  for (uint16_t n : {65520, 65534}) {
    std::stringstream s(std::string(reinterpret_cast<const char*>(&n), 2) + "rest");
    try {
      hostara::ReadIndexText(s);
      ADD_FAILURE() << n;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "读字符串错.");
    }
  }
  // A damaged 32-bit length does not allocate what the stream does not hold.
  std::stringstream huge(std::string("\xFF\xFF\xFF\xFF\xFF\xFF", 6) + "abc");
  EXPECT_THROW(hostara::ReadIndexText(huge), std::runtime_error);
  // The prefix promises 5 bytes but only 3 follow; the shorter text must not be handed back as if
  // it were whole.
  std::stringstream cut(std::string("\x05\x00", 2) + "abc");
  EXPECT_THROW(hostara::ReadIndexText(cut), std::runtime_error);
}

TEST(HostHelpers, NamesGuidsAndErrorBox) {
  const std::string name = hostara::NewTempFileName(".jpg");
  EXPECT_EQ(name.rfind(hostara::GetTempDir() + "{", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 5), "}.jpg");
  const std::string guid = hostara::NewGuidText();
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters; the digits are upper case.
  EXPECT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.find_first_of("abcdef"), std::string::npos);
  EXPECT_NE(guid, hostara::NewGuidText());

  struct Recorder : hostara::IDialogService {
    void ShowError(const std::string& text, const std::string& caption) override { shown.emplace_back(text, caption); }
    std::vector<std::pair<std::string, std::string>> shown;
  };
  auto recorder = std::make_shared<Recorder>();
  // SetDialogService hands back the service it replaces. It is restored after the call, so that
  // later tests in this process do not report to this recorder.
  auto previous = hostara::SetDialogService(recorder);
  hostara::ShowErrorBox("下载失败");
  hostara::SetDialogService(previous);
  ASSERT_EQ(recorder->shown.size(), 1u);
  EXPECT_EQ(recorder->shown[0].first, "下载失败");
  EXPECT_EQ(recorder->shown[0].second, "错误");
}

class HostVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/version.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("2024.01.31", "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      res.set_content("late", "text/plain");
    });
    // The system picks a free port, and it is known before the listening thread starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    vltest::WaitUntil([this] { return server_.is_running(); });
  }
  void TearDown() override {
    // listen_after_bind returns only once the server has stopped, so joining first would wait
    // forever.
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HostVersion, FetchSetsTheEventInEveryCase) {
  auto event = platform::NamedEvent::Create("VerEvt", platform::EventReset::Manual, true);
  auto stream = std::make_shared<hostara::TVersionStream>();
  stream->data = "old";
  auto fetch = hostara::TGetHostVersion::Create(true, stream, Url("/version.txt"), "VerEvt");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stream->Text(), "old");  // a suspended fetch has not started
  fetch->Start();
  ASSERT_TRUE(vltest::WaitUntil([&] { return stream->Text() == "2024.01.31"; }));
  ASSERT_TRUE(event->Wait(vltest::kHangBound));

  for (const std::string& url : {std::string("not a url"), Url("/absent")}) {
    // The event is a manual-reset one and stays set after a wait; without this reset the signal of
    // the previous fetch would satisfy the next wait.
    event->Reset();
    auto s = std::make_shared<hostara::TVersionStream>();
    s->data = "old";
    // The returned fetch is dropped at once, yet it must run to its end. A malformed address and a
    // path without a handler (404) both have to clear the old text and still set the event.
    hostara::TGetHostVersion::Create(false, s, url, "VerEvt");
    ASSERT_TRUE(event->Wait(vltest::kHangBound)) << url;
    EXPECT_EQ(s->Text(), "") << url;
  }
}

// The caller may stop waiting and let go of the stream before the fetch ends.
TEST_F(HostVersion, CallerMayLeaveBeforeTheEnd) {
  auto event = platform::NamedEvent::Create("VerEvt2", platform::EventReset::Manual, false);
  {
    // This is the test's own reference. The block ends while the server still sleeps its 300 ms,
    // so the fetch has to live on the reference it was given.
    auto stream = std::make_shared<hostara::TVersionStream>();
    hostara::TGetHostVersion::Create(false, stream, Url("/slow"), "VerEvt2");
    EXPECT_FALSE(event->Wait(std::chrono::milliseconds(10)));  // a short look: the slow fetch has not ended
  }
  ASSERT_TRUE(event->Wait(vltest::kHangBound));
}

}  // namespace
