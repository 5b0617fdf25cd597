#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "Hostara/native/WebNativeScheme.h"
#include "platform/MainThread.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace hostara::native;

namespace {

// A browser view as the handler sees it: records the scripts it is asked
// to run and keeps the last file dialog open until the test closes it.
class FakeView final : public INativeView {
 public:
  uint32_t WindowHandle() override { return 4711; }
  // Mirrors a view whose frames come and go: a script for a frame other than the current one is
  // refused and not recorded, so a test can simulate a closed frame by changing the frame field.
  bool RunScript(int64_t frameId, const WebStr& code) override {
    if (frameId != frame) return false;
    scripts.push_back(U8(code));
    return true;
  }
  void RunFileDialog(int32_t mode, const WebStr& title, const WebStr&, const std::vector<WebStr>& acceptTypes,
                     std::function<void(const std::vector<WebStr>&)> done) override {
    // Only stores the request and returns at once. The test plays the user later by calling
    // dialogDone, which may hold code and objects that belong to a plug-in.
    dialogMode = mode;
    dialogTitle = U8(title);
    dialogTypes = acceptTypes.size();
    dialogDone = std::move(done);
  }
  // Has to equal the frame id 7 that the fixture passes with its requests, otherwise scripts from
  // plug-ins are dropped.
  int64_t frame = 7;  // the frame that exists now
  std::vector<std::string> scripts;
  // The value -1 means that no dialog has been asked for, which lets tests prove that a refused
  // call never reached the view.
  int32_t dialogMode = -1;
  std::string dialogTitle;
  size_t dialogTypes = 0;
  std::function<void(const std::vector<WebStr>&)> dialogDone;
};

// Runs a shell command line of the test (tools such as gzip and zip).
int RunTool(const std::vector<std::string>& argv) {
  // Needs at least one element in argv: the first is the program, the rest are its arguments.
  platform::Command command;
  command.program = argv[0];
  command.args.assign(argv.begin() + 1, argv.end());
  const platform::RunResult r = platform::RunAndWait(command, vltest::kHangBound);
  // A start error or a timeout becomes -1, so callers that compare with 0 also fail when the tool
  // never ran to its end.
  return r.error || r.timedOut ? -1 : r.exitCode;
}

// Each test gets a new fixture object, so the folders and the view are set up anew, while the
// handler's settings and plug-in table are process-wide and need the explicit set-up and release
// below.
class NativeScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fw_);
    fs::create_directories(root_ / "public");
    SetFrameworkFolder(fw_);
    SetBrowserRootFolder(root_);
    // The file is stored as libPlug.so, but URLs name it Plug.dll; the handler maps one name to
    // the other. copy_file throws if the target exists, so the folder must be new for each test.
    fs::copy_file(vltest::BinDir() / "libNativeTestPlugin.so", fw_ / "libPlug.so");
  }
  void TearDown() override {
    // Has to come before the release: a stored dialog callback may have its destructor inside the
    // plug-in library, and that code must still be mapped when the view drops it.
    view_.reset();  // may hold objects of a plug-in
    ReleaseNativeScheme();
  }

  // Sends one request through the handler and returns the finished answer. Method, URL and headers
  // are passed on as given, without percent-encoding, so a test controls exactly what the handler
  // has to decode.
  TNativeAnswer Ask(const std::string& method, const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {}) {
    auto request = std::make_shared<TEngineRequest>();
    request->method = W(method);
    request->url = W(url);
    for (const auto& [k, v] : headers) request->headers.emplace_back(W(k), W(v));
    // An empty body leaves postData null, so such a request looks like one without a post and not
    // like a post of zero bytes.
    if (!body.empty()) {
      request->postData = std::make_shared<TPostElement>();
      request->postData->bytes = body;
    }
    // Frame 7 matches the initial frame of FakeView, which is why scripts started by these calls
    // are recorded.
    return RunNativeRequest(request, view_, 7);
  }
  // A plug-in call of the test plug-in.
  TNativeAnswer Plug(const std::string& method, const std::vector<std::pair<std::string, std::string>>& headers = {},
                     const std::string& query = {}) {
    // The part after Plug.dll is the resource name the plug-in receives, here "methods"; the
    // request method selects what the plug-in does. A query is added only when there is one, so
    // the URL never ends in a bare question mark.
    return Ask(method, "native://public//Plug.dll/methods" + (query.empty() ? "" : "?" + query), headers);
  }

  const fs::path fw_ = vltest::TempDir() / "fw";
  const fs::path root_ = vltest::TempDir() / "root";
  // Shared with the handler during a call, so a test can look at recorded scripts and dialogs
  // afterwards.
  std::shared_ptr<FakeView> view_ = std::make_shared<FakeView>();
};

// Compares names with exact case and returns the first match. The marker for a missing header
// differs from an empty value, so a failed comparison shows which of the two happened.
std::string Header(const TNativeAnswer& a, const std::string& name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  return "(absent)";
}

TEST_F(NativeScheme, StaticFilesByHost) {
  vltest::WriteFile(fw_ / "x.json", "{\"fw\":1}");
  vltest::WriteFile(root_ / "public" / "ajax.js", "var ajax;");
  vltest::WriteFile(fw_ / "Sub" / "Page.HTML", "<p>");
  const fs::path d = vltest::TempDir() / "drive-d";
  vltest::WriteFile(d / "Data" / "a b.html", "<html>");
  // Maps drive D: to an ordinary folder, so the hosts d and D both lead there. Drive E: gets no
  // section, which the last check of this test depends on.
  vltest::WriteFile(vltest::DriveDir() / ".drives.ini", "[D:]\nPath=" + d.string() + "\nType=fixed\n");

  struct Case {
    const char* url;
    const char* mime;
    const char* body;
  };
  // The rows pair spellings of a URL with one expected file. In none/../Sub/x/../Page.html neither
  // none nor Sub/x exists on disk, so the dot segments have to be resolved on the text, giving
  // Sub/Page.html, before the file is looked up.
  const Case cases[] = {
      {"native://public//x.json", "application/json", "{\"fw\":1}"},
      {"native://public://x.json", "application/json", "{\"fw\":1}"},
      {"https://native//public//x.json", "application/json", "{\"fw\":1}"},
      {"http://native//public//x.json", "application/json", "{\"fw\":1}"},
      {"native://public/ajax.js", "application/javascript", "var ajax;"},
      {"native://public//sub/page.html", "text/html", "<p>"},  // names without case, extension lowered
      {"native://public//none/../Sub/x/../Page.html", "text/html", "<p>"},
      {"native://public//Sub/Page.HTML#top", "text/html", "<p>"},
      {"native://d//Data/a%20b.html", "text/html", "<html>"},
      {"native://D//data/A%20B.HTML", "text/html", "<html>"},
  };
  for (const Case& c : cases) {
    const TNativeAnswer a = Ask("GET", c.url);
    EXPECT_EQ(a.status, 200) << c.url << " " << a.statusText;
    EXPECT_EQ(a.statusText, "OK") << c.url;
    EXPECT_EQ(a.mimeType, c.mime) << c.url;
    EXPECT_EQ(a.body, c.body) << c.url;
  }
  EXPECT_EQ(Ask("GET", "native://e//Data/a%20b.html").status, 404);  // no drive E:
}

TEST_F(NativeScheme, FailureTable) {
  // Has the right name but no library format, so loading itself fails. The empty plug-in beside it
  // does load and fails one step later, at the search for the entry point.
  vltest::WriteFile(fw_ / "libBad.so", "not a library");
  fs::copy_file(vltest::BinDir() / "libNativeEmptyPlugin.so", fw_ / "libEmpty.so");
  vltest::WriteFile(fw_ / "bad.gzjs", "not gzip data");
  const std::string fw = fw_.string();
  struct Case {
    const char* method;
    std::string url;
    int status;
    std::string text;  // exact, or a prefix when it ends in "*"
  };
  // The rows follow a request inwards: first the method and URL checks with 400, then the missing
  // file with 404, then loading the library, finding its entry point and the plug-in's own result.
  // A plug-in that returns false, one that raises and one that reports a missing resource each
  // give a different text.
  const Case cases[] = {
      {"", "native://public//x.json", 400, "bad request: method is empty!"},
      {"GET", "native//public", 400, "bad request: url not correct!"},
      {"GET", "file://public//x.json", 400, "bad request: url not correct!"},
      {"GET", "native://public//" + std::string(2100, 'a') + ".js", 400, "bad request: url not correct!"},
      {"GET", "native://../x.js", 400, "bad request: url not correct!"},
      {"GET", "native:///.js", 400, "bad request: file ext is empty!"},
      {"GET", "native://public//absent.js", 404, "Not found!"},
      {"Any", "native://public//Bad.dll/methods", 500, "server error: plugin [" + fw + "/libBad.so] load failed:*"},
      {"Any", "native://public//Empty.dll/methods", 500,
       "server error: plugin [" + fw + "/libEmpty.so] does not have export api: NativeLoadResource."},
      {"False", "native://public//Plug.dll/methods", 500,
       "server error: plugin [" + fw + "/libPlug.so] load resource failed!"},
      {"Throw", "native://public//Plug.dll/methods", 500,
       "server error: plugin [" + fw + "/libPlug.so] load resource failed:boom"},
      {"NotFound", "native://public//Plug.dll/methods", 404, "[methods] not found!"},
      {"Nope", "native://public//Plug.dll/methods", 404, "[methods] not found [Nope] method!"},
      {"GET", "native://public//bad.gzjs", 500, "server error: file unzip failed."},
  };
  for (const Case& c : cases) {
    const TNativeAnswer a = Ask(c.method, c.url);
    EXPECT_EQ(a.status, c.status) << c.url << " " << a.statusText;
    // The reason after the prefix comes from the system's library loader and can vary, so only the
    // fixed part is compared. The length check then makes sure that some reason follows it.
    if (!c.text.empty() && c.text.back() == '*') {
      const std::string prefix = c.text.substr(0, c.text.size() - 1);
      EXPECT_EQ(a.statusText.substr(0, prefix.size()), prefix) << c.url;
      EXPECT_GT(a.statusText.size(), prefix.size()) << "no reason given: " << c.url;
    } else {
      EXPECT_EQ(a.statusText, c.text) << c.url;
    }
  }
}

TEST_F(NativeScheme, GzipVariantsAndArchiveEntries) {
  const std::string script = "function f() { return '" + std::string(5000, 'x') + "'; }\n";
  vltest::WriteFile(fw_ / "a.js", script);
  // The plain a.js is removed after packing, so the answer can only come from the compressed
  // variant.
  ASSERT_EQ(RunTool({"/bin/sh", "-c", "cd '" + fw_.string() + "' && gzip -c a.js > a.gzjs && rm a.js"}), 0);
  TNativeAnswer a = Ask("GET", "native://public//a.gzjs");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.mimeType, "application/javascript");
  EXPECT_EQ(a.body, script);
  EXPECT_EQ(Header(a, "Content-Encoding"), "gzip");

  // A variant of several gzip members (joined by cat) is served whole, as
  // zcat reads it, from a file and from an archive entry; a variant cut
  // inside its second member is an error, not its first member.
  const std::string second = "var second = '" + std::string(70000, 'y') + "';\n";
  vltest::WriteFile(fw_ / "b.js", second);
  vltest::WriteFile(fw_ / "c.js", "var third = 3;\n");
  // cut.gzjs keeps the whole first member plus 40 bytes of the second. A reader that stops after
  // the first member would answer 200 with the text of a.js, and the test rules that out.
  ASSERT_EQ(RunTool({"/bin/sh", "-c",
                     "cd '" + fw_.string() + "' && gzip -c b.js > b.gz && gzip -c c.js > c.gz && cat a.gzjs b.gz c.gz > "
                     "multi.gzjs && head -c $(( $(stat -c %s a.gzjs) + 40 )) multi.gzjs > cut.gzjs && "
                     "zcat multi.gzjs > multi.plain && rm b.js c.js"}),
            0);
  const std::string joined = script + second + "var third = 3;\n";
  // Checks the test data against an independent tool first, so a later mismatch points to the
  // handler and not to the way the file was joined.
  ASSERT_EQ(vltest::ReadFile(fw_ / "multi.plain"), joined);  // what zcat reads
  a = Ask("GET", "native://public//multi.gzjs");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, joined);
  a = Ask("GET", "native://public//cut.gzjs");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.statusText, "server error: file unzip failed.");

  const fs::path src = vltest::TempDir() / "pages";
  vltest::WriteFile(src / "index.html", "<h1>zip</h1>");
  vltest::WriteFile(src / "sub" / "s.css", "p{}");
  vltest::WriteFile(src / "UP.JS", "up");
  vltest::WriteFile(src / "big.txt", std::string(200000, 'z'));
  vltest::WriteFile(src / "in.js", script);
  // in.js is packed to in.gzjs but not added to the archive itself, so the entry has to be
  // unpacked twice: out of the zip and then out of gzip. broken.zip gets a separate entry so that
  // it can be damaged alone.
  ASSERT_EQ(RunTool({"/bin/sh", "-c",
                 "cd '" + src.string() + "' && gzip -c in.js > in.gzjs && cp '" + (fw_ / "multi.gzjs").string() +
                     "' . && zip -q -r '" + (fw_ / "pages.zip").string() +
                     "' index.html sub UP.JS in.gzjs multi.gzjs && zip -q '" + (fw_ / "broken.zip").string() + "' big.txt"}),
            0);
  struct Case {
    const char* url;
    int status;
    const char* text;
    const char* mime;
    std::string body;
  };
  // UP.JS is served as application/octet-stream because the extension of an archive entry is not
  // lowered, unlike Page.HTML on disk. A missing entry keeps the archive's own MIME type, and its
  // text has no exclamation mark, unlike that for a missing file.
  const Case cases[] = {
      {"native://public//pages.zip/index.html", 200, "OK", "text/html", "<h1>zip</h1>"},
      {"native://public//pages.zip/sub/s.css", 200, "OK", "text/css", "p{}"},
      {"native://public//pages.zip/UP.JS", 200, "OK", "application/octet-stream", "up"},
      {"native://public//pages.zip/in.gzjs", 200, "OK", "application/javascript", script},
      {"native://public//pages.zip/multi.gzjs", 200, "OK", "application/javascript", joined},
      {"native://public//pages.zip/missing.html", 404, "Not found", "application/zip", ""},
  };
  for (const Case& c : cases) {
    a = Ask("GET", c.url);
    EXPECT_EQ(a.status, c.status) << c.url;
    EXPECT_EQ(a.statusText, c.text) << c.url;
    EXPECT_EQ(a.mimeType, c.mime) << c.url;
    EXPECT_EQ(a.body, c.body) << c.url;
  }
  // The archive itself without a sub path is a file.
  a = Ask("GET", "native://public//pages.zip");
  EXPECT_EQ(a.mimeType, "application/zip");
  EXPECT_EQ(a.body, vltest::ReadFile(fw_ / "pages.zip"));

  // Damage the compressed data of the entry: it no longer extracts.
  std::string zip = vltest::ReadFile(fw_ / "broken.zip");
  // Guarantees that the bytes 60 to 119 changed below lie inside the archive.
  ASSERT_GT(zip.size(), 200u);
  for (size_t i = 60; i < 120; ++i) zip[i] = static_cast<char>(zip[i] ^ 0x5A);
  vltest::WriteFile(fw_ / "broken.zip", zip);
  a = Ask("GET", "native://public//broken.zip/big.txt");
  // A 500 and not a 404: the entry is still found by its name, and only its extraction fails.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.statusText, "server error: file unzip failed.");
}

TEST_F(NativeScheme, PluginReadsDecodedHeadersParametersAndBodies) {
  EXPECT_EQ(Plug("Header", {{"x", "a%2Cb"}}).body, "a,b");
  // Mixes both escape forms in one value: three percent-encoded UTF-8 bytes for the first
  // character and one %u code unit for the second.
  EXPECT_EQ(Plug("Header", {{"x", "%E4%B8%AD%u6587"}}).body, "中文");
  EXPECT_EQ(Plug("HeaderAt", {{"x", "1"}, {"y", "50%25"}}).body, "y=50%");
  // Parameters are decoded twice: %2541 becomes %41 and that becomes A. Text that must keep a
  // percent sign therefore needs two rounds of encoding.
  EXPECT_EQ(Plug("Param", {}, "x=%2541").body, "A");
  const TNativeAnswer info = Plug("Info", {}, "q=1&r=2");
  // Lists resource name, query, host and full URL. The query comes without its question mark, and
  // the URL is the text as it was asked for.
  EXPECT_EQ(info.body, "methods|q=1&r=2|public|native://public//Plug.dll/methods?q=1&r=2");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.statusText, "OK");

  struct Typed {
    const char* method;
    const char* body;
    const char* mime;
  };
  for (const Typed& t : {Typed{"TypedI", "42", "application/integer"}, Typed{"TypedB", "true", "application/boolean"},
                         Typed{"TypedD", "-1234.5", "application/float"},
                         Typed{"TypedDT", "2024/01/31 06:00:00", "application/datetime"},
                         Typed{"TypedJSON", "{\"a\":1}", "application/json"}}) {
    const TNativeAnswer a = Plug(t.method);
    EXPECT_EQ(a.body, t.body) << t.method;
    EXPECT_EQ(a.mimeType, t.mime) << t.method;
  }
  auto post = [&](const std::string& body) { return Ask("Echo", "native://public//Plug.dll/methods", {}, body).body; };
  // Echo reads one body in several ways. For 12 the whole number is 12 and the fourth field a
  // hundred times the value, 1200; for 2.25 the whole number falls back to 0 while the fourth
  // field is 225. Text that does not fit a reading gives 0 or F and raises no error.
  EXPECT_EQ(post("12"), "12|12|T|1200|0");
  EXPECT_EQ(post("2.25"), "2.25|0|T|225|0");
  EXPECT_EQ(post("2024/01/31 06:00:00"), "2024/01/31 06:00:00|0|F|0|181289");
  EXPECT_EQ(post("false"), "false|0|F|0|0");
}

TEST_F(NativeScheme, RequireKeepsTheLibraryAndCanUnloadDecides) {
  // NRequire loads the library and answers with a script that carries the URL exactly as
  // requested, including the :// after public.
  TNativeAnswer a = Ask("NRequire", "native://public://Plug.dll");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.mimeType, "application/javascript");
  EXPECT_EQ(a.body, "window.vlnative = {url: 'native://public://Plug.dll'};");
  EXPECT_EQ(LoadedPluginCount(), 1u);
  // Named without sub path and asked with another method: the file itself.
  a = Ask("GET", "native://public//Plug.dll");
  EXPECT_EQ(a.mimeType, "application/nativecode");
  EXPECT_EQ(a.body, vltest::ReadFile(fw_ / "libPlug.so"));

  // The library stayed loaded: its call count goes on, then a call that
  // leaves CanUnload set unloads it, and the next call loads it afresh.
  EXPECT_EQ(Plug("Counter", {{"keep", "1"}}).body, "1");
  EXPECT_EQ(Plug("Counter", {{"keep", "1"}}).body, "2");
  EXPECT_EQ(Plug("Counter").body, "3");
  EXPECT_EQ(LoadedPluginCount(), 0u);
  EXPECT_EQ(Plug("Counter").body, "1");
  // A second 1 in a row shows that the call before it really unloaded the library; a copy that had
  // stayed would answer 2.
  EXPECT_EQ(Plug("Counter").body, "1");
  // A method that raises still lowers the use count: the library stays
  // loaded for that call and a later call may unload it.
  EXPECT_EQ(Plug("Throw").status, 500);
  EXPECT_EQ(LoadedPluginCount(), 1u);
  // A fresh copy would answer 1. The 2 shows that the copy which ran Throw is still in place and
  // had counted that call.
  EXPECT_EQ(Plug("Counter").body, "2");
  EXPECT_EQ(LoadedPluginCount(), 0u);
}

TEST_F(NativeScheme, KeptRequestIsInvalidAfterItsCall) {
  EXPECT_EQ(Plug("Keep").status, 200);
  // Kept answers from the request that Keep stored, so the library has to stay loaded between the
  // two calls. The resource name can still be read from the kept request, while the rest of the
  // answer reports it as invalid.
  EXPECT_EQ(Plug("Kept").body, "methods|invalid|request is invalid!");
}

TEST_F(NativeScheme, SessionsPerPluginAndCommon) {
  fs::copy_file(fw_ / "libPlug.so", fw_ / "libPlug2.so");
  // The fields are the value stored first, the call count of this plug-in's session and the count
  // of the common session. The percent sign without digits is dropped in decoding, which leaves
  // 100.
  EXPECT_EQ(Plug("Session", {{"v", "100%"}}).body, "100|1|1");
  EXPECT_EQ(Plug("Session", {{"v", "x"}}).body, "100|2|2");
  // A copy under another file name counts as another plug-in: its own session starts over with y
  // and 1, while the common count goes on from 2 to 3.
  EXPECT_EQ(Ask("Session", "native://public//Plug2.dll/methods", {{"v", "y"}}).body, "y|1|3");
}

TEST_F(NativeScheme, InvokeRunsOnTheMainThreadFromAWorker) {
  // Thread ids are compared as printed hashes, because a plug-in can only answer with text. The
  // first half of an answer names the calling thread, the second the thread that ran the method.
  const std::string mainTag = std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
  std::string onMain, inPlace, workerTag;
  // The main thread has to run its loop while the worker waits, otherwise a method queued for the
  // main thread would never be executed.
  platform::RunMainLoopWithWorker([&] {
    workerTag = std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
    onMain = Plug("Invoke", {{"main", "1"}}).body;
    inPlace = Plug("Invoke", {{"main", "0"}}).body;
  });
  EXPECT_EQ(onMain, workerTag + "|" + mainTag);
  EXPECT_EQ(inPlace, workerTag + "|" + workerTag);
  // Called on the main thread, the method runs at once.
  EXPECT_EQ(Plug("Invoke", {{"main", "1"}}).body, mainTag + "|" + mainTag);
}

// Request threads share the plug-in table while the main thread loads the
// library: every call reaches the one loaded copy.
TEST_F(NativeScheme, ConcurrentCallsShareOneLoadedLibrary) {
  constexpr int kThreads = 4, kCalls = 25;
  std::vector<std::string> bodies;
  std::mutex lock;
  platform::RunMainLoopWithWorker([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          // The header keep=1 holds the library in memory; an unload between two calls would
          // restart the count at 1. The call is made outside the lock, so that calls of different
          // threads can overlap.
          const std::string body = Plug("Counter", {{"keep", "1"}}).body;
          std::lock_guard<std::mutex> g(lock);
          bodies.push_back(body);
        }
      });
    }
    // The threads use locals of this function by reference, so they must end before the worker
    // returns.
    for (auto& th : threads) th.join();
  });
  std::set<int> seen;
  for (const std::string& b : bodies) seen.insert(std::stoi(b));
  // With 4 threads of 25 calls the set must hold 100 different numbers. Together with the smallest
  // being 1 and the largest 100, each number was handed out exactly once; a second copy or a lost
  // update would leave duplicates.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kCalls));
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), kThreads * kCalls);
  EXPECT_EQ(LoadedPluginCount(), 1u);
}

TEST_F(NativeScheme, CallWritesLiteralsThePageReadsBackExactly) {
  const std::string text = "it's \"q\" \\ line\nfeed </script><script>alert(1)</script>";
  // Headers carry the argument percent-encoded, as pages send them.
  std::string encoded;
  for (unsigned char c : text) {
    // Room for the percent sign, two hex digits and the closing zero. The loop variable is
    // unsigned, so a byte above 127 would still print as two digits.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    encoded += buf;
  }
  EXPECT_EQ(Plug("Call", {{"text", encoded}}).status, 200);
  ASSERT_EQ(view_->scripts.size(), 1u);
  const std::string& s = view_->scripts[0];
  const std::string open = "if (window[\"showResult\"]) showResult(";
  ASSERT_EQ(s.rfind(open, 0), 0u) << s;
  ASSERT_EQ(s.substr(s.size() - 3), ");;");
  // A closing script tag inside a literal would end an inline script block early, so it must not
  // appear in the generated code even though the argument contains it.
  EXPECT_EQ(s.find("</script"), std::string::npos);
  // Cuts off the opening text and the last three characters and puts the rest in brackets. The
  // arguments then parse as one JSON array, which proves that quotes, backslash and line feed
  // survive unchanged.
  const nlohmann::json args = nlohmann::json::parse("[" + s.substr(open.size(), s.size() - open.size() - 3) + "]");
  ASSERT_EQ(args.size(), 6u) << s;
  EXPECT_EQ(args[0], 1);
  EXPECT_EQ(args[1], true);
  EXPECT_EQ(args[2].get<std::string>(), text);
  EXPECT_TRUE(args[3].is_null());
  EXPECT_EQ(args[4], 2.5);
  EXPECT_EQ(args[5], nlohmann::json::parse("[1,2]"));  // the script object, unquoted

  // A frame that went away runs nothing.
  view_->frame = 8;  // requests come from frame 7
  // The refusal by the view does not reach the answer: the plug-in call still ends with 200.
  EXPECT_EQ(Plug("Call", {{"text", "x"}}).status, 200);
  EXPECT_EQ(view_->scripts.size(), 1u);
}

// What a context answers without a plug-in call behind it.
TEST_F(NativeScheme, ContextAlone) {
  // Lives on the stack, so Release only counts and never deletes. It starts with one reference for
  // the test itself, which makes a balanced user leave refs at 1.
  struct Callback final : intf::IWebRunFileDialogCallback {
    intf::HRESULT QueryInterface(const intf::GUID&, void** out) override {
      *out = nullptr;
      return intf::E_NOINTERFACE;
    }
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void OnFileDialogDismissed(const WebStr&) override { ++calls; }
    int32_t refs = 1, calls = 0;
  } callback;
  IntfPtr<intf::IWebContext> context(new TWebContext(view_, 7));
  EXPECT_EQ(context->GetFrameID(), 7);
  EXPECT_EQ(context->GetWindowHandle(), 4711u);
  EXPECT_EQ(U8(context->GetRootPath()), root_.string() + "/");
  try {
    // A session belongs to a plug-in, and this context was made without one, so asking for it
    // raises; the common session below is available all the same.
    context->GetSession();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the plugin has been destoryed!");
  }
  EXPECT_EQ(context->GetCommonSession().get(), CommonSession().get());
  context->Eval(u"x = 1;");
  ASSERT_EQ(view_->scripts.size(), 1u);
  EXPECT_EQ(view_->scripts[0], "x = 1;");
  EXPECT_EQ(context->OpenModalWindow(u"native://x", 10, 10), -1);
  context->OpenFolderDialog(u"t", u"/", &callback);
  // The folder dialog does nothing here: the view is not asked and the callback is not told, as
  // the single call counted further down confirms.
  EXPECT_EQ(view_->dialogMode, -1);
  EXPECT_THROW(context->OpenFileDialog(u"t", u"", u".txt", nullptr), std::runtime_error);
  // A filter of separators alone names no file type and is refused, like the missing callback
  // above. Both are rejected before the view is asked, so dialogMode stays at -1.
  EXPECT_THROW(context->SaveFileDialog(u"t", u"", u";;", &callback), std::runtime_error);
  EXPECT_EQ(view_->dialogMode, -1);
  context->SaveFileDialog(u"t", u"a.txt", u".txt", &callback);
  EXPECT_EQ(view_->dialogMode, 2);
  // An empty list stands for a dialog closed without a choice; the callback must still be told,
  // once.
  view_->dialogDone({});
  EXPECT_EQ(callback.calls, 1);
  EXPECT_EQ(callback.refs, 1);  // let go once it reported
  int pumped = 0;
  SetProcessMessageFunction([&] { ++pumped; });
  context->ProcessMessage();
  // The function refers to a local variable of this test, so it has to be removed before the test
  // ends.
  SetProcessMessageFunction(nullptr);
  EXPECT_EQ(pumped, 1);
  bool ran = false;
  context->Invoke([&] { ran = true; }, true);  // on the main thread: at once
  EXPECT_TRUE(ran);
  TURLParts parts;
  EXPECT_TRUE(context->CrackUrl(u"native://h/p?q", parts));
  EXPECT_EQ(U8(parts.Query), "q");
  EXPECT_EQ(U8(context->URLDecode(context->URLEncode(u"中 %"))), "中 ");
}

TEST_F(NativeScheme, FileDialogJoinsThePaths) {
  EXPECT_EQ(Plug("Dialog").status, 200);
  EXPECT_EQ(view_->dialogMode, 1);
  EXPECT_EQ(view_->dialogTitle, "Pick");
  EXPECT_EQ(view_->dialogTypes, 2u);
  // The plug-in keeps the result between calls, so it has to stay loaded from Dialog until the
  // last DialogResult.
  EXPECT_EQ(Plug("DialogResult").body, "(waiting)");
  ASSERT_TRUE(view_->dialogDone);
  view_->dialogDone({u"/home/u/a.txt", u"/home/u/b c.md"});
  // The paths are joined with semicolons and not quoted, even when they contain a blank.
  EXPECT_EQ(Plug("DialogResult").body, "/home/u/a.txt;/home/u/b c.md");
}

TEST_F(NativeScheme, NestedRequestFollowsAtMostTenRedirects) {
  // The answer holds status, status text and body of the inner request. The outer request only
  // carries the target in a header, so the inner result does not change the outer status.
  auto nested = [&](const std::string& to) { return Plug("Nested", {{"lib", "Plug.dll"}, {"to", to}}).body; };
  EXPECT_EQ(nested("native://public//Plug.dll/methods?n=3"), "200|OK|end");
  // The number n is how many redirects come before the end: 10 are followed, the eleventh becomes
  // an error. With c=1 the first 303 is handed back unfollowed.
  EXPECT_EQ(nested("native://public//Plug.dll/methods?n=10"), "200|OK|end");
  EXPECT_EQ(nested("native://public//Plug.dll/methods?n=11"), "500|server error: too many redirects|");
  EXPECT_EQ(nested("native://public//Plug.dll/methods?n=2&c=1"), "303|redirect|");
  EXPECT_EQ(nested("native://public//nothing.js"), "404|Not found!|");
  // New with an odd number of header texts raises inside the plug-in.
  const TNativeAnswer odd = Plug("NewOdd");
  EXPECT_EQ(odd.status, 500);
  // Searches within the text because the handler puts the plug-in's path in front of the raised
  // message.
  EXPECT_NE(odd.statusText.find("the count of AHeaders is not correct!"), std::string::npos);
}

// A nested request for a file past the 32-bit sizes answers with the file
// itself (read from disk as it is asked for, nothing loaded); a request
// that asks for file bodies by reference gets the file's name and size.
TEST_F(NativeScheme, FilesBeyondFourGigabytesAnswerWithTheFileItself) {
  for (const vltest::LargeFileCase& c : vltest::kPast32BitSizes) {
    SCOPED_TRACE(c.name);
    const fs::path file = fw_ / c.name;
    vltest::WriteSparseFile(file, c.size, "HEAD-MARK", "TAIL-MARK");
    const std::string url = "native://public//" + std::string(c.name);
    const uint64_t before = vltest::PeakResidentKiB();

    // Makes the nested request without any plug-in, from an outer request that is itself empty and
    // only supplies the view and the frame.
    IntfPtr<intf::IWebRequest> outer(new TWebRequest(std::make_shared<TEngineRequest>(), view_, 7, WebStr()));
    IntfPtr<intf::IWebResponse> nested = outer->Request(u"GET", W(url), nullptr, 0, false);
    EXPECT_EQ(nested->GetStatus(), 200);
    // The body object is borrowed from the nested response, so nested has to stay alive while it
    // is used.
    TWebPostData* body = static_cast<TWebResponse*>(nested->Implementor())->BodyObject();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->File(), file);
    EXPECT_EQ(body->ByteSize(), c.size);
    char head[9];
    ASSERT_EQ(body->GetBytes(sizeof head, head), sizeof head);
    // The buffer has no closing zero, so the length must be given.
    EXPECT_EQ(std::string(head, sizeof head), "HEAD-MARK");

    auto request = std::make_shared<TEngineRequest>();
    request->method = u"GET";
    request->url = W(url);
    const TNativeAnswer direct = RunNativeRequest(request, view_, 7, TFileBody::ByReference);
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.mimeType, "application/octet-stream");
    EXPECT_EQ(direct.bodyFile, file);
    EXPECT_EQ(direct.bodySize, c.size);
    EXPECT_TRUE(direct.body.empty());
    // The limit is 512 MiB, less than the size of the file, so reading the whole file into memory
    // at any point would break it.
    EXPECT_LT(vltest::PeakResidentKiB() - before, 512u * 1024u) << "KiB more at the peak";
    fs::remove(file);
  }
  // Through a plug-in: a file past the signed 32-bit length (its size still
  // fits the interface's), a small file, and an answer made in memory.
  vltest::WriteSparseFile(fw_ / "big.bin", vltest::kPast32BitSizes[0].size, "HEAD-MARK", "TAIL-MARK");
  EXPECT_EQ(Plug("NestedHead", {{"to", "native://public//big.bin"}}).body,
            "200|" + std::to_string(vltest::kPast32BitSizes[0].size) + "|HEAD-MARK");
  vltest::WriteFile(fw_ / "small.txt", "small");
  EXPECT_EQ(Plug("NestedHead", {{"to", "native://public//small.txt"}}).body, "200|5|small");
  // {"a":1} as gzip -n writes it: served decompressed, from memory.
  vltest::WriteFile(fw_ / "packed.gzjson", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56\x4a\x54\xb2\x32\xac\x05\x00\xaf\xac\x1b\x56\x07\x00\x00\x00", 27));
  EXPECT_EQ(Plug("NestedHead", {{"to", "native://public//packed.gzjson"}}).body, "200|7|{\"a\":1}");
  // The same answers to the engine's side come back as bytes.
  const std::pair<const char*, const char*> small[] = {{"native://public//small.txt", "small"},
                                                       {"native://public//packed.gzjson", "{\"a\":1}"}};
  for (const auto& [url, bytes] : small) {
    auto request = std::make_shared<TEngineRequest>();
    request->method = u"GET";
    request->url = W(url);
    EXPECT_EQ(RunNativeRequest(request, view_, 7).body, bytes) << url;
  }
}

TEST_F(NativeScheme, FrameworkFileAnswersWithItsInertExports) {
  fs::copy_file(vltest::BinDir() / "libHostara.so", fw_ / "libHostara.so");
  TNativeAnswer a = Ask("GetDownloadDir", "native://public//Hostara.dll/methods");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.statusText, "[methods] not found!");
  a = Ask("nrequire", "native://public://Hostara.dll");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.statusText, "resource [NativeRequire.js] not found!");
  EXPECT_EQ(LoadedPluginCount(), 1u);  // the framework never lets itself be unloaded
}

// A URL naming the host program's own file binds the program's own module
// (this test program exports no plug-in entry points).
TEST_F(NativeScheme, HostProgramFileIsTheProgramsOwnModule) {
  SetFrameworkFolder(vltest::BinDir());
  const TNativeAnswer a = Ask("Any", "native://public//hostara_native_tests.exe/methods");
  // Reaching the missing entry point, and not a load failure, shows that the module was bound. The
  // .exe ending is dropped to find the program's file.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.statusText, "server error: plugin [" + (vltest::BinDir() / "hostara_native_tests").string() +
                              "] does not have export api: NativeLoadResource.");
}

TEST_F(NativeScheme, LibrariesOutsideTheAllowedFoldersAreNotLoaded) {
  const fs::path d = vltest::TempDir() / "drive-d";
  fs::create_directories(d / "x");
  fs::copy_file(fw_ / "libPlug.so", d / "x" / "libPlug.so");
  vltest::WriteFile(vltest::DriveDir() / ".drives.ini", "[D:]\nPath=" + d.string() + "\nType=fixed\n");
  // A link inside the framework folder that points outside counts as outside.
  fs::create_symlink(d / "x" / "libPlug.so", fw_ / "libLinked.so");
  // The first URL leads outside through a mapped drive, the second through a link whose own path
  // looks allowed. Both must be refused, so the real location of the file has to be compared, not
  // the path as written.
  for (const char* url : {"native://d//x/Plug.dll/methods", "native://public//Linked.dll/methods"}) {
    const TNativeAnswer a = Ask("Counter", url);
    EXPECT_EQ(a.status, 500) << url;
    EXPECT_EQ(a.statusText.rfind("server error: plugin [", 0), 0u) << a.statusText;
    EXPECT_NE(a.statusText.find("] load failed:the library lies outside"), std::string::npos) << a.statusText;
  }
  EXPECT_EQ(LoadedPluginCount(), 0u);
  // Below the browser root it loads.
  fs::copy_file(fw_ / "libPlug.so", root_ / "public" / "libRooted.so");
  EXPECT_EQ(Ask("Counter", "native://public/Rooted.dll/methods").body, "1");
}

TEST_F(NativeScheme, CallbackIsSignalledOnceOnEveryPath) {
  // Covers a missing file, a URL that cannot be read and a plug-in that raises. The count is read
  // right after ProcessRequest returns, so the signal has to come during that call, and a response
  // must be ready by then.
  for (const char* url : {"native://public//absent.js", "bad", "native://public//Plug.dll/methods"}) {
    auto request = std::make_shared<TEngineRequest>();
    request->method = u"Throw";
    request->url = W(url);
    TWebNativeScheme handler(nullptr, 0, u"native", request);
    int signalled = 0;
    EXPECT_TRUE(handler.ProcessRequest([&] { ++signalled; }));
    EXPECT_EQ(signalled, 1) << url;
    EXPECT_NE(handler.Response()->GetStatus(), 0) << url;
  }
  EXPECT_THROW(TWebNativeScheme(nullptr, 0, u"other", nullptr), std::logic_error);
}

}  // namespace
