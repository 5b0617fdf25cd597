#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>

#include "TestHeader.h"
#include "TestServers.h"
#include "base/Http/HttpClientImpl.h"
#include "base/codecs/MD5.h"
#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace httptest;
using intf::IntfPtr;

namespace {

std::string Md5(const std::string& bytes) { return codecs::Md5Hex(codecs::Md5OfText(bytes), codecs::HexCase::Lower); }

class DownloadFile : public ::testing::Test {
 protected:
  DownloadFile() {
    client_->SetResumeBrokenTransfer(true);
    client_->SetAccessType(intf::hatDirectToInternet);
    client_->SetDownloadBufferSize(65536);
  }
  int32_t Download(const std::string& url = {}) {
    records_.clear();
    return client_->DownloadFile(W(url.empty() ? server_.Url() : url), W(target_.string()),
                                 [this](const intf::THttpDownloadInfo& info, bool& abort) {
                                   records_.push_back(info);
                                   if (abortAt_ >= 0 && info.State == abortAt_) abort = true;
                                 },
                                 nullptr, nullptr);
  }
  std::string LastErrorText() const {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->State == intf::dsError) return U8(it->StatusText);
    }
    return {};
  }
  fs::path T() const { return target_.string() + ".tmp"; }
  fs::path C() const { return target_.string() + ".sdc"; }

  FileServer server_{1000000};
  IntfPtr<intf::IHttpClient> client_ = vlhttp::NewHttpClient();
  const fs::path target_ = vltest::TempDir() / "dl" / "sub" / "f.bin";
  std::vector<intf::THttpDownloadInfo> records_;
  int abortAt_ = -1;
};

TEST_F(DownloadFile, CutAtSeveralOffsetsAndResumedToTheExactBytes) {
  for (long long cut : {1LL, 100000LL, 100001LL, 700000LL}) {
    server_.cutAt = cut;
    EXPECT_EQ(Download(), -1) << cut;
    EXPECT_EQ(LastErrorText().rfind("从网络读取文件失败[", 0), 0u) << LastErrorText();
    EXPECT_EQ(fs::file_size(T()), static_cast<uintmax_t>(cut));
    EXPECT_EQ(platform::ini::ReadString(C(), "download", "downloadedSize", ""), std::to_string(cut));
    EXPECT_FALSE(fs::exists(target_));
  }
  server_.cutAt = -1;
  EXPECT_EQ(Download(), 0) << LastErrorText();
  EXPECT_EQ(Md5(vltest::ReadFile(target_)), Md5(server_.content));
  EXPECT_FALSE(fs::exists(T()));
  EXPECT_FALSE(fs::exists(C()));
  const auto requests = server_.Requests();
  const std::vector<std::string> expected = {"HEAD ", "GET ", "HEAD ", "GET bytes=1-", "HEAD ", "GET bytes=100000-",
                                             "HEAD ", "GET bytes=100001-", "HEAD ", "GET bytes=700000-"};
  EXPECT_EQ(requests, expected);
  // The file carries the server's time; the next call finds it complete.
  EXPECT_EQ(Download(), 0);
  EXPECT_TRUE(records_.back().NoUpdate);
  EXPECT_EQ(records_.back().State, intf::dsComplete);
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"HEAD "});
}

TEST_F(DownloadFile, ChangedServerFileRestartsFromZero) {
  server_.cutAt = 300000;
  EXPECT_EQ(Download(), -1);
  server_.cutAt = -1;
  server_.SetLastModified("Thu, 01 Feb 2024 09:00:00 GMT");
  server_.Requests();
  EXPECT_EQ(Download(), 0) << LastErrorText();
  EXPECT_EQ(server_.Requests(), (std::vector<std::string>{"HEAD ", "GET "}));
  EXPECT_EQ(Md5(vltest::ReadFile(target_)), Md5(server_.content));
}

TEST_F(DownloadFile, ServerIgnoringRangesIsWrittenFromZero) {
  server_.cutAt = 400000;
  EXPECT_EQ(Download(), -1);
  server_.cutAt = -1;
  server_.mode = Mode::IgnoreRanges;
  EXPECT_EQ(Download(), 0) << LastErrorText();
  EXPECT_EQ(fs::file_size(target_), server_.content.size());
  EXPECT_EQ(Md5(vltest::ReadFile(target_)), Md5(server_.content));
}

// The length announced by HEAD counts when a transfer resumes; here the
// server answers the resume with a whole body of another length.
// The side files go; a file that was there before is only ever replaced by
// a complete new one.
TEST_F(DownloadFile, LongBodyDeletesTheSideFilesAndKeepsTheOlderCopy) {
  server_.cutAt = 1000;
  EXPECT_EQ(Download(), -1);
  server_.cutAt = -1;
  vltest::WriteFile(target_, "an older copy");
  server_.mode = Mode::LongBody;
  EXPECT_EQ(Download(), -1);
  EXPECT_EQ(LastErrorText(), "下载文件大于服务器上记录的大小，请重试!");
  EXPECT_EQ(vltest::ReadFile(target_), "an older copy");
  EXPECT_FALSE(fs::exists(T()));
  EXPECT_FALSE(fs::exists(C()));
  // A fresh transfer cut short leaves it too; the complete one replaces it.
  server_.mode = Mode::Normal;
  server_.cutAt = 5000;
  EXPECT_EQ(Download(), -1);
  EXPECT_EQ(vltest::ReadFile(target_), "an older copy");
  server_.cutAt = -1;
  EXPECT_EQ(Download(), 0);
  EXPECT_EQ(Md5(vltest::ReadFile(target_)), Md5(server_.content));
}

// An answer that announces no length (chunked, 1000100 bytes here) stops at
// the size limit while it arrives, with and without resume; nothing of it
// is kept and an older copy stays. Text requests stop at the limit too.
TEST_F(DownloadFile, AnswersWithoutALengthStopAtTheLimit) {
  server_.mode = Mode::LongBody;
  vltest::WriteFile(target_, "an older copy");
  struct Case {
    bool resume;
    int64_t limit;
    int32_t result;
  };
  for (const Case& c : {Case{false, 1000099, -1}, Case{true, 1000099, -1}, Case{false, 1000100, 0}}) {
    client_->SetResumeBrokenTransfer(c.resume);
    client_->SetMaxDownloadSize(c.limit);
    EXPECT_EQ(Download(), c.result) << c.resume << " " << c.limit;
    if (c.result != 0) {
      EXPECT_EQ(LastErrorText(), "超过下载文件大小限制！") << c.resume;
      EXPECT_EQ(vltest::ReadFile(target_), "an older copy");
      EXPECT_FALSE(fs::exists(T()));
      EXPECT_FALSE(fs::exists(C()));
    } else {
      EXPECT_EQ(Md5(vltest::ReadFile(target_)), Md5(server_.content + std::string(100, 'x')));
    }
  }

  WebStr text = u"stale";
  client_->SetMaxDownloadSize(1000099);
  EXPECT_FALSE(client_->Get(W(server_.Url()), nullptr, nullptr, text));
  EXPECT_EQ(U8(client_->GetLastError()), "读取响应报文失败：超过下载文件大小限制！");
  EXPECT_TRUE(text.empty());
  client_->SetMaxDownloadSize(1000100);
  EXPECT_TRUE(client_->Get(W(server_.Url()), nullptr, nullptr, text)) << U8(client_->GetLastError());
}

TEST_F(DownloadFile, ShortBodyIsRepeatedOnceThenReported) {
  server_.cutAt = 1000;
  EXPECT_EQ(Download(), -1);
  server_.cutAt = -1;
  server_.Requests();
  server_.mode = Mode::ShortBody;
  EXPECT_EQ(Download(), -1);
  EXPECT_EQ(LastErrorText(), "下载文件小于服务器上记录的大小，请重试!");
  EXPECT_EQ(server_.Requests(),
            (std::vector<std::string>{"HEAD ", "GET bytes=1000-", "HEAD ", "GET bytes=999900-"}));
  // The repeat count went back to 0: the next short transfer repeats again.
  EXPECT_EQ(Download(), -1);
  EXPECT_EQ(server_.Requests().size(), 4u);
  // One complete record for the whole call, at its end.
  int completes = 0;
  for (const auto& r : records_) completes += r.State == intf::dsComplete;
  EXPECT_EQ(completes, 1);
}

TEST_F(DownloadFile, WithoutResumeEachCallStartsAgain) {
  client_->SetResumeBrokenTransfer(false);
  vltest::WriteFile(C(), "[server]\nContentLen=1\n");
  server_.cutAt = 500000;
  EXPECT_EQ(Download(), -1);
  EXPECT_FALSE(fs::exists(C()));
  server_.cutAt = -1;
  EXPECT_EQ(Download(), 0) << LastErrorText();
  EXPECT_EQ(server_.Requests(), (std::vector<std::string>{"GET ", "GET "}));
  EXPECT_EQ(Md5(vltest::ReadFile(target_)), Md5(server_.content));
  EXPECT_EQ(Download(), 0);  // the GET's answer shows it complete
  EXPECT_TRUE(records_.back().NoUpdate);
}

// A complete target is never replaced by a side file left beside it.
TEST_F(DownloadFile, StaleSideFileNeverReplacesACompleteTarget) {
  EXPECT_EQ(Download(), 0);
  vltest::WriteFile(T(), "stale partial data");
  EXPECT_EQ(Download(), 0);
  EXPECT_TRUE(records_.back().NoUpdate);
  EXPECT_EQ(Md5(vltest::ReadFile(target_)), Md5(server_.content));
  EXPECT_FALSE(fs::exists(T()));
}

// An earlier attempt that kept every byte in the temporary file (a stop
// after the last byte): the file is put in place without a transfer, with
// the server's time, and the side file goes.
TEST_F(DownloadFile, AWholeTemporaryFileIsPutInPlace) {
  server_.cutAt = 999999;
  EXPECT_EQ(Download(), -1);
  vltest::WriteFile(T(), vltest::ReadFile(T()) + server_.content.back());
  ASSERT_TRUE(platform::ini::WriteString(C(), "download", "downloadedSize", "1000000"));
  server_.cutAt = -1;
  server_.Requests();
  EXPECT_EQ(Download(), 0) << LastErrorText();
  EXPECT_EQ(records_.back().State, intf::dsComplete);
  EXPECT_TRUE(records_.back().NoUpdate);
  EXPECT_EQ(records_.back().WorkCount, 1000000);
  EXPECT_EQ(Md5(vltest::ReadFile(target_)), Md5(server_.content));
  EXPECT_FALSE(fs::exists(T()));
  EXPECT_FALSE(fs::exists(C()));
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"HEAD "});
  // It carries the server's time: the next call finds the target complete.
  EXPECT_EQ(Download(), 0);
  EXPECT_TRUE(records_.back().NoUpdate);
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"HEAD "});
  EXPECT_EQ(Md5(vltest::ReadFile(target_)), Md5(server_.content));
}

TEST_F(DownloadFile, LimitsStopsAndErrors) {
  client_->SetMaxDownloadSize(999999);
  EXPECT_EQ(Download(), -1);
  EXPECT_EQ(LastErrorText(), "超过下载文件大小限制！");
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"HEAD "});
  client_->SetResumeBrokenTransfer(false);
  EXPECT_EQ(Download(), -1);
  EXPECT_EQ(LastErrorText(), "超过下载文件大小限制！");
  EXPECT_FALSE(fs::exists(T()));
  client_->SetResumeBrokenTransfer(true);
  server_.Requests();
  client_->SetMaxDownloadSize(1000000);

  abortAt_ = intf::dsBefore;
  EXPECT_EQ(Download(), -1);
  abortAt_ = intf::dsExecuting;
  EXPECT_EQ(Download(), 1);
  EXPECT_EQ(records_.back().State, intf::dsComplete);
  EXPECT_EQ(records_.back().Result, 1);
  abortAt_ = -1;

  EXPECT_EQ(Download(server_.Url("/missing")), -1);
  EXPECT_EQ(LastErrorText(), "获取下载包信息失败:[404]Not Found");
  EXPECT_EQ(U8(client_->GetLastError()), "获取下载包信息失败:[404]Not Found");
  client_->SetResumeBrokenTransfer(false);
  EXPECT_EQ(Download(server_.Url("/missing")), -1);
  EXPECT_EQ(LastErrorText(), "发送下载请求失败:[404]Not Found");
  EXPECT_EQ(client_->DownloadFile(W(server_.Url()), u"", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(U8(client_->GetLastError()), "发送下载请求失败:[404]Not Found");  // no handler: not recorded

  // Progress: before, executing with growing counts, complete at the end.
  client_->SetResumeBrokenTransfer(true);
  EXPECT_EQ(Download(), 0);
  ASSERT_GE(records_.size(), 3u);
  EXPECT_EQ(records_.front().State, intf::dsBefore);
  EXPECT_EQ(records_.back().State, intf::dsComplete);
  EXPECT_EQ(records_.back().WorkCount, 1000000);
  EXPECT_EQ(U8(records_.back().CountStr), "976.56KB");
  int64_t last = -1;
  for (const auto& r : records_) {
    if (r.State != intf::dsExecuting) continue;
    EXPECT_GE(r.WorkCount, last);
    last = r.WorkCount;
  }
}

}  // namespace

namespace {

// The hook sees the decoded URL, the file, "GET", the start and the length
// announced by HEAD, and what it writes back takes effect.
TEST_F(DownloadFile, ResumeHookSeesAndChangesTheDecision) {
  int calls = 0;
  WebStr seenUrl, seenMethod, seenFile;
  uint32_t seenStart = 99, seenLength = 0;
  const fs::path other = vltest::TempDir() / "dl" / "other.bin";
  client_->SetOnResumeBrokenTransfer([&](intf::IHttpClient* sender, WebStr& url, WebStr& file, void*&,
                                         const WebStr& method, IntfPtr<intf::IHttpHeader>&, uint32_t& start,
                                         uint32_t& length, bool& resume, bool& handled) {
    ++calls;
    EXPECT_EQ(sender, client_.get());
    seenUrl = url;
    seenMethod = method;
    seenFile = file;
    seenStart = start;
    seenLength = length;
    file = W(other.string());  // the download goes to another file
    resume = false;
    handled = false;
  });
  EXPECT_EQ(Download(), 0) << LastErrorText();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(U8(seenUrl), server_.Url());
  EXPECT_EQ(U8(seenMethod), "GET");
  EXPECT_EQ(U8(seenFile), target_.string());
  EXPECT_EQ(seenStart, 0u);
  EXPECT_EQ(seenLength, 1000000u);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(vltest::ReadFile(other), server_.content);
  EXPECT_EQ(client_->GetDownloadFileSize(W(other.string())), 1000000u);
}

}  // namespace
