// The fallback download object against the fake upgrade server: the ranges
// it asks for, its description file, redirects, status texts and plain mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "FakeUpgradeServer.h"
#include "QPUpdate/Voreltabgup/IdHttpObj.h"
#include "QPUpdate/common/ProxyPeers.h"
#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace voreltabgup;
using namespace voreltabgup::idhttp;
using fakeupgrade::FileOptions;
using httpobj::IHttpClientObject;
using httpobj::THttpWorkStep;

namespace {

// The generator's sequence is fixed for a given seed, so each run downloads the same bytes and a
// failure can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Each test gets its own server, folder and download object. Members are destroyed in reverse
// order, so object_, declared last, lets go before server_ does.
class FallbackDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = server_.Start();
    dir_ = vltest::TempDir() / ("fb-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
    target_ = dir_ / "1001_1_2_0.dat";
    // This path is not handed to the object: DownloadFile gets the target alone, and the tests
    // expect the description beside it with the extension .cfg.
    cfg_ = dir_ / "1001_1_2_0.cfg";
    object_ = CreateIdHttpObj();
    // A fatal failure in SetUp keeps the test body from running with an object that was not
    // initialised.
    ASSERT_TRUE(object_->Init("ProxyEnable=0;"));
    options_.lastModified = "Tue, 01 Dec 2026 08:30:00 GMT";
  }
  std::string Url(const std::string& path = "/p/a.dat") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Cfg(const char* key) const { return platform::IniFile(cfg_).ReadString("DownloadInfo", key, "<none>"); }
  // Lists the Range values of the GETs in the order received. The HEAD is left out, and a GET
  // without a range shows up as an empty string.
  std::vector<std::string> Ranges() {
    std::vector<std::string> r;
    for (const auto& q : server_.FileRequests())
      if (q.method == "GET") r.push_back(q.range);
    return r;
  }

  fakeupgrade::FakeUpgradeServer server_;
  int port_ = 0;
  fs::path dir_, target_, cfg_;
  FileOptions options_;
  intf::IntfPtr<IIdHttpObj> object_;
};

// The four downloads build on each other: each starts from the target and description the previous
// one left, with the request list cleared in between so that Ranges() shows one download at a
// time.
TEST_F(FallbackDownload, RangesDescriptionAndCompleteFile) {
  const std::string bytes = RandomBytes(1048576, 1);
  server_.AddFile("/p/a.dat", bytes, options_);
  ASSERT_TRUE(object_->DownloadFile(Url(), target_.string())) << object_->GetErrorText();
  // Range ends are inclusive, so the first request covers 524289 bytes and the second starts at
  // 524289. Its end, 1048576, is the file size and thus one past the last byte; the server stops
  // at the end of the file.
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=0-524288", "bytes=524289-1048576"}));
  EXPECT_TRUE(vltest::ReadFile(target_) == bytes);
  EXPECT_EQ(Cfg("FileName"), "1001_1_2_0.dat");
  EXPECT_EQ(Cfg("FileSize"), "1048576");
  EXPECT_EQ(Cfg("LastModTime"), "2026-12-01 08:30:00");
  EXPECT_EQ(Cfg("Status"), "2");
  EXPECT_EQ(Cfg("md5"), fakeupgrade::Md5Hex(bytes));

  // Complete with status 2 and the same date: not fetched again.
  server_.ClearFileRequests();
  ASSERT_TRUE(object_->DownloadFile(Url(), target_.string()));
  EXPECT_TRUE(Ranges().empty());

  // A partial file continues from its size.
  vltest::WriteFile(target_, bytes.substr(0, 600000));
  // Status 2 marked the finished file above, so it is set back to 1 along with the shortened file.
  platform::ini::WriteString(cfg_, "DownloadInfo", "Status", "1");
  server_.ClearFileRequests();
  ASSERT_TRUE(object_->DownloadFile(Url(), target_.string())) << object_->GetErrorText();
  // The 448576 missing bytes fit into one request.
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=600000-1048576"}));
  EXPECT_TRUE(vltest::ReadFile(target_) == bytes);

  // A changed Last-Modified drops the partial file and starts at 0.
  vltest::WriteFile(target_, bytes.substr(0, 600000));
  platform::ini::WriteString(cfg_, "DownloadInfo", "Status", "1");
  options_.lastModified = "Wed, 02 Dec 2026 08:30:00 GMT";
  // Only the date changes, not the bytes, so the restart can be seen in the ranges and not in the
  // content.
  server_.SetFileOptions("/p/a.dat", options_);
  server_.ClearFileRequests();
  ASSERT_TRUE(object_->DownloadFile(Url(), target_.string())) << object_->GetErrorText();
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=0-524288", "bytes=524289-1048576"}));
  EXPECT_TRUE(vltest::ReadFile(target_) == bytes);
  EXPECT_EQ(Cfg("LastModTime"), "2026-12-02 08:30:00");
  EXPECT_EQ(Cfg("FileSize"), "1048576");
}

// All cases run on the same object, so each must leave its own code and text in place of those of
// the case before.
TEST_F(FallbackDownload, FailuresAndTheirTexts) {
  const std::string bytes = RandomBytes(700000, 2);
  struct Case {
    const char* name;
    FileOptions options;
    int code;
    // A null text means that only the code is checked for that row.
    const char* text;
  } cases[] = {
      {"404", [] { FileOptions o; o.status = 404; return o; }(), 404,
       "升级网络路径URL下升级包文件不存在，请与服务商联系。"},
      {"500", [] { FileOptions o; o.status = 500; return o; }(), 500, "网络连接失败，请检查服务器信息配置及网络通信状况。"},
      {"200 to a range", [] { FileOptions o; o.ranges = FileOptions::Ranges::Ignore; return o; }(), 200, nullptr},
      {"misplaced range", [] { FileOptions o; o.ranges = FileOptions::Ranges::WrongStart; return o; }(), 206,
       nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.options.lastModified = options_.lastModified;
    server_.AddFile("/p/a.dat", bytes, c.options);
    // Both files go before each case; otherwise a partial file from the last one could turn the
    // download into a continuation.
    fs::remove(target_);
    fs::remove(cfg_);
    EXPECT_FALSE(object_->DownloadFile(Url(), target_.string()));
    // A success status is not enough: 200 means the range was ignored, and a 206 that starts at
    // the wrong place is refused too.
    EXPECT_EQ(object_->GetErrorCode(), c.code);
    if (c.text != nullptr) {
      EXPECT_EQ(object_->GetErrorText(), c.text);
    }
    // The target may have been created, but no byte of a refused answer may be in it. The exists
    // check comes first because file_size throws for a missing file.
    EXPECT_EQ(fs::exists(target_) ? fs::file_size(target_) : 0u, 0u);
  }

  // Ranges past the server's file: 416 deletes the file and its description.
  FileOptions past = options_;
  // The HEAD announces 1300000 bytes while the file has 700000, so the object goes on to ask for a
  // range that starts beyond the real end.
  past.headLength = 1300000;
  server_.AddFile("/p/a.dat", bytes, past);
  fs::remove(target_);
  fs::remove(cfg_);
  EXPECT_FALSE(object_->DownloadFile(Url(), target_.string()));
  EXPECT_EQ(object_->GetErrorCode(), 416);
  EXPECT_EQ(object_->GetErrorText(), "下载文件临时文件被破坏，请重新下载。");
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(cfg_));

  // A file shorter than announced is deleted with its description.
  FileOptions shortFile = options_;
  // With one byte too many announced, the second range still starts inside the file and is
  // answered; the mismatch shows when the sizes are compared at the end.
  shortFile.headLength = 700001;
  server_.AddFile("/p/a.dat", bytes, shortFile);
  fs::remove(target_);
  fs::remove(cfg_);
  EXPECT_FALSE(object_->DownloadFile(Url(), target_.string()));
  EXPECT_EQ(object_->GetErrorText(), "[" + target_.string() + "]文件大小[700000]，与记录的服务器文件大小[700001]不一致。");
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(cfg_));
}

TEST_F(FallbackDownload, Redirects) {
  const std::string bytes = RandomBytes(300000, 3);
  server_.AddFile("/p/a.dat", bytes, options_);
  // 15 redirects are followed, 16 are not.
  for (int i = 0; i < 16; ++i)
    server_.AddRedirect("/r/" + std::to_string(i), i == 15 ? Url("/p/a.dat") : Url("/r/" + std::to_string(i + 1)));
  // Starting at /r/1 passes the redirects 1 to 15, which is exactly the limit; starting at /r/0
  // below adds the sixteenth.
  ASSERT_TRUE(object_->DownloadFile(Url("/r/1"), target_.string())) << object_->GetErrorText() << object_->GetErrorCode();
  EXPECT_TRUE(vltest::ReadFile(target_) == bytes);
  fs::remove(target_);
  fs::remove(cfg_);
  EXPECT_FALSE(object_->DownloadFile(Url("/r/0"), target_.string()));
  EXPECT_EQ(object_->GetErrorText(), "网络连接失败，请检查服务器信息配置及网络通信状况。");
  // The code left behind is that of the redirect that was not followed.
  EXPECT_EQ(object_->GetErrorCode(), 302);
}

TEST_F(FallbackDownload, PlainModeAndGet) {
  const std::string bytes = RandomBytes(900000, 4);
  server_.AddFile("/p/a.dat", bytes, options_);
  object_->SetResume(false);
  // Old content must be replaced as a whole, neither continued from its 9 bytes nor appended to.
  vltest::WriteFile(target_, "old bytes");
  ASSERT_TRUE(object_->DownloadFile(Url(), target_.string())) << object_->GetErrorText();
  // Without resume there is one GET, and it carries no Range header.
  EXPECT_EQ(Ranges(), (std::vector<std::string>{""}));
  EXPECT_TRUE(vltest::ReadFile(target_) == bytes);
  EXPECT_EQ(Cfg("Status"), "2");
  EXPECT_EQ(Cfg("md5"), fakeupgrade::Md5Hex(bytes));
  EXPECT_THROW(object_->Stop(false), std::runtime_error);

  EXPECT_TRUE(object_->Get(Url()));
  EXPECT_FALSE(object_->Get(" "));
  EXPECT_EQ(object_->GetErrorText(), "URL为空！");
}

// A stop from the working notification ends the download; with "delete
// partial" the file and its description go. Outside a download a stop is
// refused.
TEST_F(FallbackDownload, StopAndSocksProxy) {
  const std::string bytes = RandomBytes(2 * 1048576, 5);
  server_.AddFile("/p/a.dat", bytes, options_);
  try {
    object_->Stop(true);
    // Reached only when Stop did not throw; FAIL then leaves the test at once.
    FAIL() << "a stop outside a download was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "只能在THttpWorkNotify事件函数中，且AWorkStep为hwsWorking时才可以使用中断功能。");
  }
  int working = 0;
  // The stop comes from inside the first working notification, the one place where it is accepted.
  // The counter goes on counting, so a notification after the stop would show as 2 below.
  object_->SetOnWork([&](IHttpClientObject*, THttpWorkStep step, uint32_t, uint32_t, const std::string&) {
    if (step == httpobj::hwsWorking && ++working == 1) object_->Stop(true);
  });
  EXPECT_FALSE(object_->DownloadFile(Url(), target_.string()));
  EXPECT_EQ(working, 1);
  EXPECT_EQ(Ranges().size(), 1u);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(cfg_));

  // The handler is removed before the next download, which would otherwise still call it and
  // change the counter.
  object_->SetOnWork(nullptr);
  qptest::Socks5Proxy socks("", "");
  // Init is called again on the same object to switch it to the proxy, and the stopped download
  // must not keep the next one from succeeding.
  ASSERT_TRUE(object_->Init("ProxyEnable=1;ProxyMode=2;ProxyServer=127.0.0.1;ProxyPort=" +
                            std::to_string(socks.port()) + ";"));
  ASSERT_TRUE(object_->DownloadFile(Url(), target_.string())) << object_->GetErrorText();
  EXPECT_TRUE(vltest::ReadFile(target_) == bytes);
  // Four ranges of up to 524289 bytes cover the 2097152 bytes; three would reach only 1572867.
  EXPECT_GE(socks.connections(), 5);  // the HEAD and four ranges
}

// The POST operations: the encoder's body through the dump files, the
// answer into the response form, the kept cookie, the answer replacing the
// request file, and the failure texts.
TEST_F(FallbackDownload, PostsThroughDumpFiles) {
  const fs::path upload = dir_ / "upload.bin";
  vltest::WriteFile(upload, "file bytes\x01\x02");
  fakeupgrade::Reply reply;
  reply.headLines = {{"Set-Cookie", "sid=42; Path=/"}};
  reply.body = "answer bytes";
  server_.SetReply(reply);
  object_->SetTempFolder((dir_ / "temp").string() + "/");
  // Keeps the dumps on disk so that they can be compared with what was sent and received.
  object_->SetDeleteTempFiles(false);

  auto encoder = object_->CreateEncoder();
  encoder->AddField("name", "值");
  encoder->AddFile("File0", upload.string());
  std::string body;
  // The expected body is taken before the POST, from the same encoder and so with the same
  // boundary.
  encoder->SaveToStream(body);
  auto decoder = object_->CreateDecoder();
  ASSERT_TRUE(object_->Post(Url("/post"), encoder.get(), true, decoder.get())) << object_->GetErrorText();
  EXPECT_EQ(decoder->RawText(), "answer bytes");
  EXPECT_EQ(object_->GetResponseCode(), 200);

  // The dumps hold what was sent and received, under their fixed names.
  auto only = [](const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u) << folder;
    // The count above is checked with EXPECT because ASSERT cannot be used in a function that
    // returns a value; an empty folder therefore needs a path to return.
    return files.empty() ? fs::path() : files[0];
  };
  const fs::path sent = only(dir_ / "temp" / "Requset"), received = only(dir_ / "temp" / "Response");
  EXPECT_TRUE(vltest::ReadFile(sent) == body);
  EXPECT_EQ(vltest::ReadFile(received), "answer bytes");
  const std::regex guid(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
  EXPECT_TRUE(std::regex_match(sent.filename().string(), std::regex(R"(\{.{36}\}\.q20\d{12})")))
      << sent.filename();
  // Where the request's name has a q before its 14 digits, the response's has one or two digits.
  EXPECT_TRUE(std::regex_match(received.filename().string(), std::regex(R"(\{.{36}\}\.\d{1,2}20\d{12})")))
      << received.filename();
  // The patterns above check only the length between the braces; this one checks the upper-case
  // hex groups.
  EXPECT_TRUE(std::regex_search(sent.filename().string(), guid));

  std::vector<fakeupgrade::ReceivedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].multipart);
  EXPECT_EQ(requests[0].fieldName, "File0");
  EXPECT_EQ(requests[0].fileName, upload.string());
  EXPECT_EQ(requests[0].document, "file bytes\x01\x02");
  EXPECT_EQ(requests[0].Header("Content-Type"), encoder->GetContentType());

  // The kept cookie goes with the next POST; the answer replaces the request
  // file of a POST to the default URL; dumps go when asked.
  object_->SetDeleteTempFiles(true);
  // One file serves both ways: it holds the encoded body for the POST and the answer afterwards.
  const fs::path exchange = dir_ / "exchange.bin";
  encoder->SaveToFile(exchange.string());
  object_->SetUrl(Url("/post2"));
  ASSERT_TRUE(object_->PostFile(exchange.string(), false)) << object_->GetErrorText();
  EXPECT_EQ(vltest::ReadFile(exchange), "answer bytes");
  requests = server_.Requests();
  // The server's list keeps growing, so the second POST is at index 1.
  ASSERT_EQ(requests.size(), 2u);
  // The cookie goes back exactly as it was set, with its Path attribute.
  EXPECT_EQ(requests[1].Header("Cookie"), "sid=42; Path=/");
  EXPECT_EQ(requests[1].path, "/post2");
  EXPECT_FALSE(requests[1].multipart);  // a file is posted as it is, without a content type
  ASSERT_TRUE(object_->Post(Url("/post"), encoder.get(), false, decoder.get()));
  // Only the kept dumps of the first POST are left.
  EXPECT_EQ(only(dir_ / "temp" / "Requset"), sent);
  // The helper also expects a single file, so a dump left by either later POST would fail here.
  EXPECT_EQ(only(dir_ / "temp" / "Response"), received);
}

TEST_F(FallbackDownload, PostFailures) {
  const fs::path request = dir_ / "request.bin";
  vltest::WriteFile(request, "x");
  const int closedPort = qptest::FreePort();
  struct Case {
    const char* name;
    fakeupgrade::Reply reply;
    std::string url;
    std::string requestFile;
    // The code is 1 in each row, unlike in downloads, where it is the HTTP status; here the status
    // appears only in the text.
    int32_t code;
    std::string text;
  } cases[] = {
      {"status 500", fakeupgrade::Reply{500, {}, "oops", 0}, Url("/post"), request.string(), 1,
       "数据通讯中断，Http错误码为[500]！"},
      {"nobody listens", fakeupgrade::Reply{}, "http://127.0.0.1:" + std::to_string(closedPort) + "/post",
       request.string(), 1, "网络连接中断，Http错误码为[0]！"},
      {"server stalls", fakeupgrade::Reply{200, {}, "late", 4000}, Url("/post"), request.string(), 1,
       "通讯连接超时，Http错误码为[0]！"},
      {"no request file", fakeupgrade::Reply{}, Url("/post"), (dir_ / "missing.bin").string(), 1,
       "请求文件[" + (dir_ / "missing.bin").string() + "]不存在，请检查！"},
  };
  // The stalling row depends on this: the time limit must run out before the delayed reply
  // arrives.
  object_->SetTimeOut(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetReply(c.reply);
    // The answer gets a file of its own, because request.bin is used again by the following rows.
    EXPECT_FALSE(object_->PostFile(c.url, c.requestFile, false, (dir_ / "response.bin").string()));
    EXPECT_EQ(object_->GetErrorCode(), c.code);
    EXPECT_EQ(object_->GetErrorText(), c.text);
  }
}

}  // namespace
