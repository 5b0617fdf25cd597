// The transfer units in process: shared-memory files (also across two real
// processes), the multipart encoder's bytes (read back by Python's email
// parser), the HTTP settings of the native-method object, the record names
// and the native-method interface of the built library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <csignal>
#include <functional>
#include <unistd.h>

#include "TransferServers.h"
#include "VLNative/core/NativeMethod.h"
#include "VLNative/host/NativeProcesses.h"
#include "VLNative/host/NativeSysInfo.h"
#include "VLNative/host/QtMainThread.h"
#include "VLNative/local/NativeClipboard.h"
#include "VLNative/local/NativeDigests.h"
#include "VLNative/local/NativeFiles.h"
#include "VLNative/local/NativeSettings.h"
#include "VLNative/local/NativeShell.h"
#include "platform/DateTime.h"
#include "VLNative/transfers/HttpStreamImpl.h"
#include "VLNative/transfers/NativeTransfers.h"
#include "VLNative/transfers/ShareMemFile.h"
#include "base/Http/HttpClientImpl.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace vlnative;

namespace {

// The interfaces under test take UTF-16, while file paths, servers and child programs work with
// UTF-8; these two helpers convert between them.
std::u16string W16(const std::string& s) { return platform::Utf8ToUtf16(s); }
std::string U8s(const std::u16string& s) { return platform::Utf16ToUtf8(s); }

// ---- shared-memory files ---------------------------------------------------------

TEST(ShareMemoryFile, SecondOpenerSeesTheFirstOnesBytes) {
  // Both objects stay alive to the end of the test, so the second call opens a segment that is
  // still held, within the same process.
  auto first = NewShareMemoryFile(u"download_c__x.bin", 4096, kFileMapWrite);
  EXPECT_FALSE(first->GetAlreadyExists());
  ASSERT_EQ(first->GetSize(), 4096);
  const uint8_t* m = first->GetMemory();
  // A new segment must read as zeros throughout, because a later opener takes its bytes for a
  // record.
  EXPECT_TRUE(std::all_of(m, m + 4096, [](uint8_t b) { return b == 0; }));
  // Seven bytes are the six letters and the closing NUL, which the string comparison below relies
  // on.
  std::memcpy(first->GetMemory(), "record", 7);

  auto second = NewShareMemoryFile(u"download_c__x.bin", 4096, kFileMapWrite);
  EXPECT_TRUE(second->GetAlreadyExists());
  EXPECT_STREQ(reinterpret_cast<const char*>(second->GetMemory()), "record");
  EXPECT_EQ(second->GetName(), u"download_c__x.bin");
}

// Two objects of one name share a single event, which is set at creation and is cleared by the
// wait that succeeds. Each step depends on the state the steps before it left.
TEST(ShareMemoryFile, EventStartsSetAndWaitConsumesIt) {
  auto a = NewShareMemoryFile(u"ev", 64, kFileMapWrite);
  auto b = NewShareMemoryFile(u"ev", 64, kFileMapWrite);
  struct Step {
    char op;  // 'w' WaitFor(0) on a, 'W' on b, 's' SetEvent on b
    bool expected;
  };
  // The first wait takes the initial signal, so the next waits on a and on b both fail. After b
  // sets the event, b's own wait takes it and a finds nothing left.
  const Step steps[] = {{'w', true}, {'w', false}, {'W', false}, {'s', true}, {'W', true}, {'w', false}};
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    // A timeout of 0 asks for the state at once without blocking; SetEvent's result is checked in
    // the same way.
    const bool got = s.op == 'w' ? a->WaitFor(0) : s.op == 'W' ? b->WaitFor(0) : b->SetEvent();
    EXPECT_EQ(got, s.expected);
  }
}

// The permissions of the mapping that holds `address`, from /proc/self/maps.
std::string MapPermissions(const void* address) {
  // Each line of the file starts with an address range in hexadecimal and the four permission
  // letters. The range that holds the address decides the answer.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto at = reinterpret_cast<uintptr_t>(address);
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    char perms[8] = {};
    // The end of a range is exclusive, hence `at < to`. The width of 7 leaves room for the closing
    // NUL in the 8 characters of `perms`.
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) == 3 && at >= from && at < to) return perms;
  }
  // Reached when no mapping holds the address; an empty string then fails the comparisons of the
  // caller.
  return {};
}

// The access bits given at opening decide the view of that opener alone: the reader's pages cannot
// be written, while the writer's view of the same segment stays writable.
TEST(ShareMemoryFile, ReadBitAloneGivesAReadOnlyView) {
  auto writer = NewShareMemoryFile(u"ro", 4096, kFileMapWrite);
  std::memcpy(writer->GetMemory(), "seen", 5);
  auto reader = NewShareMemoryFile(u"ro", 4096, kFileMapRead);
  // The closing "s" marks a shared mapping. A private one would end in "p" and would not pass
  // writes on to other processes.
  EXPECT_EQ(MapPermissions(reader->GetMemory()), "r--s");
  EXPECT_EQ(MapPermissions(writer->GetMemory()), "rw-s");
  EXPECT_STREQ(reinterpret_cast<const char*>(reader->GetMemory()), "seen");
}

// The child of the two-process test: args are the segment's name and the path of a marker file. It
// creates the segment, fills it, reports, and then holds it until it is killed.
VLTEST_CHILD_MAIN(shm_holder) {
  auto shm = NewShareMemoryFile(W16(args.at(0)), 4096, kFileMapWrite);
  // Written before the marker, so the parent finds the text complete once it sees the marker.
  // Eleven bytes include the closing NUL.
  std::memcpy(shm->GetMemory(), "from child", 11);
  // Both answers have three characters; the parent waits for exactly that size.
  vltest::WriteFile(args.at(1), shm->GetAlreadyExists() ? "old" : "new");
  // The sleep keeps the segment held while the parent looks at it, and bounds the child's life
  // should the parent end without killing it.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

// Follows one segment from its creation by a child, through the child's death while this process
// holds it, to the release of the last holder, after which the same name must give a new segment.
TEST(ShareMemoryFile, TwoProcessesAndAFreshSegmentAfterEveryHolderDied) {
  const fs::path marker = vltest::TempDir() / "child-ready";
  vltest::Child child = vltest::SpawnChild("shm_holder", {"shared_x", marker.string()});
  // The marker can exist while it is still empty, so its size is checked as well before it is
  // read.
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(marker) && fs::file_size(marker) == 3; }));
  EXPECT_EQ(vltest::ReadFile(marker), "new");
  {
    // `mine` and `again` live in this block only, and its end releases the last two holders.
    auto mine = NewShareMemoryFile(u"shared_x", 4096, kFileMapWrite);
    EXPECT_TRUE(mine->GetAlreadyExists());
    EXPECT_STREQ(reinterpret_cast<const char*>(mine->GetMemory()), "from child");
    // Signal 9 gives the child no chance to clean up, so the segment's lifetime must not depend on
    // a holder's destructor having run.
    child.Kill(9);  // waits for the end
    // This process still holds it.
    auto again = NewShareMemoryFile(u"shared_x", 4096, kFileMapWrite);
    EXPECT_TRUE(again->GetAlreadyExists());
  }
  // Nobody holds the name now: the child is dead and the block above has ended. A segment left
  // behind would report itself as existing.
  auto fresh = NewShareMemoryFile(u"shared_x", 4096, kFileMapWrite);
  EXPECT_FALSE(fresh->GetAlreadyExists());
  // The child's text would have left an 'f' here.
  EXPECT_EQ(fresh->GetMemory()[0], 0);
}

// ---- multipart encoder --------------------------------------------------------------

TEST(MultipartEncoder, ExactBytes) {
  const fs::path disk = vltest::TempDir() / "on-disk.bin";
  // The length is given because the content starts with a NUL byte, at which a plain literal would
  // end. The bytes show that file data is copied unchanged.
  vltest::WriteFile(disk, std::string("\x00\x01zz", 4));
  const std::u16string diskName = W16(disk.string());
  // One encoder filled by `fill` and the exact body expected from it with the boundary "B".
  struct Case {
    const char* what;
    std::function<void(TMultiPartFormDataEncoder&)> fill;
    std::string body;
  };
  // A file part starts with a CRLF of its own in front of the boundary, even when it is the first
  // part of the body.
  const std::string diskPart = "\r\n--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + disk.string() +
                               "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string("\x00\x01zz", 4);
  const Case cases[] = {
      {"empty", [](auto&) {}, "--B--\r\n"},
      {"two fields",
       [](auto& e) {
         // Plain fields have no such leading CRLF and no Content-Type line; they follow each other
         // directly.
         e.AddField(u"a", u"1");
         e.AddField(u"b", u"2");
       },
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--B--\r\n"},
      {"same name twice keeps the later value in place",
       [](auto& e) {
         e.AddField(u"a", u"1");
         e.AddField(u"b", u"2");
         // Names are matched without regard to case. The entry keeps its place and its first
         // spelling, so the body shows "a" with the value 3 ahead of "b".
         e.AddField(u"A", u"3");
       },
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n3\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--B--\r\n"},
      {"an empty value removes an entry",
       [](auto& e) {
         e.AddField(u"a", u"1");
         // An empty value for a name that is already present takes the entry out.
         e.AddField(u"a", u"");
         // An empty value for a new name, in contrast, adds a field with an empty body.
         e.AddField(u"c", u"");
       },
       "--B\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n\r\n--B--\r\n"},
      {"file data as text, looked up by its whole name",
       [](auto& e) {
         e.AddField(u"n", u"中");
         // The type is looked up by the whole file name and not by its extension: "photo.PNG"
         // falls back to application/octet-stream, while a file called just "PNG" gets image/png.
         e.AddFileData(u"up", u"photo.PNG", u"é");
         e.AddFileData(u"t", u"PNG", u"x");
       },
       "--B\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n中\r\n"
       "\r\n--B\r\nContent-Disposition: form-data; name=\"up\"; filename=\"photo.PNG\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\né\r\n"
       "\r\n--B\r\nContent-Disposition: form-data; name=\"t\"; filename=\"PNG\"\r\n"
       "Content-Type: image/png\r\n\r\nx\r\n--B--\r\n"},
      {"a file read at encoding time, first part",
       [diskName](auto& e) { e.AddFile(u"f", diskName); }, diskPart + "\r\n--B--\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMultiPartFormDataEncoder e;
    // A fixed boundary replaces the generated one, so that the whole body can be compared byte by
    // byte.
    e.SetBoundary(u"B");
    c.fill(e);
    std::string body;
    e.SaveToStream(body);
    EXPECT_EQ(body, c.body);
  }
}

TEST(MultipartEncoder, BoundaryAndContentType) {
  TMultiPartFormDataEncoder e;
  const std::string b = U8s(e.GetBoundary());
  // An ASSERT, as the digits are of no interest when the length is already wrong.
  ASSERT_EQ(b.size(), 17u);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; }));
  // The value ends in a semicolon and a space after the boundary; the comparison pins that
  // trailing text too.
  EXPECT_EQ(U8s(e.GetContentType()), "multipart/form-data; boundary=" + b + "; ");
}

TEST(MultipartEncoder, AFileThatCannotBeReadFails) {
  TMultiPartFormDataEncoder e;
  // Adding a file only notes its path, so a missing file goes unnoticed here and is reported when
  // the body is built.
  e.AddFile(u"f", u"/no/such/file");
  std::string body;
  EXPECT_THROW(e.SaveToStream(body), std::runtime_error);
  // Asking for the content of a name that was never added throws as well, rather than giving an
  // empty result.
  EXPECT_THROW(e.GetFileContent(u"nothing"), std::runtime_error);
}

// The empty line in front of a file part belongs to the part before it for a
// MIME reader: a field followed by a file part reads with a trailing CRLF.
TEST(MultipartEncoder, PythonsEmailParserReadsTheParts) {
  TMultiPartFormDataEncoder e;
  e.AddField(u"name", u"张三");
  e.AddField(u"empty", u"");
  // Placed directly in front of the file part, so this is the field whose value gains the extra
  // CRLF.
  e.AddField(u"n", u"42");
  e.AddFileData(u"doc", u"a.txt", u"line1\r\nline2");
  std::string body;
  e.SaveToStream(body);
  const fs::path file = vltest::TempDir() / "body.bin";
  // The parser needs a message head to learn the boundary, so the encoder's own content type goes
  // in front with an empty line after it. This also shows that a reader accepts its trailing
  // semicolon.
  vltest::WriteFile(file, "Content-Type: " + U8s(e.GetContentType()) + "\r\n\r\n" + body);
  const fs::path script = vltest::TempDir() / "parse.py";
  vltest::WriteFile(script,
                    "import email, email.policy, json, sys\n"
                    "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.HTTP)\n"
                    "out = []\n"
                    "for p in m.iter_parts():\n"
                    "    out.append([p.get_param('name', header='content-disposition'), p.get_filename(),\n"
                    "                p.get_content_type(), p.get_payload(decode=True).decode('utf-8')])\n"
                    "print(json.dumps(out, ensure_ascii=False))\n");
  const fs::path out = vltest::TempDir() / "parsed.json";
  const std::string command = "python3 " + script.string() + " " + file.string() + " > " + out.string();
  // A nonzero status means that the script failed or did not start, and the output would then say
  // nothing about the encoder.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string text = vltest::ReadFile(out);
  // Each part is listed as name, file name, type and text. Plain fields have no file name, which
  // prints as null, and get the parser's default type text/plain.
  EXPECT_EQ(text,
            "[[\"name\", null, \"text/plain\", \"张三\"], [\"empty\", null, \"text/plain\", \"\"], "
            "[\"n\", null, \"text/plain\", \"42\\r\\n\"], "
            "[\"doc\", \"a.txt\", \"application/octet-stream\", \"line1\\r\\nline2\"]]\n");
}

// ---- settings of the object ---------------------------------------------------------

TEST(NativeMethodHttp, ConfigAppliesKeysToTheSharedClient) {
  TNativeMethod object;
  // The object's settings go to this shared client, so their effect is read here and not from the
  // object.
  const auto client = vlhttp::DefaultHttpClient();
  // One call of HttpConfig with its expected answer and the client's state afterwards.
  struct Case {
    const char16_t* json;
    bool answer;
    intf::THttpAccessType access;
    uint32_t timeout;
    uint32_t retries;
    const char16_t* proxy;
  };
  // The rows build on each other and must keep their order: the timeout of 1234 set by the first
  // row is expected in all that follow. Access type names are matched without regard to case, and
  // an unknown name selects direct access.
  const Case cases[] = {
      {u"{\"accessType\":\"USEPROXY\",\"proxy\":\"HTTP=127.0.0.1:1\",\"timeout\":1234,\"retryTimes\":3}", true,
       intf::hatUseProxy, 1234, 3, u"HTTP=127.0.0.1:1"},
      // Absent keys keep what is set; a retry count of 0 becomes 1.
      {u"{\"retryTimes\":0}", true, intf::hatUseProxy, 1234, 1, u"HTTP=127.0.0.1:1"},
      {u"{\"accessType\":\"usePreConfig\"}", true, intf::hatUseIEConfig, 1234, 1, u"HTTP=127.0.0.1:1"},
      {u"{\"accessType\":\"useWinhttpConfig\"}", true, intf::hatUseWinHttpConfig, 1234, 1, u"HTTP=127.0.0.1:1"},
      {u"{\"accessType\":\"other\",\"proxy\":\"\"}", true, intf::hatDirectToInternet, 1234, 1, u""},
      // Not an object: nothing changes.
      {u"[{\"timeout\":5}]", false, intf::hatDirectToInternet, 1234, 1, u""},
      {u"{\"timeout\":", false, intf::hatDirectToInternet, 1234, 1, u""},
  };
  // Every row compares all four settings, so a key that changes more than its own setting is
  // noticed.
  for (const Case& c : cases) {
    SCOPED_TRACE(U8s(c.json));
    EXPECT_EQ(object.HttpConfig(c.json), c.answer);
    EXPECT_EQ(client->GetAccessType(), c.access);
    EXPECT_EQ(client->GetTimeOut(), c.timeout);
    EXPECT_EQ(client->GetDownloadRequestTimes(), c.retries);
    EXPECT_EQ(client->GetProxy(), c.proxy);
  }
  // These keys are set in a call of their own, separate from the table, and leave the other
  // settings alone.
  EXPECT_TRUE(object.HttpConfig(u"{\"agent\":\"me\",\"proxyUser\":\"u\",\"proxyPassword\":\"p\"}"));
  EXPECT_EQ(client->GetAgent(), u"me");
  EXPECT_EQ(client->GetProxyUser(), u"u");
  EXPECT_EQ(client->GetProxyPassword(), u"p");
  // Jobs clone the shared client: a clone carries the settings.
  EXPECT_EQ(client->Clone()->GetAgent(), u"me");
}

TEST(NativeMethodHttp, CrackUrl) {
  TNativeMethod object;
  TNativeURLParts parts;
  ASSERT_TRUE(object.CrackUrl(u"https://user:pw@example.test:8443/a/b.zip?x=1", parts));
  // The scheme comes back as a number, 2 for https.
  EXPECT_EQ(parts.nScheme, 2u);
  EXPECT_EQ(parts.HostName, u"example.test");
  EXPECT_EQ(parts.Port, 8443);
  EXPECT_EQ(parts.UserName, u"user");
  EXPECT_EQ(parts.Password, u"pw");
  EXPECT_EQ(parts.UrlPath, u"/a/b.zip");
  // The query is split from the path and keeps its question mark, so path and extra information
  // joined give the original text again.
  EXPECT_EQ(parts.ExtraInfo, u"?x=1");
  // Text without a scheme is refused through the return value and not by an exception.
  EXPECT_FALSE(object.CrackUrl(u"not a url", parts));
}

TEST(Downloads, ShareNamesAndLogUrls) {
  // Colons and slashes of both kinds become underscores. A run of slashes gives one underscore,
  // but a colon followed by a backslash gives two, as in "D__VLDownload". Upper and lower case are
  // kept, so case.bin and Case.bin get different names.
  const std::pair<const char16_t*, const char16_t*> names[] = {
      {u"D:\\VLDownload\\Setup.EXE", u"download_D__VLDownload_Setup.EXE"},
      {u"/tmp//a\\\\B/c.zip", u"download__tmp_a_B_c.zip"},
      {u"中文/X", u"download_中文_X"},
      {u"/dl/case.bin", u"download__dl_case.bin"},
      {u"/dl/Case.bin", u"download__dl_Case.bin"},
  };
  for (const auto& [file, name] : names) EXPECT_EQ(DownloadShareName(file), name) << U8s(file);
  // Query and fragment are cut off, so a token passed in the address does not end up in a log.
  EXPECT_EQ(UrlForLog(u"http://h/p/f.zip?token=secret#x"), u"http://h/p/f.zip");
  EXPECT_EQ(UrlForLog(u"http://h/p"), u"http://h/p");
}

// ---- the interface of the built library ----------------------------------------------

// Every slot of the interface of the built library, through dlopen, each
// called with simple valid arguments and checked for its answer (against
// the file system, a local server, or the same unit built into this test).
TEST(NativeMethodExport, EverySlotAnswersThroughTheLoadedLibrary) {
  vltest::EnsureQtApplication();
  const fs::path lib = vltest::BinDir() / "libVLNative.so";
  // RTLD_NOW makes an unresolved symbol fail here instead of at some later call. RTLD_LOCAL keeps
  // the library's symbols from serving libraries loaded afterwards.
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto exported = reinterpret_cast<TNativeMethodExport>(dlsym(handle, "NativeMethod"));
  ASSERT_NE(exported, nullptr);
  // The export gives the address of a variable that holds the interface, not the interface itself;
  // repeated calls must give the same address.
  intf::IntfPtr<INativeMethod>* variable = exported();
  EXPECT_EQ(exported(), variable);
  ASSERT_TRUE(*variable);
  INativeMethod& m = *variable->get();
  const auto base = variable->As<INativeMethodBase>();
  ASSERT_TRUE(base);
  // The base interface obtained by the query must be the very object that a plain conversion
  // reaches, not a second one.
  EXPECT_EQ(static_cast<INativeMethodBase*>(&m), base.get());

  const fs::path dir = vltest::TempDir() / "slots";
  fs::create_directories(dir);
  // Gives the UTF-16 path of a name inside this test's own folder.
  const auto P = [&](const std::string& name) { return W16((dir / name).string()); };
  // Later rows rely on these five bytes for size, digests, archives and copies, so no row may
  // change this file.
  vltest::WriteFile(dir / "a.txt", "hello");
  // 70003 bytes are more than four of the server's default pieces of 16384, so the download takes
  // five. The different tail makes a body that is cut short stand out.
  const std::string content = std::string(70000, 'z') + "end";
  transfertest::SlowFileServer files(content);
  transfertest::FormServer forms;
  // Waits for a condition while the main thread's work is being served, for the slots that finish
  // after they have returned.
  const auto serveUntil = [](const std::function<bool()>& done) {
    return vltest::ServeMainThread(done);
  };
  // A script that records its arguments in `<name>.out`.
  const auto recorder = [&](const std::string& name) {
    const fs::path script = dir / name;
    // printf repeats its format for each argument, so the brackets show where one ends: two
    // arguments print as [a][b], and a call without arguments prints [].
    vltest::WriteFile(script, "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + script.string() + ".out'\n");
    // The script is started as a program of its own and therefore needs the execute permission.
    fs::permissions(script, fs::perms::owner_all);
    return script;
  };
  const auto outOf = [&](const fs::path& script) {
    const fs::path out = script.string() + ".out";
    // A script that has not run yet reads as "(none)", which differs from the "[]" of a run
    // without arguments.
    return fs::exists(out) ? vltest::ReadFile(out) : std::string("(none)");
  };

  using Check = std::function<void()>;
  // One entry for each slot or group of slots. They run in this order and share the folder and the
  // loaded library; the folder listing near the end, for example, uses the "cd" folder made by the
  // CopyDir entry.
  const std::vector<std::pair<const char*, Check>> table = {
      // Settings.
      {"SetAreaCode, GetAreaCode", [&] { m.SetAreaCode(u"44"); EXPECT_EQ(base->GetAreaCode(), u"440000"); }},
      {"SetDownloadDir, GetDownloadDir", [&] { m.SetDownloadDir(P("dl/")); EXPECT_EQ(m.GetDownloadDir(), P("dl")); }},
      {"SetDebugMode, GetDebugMode", [&] { m.SetDebugMode(true); EXPECT_TRUE(m.GetDebugMode()); m.SetDebugMode(false); EXPECT_FALSE(m.GetDebugMode()); }},
      {"Instance", [&] { EXPECT_NE(m.Instance(), nullptr); EXPECT_EQ(m.Instance(), m.Instance()); }},
      {"HttpConfig", [&] { EXPECT_FALSE(m.HttpConfig(u"[]")); EXPECT_TRUE(m.HttpConfig(u"{\"timeout\":30000}")); }},
      {"FunctionToDispatch", [&] { EXPECT_EQ(m.FunctionToDispatch(nullptr).kind(), TWebValue().kind()); }},
      {"CrackUrl", [&] {
         TNativeURLParts parts;
         EXPECT_TRUE(m.CrackUrl(u"https://h.test:81/a/b?x=1", parts));
         EXPECT_EQ(parts.nScheme, 2u);
         EXPECT_EQ(parts.HostName, u"h.test");
         EXPECT_EQ(parts.Port, 81);
         EXPECT_EQ(parts.UrlPath, u"/a/b");
       }},
      // Downloads, installs, requests.
      {"DownloadFile", [&] {
         // The file is compared right after the call, so this form must have finished the transfer
         // when it returns; 0 stands for success.
         EXPECT_EQ(m.DownloadFile(W16(files.Url()), P("got.bin"), false), 0);
         EXPECT_EQ(vltest::ReadFile(dir / "got.bin"), content);
       }},
      {"Download, IsDownloading, StopDownload", [&] {
         // An empty address is refused at once. The queries after it show that the refused call
         // left no download behind.
         EXPECT_FALSE(m.Download(u"", P("x.bin"), u"", TWebValue(), TWebValue()));
         EXPECT_FALSE(m.IsDownloading(W16(files.Url()), TWebValue(), TWebValue()));
         EXPECT_FALSE(m.StopDownload(W16(files.Url()), false));
         EXPECT_EQ(m.GetAllDownloadUrls(), u"[]");
       }},
      {"PostMultipartFormData, GetMultipartFormData", [&] {
         EXPECT_TRUE(m.PostMultipartFormData(W16(forms.Url("/form")), u"{}", u"{\"a\":\"1\"}", TWebValue()));
         // Waiting for the first request before sending the second fixes their order in the
         // server's list, which the index checks below rely on.
         EXPECT_TRUE(serveUntil([&] { return forms.Requests().size() == 1; }));
         EXPECT_TRUE(m.GetMultipartFormData(W16(forms.Url("/gbk")), u"", TWebValue()));
         EXPECT_TRUE(serveUntil([&] { return forms.Requests().size() == 2; }));
         // Inside a lambda a failed ASSERT leaves just this entry, and the remaining ones still
         // run.
         ASSERT_EQ(forms.Requests().size(), 2u);
         EXPECT_EQ(forms.Requests()[0].method, "POST");
         EXPECT_EQ(forms.Requests()[1].method, "GET");
       }},
      {"Install, SilentInstall, IsInstalling, GetAllInstallInfos", [&] {
         // Each kind of install gets its own script, so their recorded arguments cannot mix.
         const fs::path visible = recorder("visible.sh"), silent = recorder("silent.sh");
         EXPECT_TRUE(m.Install(W16(visible.string()), u"v1", TWebValue()));
         EXPECT_TRUE(serveUntil([&] { return outOf(visible) == "[v1]"; })) << outOf(visible);
         EXPECT_TRUE(m.SilentInstall(W16(silent.string()), u"s1", TWebValue(), TWebValue()));
         // The silent form appends /VERYSILENT after the caller's own arguments, as an argument of
         // its own.
         EXPECT_TRUE(serveUntil([&] { return outOf(silent) == "[s1][/VERYSILENT]"; })) << outOf(silent);
         // The recorded output can appear before the install is taken off the list, so the empty
         // list is waited for separately.
         EXPECT_TRUE(serveUntil([&] { return m.GetAllInstallInfos() == u"[]"; })) << U8s(m.GetAllInstallInfos());
         EXPECT_FALSE(m.IsInstalling(W16(silent.string()), TWebValue()));
       }},
      // Time stamps, digests, lists.
      {"CreateTimeStamp", [&] { EXPECT_NEAR(std::stod(U8s(m.CreateTimeStamp())), static_cast<double>(platform::NowLocalUnixMilliseconds()), 60000.0); }},
      {"CreateAppKey", [&] { EXPECT_EQ(m.CreateAppKey(u"id", u"secret", u"123"), W16(vlnative::CreateAppKey("id", "secret", "123"))); }},
      {"GetStrMd5Code", [&] { EXPECT_EQ(m.GetStrMd5Code(u"abc"), u"900150983cd24fb0d6963f7d28e17f72"); }},
      {"GetStrSHA1Code", [&] { EXPECT_EQ(m.GetStrSHA1Code(u"abc"), u"A9993E364706816ABA3E25717850C26C9CD0D89D"); }},
      {"GetAllDownloadUrls", [&] { EXPECT_EQ(m.GetAllDownloadUrls(), u"[]"); }},
      // The host process.
      {"CreateGUID", [&] { const WebStr g = m.CreateGUID(); EXPECT_EQ(g.size(), 38u); EXPECT_NE(g, m.CreateGUID()); }},
      {"GetCommandLine", [&] { EXPECT_EQ(m.GetCommandLine(), vlnative::GetCommandLineJson()); }},
      {"CurrentProcessFile, ...Filename, ...Dir, ...Path, ...Id", [&] {
         // The library runs inside the test program, so the host it reports must be this
         // executable.
         const fs::path self = fs::read_symlink("/proc/self/exe");
         EXPECT_EQ(m.CurrentProcessFile(), W16(self.string()));
         EXPECT_EQ(m.CurrentProcessFilename(), W16(self.filename().string()));
         EXPECT_EQ(m.CurrentProcessDir(), W16(self.parent_path().string()));
         // The Path form ends in a slash, the Dir form does not.
         EXPECT_EQ(m.CurrentProcessPath(), W16(self.parent_path().string() + "/"));
         EXPECT_EQ(m.CurrentProcessId(), static_cast<uint32_t>(::getpid()));
       }},
      // Files and folders.
      {"ChangeFileExt, ExtractFile*", [&] {
         // Windows paths are split by their backslashes here although the test runs on Linux.
         // ExtractFilePath keeps the trailing backslash, and the extension includes its dot.
         EXPECT_EQ(m.ChangeFileExt(u"C:\\a\\b.txt", u".ini"), u"C:\\a\\b.ini");
         EXPECT_EQ(m.ExtractFilePath(u"C:\\a\\b.txt"), u"C:\\a\\");
         EXPECT_EQ(m.ExtractFileDir(u"C:\\a\\b.txt"), u"C:\\a");
         EXPECT_EQ(m.ExtractFileDrive(u"C:\\a\\b.txt"), u"C:");
         EXPECT_EQ(m.ExtractFileName(u"C:\\a\\b.txt"), u"b.txt");
         EXPECT_EQ(m.ExtractFileExt(u"C:\\a\\b.txt"), u".txt");
       }},
      {"ExtractZipFile", [&] {
         // The change of folder makes the archive store the bare name a.txt instead of a full
         // path.
         ASSERT_EQ(std::system(("cd '" + dir.string() + "' && zip -q z.zip a.txt").c_str()), 0);
         EXPECT_TRUE(m.ExtractZipFile(P("z.zip"), P("unzipped")));
         EXPECT_EQ(vltest::ReadFile(dir / "unzipped" / "a.txt"), "hello");
       }},
      {"ExtractZipRes", [&] {
         // The archive sits in another library as a resource of type ZIP named PAGES, so that
         // library has to be loaded first and is released at the end.
         const intptr_t module = m.LoadLibrary(W16((vltest::BinDir() / "libVLResourcePeer.so").string()));
         ASSERT_NE(module, 0);
         EXPECT_TRUE(m.ExtractZipRes(module, u"PAGES", u"ZIP", P("res")));
         EXPECT_EQ(vltest::ReadFile(dir / "res" / "hello.txt"), "hello from a resource\n");
         EXPECT_TRUE(m.FreeLibrary(module));
       }},
      {"DecompressGZip", [&] {
         // The output goes through a redirect and the source is kept, since later entries still
         // need a.txt.
         ASSERT_EQ(std::system(("gzip -kc '" + (dir / "a.txt").string() + "' > '" + (dir / "a.gz").string() + "'").c_str()), 0);
         EXPECT_TRUE(m.DecompressGZip(P("a.gz"), P("a.plain")));
         EXPECT_EQ(vltest::ReadFile(dir / "a.plain"), "hello");
       }},
      {"ForceDir, DirExists, FileExists", [&] {
         // Neither "f" nor "f/g" exists yet, so the call must create the parent too.
         EXPECT_TRUE(m.ForceDir(P("f/g")));
         EXPECT_TRUE(m.DirExists(P("f/g")));
         EXPECT_TRUE(m.FileExists(P("a.txt")));
         EXPECT_FALSE(m.FileExists(P("none.txt")));
       }},
      {"GetFileSize", [&] { EXPECT_EQ(m.GetFileSize(P("a.txt")), 5); EXPECT_EQ(m.GetFileSize(P("none")), -1); }},
      {"GetFileMd5Code, GetFileSHA1Code", [&] {
         // The two digests differ in style: MD5 is written in lower case and SHA1 in upper case.
         EXPECT_EQ(m.GetFileMd5Code(P("a.txt")), u"5d41402abc4b2a76b9719d911017c592");
         EXPECT_EQ(m.GetFileSHA1Code(P("a.txt")), u"AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D");
       }},
      {"SaveStrToFile, GetFileStr (both forms)", [&] {
         EXPECT_TRUE(m.SaveStrToFile(P("s1.txt"), u"中文"));
         EXPECT_TRUE(m.SaveStrToFile(P("s2.txt"), u"中文", u"gbk"));
         // Two bytes for each of the two characters: the encoding name was honoured and no mark
         // was put in front.
         EXPECT_EQ(vltest::ReadFile(dir / "s2.txt"), "\xD6\xD0\xCE\xC4");
         EXPECT_EQ(m.GetFileStr(P("s1.txt")), u"中文");
         EXPECT_EQ(m.GetFileStr(P("s1.txt"), true), u"中文");
         // A missing file throws, so a caller cannot take it for an empty one.
         EXPECT_THROW(m.GetFileStr(P("none.txt")), std::runtime_error);
       }},
      {"CopyFile (both forms)", [&] {
         EXPECT_TRUE(m.CopyFile(P("a.txt"), P("c1.txt")));
         EXPECT_FALSE(m.CopyFile(P("a.txt"), P("c1.txt")));  // fails when it exists
         // False as the third argument allows an existing target to be replaced.
         EXPECT_TRUE(m.CopyFile(P("a.txt"), P("c1.txt"), false));
         EXPECT_EQ(vltest::ReadFile(dir / "c1.txt"), "hello");
       }},
      {"CopyDir (both forms)", [&] {
         vltest::WriteFile(dir / "cd" / "x.txt", "x");
         EXPECT_TRUE(m.CopyDir(P("cd"), P("cd2")));
         // The source is changed after the first copy, so the target's content tells whether a
         // later copy replaced it.
         vltest::WriteFile(dir / "cd" / "x.txt", "y");
         EXPECT_TRUE(m.CopyDir(P("cd"), P("cd2")));  // existing files are kept
         EXPECT_EQ(vltest::ReadFile(dir / "cd2" / "x.txt"), "x");
         EXPECT_TRUE(m.CopyDir(P("cd"), P("cd2"), false));
         EXPECT_EQ(vltest::ReadFile(dir / "cd2" / "x.txt"), "y");
       }},
      {"RenameFile, DeleteFile", [&] {
         vltest::WriteFile(dir / "r.txt", "r");
         EXPECT_TRUE(m.RenameFile(P("r.txt"), P("r2.txt")));
         EXPECT_TRUE(fs::exists(dir / "r2.txt"));
         EXPECT_TRUE(m.DeleteFile(P("r2.txt")));
         EXPECT_FALSE(fs::exists(dir / "r2.txt"));
       }},
      {"EmptyDir (both forms), RemoveDir", [&] {
         vltest::WriteFile(dir / "e" / "sub" / "1.txt", "1");
         vltest::WriteFile(dir / "e" / "2.txt", "2");
         // With false only the files directly in the folder go; the subfolder and its file stay.
         m.EmptyDir(P("e"), false);
         EXPECT_FALSE(fs::exists(dir / "e" / "2.txt"));
         EXPECT_TRUE(fs::exists(dir / "e" / "sub" / "1.txt"));
         // Without the argument the call also descends into subfolders.
         m.EmptyDir(P("e"));
         EXPECT_FALSE(fs::exists(dir / "e" / "sub" / "1.txt"));
         EXPECT_TRUE(m.RemoveDir(P("e")));
         EXPECT_FALSE(fs::exists(dir / "e"));
       }},
      {"GetFileVersion", [&] { EXPECT_EQ(m.GetFileVersion(W16(lib.string())), W16(vlnative::GetFileVersion(lib.string()))); EXPECT_FALSE(m.GetFileVersion(W16(lib.string())).empty()); }},
      {"GetFileLastModified", [&] { EXPECT_EQ(m.GetFileLastModified(P("a.txt")), vlnative::GetFileLastModified((dir / "a.txt").string())); EXPECT_GT(m.GetFileLastModified(P("a.txt")), 40000.0); }},
      {"GetSystemDrive", [&] { EXPECT_EQ(m.GetSystemDrive(), u"C:"); }},
      {"special folders", [&] {
         // The form without an argument must match `false`. The expected folders depend on the
         // machine, so they come from the same unit linked into this test.
         EXPECT_EQ(m.GetDesktopDir(), W16(vlnative::GetDesktopDir(false)));
         EXPECT_EQ(m.GetDesktopDir(true), W16(vlnative::GetDesktopDir(true)));
         EXPECT_EQ(m.GetFontsDir(), W16(vlnative::GetFontsDir()));
         EXPECT_EQ(m.GetProgramsDir(), W16(vlnative::GetProgramsDir(false)));
         EXPECT_EQ(m.GetProgramsDir(true), W16(vlnative::GetProgramsDir(true)));
         EXPECT_EQ(m.GetSendToDir(), W16(vlnative::GetSendToDir()));
         EXPECT_EQ(m.GetStartMenuDir(), W16(vlnative::GetStartMenuDir(false)));
         EXPECT_EQ(m.GetStartMenuDir(true), W16(vlnative::GetStartMenuDir(true)));
         EXPECT_EQ(m.GetStartupDir(), W16(vlnative::GetStartupDir(false)));
         EXPECT_EQ(m.GetStartupDir(true), W16(vlnative::GetStartupDir(true)));
         EXPECT_FALSE(m.GetDesktopDir().empty());
       }},
      {"CreateLink (three forms), GetPathFromLink, GetWorkPathFromLink, SetPathOfLink", [&] {
         EXPECT_TRUE(m.CreateLink(P("l1.lnk"), u"/bin/true", u"-a", u"desc"));
         EXPECT_TRUE(m.CreateLink(P("l2.lnk"), u"/bin/true", u"-a"));
         EXPECT_TRUE(m.CreateLink(P("l3.lnk"), u"/bin/true"));
         // The link's name must end in .lnk; any other extension is refused.
         EXPECT_FALSE(m.CreateLink(P("l4.txt"), u"/bin/true"));
         EXPECT_EQ(m.GetPathFromLink(P("l3.lnk")), u"/bin/true");
         // No working folder was passed, so this one is derived from the target's own folder.
         EXPECT_EQ(m.GetWorkPathFromLink(P("l1.lnk")), u"/bin");
         EXPECT_TRUE(m.SetPathOfLink(P("l2.lnk"), u"/bin/false"));
         EXPECT_EQ(m.GetPathFromLink(P("l2.lnk")), u"/bin/false");
       }},
      // Environment, registry, ini files, clipboard.
      {"SetEnvVar, EnvVarExists, GetEnvVar", [&] {
         EXPECT_TRUE(m.SetEnvVar(u"VL_SLOT_TEST", u"v"));
         EXPECT_TRUE(m.EnvVarExists(u"VL_SLOT_TEST"));
         EXPECT_EQ(m.GetEnvVar(u"VL_SLOT_TEST"), u"v");
         EXPECT_FALSE(m.EnvVarExists(u"VL_SLOT_TEST_NONE"));
       }},
      {"SetRegKeyValue, RegKeyExists, GetRegKeyValue, DeleteRegKey", [&] {
         const uint32_t hkcu = 1;  // the current user's hive
         EXPECT_TRUE(m.SetRegKeyValue(hkcu, u"Software\\VLSlot\\Name", u"v1"));
         EXPECT_EQ(m.GetRegKeyValue(hkcu, u"Software\\VLSlot\\Name"), u"v1");
         // Compared with the unit linked into the test, so it checks that the slot passes the call
         // on, not a fixed answer.
         EXPECT_EQ(m.RegKeyExists(u"HKEY_CURRENT_USER\\Software\\VLSlot"),
                   vlnative::RegKeyExists("HKEY_CURRENT_USER\\Software\\VLSlot"));
         EXPECT_TRUE(m.DeleteRegKey(hkcu, u"Software\\VLSlot\\Name"));
         // A value that is gone reads as an empty string and does not throw.
         EXPECT_EQ(m.GetRegKeyValue(hkcu, u"Software\\VLSlot\\Name"), u"");
       }},
      {"ini files", [&] {
         EXPECT_TRUE(m.SetIniValue(P("s.ini"), u"S", u"k", u"v"));
         EXPECT_TRUE(m.SetIniValue(P("s.ini"), u"T", u"k2", u"v2"));
         EXPECT_EQ(m.GetIniValue(P("s.ini"), u"S", u"k"), u"v");
         // The last argument comes back when the key is missing.
         EXPECT_EQ(m.GetIniValue(P("s.ini"), u"S", u"none", u"def"), u"def");
         EXPECT_EQ(m.GetIniSections(P("s.ini")), u"[\"S\",\"T\"]");
         EXPECT_EQ(m.GetIniSectionValues(P("s.ini"), u"S"), vlnative::GetIniSectionValues((dir / "s.ini").string(), "S"));
         // Deleting the only key of S leaves the section itself in place, as the final list of
         // sections shows.
         EXPECT_TRUE(m.DeleteIniKey(P("s.ini"), u"S", u"k"));
         EXPECT_EQ(m.GetIniValue(P("s.ini"), u"S", u"k", u"gone"), u"gone");
         EXPECT_TRUE(m.DeleteIniSection(P("s.ini"), u"T"));
         EXPECT_EQ(m.GetIniSections(P("s.ini")), u"[\"S\"]");
       }},
      {"CopyStrToClip", [&] { EXPECT_EQ(m.CopyStrToClip(u"x"), vlnative::CopyStrToClip(u"x")); }},
      // Processes.
      {"GetProcessID, GetProcessFile, KillProcess", [&] {
         // A private copy of sleep has a path that no other process runs from, so looking up and
         // killing by path can hit this child alone.
         const fs::path sleeper = dir / "slot-sleeper";
         fs::copy_file("/bin/sleep", sleeper, fs::copy_options::overwrite_existing);
         platform::Command command;
         command.program = sleeper;
         command.args = {"30"};
         std::error_code ec;
         platform::ChildProcess child = platform::ChildProcess::Start(command, ec);
         ASSERT_TRUE(child.valid());
         // Right after the start the child may not yet show the new program's path, hence the
         // wait.
         EXPECT_TRUE(vltest::WaitUntil([&] { return m.GetProcessID(W16(sleeper.string())) == static_cast<uint32_t>(child.pid()); }));
         EXPECT_EQ(m.GetProcessFile(static_cast<uint32_t>(child.pid())), W16(sleeper.string()));
         EXPECT_TRUE(m.KillProcess(W16(sleeper.string())));
         // Collects the ended child first, so that the second KillProcess finds no process for the
         // path and answers false.
         child.Wait();
         EXPECT_FALSE(m.KillProcess(W16(sleeper.string())));
       }},
      {"ExecAndWait", [&] {
         const fs::path rec = recorder("exec.sh");
         // The argument line is split with quotes: \" inside a quoted word gives a quote,
         // backslashes elsewhere stay as they are, and "" gives an empty argument, seen as []
         // below.
         EXPECT_TRUE(m.ExecAndWait(W16(rec.string()), uR"(a "x\"y" \\server\share "" end)", 1));
         EXPECT_EQ(outOf(rec), R"([a][x"y][\\server\share][][end])");
         // A program that cannot be started is reported by false.
         EXPECT_FALSE(m.ExecAndWait(P("no-such-program"), u"", 1));
       }},
      {"ShellExecute (four forms)", [&] {
         // One script per form, so each output shows which overload was called and what it passed
         // on.
         const fs::path r5 = recorder("se5.sh"), r4 = recorder("se4.sh"), r3 = recorder("se3.sh"), r2 = recorder("se2.sh");
         EXPECT_TRUE(m.ShellExecute(u"open", W16(r5.string()), u"five", W16(dir.string()), 1));
         EXPECT_TRUE(m.ShellExecute(u"open", W16(r4.string()), u"four", W16(dir.string())));
         EXPECT_TRUE(m.ShellExecute(u"open", W16(r3.string()), u"three"));
         EXPECT_TRUE(m.ShellExecute(u"open", W16(r2.string())));
         // The outputs are polled, so the test does not depend on the call waiting for the program
         // to end.
         EXPECT_TRUE(vltest::WaitUntil([&] {
           return outOf(r5) == "[five]" && outOf(r4) == "[four]" && outOf(r3) == "[three]" && outOf(r2) == "[]";
         }));
       }},
      // Folders, drives, libraries.
      {"GetFilesOfDir", [&] { EXPECT_EQ(m.GetFilesOfDir(P("cd")), vlnative::GetFilesOfDir((dir / "cd").string())); EXPECT_NE(m.GetFilesOfDir(P("cd")).find(u"x.txt"), WebStr::npos); }},
      {"GetAllDrivers", [&] { EXPECT_EQ(m.GetAllDrivers(), vlnative::GetAllDrivers()); EXPECT_NE(m.GetAllDrivers().find(u"C:"), WebStr::npos); }},
      {"DiskFree, DiskSize", [&] {
         EXPECT_GT(m.DiskSize(u"C:"), 0);
         // Free space can never exceed the size, whatever machine runs the test.
         EXPECT_GE(m.DiskSize(u"C:"), m.DiskFree(u"C:"));
         EXPECT_EQ(m.DiskSize(u"C:"), vlnative::DiskSize("C:"));
       }},
      {"NeedAdminPrivileges", [&] { EXPECT_TRUE(m.NeedAdminPrivileges(u"/x/Setup.exe")); EXPECT_FALSE(m.NeedAdminPrivileges(u"/bin/true")); }},
      {"LoadLibrary, FreeLibrary", [&] {
         const intptr_t module = m.LoadLibrary(W16(lib.string()));
         EXPECT_NE(module, 0);
         EXPECT_TRUE(m.FreeLibrary(module));
         // The same value is released a second time, and the slot must refuse it instead of
         // releasing again.
         EXPECT_FALSE(m.FreeLibrary(module));
       }},
      {"Log", [&] { m.Log(u"a line from the slot table"); }},
      // Portal and system information, ciphers.
      {"GetQPortalAppInfo", [&] { EXPECT_EQ(m.GetQPortalAppInfo(P("none.cfg")), vlnative::GetQPortalAppInfo((dir / "none.cfg").string())); }},
      {"GetQPortalNsrInfos", [&] { EXPECT_EQ(m.GetQPortalNsrInfos(P("noportal")), vlnative::GetQPortalNsrInfos((dir / "noportal").string())); EXPECT_EQ(m.GetQPortalNsrInfos(P("noportal")).substr(0, 1), u"["); }},
      {"GetOSInfo, GetMacAddress, GetMemoryStatus", [&] {
         EXPECT_EQ(m.GetOSInfo(), vlnative::GetOSInfo());
         EXPECT_EQ(m.GetMacAddress(), vlnative::GetMacAddress());
         EXPECT_NE(m.GetMemoryStatus().find(u"{"), WebStr::npos);
       }},
      {"AESEncrypt, AESDecrypt (both forms)", [&] {
         const WebStr withKey = m.AESEncrypt(u"秘密 text", u"k1");
         // Comparing two separate encryptions works because the same text and key must give the
         // same result.
         EXPECT_EQ(withKey, W16(vlnative::AESEncrypt(u"秘密 text", "k1")));
         EXPECT_EQ(m.AESDecrypt(withKey, u"k1"), u"秘密 text");
         const WebStr plain = m.AESEncrypt(u"abc");
         EXPECT_NE(plain, withKey);
         // Without a key argument both directions must agree on the same built-in default.
         EXPECT_EQ(m.AESDecrypt(plain), u"abc");
       }},
      {"Base64Encode, Base64Decode", [&] { EXPECT_EQ(m.Base64Encode(u"abc"), u"YWJj"); EXPECT_EQ(m.Base64Decode(u"YWJj"), u"abc"); }},
      {"FindCefLib", [&] { EXPECT_EQ(m.FindCefLib(u"1.2.3"), W16(vlnative::FindCefLib("1.2.3"))); }},
  };
  for (const auto& [name, check] : table) {
    // Puts the slot's name into every failure reported while its entry runs.
    SCOPED_TRACE(name);
    // An exception is turned into a failure of this entry, so the entries after it are still
    // checked.
    try {
      check();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
    }
  }
  variable = nullptr;
  dlclose(handle);
}

// A host restarting through the interface slot (the host program is the
// test program itself): the first run restarts, the second records itself.
VLTEST_CHILD_MAIN(restart_slot) {
  const fs::path records = args.at(0);
  // The marker of the first run decides the role: when it exists, this is the restarted process,
  // which records itself and leaves.
  if (fs::exists(records / "first")) {
    vltest::WriteFile(records / "second", std::to_string(::getpid()));
    return 0;
  }
  // Must be written before the restart; without it the new process would take itself for the first
  // and restart again.
  vltest::WriteFile(records / "first", std::to_string(::getpid()));
  void* handle = dlopen((vltest::BinDir() / "libVLNative.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  // Codes 2, 3 and 4 tell a failed load, a missing export and a restart that never ended the
  // process apart.
  if (handle == nullptr) return 2;
  auto exported = reinterpret_cast<TNativeMethodExport>(dlsym(handle, "NativeMethod"));
  if (exported == nullptr) return 3;
  (*exported())->Restart();
  ::sleep(20);  // ended by the restart before this passes
  return 4;
}

TEST(NativeMethodExport, TheRestartSlotRestartsTheHost) {
  const fs::path records = vltest::TempDir() / "restart-slot";
  fs::create_directories(records);
  vltest::Child first = vltest::SpawnChild("restart_slot", {records.string()});
  const int firstPid = first.pid();
  // 137 shows that the first process was ended by SIGKILL and did not leave with one of its own
  // codes.
  EXPECT_EQ(first.Wait(vltest::kHangBound), 128 + SIGKILL);
  // `first` stands for the old process only, so the new one is observed through the file it
  // writes.
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(records / "second"); }, vltest::kHangBound));
  EXPECT_EQ(vltest::ReadFile(records / "first"), std::to_string(firstPid));
  // A different process id proves a new process, not a second run inside the old one.
  EXPECT_NE(vltest::ReadFile(records / "second"), std::to_string(firstPid));
}

// A page's timeout of -1 (0xFFFFFFFF ms) is practically no stall limit: a
// link that pauses longer than a second between pieces is waited for.
TEST(NativeMethodHttp, ATimeoutOfMinusOneIsNoOneSecondStallLimit) {
  // Two pieces of 8192 bytes, and each is held back for 1800 ms, so the transfer takes about 3.6
  // seconds with two pauses longer than a second.
  const std::string content(2 * 8192, 'x');
  transfertest::SlowFileServer server(content);
  server.delayMs = 1800;
  server.pieceBytes = 8192;
  // A client of its own, so that this timeout does not reach the shared client which other tests
  // configure.
  const auto client = vlhttp::NewHttpClient();
  client->SetTimeOut(0xFFFFFFFFu);
  std::string body;
  EXPECT_TRUE(client->Get(W16(server.Url()), nullptr, nullptr, &body)) << U8s(client->GetLastError());
  // The full comparison shows that the second piece arrived too and the transfer did not end at
  // the pause.
  EXPECT_EQ(body, content);
}

}  // namespace
