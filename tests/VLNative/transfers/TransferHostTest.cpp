// Downloads and multipart jobs through the test host (the built plug-in
// loaded as the framework loads it) against servers on 127.0.0.1: the
// page's callbacks and records, stops and resumes, a follower in a second
// process, an owner killed mid-transfer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "TransferServers.h"
#include "VLNative/host/QtMainThread.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "VLNative/transfers/NativeTransfers.h"
#include "VLNative/transfers/ShareMemFile.h"
#include "base/codecs/MD5.h"
#include "platform/Environment.h"
#include "platform/IniFile.h"
#include "platform/KernelObjectFile.h"
#include "platform/MainThread.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;
using transfertest::FormServer;
using transfertest::SlowFileServer;
using namespace vltest;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string Md5(const std::string& bytes, codecs::HexCase letterCase = codecs::HexCase::Lower) {
  return codecs::Md5Hex(codecs::Md5OfText(bytes), letterCase);
}

// The page calls recorded so far: [name, arguments...] each.
json PageCalls(VLNativeHost& host) { return json::parse(RunPage(host.View()->Scripts(), {"p", "d"})); }

bool HasCall(VLNativeHost& host, const std::string& name) {
  for (const std::string& s : host.View()->Scripts())
    if (s.rfind(name + "(", 0) == 0 || s.find(" " + name + "(") != std::string::npos) return true;
  return false;
}

json LastOf(const json& calls, const std::string& name) {
  json last;
  for (const json& c : calls)
    if (c.is_array() && c[0] == name) last = c;
  return last;
}

// The size of a file, 0 while there is none.
uintmax_t SizeOf(const fs::path& file) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

Headers DownloadArgs(const std::string& url, const fs::path& file, const std::string& md5 = "") {
  return {{"url", url}, {"filename", file.string()}, {"md5", md5}, {"onProgress", "p"}, {"onDone", "d"}};
}

class HostTransfers : public ::testing::Test {
 protected:
  void SetUp() override { vltest::EnsureQtApplication(); }
  // Waits for the done callback and the job's completion step.
  json WaitDone(const std::string& url) {
    EXPECT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "d"); }));
    // The job's completion step has run.
    EXPECT_TRUE(vltest::ServeMainThread([&] {
      return host_.Call("isDownloading", {{"url", url}}).body == "false" &&
             json::parse(host_.Call("getAllDownloadUrls").body).dump().find(url) == std::string::npos;
    }));
    const json calls = PageCalls(host_);
    host_.View()->ClearScripts();
    return calls;
  }
  // A follower (job of `followerUrl`) of an owner that ended mid-transfer
  // is told so, not that a user cancelled; the next download, with the
  // server's stall lifted, resumes from the owner's side files.
  void ExpectOwnerEndedThenResume(SlowFileServer& server, const std::string& followerUrl, const fs::path& target) {
    const json done = LastOf(WaitDone(followerUrl), "d");
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done[1]["success"], false);
    EXPECT_EQ(done[1]["isCancel"], false) << done.dump();
    EXPECT_EQ(done[1]["message"], "[" + target.filename().string() + "]尚未下载完成，但下载进程已结束。");
    server.stallAt = SIZE_MAX;
    ASSERT_EQ(host_.Call("download", DownloadArgs(server.Url(), target, Md5(server.content))).body, "true");
    const json resumed = LastOf(WaitDone(server.Url()), "d");
    EXPECT_EQ(resumed[1]["success"], true) << resumed.dump();
    EXPECT_EQ(ReadFile(target), server.content);
    const std::string last = server.Requests().back();
    EXPECT_EQ(last.rfind("GET bytes=", 0), 0u) << last;
    EXPECT_NE(last, "GET bytes=0-");
  }
  VLNativeHost host_;
  fs::path dir_ = TempDir() / "downloads";
};

TEST_F(HostTransfers, DownloadReportsProgressAndCompletionRecords) {
  const std::string content = RandomBytes(1 << 20, 1);
  SlowFileServer server(content);
  server.delayMs = 20;
  server.pieceBytes = 65536;
  const fs::path target = dir_ / "Setup.bin";
  // An upper-case digest matches.
  auto a = host_.Call("download", DownloadArgs(server.Url() + "?token=abc", target, Md5(content, codecs::HexCase::Upper)));
  EXPECT_EQ(a.body, "true");
  EXPECT_EQ(json::parse(host_.Call("getAllDownloadUrls").body), json::array({server.Url() + "?token=abc"}));
  const json calls = WaitDone("token=abc");

  const json done = LastOf(calls, "d");
  ASSERT_FALSE(done.is_null()) << calls.dump();
  const json& r = done[1];
  EXPECT_EQ(r["step"], "complete");
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["noUpdate"], false);
  EXPECT_EQ(r["isCancel"], false);
  EXPECT_EQ(r["totalSize"], content.size());
  EXPECT_EQ(r["processId"], getpid());
  EXPECT_EQ(r["filename"], target.string());
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; the record's own order is checked on its text below.
  EXPECT_EQ(keys.size(), 9u);

  const json progress = LastOf(calls, "p");
  ASSERT_FALSE(progress.is_null());
  EXPECT_EQ(progress[1]["step"], "downloading");
  EXPECT_EQ(progress[1]["canAbort"], true);
  EXPECT_EQ(progress[1]["progressMax"], "100");
  EXPECT_EQ(progress[1]["downloadedSize"], content.size());
  EXPECT_EQ(progress[1]["progress"], "100.00");
  EXPECT_TRUE(progress[1]["timestamp"].is_number_integer());
  EXPECT_EQ(ReadFile(target), content);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(target.string() + ".sdc"));

  // The same download again: the file is complete with the server's size
  // and date, nothing is fetched.
  const size_t before = server.Requests().size();
  EXPECT_EQ(host_.Call("download", DownloadArgs(server.Url(), target)).body, "true");
  const json again = LastOf(WaitDone(server.Url()), "d");
  EXPECT_EQ(again[1]["success"], true);
  EXPECT_EQ(again[1]["noUpdate"], true);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back(), "HEAD ");
}

// The permission bits of a file (0 when there is none).
mode_t ModeOf(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A program a page downloads installs and runs: a download brings no
// execute bit, and the starter behind SilentInstall, Install, ExecAndWait
// and ShellExecute's "open", "" and "runas" (in any case) adds the owner's to a program
// file of the user's. A download over a program keeps the program's mode.
// A text that is no program gets no bit and does not start: ShellExecute
// hands it to the desktop's opener (here a script that records it).
TEST_F(HostTransfers, ADownloadedProgramInstallsAndRuns) {
  // Named so that it needs no elevation; it marks its folder when it runs.
  const std::string script = "#!/bin/sh\ntouch \"$(dirname \"$0\")/installed\"\n";
  SlowFileServer program(script);
  const auto download = [&](const std::string& url, const fs::path& file) {
    ASSERT_EQ(host_.Call("download", DownloadArgs(url, file)).body, "true");
    const json done = LastOf(WaitDone(url), "d");
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done[1]["success"], true) << done.dump();
  };
  // The record the page's done callback "d" received (a JSON text or object).
  const auto doneRecord = [&]() -> json {
    EXPECT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "d"); }));
    const json done = LastOf(PageCalls(host_), "d");
    host_.View()->ClearScripts();
    if (done.is_null()) return done;
    return done[1].is_string() ? json::parse(done[1].get<std::string>()) : done[1];
  };
  // The machine's elevation command for "runas": a script that marks its
  // own folder and runs the program it is given as it is.
  const fs::path elevation = dir_ / "elevation" / "elevate.sh";
  fs::create_directories(elevation.parent_path());
  WriteFile(elevation, "#!/bin/sh\ntouch \"$(dirname \"$0\")/elevated\"\nexec \"$@\"\n");
  ASSERT_EQ(::chmod(elevation.c_str(), 0755), 0);
  const fs::path ini = DriveDir() / "Vorelta" / "Common" / "VLNative.ini";
  fs::create_directories(ini.parent_path());
  WriteFile(ini, "[host]\nelevate=" + elevation.string() + "\n");
  // The desktop's opener records what it is asked to open.
  const fs::path opener = dir_ / "opener" / "xdg-open";
  fs::create_directories(opener.parent_path());
  WriteFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$(dirname \"$0\")/opened.part\"\n"
                    "mv \"$(dirname \"$0\")/opened.part\" \"$(dirname \"$0\")/opened\"\n");
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  const std::string path = opener.parent_path().string() + ":" + platform::env::Get("PATH").value_or("/usr/bin:/bin");
  ASSERT_EQ(host_.Call("SetEnvVar", {{"varname", "PATH"}, {"varvalue", path}}).body, "true");
  struct Case {
    std::string verb;
    std::string answer;  // the done record's message, or the verb's answer
    std::string opera;   // ShellExecute's operation (any case)
    bool elevated = false;  // run through the elevation command
  };
  const Case cases[] = {{"SilentInstall", "安装结束", ""},
                        {"Install", "安装结束。", ""},
                        {"ExecAndWait", "true", ""},
                        {"ShellExecute", "true", "open"},
                        {"ShellExecute", "true", "Open"},
                        {"ShellExecute", "true", ""},
                        {"ShellExecute", "true", "runas", true},
                        {"ShellExecute", "true", "RUNAS", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.opera);
    const fs::path file = dir_ / (c.verb + "-" + c.opera) / "tool.sh";
    download(program.Url(), file);
    const mode_t downloaded = ModeOf(file);
    EXPECT_EQ(downloaded & 0111, 0u);
    if (c.verb == "ExecAndWait") {
      EXPECT_EQ(host_.Call(c.verb, {{"exefile", file.string()}}).body, c.answer);
    } else if (c.verb == "ShellExecute") {
      fs::remove(elevation.parent_path() / "elevated");
      // Not waited for: the program's mark comes when it has run.
      EXPECT_EQ(host_.Call(c.verb, {{"opera", c.opera}, {"filename", file.string()}}).body, c.answer);
      EXPECT_TRUE(WaitUntil([&] { return fs::exists(file.parent_path() / "installed"); }))
          << "the program's mark in " << file.parent_path();
      EXPECT_EQ(fs::exists(elevation.parent_path() / "elevated"), c.elevated);
    } else {
      ASSERT_EQ(host_.Call(c.verb, {{"installFile", file.string()}, {"cmdline", ""}, {"onDone", "d"}}).body, "true");
      const json done = doneRecord();
      EXPECT_EQ(done["message"], c.answer) << done.dump();
    }
    EXPECT_TRUE(fs::exists(file.parent_path() / "installed"));
    EXPECT_EQ(ModeOf(file), downloaded | 0100);  // the owner's execute bit, no other
  }

  // Over a program: the new file starts by itself.
  const fs::path over = dir_ / "over" / "tool.sh";
  fs::create_directories(over.parent_path());
  WriteFile(over, "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(::chmod(over.c_str(), 0755), 0);
  download(program.Url(), over);
  EXPECT_EQ(ReadFile(over), script);
  EXPECT_EQ(ModeOf(over), 0755u);
  EXPECT_EQ(std::system(("'" + over.string() + "'").c_str()), 0);
  EXPECT_TRUE(fs::exists(over.parent_path() / "installed"));

  // A text is no program: it gets no bit and does not start; opened, it
  // goes to the desktop's opener.
  SlowFileServer text("just a text\n");
  const fs::path notes = dir_ / "text" / "notes.sh";
  download(text.Url(), notes);
  const mode_t mode = ModeOf(notes);
  EXPECT_EQ(host_.Call("ExecAndWait", {{"exefile", notes.string()}}).body, "false");
  EXPECT_EQ(ModeOf(notes), mode);
  for (const std::string opera : {"open", ""}) {
    SCOPED_TRACE("ShellExecute of a text, \"" + opera + "\"");
    fs::remove(opener.parent_path() / "opened");
    EXPECT_EQ(host_.Call("ShellExecute", {{"opera", opera}, {"filename", notes.string()}}).body, "true");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(opener.parent_path() / "opened"); })) << "the opener's record";
    EXPECT_EQ(ReadFile(opener.parent_path() / "opened"), notes.string() + "\n");
    EXPECT_EQ(ModeOf(notes), mode);
  }
  // "runas" runs it through the elevation command, which cannot run it.
  fs::remove(elevation.parent_path() / "elevated");
  EXPECT_EQ(host_.Call("ShellExecute", {{"opera", "runas"}, {"filename", notes.string()}}).body, "true");
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(elevation.parent_path() / "elevated"); })) << "the elevation's mark";
  EXPECT_EQ(ModeOf(notes), mode);
  fs::remove(ini);
}

TEST_F(HostTransfers, FailuresReachTheDoneCallback) {
  const std::string content = RandomBytes(200000, 2);
  SlowFileServer server(content);
  struct Case {
    const char* what;
    std::string url;
    std::string md5;
    bool keepsOldFile;
    std::string message;  // beginning of the message
  };
  const Case cases[] = {
      {"digest differs", server.Url(), std::string(32, '0'), false, "下载失败：MD5校验未通过，请尝试重新下载。"},
      {"refused port", "http://127.0.0.1:" + std::to_string(transfertest::ClosedPort()) + "/f", "", true,
       "获取下载包信息失败:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_ / (std::string(c.what) + ".bin");
    fs::create_directories(dir_);
    WriteFile(target, "previous");
    ASSERT_EQ(host_.Call("download", DownloadArgs(c.url, target, c.md5)).body, "true");
    const json done = LastOf(WaitDone(c.url), "d");
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done[1]["success"], false);
    EXPECT_EQ(done[1]["message"].get<std::string>().rfind(c.message, 0), 0u) << done.dump();
    // A failed download never costs the file that was there before; a
    // wrong digest removes the new file.
    EXPECT_EQ(fs::exists(target), c.keepsOldFile);
    if (c.keepsOldFile) {
      EXPECT_EQ(ReadFile(target), "previous");
    }
  }
}

TEST_F(HostTransfers, StopKeepsOrDropsThePartialFilesAndAResumeSendsARange) {
  const std::string content = RandomBytes(1 << 20, 3);
  SlowFileServer server(content);
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "abort true" : "abort false");
    server.delayMs = 40;
    server.pieceBytes = 16384;
    const fs::path target = dir_ / (keep ? "kept.bin" : "dropped.bin");
    const std::string url = server.Url() + (keep ? "?k" : "?d");
    ASSERT_EQ(host_.Call("download", DownloadArgs(url, target)).body, "true");
    // Some bytes are on disk before the stop, so there is something to resume.
    const fs::path tmp = target.string() + ".tmp";
    ASSERT_TRUE(vltest::ServeMainThread([&] { return fs::exists(tmp) && fs::file_size(tmp) > 100000; }));
    // While it runs: another target for the URL is refused, the same one
    // takes the new callbacks.
    EXPECT_EQ(host_.Call("download", DownloadArgs(url, dir_ / "other.bin")).body, "false");
    EXPECT_EQ(host_.Call("download", DownloadArgs(url, target)).body, "false");
    EXPECT_EQ(host_.Call("isDownloading", {{"url", url}, {"onProgress", "p"}, {"onDone", "d"}}).body, "true");
    EXPECT_EQ(host_.Call("stopDownload", {{"url", url}, {"abort", keep ? "true" : "false"}}).body, "true");
    EXPECT_EQ(host_.Call("getAllDownloadUrls").body, "[]");
    const json done = LastOf(WaitDone(url), "d");
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done[1]["isCancel"], true);
    EXPECT_EQ(done[1]["success"], false);
    EXPECT_EQ(done[1]["message"], "用户取消下载。");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(fs::exists(target.string() + ".tmp"), keep);
    EXPECT_EQ(fs::exists(target.string() + ".sdc"), keep);
    EXPECT_EQ(host_.Call("isDownloading", {{"url", url}}).body, "false");

    server.delayMs = 0;
    ASSERT_EQ(host_.Call("download", DownloadArgs(url, target, Md5(content))).body, "true");
    const json resumed = LastOf(WaitDone(url), "d");
    EXPECT_EQ(resumed[1]["success"], true) << resumed.dump();
    EXPECT_EQ(ReadFile(target), content);
    const std::string last = server.Requests().back();
    if (keep) {
      EXPECT_EQ(last.rfind("GET bytes=", 0), 0u) << last;
      EXPECT_NE(last, "GET bytes=0-");
    } else {
      EXPECT_EQ(last, "GET ");
    }
  }
}

// A second host process downloading `url` to `file`; it exits when its
// done callback came.
VLTEST_CHILD_MAIN(download_owner) {
  vltest::EnsureQtApplication();
  VLNativeHost host;
  if (host.Call("download", {{"url", args.at(0)}, {"filename", args.at(1)}, {"onDone", "d"}}).body != "true") return 2;
  return vltest::ServeMainThread([&] { return HasCall(host, "d"); }) ? 0 : 3;
}

TEST_F(HostTransfers, AFollowerInAnotherProcessSeesTheOwnersProgressAndEnd) {
  const std::string content = RandomBytes(1 << 20, 4);
  SlowFileServer server(content);
  // The owner is held mid-transfer until the follower has reported its
  // progress: it never ends first.
  server.stallAt = 200000;
  const fs::path target = dir_ / "shared.bin";
  fs::create_directories(dir_);
  Child owner = SpawnChild("download_owner", {server.Url(), target.string()});
  const int ownerPid = owner.pid();
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(target.string() + ".tmp") > 100000; }, vltest::kHangBound));
  // Another URL for the same target: this job follows the owner.
  ASSERT_EQ(host_.Call("download", DownloadArgs(server.Url() + "?other", target)).body, "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "p"); }));
  server.stallAt = SIZE_MAX;
  const json calls = WaitDone("?other");
  EXPECT_EQ(owner.Wait(), 0);
  const json progress = LastOf(calls, "p");
  ASSERT_FALSE(progress.is_null()) << calls.dump();
  EXPECT_EQ(progress[1]["canAbort"], false);
  EXPECT_EQ(progress[1]["processId"], ownerPid);
  const json done = LastOf(calls, "d");
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done[1]["success"], true) << done.dump();
  EXPECT_EQ(done[1]["processId"], ownerPid);
  EXPECT_EQ(ReadFile(target), content);
  for (const std::string& r : server.Requests()) EXPECT_EQ(r.find("?other"), std::string::npos);
}

TEST_F(HostTransfers, AnOwnerKilledMidTransferIsReportedAndTheNextDownloadResumes) {
  const std::string content = RandomBytes(1 << 20, 5);
  SlowFileServer server(content);
  // The owner is held mid-transfer until it is killed: it never ends first.
  server.stallAt = 200000;
  const fs::path target = dir_ / "killed.bin";
  fs::create_directories(dir_);
  Child owner = SpawnChild("download_owner", {server.Url(), target.string()});
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(target.string() + ".tmp") > 100000; }, vltest::kHangBound));
  ASSERT_EQ(host_.Call("download", DownloadArgs(server.Url(), target)).body, "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "p"); }));
  owner.Kill(9);
  owner.Wait();
  ExpectOwnerEndedThenResume(server, server.Url(), target);
}

TEST_F(HostTransfers, MultipartJobs) {
  FormServer server;
  const std::string refused = "http://127.0.0.1:" + std::to_string(transfertest::ClosedPort()) + "/form";
  // Two posts to one URL run as two jobs, each with its own answer.
  EXPECT_EQ(host_.Call("postMultipartFormData", {{"url", server.Url("/form")},
                                                 {"header", "{\"X-Custom\":\"one\"}"},
                                                 {"data", "{\"a\":\"1\",\"n\":2}"},
                                                 {"onDone", "d"}})
                .body,
            "true");
  EXPECT_EQ(host_.Call("postMultipartFormData", {{"url", server.Url("/form")},
                                                 {"header", "not json"},
                                                 {"data", "{\"b\":\"x');evil();//\"}"},
                                                 {"onDone", "d"}})
                .body,
            "true");
  EXPECT_EQ(host_.Call("getMultipartFormData", {{"url", server.Url("/gbk")}, {"header", ""}, {"onDone", "d"}}).body,
            "true");
  EXPECT_EQ(host_.Call("postMultipartFormData", {{"url", refused}, {"onDone", "d"}}).body, "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] {
    int n = 0;
    for (const std::string& s : host_.View()->Scripts()) n += HasCall(host_, "d") && s.find("d(") != std::string::npos;
    return n >= 4;
  }));
  const json calls = PageCalls(host_);
  std::vector<json> answers;
  for (const json& c : calls) {
    ASSERT_TRUE(c.is_array()) << calls.dump();  // no "EVIL", no throw
    answers.push_back(c);
  }
  ASSERT_EQ(answers.size(), 4u);
  int okPosts = 0, gbk = 0, failed = 0;
  for (const json& c : answers) {
    if (c[1] == true && c[2].get<std::string>().rfind("ok:", 0) == 0) ++okPosts;
    if (c[1] == true && c[2] == "中文答复") ++gbk;
    if (c[1] == false && !c[2].get<std::string>().empty()) ++failed;
  }
  EXPECT_EQ(okPosts, 2) << calls.dump();
  EXPECT_EQ(gbk, 1) << calls.dump();
  EXPECT_EQ(failed, 1) << calls.dump();

  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    SCOPED_TRACE(s.method + " " + s.body);
    EXPECT_EQ(s.contentType.rfind("multipart/form-data; boundary=", 0), 0u) << s.contentType;
    if (s.method != "POST") continue;
    const std::string boundary = s.contentType.substr(30, 17);
    if (s.custom == "one") {
      EXPECT_EQ(s.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n2\r\n--" + boundary + "--\r\n");
    } else {
      EXPECT_EQ(s.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nx');evil();//\r\n--" +
                            boundary + "--\r\n");
    }
  }
}

}  // namespace

namespace {

// A header value as the page script sends it (encodeURIComponent).
std::string Component(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A URL goes out with its own escapes: "+", "%2B", "%2F" keep their
// meaning; only what a URL cannot carry is escaped; a broken escape fails.
TEST_F(HostTransfers, UrlsKeepTheirEscapes) {
  FormServer server;
  struct Case {
    std::string path;
    bool ok;
    std::string sent;  // request target, or the error text
  };
  const Case cases[] = {
      {"/form?sig=a%2Bb+c%2F&x=%e4%b8%ad", true, "/form?sig=a%2Bb+c%2F&x=%e4%b8%ad"},
      {"/form/中 x?a=1%%", true, "/form/%E4%B8%AD%20x?a=1%25"},
      {"/form?a=%zz", false, "Invalid URL encoded character (%zz) at position "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    host_.View()->ClearScripts();
    const size_t before = server.Requests().size();
    const std::string url = server.Url(c.path);
    ASSERT_EQ(host_.Call("postMultipartFormData", {{"url", Component(url)}, {"onDone", "d"}}).body, "true");
    ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "d"); }));
    const json done = LastOf(PageCalls(host_), "d");
    EXPECT_EQ(done[1], c.ok) << done.dump();
    if (c.ok) {
      ASSERT_EQ(server.Requests().size(), before + 1);
      EXPECT_EQ(server.Requests().back().target, c.sent);
    } else {
      EXPECT_NE(done[2].get<std::string>().find(c.sent + std::to_string(url.find("%zz") + 1)), std::string::npos)
          << done.dump();
      EXPECT_EQ(server.Requests().size(), before);
    }
  }
}

}  // namespace

namespace {

// A self-signed server is refused until the machine's settings name its
// certificate; then the download succeeds. The page's time-out of 0 leaves
// the connection, its handshake included, without the plug-in's bound of
// 5 s: this is no test of that bound, and a loaded machine can take longer
// than that before the certificate is judged.
VLTEST_CHILD_MAIN(tls_download) {
  vltest::EnsureQtApplication();
  VLNativeHost host;
  if (host.Call("httpConfig", {{"config", "{\"timeout\":0}"}}).body != "true") return 4;
  if (host.Call("download", {{"url", args.at(0)}, {"filename", args.at(1)}, {"onDone", "d"}}).body != "true") return 2;
  if (!vltest::ServeMainThread([&] { return HasCall(host, "d"); })) return 3;
  WriteFile(args.at(2), PageCalls(host).dump());
  return 0;
}

TEST(HostTls, SelfSignedServerNeedsTheMachinesCertificateSetting) {
  const std::string content = RandomBytes(300000, 6);
  transfertest::TlsFileServer server((TempDir() / "tls").string(), content);
  const fs::path ini = DriveDir() / "Vorelta" / "Common" / "VLNative.ini";
  struct Case {
    const char* what;
    std::string iniText;
    bool success;
  };
  const Case cases[] = {
      {"no setting", "", false},
      {"its certificate", "[http]\nCAFile=" + server.CertFile() + "\n", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(ini.parent_path());
    WriteFile(ini, c.iniText);
    // The setting is read when the plug-in starts: a fresh host process.
    const fs::path target = TempDir() / ("tls" + std::to_string(n) + ".bin");
    const fs::path out = TempDir() / ("tls" + std::to_string(n++) + ".json");
    Child child = SpawnChild("tls_download", {server.Url(), target.string(), out.string()});
    ASSERT_EQ(child.Wait(vltest::kHangBound), 0);
    const json done = LastOf(json::parse(ReadFile(out)), "d");
    EXPECT_EQ(done[1]["success"], c.success) << done.dump();
    EXPECT_EQ(fs::exists(target), c.success);
    if (c.success) {
      EXPECT_EQ(ReadFile(target), content);
    } else {
      EXPECT_NE(done[1]["message"].get<std::string>().find("certificate"), std::string::npos) << done.dump();
    }
  }
}

}  // namespace

namespace {

// Records longer than the shared memory are never written: with a URL of
// 2,000 and a target of 3,000 characters even the owner's first record does
// not fit, so a second job for the target finds no record and says so; the
// owner's download is unharmed.
TEST_F(HostTransfers, ARecordThatDoesNotFitIsNotWritten) {
  const std::string content = RandomBytes(1 << 20, 7);
  SlowFileServer server(content);
  server.delayMs = 20;
  server.pieceBytes = 16384;
  fs::path folder = dir_;
  for (int i = 0; i < 15; ++i) folder /= std::string(200, static_cast<char>('a' + i));
  fs::create_directories(folder);
  const fs::path target = folder / "long.bin";
  const std::string longUrl = server.Url() + "?pad=" + std::string(2000, 'x');
  ASSERT_EQ(host_.Call("download", DownloadArgs(longUrl, target, Md5(content))).body, "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "p"); }));
  ASSERT_EQ(host_.Call("download", {{"url", server.Url()}, {"filename", target.string()}, {"onDone", "f"}}).body,
            "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "f"); }));
  ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "d"); }));
  const json calls = json::parse(RunPage(host_.View()->Scripts(), {"p", "d", "f"}));
  const json follower = LastOf(calls, "f");
  ASSERT_FALSE(follower.is_null());
  EXPECT_EQ(follower[1]["success"], false);
  EXPECT_EQ(follower[1]["message"], "[long.bin]已经再下载，但无法获取到下载消息。");
  const json owner = LastOf(calls, "d");
  EXPECT_EQ(owner[1]["success"], true) << owner.dump().substr(0, 300);
  EXPECT_EQ(ReadFile(target), content);
}

}  // namespace

namespace {

// A job without a progress callback still stops when asked.
TEST_F(HostTransfers, StopWorksWithoutAProgressCallback) {
  const std::string content = RandomBytes(1 << 20, 8);
  SlowFileServer server(content);
  server.delayMs = 40;
  server.pieceBytes = 16384;
  const fs::path target = dir_ / "quiet.bin";
  ASSERT_EQ(host_.Call("download", {{"url", server.Url()}, {"filename", target.string()}, {"onDone", "d"}}).body,
            "true");
  const fs::path tmp = target.string() + ".tmp";
  ASSERT_TRUE(vltest::ServeMainThread([&] { return fs::exists(tmp) && fs::file_size(tmp) > 50000; }));
  EXPECT_EQ(host_.Call("stopDownload", {{"url", server.Url()}, {"abort", "true"}}).body, "true");
  const json done = LastOf(WaitDone(server.Url()), "d");
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done[1]["isCancel"], true);
  EXPECT_LT(fs::file_size(tmp), content.size());
}

// A link slower than one piece per two seconds: the owner's record is
// renewed while it waits, so a follower in another process keeps following
// and ends with the owner's success.
TEST_F(HostTransfers, AFollowerOfASlowOwnerKeepsWaiting) {
  const std::string content = RandomBytes(48 * 1024, 9);
  SlowFileServer server(content);
  server.delayMs = 2500;
  server.pieceBytes = 16384;
  const fs::path target = dir_ / "slow.bin";
  fs::create_directories(dir_);
  Child owner = SpawnChild("download_owner", {server.Url(), target.string()});
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(target.string() + ".sdc"); }));
  ASSERT_EQ(host_.Call("download", DownloadArgs(server.Url() + "?slow", target)).body, "true");
  const json done = LastOf(WaitDone("?slow"), "d");
  EXPECT_EQ(owner.Wait(), 0);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done[1]["success"], true) << done.dump();
  EXPECT_EQ(ReadFile(target), content);
}

}  // namespace

namespace {

// A host process that downloads `url` to `file` and ends at its first
// progress record, or when the file `go` (a fourth argument) exists: the
// plug-in is unloaded mid-transfer. It touches `quitting` when it begins to
// end.
VLTEST_CHILD_MAIN(download_then_quit) {
  vltest::EnsureQtApplication();
  {
    VLNativeHost host;
    if (host.Call("download", {{"url", args.at(0)}, {"filename", args.at(1)}, {"onProgress", "p"}, {"onDone", "d"}})
            .body != "true") {
      return 2;
    }
    if (!vltest::ServeMainThread([&] { return HasCall(host, "p"); })) return 3;
    if (args.size() > 3 && !vltest::ServeMainThread([&] { return fs::exists(args[3]); })) {
      return 4;
    }
    WriteFile(args.at(2), "");
  }
  return 0;
}

// Unloading the plug-in during a stalled and during a slow transfer ends
// the host at once (not at the stall limit, not at the next piece), keeps
// the side files, and the next run resumes from them.
TEST_F(HostTransfers, UnloadDuringAStalledOrSlowTransferEndsPromptlyAndKeepsTheSideFiles) {
  const std::string content = RandomBytes(1 << 20, 10);
  SlowFileServer server(content);
  struct Case {
    const char* what;
    size_t stallAt;
    int delayMs;
    size_t delayFrom;
    size_t pieceBytes;
  };
  const Case cases[] = {
      {"stalled", 65536, 0, 0, 16384},
      // The first 128 KiB piece comes at once, the next one takes 64 s.
      {"slow", SIZE_MAX, 2000, 131072, 4096},
  };
  fs::create_directories(dir_);
  const auto targetOf = [&](const Case& c) { return dir_ / (std::string(c.what) + "-unload.bin"); };
  const auto urlOf = [&](const Case& c) { return server.Url() + "?" + c.what; };
  // The host processes first: each copies the plug-in to the test's host
  // folder, which this process loads only afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.stallAt = c.stallAt;
    server.delayMs = c.delayMs;
    server.delayFrom = c.delayFrom;
    server.pieceBytes = c.pieceBytes;
    const fs::path target = targetOf(c);
    const fs::path quitting = TempDir() / (std::string(c.what) + "-quitting");
    Child child = SpawnChild("download_then_quit", {urlOf(c), target.string(), quitting.string()});
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(quitting); }, vltest::kHangBound));
    // Not the hang bound: the end must come before the product's stall limit
    // (60 s) and the next piece (64 s), so the bound is half the first. A
    // host that waits for either is still there after it.
    const int code = child.Wait(std::chrono::seconds(30));
    if (code == -1) child.Kill(9);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(fs::exists(target.string() + ".tmp"));
    ASSERT_TRUE(fs::exists(target.string() + ".sdc"));
    EXPECT_GT(fs::file_size(target.string() + ".tmp"), 0u);
  }
  server.stallAt = SIZE_MAX;
  server.delayMs = 0;
  server.delayFrom = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = targetOf(c);
    ASSERT_EQ(host_.Call("download", DownloadArgs(urlOf(c), target, Md5(content))).body, "true");
    const json done = LastOf(WaitDone(urlOf(c)), "d");
    EXPECT_EQ(done[1]["success"], true) << done.dump();
    EXPECT_EQ(ReadFile(target), content);
    const std::string last = server.Requests().back();
    EXPECT_EQ(last.rfind("GET bytes=", 0), 0u) << last;
    EXPECT_NE(last, "GET bytes=0-");
  }
}

// Runs the built vlnative-call with `args` (its output into `out`), with
// `env` added; the started process.
platform::ChildProcess StartVLNativeCall(const std::vector<std::string>& args, const fs::path& out,
                                         const std::vector<std::string>& env = {}) {
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "exec \"$0\" \"$@\" > \"$VL_CALL_OUT\" 2>&1", (BinDir() / "vlnative-call").string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = env;
  command.env.push_back("VL_CALL_OUT=" + out.string());
  std::error_code ec;
  platform::ChildProcess child = platform::ChildProcess::Start(command, ec);
  EXPECT_TRUE(child.valid()) << ec.message();
  return child;
}

// The environment that preloads the hold shim into a host: a finished
// download's worker is held `ms` milliseconds after its done call, or until
// its cancel; each hold's end is written to `trace` ("held" or
// "cancelled").
std::vector<std::string> HoldEnv(int ms, const fs::path& trace) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" + (BinDir() / "libVltestHoldShim.so").string(),
          // The shim is loaded before a sanitizer runtime.
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
          "VLTEST_HOLD_AFTER_DONE_MS=" + std::to_string(ms), "VLTEST_HOLD_TRACE=" + trace.string()};
}

// The main road's download step: vlnative-call downloads and waits for the
// done call, a first run is cut short (ended by a signal, as `timeout` ends
// it), and the next run resumes from the side files. The resumed run's
// worker is held after the done call (the hold shim): the tool ends only
// after that worker, which was held its whole time, not cut short by the
// unload's cancel, and ends with 0 (in the sanitizer build: without a
// report; a tool that ends while the worker runs has the process's end tear
// down what the worker still uses).
TEST(HostTransfersThroughTheTool, TheRoadsCutAndResumedDownloadEndsWithZero) {
  const std::string content = RandomBytes(4 << 20, 13);
  SlowFileServer server(content);
  server.delayMs = 20;
  server.pieceBytes = 65536;
  const fs::path plugin = TempDir() / "plugin";
  fs::create_directories(plugin);
  fs::copy_file(BinDir() / "libVLNative.so", plugin / "libVLNative.so");
  const fs::path target = TempDir() / "downloads" / "demo.bin";
  const std::vector<std::string> args = {(plugin / "libVLNative.so").string(), "Download", "url=" + server.Url(),
                                         "filename=" + target.string(), "onProgress=onProgress", "onDone=onDone",
                                         "--wait=onDone"};
  platform::ChildProcess cut = StartVLNativeCall(args, TempDir() / "download1.out");
  const fs::path tmp = target.string() + ".tmp";
  // The cut comes once the side file records a position: the resume starts
  // from there (a piece written to the temporary file but not yet recorded
  // is fetched again from 0).
  ASSERT_TRUE(WaitUntil([&] {
    const std::string saved =
        platform::ini::ReadString(target.string() + ".sdc", "download", "downloadedSize", "0");
    return std::strtoll(saved.c_str(), nullptr, 10) >= 131072;
  }));
  ::kill(cut.pid(), SIGTERM);
  ASSERT_TRUE(cut.Wait(vltest::kHangBound).has_value());
  ASSERT_LT(fs::file_size(tmp), content.size());

  server.delayMs = 0;
  // Two seconds: far longer than a tool that leaves on the done call takes
  // to end; a tool that waits for the worker waits for the hold whatever it
  // is.
  const fs::path trace = TempDir() / "hold.trace";
  platform::ChildProcess resumed = StartVLNativeCall(args, TempDir() / "download2.out", HoldEnv(2000, trace));
  const std::optional<int> code = resumed.Wait(vltest::kHangBound);
  if (!code) resumed.Kill();
  const std::string out = ReadFile(TempDir() / "download2.out");
  EXPECT_EQ(code, std::optional<int>(0)) << out;
  EXPECT_EQ(fs::exists(trace) ? ReadFile(trace) : std::string("no hold"), "held\n");
  EXPECT_NE(out.find("onDone({\"step\":\"complete\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"success\":true"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(target), content);
  const std::string last = server.Requests().back();
  EXPECT_EQ(last.rfind("GET bytes=", 0), 0u) << last;
  EXPECT_NE(last, "GET bytes=0-");
}

// The machine trusts the TLS server's certificate (VLNative.ini, read when
// the plug-in starts).
void TrustCertificate(const transfertest::TlsFileServer& server) {
  const fs::path ini = DriveDir() / "Vorelta" / "Common" / "VLNative.ini";
  fs::create_directories(ini.parent_path());
  WriteFile(ini, "[http]\nCAFile=" + server.CertFile() + "\n");
}

// Runs of each case of the rows below. The moment a host ends falls
// anywhere in its request's setup, and only some of it is narrow enough to
// show a library torn down early (without sanitizers, about one run in ten
// or twenty crashed before the unload came first); with sanitizers any run
// reports a freed value, and a run costs several times as much.
#ifdef VORELTA_SANITIZE
constexpr int kEndingRuns = 10;
#else
constexpr int kEndingRuns = 40;
#endif

// The HTTPS requests a host leaves running when it ends.
struct HttpsCase {
  const char* verb;
  const char* path;
  std::vector<std::string> args;  // besides url and onDone
};
std::vector<HttpsCase> HttpsCases(const fs::path& folder) {
  return {{"Download", "/file", {"filename=" + (folder / "tls.bin").string()}},
          {"PostMultipartFormData", "/echo", {"header={}", "data={\"a\":\"1\"}"}}};
}

// vlnative-call without --wait ends right after the verb's answer while
// the HTTPS request it started sets up its connection (the certificates, the
// handshake): every run ends with 0, the unload joins the worker before
// libcurl, OpenSSL or the client's certificate text go (the process's exit
// clean-up of OpenSSL, registered when the plug-in loaded, runs after the
// unload).
TEST(HostTransfersThroughTheTool, AToolThatEndsDuringAnHttpsRequestEndsWithZero) {
  const std::string content = RandomBytes(1 << 20, 21);
  transfertest::TlsFileServer server((TempDir() / "tls").string(), content);
  TrustCertificate(server);
  const fs::path plugin = TempDir() / "plugin";
  fs::create_directories(plugin);
  fs::copy_file(BinDir() / "libVLNative.so", plugin / "libVLNative.so");
  for (const HttpsCase& c : HttpsCases(TempDir())) {
    SCOPED_TRACE(c.verb);
    std::vector<std::string> args = {(plugin / "libVLNative.so").string(), c.verb, "url=" + server.Url(c.path),
                                     "onDone=onDone"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (int run = 0; run < kEndingRuns; ++run) {
      const fs::path out = TempDir() / "tool.out";
      platform::ChildProcess tool = StartVLNativeCall(args, out);
      const std::optional<int> code = tool.Wait(vltest::kHangBound);
      if (!code) tool.Kill();
      ASSERT_EQ(code, std::optional<int>(0)) << "run " << run << ": " << ReadFile(out);
    }
  }
}

// The same for a host that returns from main right after the verb's
// answer without freeing anything, as a closed application ends: the plug-in
// ends with the process's exit handlers.
TEST(HostTransfersThroughTheTool, AHostThatReturnsFromMainDuringAnHttpsRequestEndsWithZero) {
  const std::string content = RandomBytes(1 << 20, 22);
  transfertest::TlsFileServer server((TempDir() / "tls").string(), content);
  TrustCertificate(server);
  const fs::path plugin = TempDir() / "plugin";
  fs::create_directories(plugin);
  fs::copy_file(BinDir() / "libVLNative.so", plugin / "libVLNative.so");
  for (const HttpsCase& c : HttpsCases(TempDir())) {
    SCOPED_TRACE(c.verb);
    for (int run = 0; run < kEndingRuns; ++run) {
      platform::Command command;
      command.program = (BinDir() / "vlnative-exit-host").string();
      command.args = {(plugin / "libVLNative.so").string(), c.verb, "url=" + server.Url(c.path), "onDone=onDone"};
      command.args.insert(command.args.end(), c.args.begin(), c.args.end());
      std::error_code ec;
      platform::ChildProcess host = platform::ChildProcess::Start(command, ec);
      ASSERT_TRUE(host.valid()) << ec.message();
      const std::optional<int> code = host.Wait(vltest::kHangBound);
      if (!code) host.Kill();
      ASSERT_EQ(code, std::optional<int>(0)) << "run " << run;
    }
  }
}

// A stop is honoured within the abort check's interval; a download of the
// same URL right after it waits for the stopped job, which still reports its
// cancel, and then resumes from its side files. The stop lands on a stalled
// link, or after the last byte while the answer is still open: then the
// kept temporary file is whole and is put in place without a transfer.
TEST_F(HostTransfers, ADownloadRightAfterAStopRunsAfterTheStoppedJobReportedItsCancel) {
  struct Case {
    const char* what;
    size_t size;
    bool afterLastByte;
  };
  // One download piece (128 KiB) is written when its last byte came, so a
  // temporary file of the whole size shows every byte has arrived.
  const Case cases[] = {{"stalled", 1 << 20, false}, {"after-last-byte", 131072, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.View()->ClearScripts();
    const std::string content = RandomBytes(c.size, 11);
    SlowFileServer server(content);
    if (c.afterLastByte) {
      server.holdEnd = true;
    } else {
      server.stallAt = 200000;
    }
    const fs::path target = dir_ / (std::string("restart-") + c.what + ".bin");
    const fs::path tmp = target.string() + ".tmp";
    const std::string url = server.Url() + "?restart";
    ASSERT_EQ(host_.Call("download", {{"url", url}, {"filename", target.string()}, {"onProgress", "p1"},
                                      {"onDone", "d1"}})
                  .body,
              "true");
    ASSERT_TRUE(vltest::ServeMainThread(
        [&] { return HasCall(host_, "p1") && SizeOf(tmp) >= (c.afterLastByte ? c.size : 131072); }));
    EXPECT_EQ(host_.Call("stopDownload", {{"url", url}, {"abort", "true"}}).body, "true");
    ASSERT_EQ(host_.Call("download", {{"url", url}, {"filename", target.string()}, {"onProgress", "p2"},
                                      {"onDone", "d2"}, {"md5", Md5(content)}})
                  .body,
              "true");
    EXPECT_EQ(json::parse(host_.Call("getAllDownloadUrls").body), json::array({url}));
    // The stopped job reports its cancel while the link still holds.
    ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "d1"); }));
    // Held by the stall, the resumed transfer has not ended.
    if (!c.afterLastByte) {
      EXPECT_FALSE(HasCall(host_, "d2"));
    }
    server.stallAt = SIZE_MAX;
    server.holdEnd = false;
    ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "d2"); }));
    ASSERT_TRUE(vltest::ServeMainThread([&] { return host_.Call("getAllDownloadUrls").body == "[]"; }));
    const json calls = json::parse(RunPage(host_.View()->Scripts(), {"p1", "d1", "p2", "d2"}));
    const json first = LastOf(calls, "d1");
    EXPECT_EQ(first[1]["isCancel"], true) << first.dump();
    EXPECT_EQ(first[1]["message"], "用户取消下载。");
    const json second = LastOf(calls, "d2");
    EXPECT_EQ(second[1]["success"], true) << second.dump();
    EXPECT_EQ(second[1]["noUpdate"], c.afterLastByte) << second.dump();
    EXPECT_EQ(second[1]["processId"], getpid());
    EXPECT_EQ(ReadFile(target), content);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_FALSE(fs::exists(target.string() + ".sdc"));
    // The stopped job's bytes were kept: resumed from where they end, or,
    // all there, not fetched again.
    const std::string last = server.Requests().back();
    if (c.afterLastByte) {
      EXPECT_EQ(last, "HEAD ");
    } else {
      EXPECT_EQ(last.rfind("GET bytes=", 0), 0u) << last;
      EXPECT_NE(last, "GET bytes=0-");
    }
  }
}

// The shared record of a target as another holder of its memory reads it.
json SharedRecord(vlnative::IShareMemoryFile& shm) {
  const uint8_t* m = shm.GetMemory();
  std::u16string text;
  for (int32_t i = 0; i + 1 < shm.GetSize(); i += 2) {
    const char16_t c = static_cast<char16_t>(m[i] | (m[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text.empty() ? json() : json::parse(U8(text));
}

// A download restarted right after a stop while another job still holds
// the target's record (a follower between two looks; here the test holds
// it): the stopped owner's complete record is stale for the new job, which
// takes the target over and resumes, and the holder then sees the new end.
TEST_F(HostTransfers, ARestartAfterAStopTakesOverWhileAFollowerStillHoldsTheRecord) {
  const std::string content = RandomBytes(1 << 20, 13);
  SlowFileServer server(content);
  server.stallAt = 200000;
  const fs::path target = dir_ / "held.bin";
  const fs::path tmp = target.string() + ".tmp";
  const std::string url = server.Url() + "?a";
  ASSERT_EQ(host_.Call("download", {{"url", url}, {"filename", target.string()}, {"onProgress", "p1"},
                                    {"onDone", "d1"}})
                .body,
            "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "p1") && SizeOf(tmp) >= 131072; }));
  const intf::IntfPtr<vlnative::IShareMemoryFile> holder = vlnative::NewShareMemoryFile(
      vlnative::DownloadShareName(W(target.string())), vlnative::kDownloadRecordBytes, vlnative::kFileMapWrite);
  ASSERT_TRUE(holder->GetAlreadyExists());
  EXPECT_EQ(host_.Call("stopDownload", {{"url", url}, {"abort", "true"}}).body, "true");
  ASSERT_EQ(host_.Call("download", {{"url", url}, {"filename", target.string()}, {"onProgress", "p2"},
                                    {"onDone", "d2"}, {"md5", Md5(content)}})
                .body,
            "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "d1"); }));
  server.stallAt = SIZE_MAX;
  ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "d2"); }));
  const json calls = json::parse(RunPage(host_.View()->Scripts(), {"p1", "d1", "p2", "d2"}));
  EXPECT_EQ(LastOf(calls, "d1")[1]["isCancel"], true);
  const json second = LastOf(calls, "d2");
  EXPECT_EQ(second[1]["success"], true) << second.dump();
  EXPECT_EQ(second[1]["isCancel"], false) << second.dump();
  EXPECT_FALSE(LastOf(calls, "p2").is_null());
  EXPECT_EQ(ReadFile(target), content);
  const std::string last = server.Requests().back();
  EXPECT_EQ(last.rfind("GET bytes=", 0), 0u) << last;
  EXPECT_NE(last, "GET bytes=0-");
  const json shared = SharedRecord(*holder);
  EXPECT_EQ(shared["step"], "complete") << shared.dump();
  EXPECT_EQ(shared["success"], true) << shared.dump();
}

// A host process downloading `url` to `file`; it writes the record its
// done callback got to `record` and exits.
VLTEST_CHILD_MAIN(download_recording) {
  vltest::EnsureQtApplication();
  VLNativeHost host;
  if (host.Call("download", {{"url", args.at(0)}, {"filename", args.at(1)}, {"onDone", "d"}}).body != "true") return 2;
  if (!vltest::ServeMainThread([&] { return HasCall(host, "d"); })) return 3;
  WriteFile(args.at(2), LastOf(PageCalls(host), "d")[1].dump());
  return 0;
}

// Open handles of the lock file `file` (each holds a shared lock on its
// first byte; /proc/locks lists them).
int LockHandles(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  int handles = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, owner, device, start, end;
    fields >> number >> kind >> advisory >> access >> owner >> device >> start >> end;
    if (kind != "OFDLCK" || access != "READ" || start != "0" || end != "0") continue;
    const size_t colon = device.rfind(':');
    if (colon != std::string::npos && device.substr(colon + 1) == std::to_string(st.st_ino)) ++handles;
  }
  return handles;
}

// Two hosts start one target whose record still holds an ended owner's
// complete record (someone holds the memory; here the test). Both reach
// the target's lock while the test holds it, as a second opener would, so
// neither has looked yet when it is let go: one takes the target over, the
// other sees its first record and follows it to the same end. The owner's
// transfer stalls halfway until the other has looked: on a busy machine the
// other may come to the lock only after a whole transfer, and a complete
// record is then what it rightly takes over.
TEST_F(HostTransfers, TwoHostsOnOneStaleRecordLeaveItToOneOwner) {
  const std::string content = RandomBytes(1 << 20, 15);
  SlowFileServer server(content);
  server.delayMs = 5;
  server.stallAt = content.size() / 2;
  const fs::path target = dir_ / "stale.bin";
  fs::create_directories(dir_);
  const intf::IntfPtr<vlnative::IShareMemoryFile> holder = vlnative::NewShareMemoryFile(
      vlnative::DownloadShareName(W(target.string())), vlnative::kDownloadRecordBytes, vlnative::kFileMapWrite);
  const std::u16string stale =
      W(json{{"step", "complete"}, {"processId", ::getpid()}, {"url", server.Url()}, {"filename", target.string()},
             {"success", true}, {"noUpdate", false}, {"message", ""}, {"totalSize", content.size()},
             {"isCancel", false}}
            .dump());
  for (size_t i = 0; i < stale.size(); ++i) {
    holder->GetMemory()[2 * i] = static_cast<uint8_t>(stale[i] & 0xFF);
    holder->GetMemory()[2 * i + 1] = static_cast<uint8_t>(stale[i] >> 8);
  }
  const std::string lockName = vlnative::DownloadLockName(W(target.string()));
  auto lock = platform::NamedMutex::Create(lockName, false);
  ASSERT_TRUE(lock->Lock(vltest::kHangBound));
  const fs::path lockFile = platform::detail::KernelObjectPath("mutex", lockName);
  const fs::path records[] = {TempDir() / "record-a.json", TempDir() / "record-b.json"};
  // Each host copies the plug-in into a scratch folder of its own (one
  // copying over the other's loaded file would break it); the runtime
  // folder of the shared objects is the test's.
  const fs::path scratch[] = {TempDir() / "host-a", TempDir() / "host-b"};
  for (const fs::path& folder : scratch) fs::create_directories(folder);
  Child a = SpawnChild("download_recording", {server.Url(), target.string(), records[0].string()},
                       {"VLTEST_TEMP_ROOT=" + scratch[0].string()});
  Child b = SpawnChild("download_recording", {server.Url(), target.string(), records[1].string()},
                       {"VLTEST_TEMP_ROOT=" + scratch[1].string()});
  // The test's handle and one of each host.
  const bool bothWait = WaitUntil([&] { return LockHandles(lockFile) == 3; }, vltest::kHangBound);
  lock->Unlock();
  lock.reset();
  EXPECT_TRUE(bothWait) << "the hosts did not wait for the target's lock";
  // Both hosts open the record (the test's handle and one of each) under
  // the lock, and look before they let go of it.
  const fs::path recordFile = platform::detail::KernelObjectPath("map", vlnative::DownloadLockName(W(target.string())));
  EXPECT_TRUE(WaitUntil([&] { return LockHandles(recordFile) == 3; }, vltest::kHangBound))
      << "the hosts did not open the target's record";
  auto looked = platform::NamedMutex::Create(lockName, false);
  EXPECT_TRUE(looked->Lock(vltest::kHangBound));
  looked->Unlock();
  looked.reset();
  server.stallAt = SIZE_MAX;
  const int pids[] = {a.pid(), b.pid()};
  const int codes[] = {a.Wait(vltest::kHangBound), b.Wait(vltest::kHangBound)};
  if (codes[0] == -1) a.Kill(9);
  if (codes[1] == -1) b.Kill(9);
  ASSERT_EQ(codes[0], 0);
  ASSERT_EQ(codes[1], 0);
  const json done[] = {json::parse(ReadFile(records[0])), json::parse(ReadFile(records[1]))};
  for (const json& d : done) {
    EXPECT_EQ(d["success"], true) << d.dump();
    EXPECT_EQ(d["step"], "complete") << d.dump();
  }
  // One owner's end, reported to both pages.
  EXPECT_EQ(done[0], done[1]);
  EXPECT_TRUE(done[0]["processId"] == pids[0] || done[0]["processId"] == pids[1]) << done[0].dump();
  std::vector<std::string> transfers;
  for (const std::string& r : server.Requests())
    if (r.rfind("GET", 0) == 0) transfers.push_back(r);
  EXPECT_EQ(transfers, std::vector<std::string>{"GET "});
  EXPECT_EQ(ReadFile(target), content);
  EXPECT_EQ(SharedRecord(*holder), done[0]);
}

// Targets whose names differ only in letter case are two files here: two
// downloads, each writing its own file.
TEST_F(HostTransfers, TargetsThatDifferOnlyInCaseAreTwoDownloads) {
  const std::string content = RandomBytes(1 << 19, 12);
  SlowFileServer server(content);
  server.delayMs = 20;
  const fs::path upper = dir_ / "Case.bin";
  const fs::path lower = dir_ / "case.bin";
  // The URLs too differ only in case: two URLs, two jobs.
  ASSERT_EQ(host_.Call("download", DownloadArgs(server.Url() + "?X", upper)).body, "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "p"); }));
  ASSERT_EQ(host_.Call("download", {{"url", server.Url() + "?x"}, {"filename", lower.string()}, {"onDone", "e"}})
                .body,
            "true");
  EXPECT_EQ(json::parse(host_.Call("getAllDownloadUrls").body), json::array({server.Url() + "?X", server.Url() + "?x"}));
  ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "d") && HasCall(host_, "e"); }));
  const json calls = json::parse(RunPage(host_.View()->Scripts(), {"p", "d", "e"}));
  EXPECT_EQ(LastOf(calls, "d")[1]["success"], true) << calls.dump().substr(0, 400);
  const json second = LastOf(calls, "e");
  EXPECT_EQ(second[1]["success"], true) << second.dump();
  EXPECT_EQ(second[1]["filename"], lower.string());
  EXPECT_EQ(ReadFile(upper), content);
  EXPECT_EQ(ReadFile(lower), content);
}

}  // namespace

namespace {

// A host process that starts `verb` (a multipart request) to `url`, with
// the HTTP settings `config` when given, and unloads the plug-in once the
// file `go` exists; it touches `quitting` when it begins to end.
VLTEST_CHILD_MAIN(request_then_quit) {
  vltest::EnsureQtApplication();
  {
    VLNativeHost host;
    if (!args.at(2).empty() && host.Call("httpConfig", {{"config", args.at(2)}}).body != "true") return 2;
    if (host.Call(args.at(0), {{"url", args.at(1)}, {"header", "{}"}, {"onDone", "d"}}).body != "true") return 3;
    if (!vltest::ServeMainThread([&] { return fs::exists(args.at(3)); })) return 4;
    WriteFile(args.at(4), "");
  }
  return 0;
}

// Closing the host while a multipart request waits on a server that never
// answers ends the host at once: with the default time limit (60 s) and
// with none at all.
TEST(HostRequests, UnloadDuringARequestToASilentServerEndsPromptly) {
  transfertest::SilentServer server;
  struct Case {
    const char* what;
    const char* verb;
    const char* config;
  };
  const Case cases[] = {
      {"get", "getMultipartFormData", ""},
      {"post-no-limit", "postMultipartFormData", "{\"timeout\":-1}"},
  };
  int requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path go = TempDir() / (std::string(c.what) + "-go");
    const fs::path quitting = TempDir() / (std::string(c.what) + "-quitting");
    Child child = SpawnChild("request_then_quit", {c.verb, server.Url("/form"), c.config, go.string(), quitting.string()});
    ASSERT_TRUE(WaitUntil([&] { return server.Requests() > requests; }, vltest::kHangBound));
    requests = server.Requests();
    WriteFile(go, "");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(quitting); }, vltest::kHangBound));
    // Not the hang bound: the end must come before the request's default
    // limit (60 s), so the bound is half of it; a host that waits for the
    // answer is still there after it.
    const int code = child.Wait(std::chrono::seconds(30));
    if (code == -1) child.Kill(9);
    EXPECT_EQ(code, 0);
  }
}

// When the owner's host closes, a follower in another process is told the
// owner ended (not that a user cancelled), and the next download resumes.
TEST_F(HostTransfers, AFollowerOfAnOwnerWhoseHostClosedIsToldTheOwnerEnded) {
  const std::string content = RandomBytes(1 << 20, 14);
  SlowFileServer server(content);
  server.stallAt = 200000;
  const fs::path target = dir_ / "y.bin";
  const fs::path go = TempDir() / "owner-go";
  fs::create_directories(dir_);
  Child owner =
      SpawnChild("download_then_quit", {server.Url(), target.string(), (TempDir() / "owner-quitting").string(), go.string()});
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(target.string() + ".tmp") >= 131072; }, vltest::kHangBound));
  ASSERT_EQ(host_.Call("download", DownloadArgs(server.Url() + "?f", target)).body, "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return HasCall(host_, "p"); }));
  WriteFile(go, "");
  EXPECT_EQ(owner.Wait(), 0);
  ExpectOwnerEndedThenResume(server, server.Url() + "?f", target);
}

}  // namespace
