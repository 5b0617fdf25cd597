// The service's HTTP client against the fake upgrade server on 127.0.0.1:
// the resumable download's range decisions as the server saw them, the
// bytes that end up in the target, failures and their texts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "FakeUpgradeServer.h"
#include "QPUpdate/Voreltabgup/HttpClientImpl.h"
#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace voreltabgup;
using fakeupgrade::FileOptions;
using fakeupgrade::FileRequest;

namespace {

const char kLastModified[] = "Tue, 01 Dec 2026 08:30:00 GMT";
const int64_t kLastModifiedSeconds = 1796113800;  // the same moment

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

int64_t MTime(const fs::path& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch())
      .count();
}

void WriteSide(const fs::path& side, const std::string& contentLen, const std::string& lastModified,
               const std::string& downloaded) {
  platform::IniFile ini(side);
  ini.WriteString("server", "ContentLen", contentLen);
  ini.WriteString("server", "LastModified", lastModified);
  ini.WriteString("download", "downloadedSize", downloaded);
  vltest::WriteFile(side, ini.Text());
}

class HttpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = server_.Start();
    dir_ = vltest::TempDir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    target_ = dir_ / "pkg.dat";
    client_ = NewHttpClient();
    client_->SetResume(true);
    client_->SetAccessType(0);
    SetShortDownloadRetryDelay(std::chrono::milliseconds(20));
  }
  void TearDown() override { SetShortDownloadRetryDelay(std::chrono::milliseconds(1000)); }

  std::string Url(const std::string& path = "/p/pkg.dat") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int32_t Run() {
    reports_.clear();
    return client_->Download(Url(), target_.string(),
                             [this](const THttpDownloadInfo& info, bool&) { reports_.push_back(info); }, 7, nullptr);
  }
  std::vector<FileRequest> Gets() {
    std::vector<FileRequest> gets;
    for (const auto& r : server_.FileRequests())
      if (r.method == "GET") gets.push_back(r);
    return gets;
  }
  std::string ErrorText() const {
    for (const auto& r : reports_)
      if (r.Step == hdsError) return r.Message;
    return {};
  }
  fs::path Partial() const { return target_.string() + ".tmp"; }
  fs::path Side() const { return target_.string() + ".sdc"; }

  fakeupgrade::FakeUpgradeServer server_;
  int port_ = 0;
  fs::path dir_, target_;
  IntfPtr<IHttpClient> client_;
  std::vector<THttpDownloadInfo> reports_;
};

// The partial file, its side file and the server decide where the
// transfer starts; whatever the start, the target ends up byte for byte the
// server's file with its date, and neither side file nor partial file stays.
TEST_F(HttpDownload, ResumeDecisions) {
  const std::string bytes = RandomBytes(1000000, 1);
  struct Case {
    const char* name;
    FileOptions::Ranges ranges;
    size_t partial;            // bytes of the partial file (0: none)
    const char* contentLen;    // of the side file
    const char* downloaded;
    const char* expectedRange; // of the GET
    int gets;
  } cases[] = {
      {"resumes one buffer early", FileOptions::Ranges::Honour, 300000, "1000000", "300000", "bytes=168928-", 1},
      {"side file position wins", FileOptions::Ranges::Honour, 400000, "1000000", "300000", "bytes=168928-", 1},
      {"small partial starts at 0", FileOptions::Ranges::Honour, 131072, "1000000", "131072", "", 1},
      {"changed length starts at 0", FileOptions::Ranges::Honour, 300000, "999999", "300000", "", 1},
      {"no partial", FileOptions::Ranges::Honour, 0, "", "", "", 1},
      {"200 to a range rewrites from 0", FileOptions::Ranges::Ignore, 300000, "1000000", "300000", "bytes=168928-", 1},
      {"wrong Content-Range refetches", FileOptions::Ranges::WrongStart, 300000, "1000000", "300000", "bytes=168928-",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileOptions options;
    options.ranges = c.ranges;
    options.lastModified = kLastModified;
    server_.AddFile("/p/pkg.dat", bytes, options);
    server_.ClearFileRequests();
    client_->DeleteDownloadFiles(target_.string());
    if (c.partial != 0) {
      // The partial file's tail is garbage: the resume must overwrite it.
      std::string partial = bytes.substr(0, c.partial);
      std::fill(partial.end() - 1000, partial.end(), 'x');
      if (std::string(c.expectedRange).empty() || c.ranges != FileOptions::Ranges::Honour)
        partial = RandomBytes(c.partial, 9);
      vltest::WriteFile(Partial(), partial);
      WriteSide(Side(), c.contentLen, "2026-12-01 08:30:00", c.downloaded);
    }
    ASSERT_EQ(Run(), 0) << ErrorText();
    const auto gets = Gets();
    ASSERT_EQ(static_cast<int>(gets.size()), c.gets);
    EXPECT_EQ(gets.front().range, c.expectedRange);
    if (c.gets == 2) {
      EXPECT_EQ(gets.back().range, "");
    }
    EXPECT_TRUE(vltest::ReadFile(target_) == bytes);
    EXPECT_EQ(MTime(target_), kLastModifiedSeconds);
    EXPECT_FALSE(fs::exists(Partial()));
    EXPECT_FALSE(fs::exists(Side()));
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.front().Step, hdsStart);
    EXPECT_EQ(reports_.back().Step, hdsEnd);
    EXPECT_EQ(reports_.back().Result, 0);
    EXPECT_EQ(reports_.back().Position, 1000000);
    EXPECT_EQ(reports_.back().Total, 1000000);
    EXPECT_EQ(reports_.back().Tag, 7);
    EXPECT_FALSE(reports_.back().Finished);
  }
}

// A transfer broken off by the server leaves a partial file and side file
// from which the next call continues with a range; the result is the file.
TEST_F(HttpDownload, BrokenTransferResumesWithRange) {
  const std::string bytes = RandomBytes(3 * 1024 * 1024, 2);
  FileOptions options;
  options.lastModified = kLastModified;
  options.cutAt = 1500000;
  options.cutTimes = 1;
  server_.AddFile("/p/pkg.dat", bytes, options);
  EXPECT_EQ(Run(), -1);
  EXPECT_NE(ErrorText().find("从网络读取文件失败:"), std::string::npos) << ErrorText();
  ASSERT_TRUE(fs::exists(Partial()));
  const int64_t saved =
      std::stoll(platform::IniFile(Side()).ReadString("download", "downloadedSize", "-1"));
  EXPECT_GT(saved, 131072);
  EXPECT_LE(saved, 1500000);

  ASSERT_EQ(Run(), 0) << ErrorText();
  const auto gets = Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].range, "bytes=" + std::to_string(saved - 131072) + "-");
  EXPECT_TRUE(vltest::ReadFile(target_) == bytes);
}

// A target already present with the server's size and date is not fetched.
TEST_F(HttpDownload, CompleteTargetFetchesNothing) {
  const std::string bytes = RandomBytes(200000, 3);
  FileOptions options;
  options.lastModified = kLastModified;
  server_.AddFile("/p/pkg.dat", bytes, options);
  ASSERT_EQ(Run(), 0);
  ASSERT_EQ(Gets().size(), 1u);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Gets().size(), 1u);
  ASSERT_FALSE(reports_.empty());
  EXPECT_TRUE(reports_.back().Finished);
  EXPECT_EQ(reports_.back().Step, hdsEnd);

  // Another date: fetched again.
  fs::last_write_time(target_, fs::last_write_time(target_) - std::chrono::hours(1));
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Gets().size(), 2u);
}

// A kill between the last block and the rename leaves the partial file
// whole with its side file: the next call fetches nothing and renames it,
// so the target is there when the call answers success.
TEST_F(HttpDownload, CompletePartialFileIsRenamedWithoutAFetch) {
  const std::string bytes = RandomBytes(400000, 5);
  FileOptions options;
  options.lastModified = kLastModified;
  server_.AddFile("/p/pkg.dat", bytes, options);
  vltest::WriteFile(Partial(), bytes);
  WriteSide(Side(), "400000", "2026-12-01 08:30:00", "400000");
  ASSERT_EQ(Run(), 0) << ErrorText();
  EXPECT_TRUE(Gets().empty());
  ASSERT_TRUE(fs::exists(target_));
  EXPECT_TRUE(vltest::ReadFile(target_) == bytes);
  EXPECT_EQ(MTime(target_), kLastModifiedSeconds);
  EXPECT_FALSE(fs::exists(Partial()));
  EXPECT_FALSE(fs::exists(Side()));
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().Step, hdsEnd);
  EXPECT_EQ(reports_.back().Result, 0);
}

// Failures with their texts; none leaves a target behind.
TEST_F(HttpDownload, FailuresAndTheirTexts) {
  const std::string bytes = RandomBytes(300000, 4);
  struct Case {
    const char* name;
    FileOptions options;
    const char* error;
    int gets;
  } cases[] = {
      {"size limit", [] { FileOptions o; o.headLength = 2097152001; return o; }(), "超过下载文件大小限制！", 0},
      {"not found", [] { FileOptions o; o.status = 404; return o; }(), "获取下载包信息失败:[404]Not Found", 0},
      {"short twice", [] { FileOptions o; o.headLength = 300001; return o; }(),
       "下载文件小于服务器上记录的大小，请重试!", 2},
      {"long", [] { FileOptions o; o.headLength = 299999; return o; }(), "下载文件大于服务器上记录的大小，请重试!",
       1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.options.lastModified = kLastModified;
    server_.AddFile("/p/pkg.dat", bytes, c.options);
    server_.ClearFileRequests();
    client_->DeleteDownloadFiles(target_.string());
    EXPECT_EQ(Run(), -1);
    EXPECT_EQ(ErrorText(), c.error);
    EXPECT_EQ(client_->GetLastError(), c.error);
    EXPECT_EQ(static_cast<int>(Gets().size()), c.gets);
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_EQ(reports_.back().Step, hdsEnd);
    EXPECT_EQ(reports_.back().Result, -1);
  }
  // The long body deleted all three files.
  EXPECT_FALSE(fs::exists(Partial()));
  EXPECT_FALSE(fs::exists(Side()));
}

// A short end is fetched again once per client: the second call's short
// end that follows a good one is retried again.
TEST_F(HttpDownload, ShortEndRetriedOnce) {
  const std::string bytes = RandomBytes(300000, 5);
  FileOptions options;
  options.lastModified = kLastModified;
  options.headLength = 300001;
  server_.AddFile("/p/pkg.dat", bytes, options);
  EXPECT_EQ(Run(), -1);
  ASSERT_EQ(Gets().size(), 2u);
  EXPECT_EQ(Gets()[1].range, "bytes=" + std::to_string(300000 - 131072) + "-");
  // The marker was cleared by the second short end: again two requests.
  server_.ClearFileRequests();
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(Gets().size(), 2u);
}

// Without resume: no HEAD, no side file, a 404 gives the status text.
TEST_F(HttpDownload, PlainDownloadAndStop) {
  client_->SetResume(false);
  const std::string bytes = RandomBytes(2 * 1024 * 1024, 6);
  FileOptions options;
  options.lastModified = kLastModified;
  server_.AddFile("/p/pkg.dat", bytes, options);
  ASSERT_EQ(Run(), 0) << ErrorText();
  EXPECT_TRUE(vltest::ReadFile(target_) == bytes);
  for (const auto& r : server_.FileRequests()) EXPECT_EQ(r.method, "GET");

  server_.ClearFileRequests();
  options.status = 404;
  server_.SetFileOptions("/p/pkg.dat", options);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(client_->GetLastError(), "[404]Not Found");
  // A refused request leaves the earlier target alone.
  EXPECT_TRUE(vltest::ReadFile(target_) == bytes);
}

// A stop asked at the first progress report ends the download with 1.
TEST_F(HttpDownload, StopFromProgress) {
  server_.AddFile("/p/pkg.dat", RandomBytes(500000, 7));
  int calls = 0;
  const int32_t r = client_->Download(
      Url(), target_.string(),
      [&](const THttpDownloadInfo& info, bool& stop) {
        ++calls;
        if (info.Step == hdsProgress) stop = true;
      },
      0, nullptr);
  EXPECT_EQ(r, 1);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_GE(calls, 3);
}

// The before-download event sees the request and may take over the range
// decision: here it asks for the bytes from 500000 of an existing partial
// file without any side file.
TEST_F(HttpDownload, BeforeDownloadEventTakesOver) {
  const std::string bytes = RandomBytes(800000, 8);
  FileOptions options;
  options.lastModified = kLastModified;
  server_.AddFile("/p/pkg.dat", bytes, options);
  vltest::WriteFile(Partial(), bytes.substr(0, 500000));
  std::string seenObject, seenVerb;
  int64_t seenLength = 0;
  client_->SetOnBeforeDownload([&](IHttpClient* sender, std::string& objectName, std::string&, int32_t& tag,
                                   const std::string& verb, THttpHeaders&, int64_t& start, int64_t& contentLength,
                                   bool& resuming, bool& handled) {
    EXPECT_EQ(sender, client_.get());
    EXPECT_EQ(tag, 7);
    seenObject = objectName;
    seenVerb = verb;
    seenLength = contentLength;
    start = 500000;
    resuming = true;
    handled = true;
  });
  ASSERT_EQ(Run(), 0) << ErrorText();
  EXPECT_EQ(seenObject, "/p/pkg.dat");
  EXPECT_EQ(seenVerb, "GET");
  EXPECT_EQ(seenLength, 800000);
  ASSERT_EQ(Gets().size(), 1u);
  EXPECT_EQ(Gets()[0].range, "bytes=500000-");
  EXPECT_TRUE(vltest::ReadFile(target_) == bytes);
}

TEST(HttpClientHelpers, TextsAndUrls) {
  EXPECT_EQ(DownloadTimeLeftText(-1), "--:--:--");
  EXPECT_EQ(DownloadTimeLeftText(3723000), "01:02:03");
  EXPECT_EQ(DownloadTimeLeftText(86400000LL * 2 + 5000), "2天 ");
  EXPECT_EQ(DownloadTimeLeftText(86400000LL * 1000), "大于999天...");
  EXPECT_EQ(DownloadSpeedText(-5), "--");
  EXPECT_EQ(DownloadSpeedText(1536), "1.50KB/s");
  EXPECT_EQ(DownloadSpeedText(1024), "1024.00B/s");
  EXPECT_EQ(EncodeNonAsciiUrl("http://h/包 a"), "http://h/%e5%8c%85 a");
  EXPECT_EQ(ContentTypeOfExtension(".PNG"), "image/png");
  EXPECT_EQ(ContentTypeOfExtension("txt"), "text/plain");
  EXPECT_EQ(ExtensionOfContentType("application/zip"), ".zip");
  EXPECT_EQ(ContentTypeOfExtension(".no-such-ext"), "");

  IntfPtr<IHttpClient> client = NewHttpClient();
  TURLParts parts;
  ASSERT_TRUE(client->SplitUrl("https://u:p@example.org:8443/a/b.dat?x=1", parts));
  EXPECT_EQ(parts.nScheme, 4u);
  EXPECT_EQ(parts.HostName, "example.org");
  EXPECT_EQ(parts.Port, 8443);
  EXPECT_EQ(parts.UserName, "u");
  EXPECT_EQ(parts.UrlPath, "/a/b.dat");
  EXPECT_EQ(parts.ExtraInfo, "?x=1");
  std::string text;
  EXPECT_FALSE(client->GetText("", nullptr, text, nullptr));
  EXPECT_EQ(client->GetLastError(), "URL地址为空！");
  EXPECT_FALSE(client->GetText("ftp://127.0.0.1/x", nullptr, text, nullptr));
  EXPECT_EQ(client->GetLastError(), "URL类型不是HTTP/HTTPS！");
  EXPECT_EQ(client->Download("http://127.0.0.1/x", "", nullptr, 0, nullptr), -1);
  EXPECT_EQ(client->SideFileName("/t/a.dat"), "/t/a.dat.sdc");
  EXPECT_EQ(client->PartialFileName("/t/a.dat"), "/t/a.dat.tmp");

  // Defaults, clone and reset.
  EXPECT_EQ(client->GetAccessType(), 1);
  EXPECT_EQ(client->GetTimeOut(), 60000u);
  EXPECT_EQ(client->GetMaxDownloadSize(), 2097152000);
  EXPECT_EQ(client->GetBufferSize(), 131072u);
  EXPECT_EQ(client->GetSendTimes(), 1u);
  EXPECT_FALSE(client->GetResume());
  client->SetResume(true);
  client->SetProxy("HTTP=127.0.0.1:1");
  IntfPtr<IHttpClient> copy = client->Clone();
  EXPECT_TRUE(copy->GetResume());
  EXPECT_EQ(copy->GetProxy(), "HTTP=127.0.0.1:1");
  EXPECT_EQ(copy->GetLastError(), "");
  copy->Reset();
  EXPECT_FALSE(copy->GetResume());
  EXPECT_EQ(copy->GetProxy(), "");
}

}  // namespace
