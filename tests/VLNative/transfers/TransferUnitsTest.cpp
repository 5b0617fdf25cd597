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

#include "VLNative/core/NativeMethod.h"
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

std::u16string W16(const std::string& s) { return platform::Utf8ToUtf16(s); }
std::string U8s(const std::u16string& s) { return platform::Utf16ToUtf8(s); }

// ---- shared-memory files ---------------------------------------------------------

TEST(ShareMemoryFile, SecondOpenerSeesTheFirstOnesBytes) {
  auto first = NewShareMemoryFile(u"download_c__x.bin", 4096, kFileMapWrite);
  EXPECT_FALSE(first->GetAlreadyExists());
  ASSERT_EQ(first->GetSize(), 4096);
  const uint8_t* m = first->GetMemory();
  EXPECT_TRUE(std::all_of(m, m + 4096, [](uint8_t b) { return b == 0; }));
  std::memcpy(first->GetMemory(), "record", 7);

  auto second = NewShareMemoryFile(u"download_c__x.bin", 4096, kFileMapWrite);
  EXPECT_TRUE(second->GetAlreadyExists());
  EXPECT_STREQ(reinterpret_cast<const char*>(second->GetMemory()), "record");
  EXPECT_EQ(second->GetName(), u"download_c__x.bin");
}

TEST(ShareMemoryFile, EventStartsSetAndWaitConsumesIt) {
  auto a = NewShareMemoryFile(u"ev", 64, kFileMapWrite);
  auto b = NewShareMemoryFile(u"ev", 64, kFileMapWrite);
  struct Step {
    char op;  // 'w' WaitFor(0) on a, 'W' on b, 's' SetEvent on b
    bool expected;
  };
  const Step steps[] = {{'w', true}, {'w', false}, {'W', false}, {'s', true}, {'W', true}, {'w', false}};
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    const bool got = s.op == 'w' ? a->WaitFor(0) : s.op == 'W' ? b->WaitFor(0) : b->SetEvent();
    EXPECT_EQ(got, s.expected);
  }
}

// The permissions of the mapping that holds `address`, from /proc/self/maps.
std::string MapPermissions(const void* address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto at = reinterpret_cast<uintptr_t>(address);
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) == 3 && at >= from && at < to) return perms;
  }
  return {};
}

TEST(ShareMemoryFile, ReadBitAloneGivesAReadOnlyView) {
  auto writer = NewShareMemoryFile(u"ro", 4096, kFileMapWrite);
  std::memcpy(writer->GetMemory(), "seen", 5);
  auto reader = NewShareMemoryFile(u"ro", 4096, kFileMapRead);
  EXPECT_EQ(MapPermissions(reader->GetMemory()), "r--s");
  EXPECT_EQ(MapPermissions(writer->GetMemory()), "rw-s");
  EXPECT_STREQ(reinterpret_cast<const char*>(reader->GetMemory()), "seen");
}

VLTEST_CHILD_MAIN(shm_holder) {
  auto shm = NewShareMemoryFile(W16(args.at(0)), 4096, kFileMapWrite);
  std::memcpy(shm->GetMemory(), "from child", 11);
  vltest::WriteFile(args.at(1), shm->GetAlreadyExists() ? "old" : "new");
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

TEST(ShareMemoryFile, TwoProcessesAndAFreshSegmentAfterEveryHolderDied) {
  const fs::path marker = vltest::TempDir() / "child-ready";
  vltest::Child child = vltest::SpawnChild("shm_holder", {"shared_x", marker.string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(marker) && fs::file_size(marker) == 3; }));
  EXPECT_EQ(vltest::ReadFile(marker), "new");
  {
    auto mine = NewShareMemoryFile(u"shared_x", 4096, kFileMapWrite);
    EXPECT_TRUE(mine->GetAlreadyExists());
    EXPECT_STREQ(reinterpret_cast<const char*>(mine->GetMemory()), "from child");
    child.Kill(9);  // waits for the end
    // This process still holds it.
    auto again = NewShareMemoryFile(u"shared_x", 4096, kFileMapWrite);
    EXPECT_TRUE(again->GetAlreadyExists());
  }
  auto fresh = NewShareMemoryFile(u"shared_x", 4096, kFileMapWrite);
  EXPECT_FALSE(fresh->GetAlreadyExists());
  EXPECT_EQ(fresh->GetMemory()[0], 0);
}

// ---- multipart encoder --------------------------------------------------------------

TEST(MultipartEncoder, ExactBytes) {
  const fs::path disk = vltest::TempDir() / "on-disk.bin";
  vltest::WriteFile(disk, std::string("\x00\x01zz", 4));
  const std::u16string diskName = W16(disk.string());
  struct Case {
    const char* what;
    std::function<void(TMultiPartFormDataEncoder&)> fill;
    std::string body;
  };
  const std::string diskPart = "\r\n--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + disk.string() +
                               "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string("\x00\x01zz", 4);
  const Case cases[] = {
      {"empty", [](auto&) {}, "--B--\r\n"},
      {"two fields",
       [](auto& e) {
         e.AddField(u"a", u"1");
         e.AddField(u"b", u"2");
       },
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--B--\r\n"},
      {"same name twice keeps the later value in place",
       [](auto& e) {
         e.AddField(u"a", u"1");
         e.AddField(u"b", u"2");
         e.AddField(u"A", u"3");
       },
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n3\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--B--\r\n"},
      {"an empty value removes an entry",
       [](auto& e) {
         e.AddField(u"a", u"1");
         e.AddField(u"a", u"");
         e.AddField(u"c", u"");
       },
       "--B\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n\r\n--B--\r\n"},
      {"file data as text, looked up by its whole name",
       [](auto& e) {
         e.AddField(u"n", u"中");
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
  ASSERT_EQ(b.size(), 17u);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_EQ(U8s(e.GetContentType()), "multipart/form-data; boundary=" + b + "; ");
}

TEST(MultipartEncoder, AFileThatCannotBeReadFails) {
  TMultiPartFormDataEncoder e;
  e.AddFile(u"f", u"/no/such/file");
  std::string body;
  EXPECT_THROW(e.SaveToStream(body), std::runtime_error);
  EXPECT_THROW(e.GetFileContent(u"nothing"), std::runtime_error);
}

// The empty line in front of a file part belongs to the part before it for a
// MIME reader: a field followed by a file part reads with a trailing CRLF.
TEST(MultipartEncoder, PythonsEmailParserReadsTheParts) {
  TMultiPartFormDataEncoder e;
  e.AddField(u"name", u"张三");
  e.AddField(u"empty", u"");
  e.AddField(u"n", u"42");
  e.AddFileData(u"doc", u"a.txt", u"line1\r\nline2");
  std::string body;
  e.SaveToStream(body);
  const fs::path file = vltest::TempDir() / "body.bin";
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
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string text = vltest::ReadFile(out);
  EXPECT_EQ(text,
            "[[\"name\", null, \"text/plain\", \"张三\"], [\"empty\", null, \"text/plain\", \"\"], "
            "[\"n\", null, \"text/plain\", \"42\\r\\n\"], "
            "[\"doc\", \"a.txt\", \"application/octet-stream\", \"line1\\r\\nline2\"]]\n");
}

// ---- settings of the object ---------------------------------------------------------

TEST(NativeMethodHttp, ConfigAppliesKeysToTheSharedClient) {
  TNativeMethod object;
  const auto client = vlhttp::DefaultHttpClient();
  struct Case {
    const char16_t* json;
    bool answer;
    intf::THttpAccessType access;
    uint32_t timeout;
    uint32_t retries;
    const char16_t* proxy;
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(U8s(c.json));
    EXPECT_EQ(object.HttpConfig(c.json), c.answer);
    EXPECT_EQ(client->GetAccessType(), c.access);
    EXPECT_EQ(client->GetTimeOut(), c.timeout);
    EXPECT_EQ(client->GetDownloadRequestTimes(), c.retries);
    EXPECT_EQ(client->GetProxy(), c.proxy);
  }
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
  EXPECT_EQ(parts.nScheme, 2u);
  EXPECT_EQ(parts.HostName, u"example.test");
  EXPECT_EQ(parts.Port, 8443);
  EXPECT_EQ(parts.UserName, u"user");
  EXPECT_EQ(parts.Password, u"pw");
  EXPECT_EQ(parts.UrlPath, u"/a/b.zip");
  EXPECT_EQ(parts.ExtraInfo, u"?x=1");
  EXPECT_FALSE(object.CrackUrl(u"not a url", parts));
}

TEST(Downloads, ShareNamesAndLogUrls) {
  const std::pair<const char16_t*, const char16_t*> names[] = {
      {u"D:\\VLDownload\\Setup.EXE", u"download_d__vldownload_setup.exe"},
      {u"/tmp//a\\\\B/c.zip", u"download__tmp_a_b_c.zip"},
      {u"中文/X", u"download_中文_x"},
  };
  for (const auto& [file, name] : names) EXPECT_EQ(DownloadShareName(file), name) << U8s(file);
  EXPECT_EQ(UrlForLog(u"http://h/p/f.zip?token=secret#x"), u"http://h/p/f.zip");
  EXPECT_EQ(UrlForLog(u"http://h/p"), u"http://h/p");
}

// ---- the interface of the built library ----------------------------------------------

TEST(NativeMethodExport, OneAddressBothIdentifiersAndPendingOperations) {
  const fs::path lib = vltest::BinDir() / "libVLNative.so";
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto exported = reinterpret_cast<TNativeMethodExport>(dlsym(handle, "NativeMethod"));
  ASSERT_NE(exported, nullptr);
  intf::IntfPtr<INativeMethod>* variable = exported();
  EXPECT_EQ(exported(), variable);
  ASSERT_TRUE(*variable);
  INativeMethod* object = variable->get();
  const auto base = variable->As<INativeMethodBase>();
  ASSERT_TRUE(base);
  EXPECT_EQ(static_cast<INativeMethodBase*>(object), base.get());
  // Operations answer through the table.
  object->SetAreaCode(u"44");
  EXPECT_EQ(base->GetAreaCode(), u"440000");
  EXPECT_EQ(object->GetAllDownloadUrls(), u"[]");
  EXPECT_EQ(static_cast<void*>(object->Instance()), static_cast<void*>(object->Instance()));
  EXPECT_FALSE(object->HttpConfig(u"[]"));
  // Those of parts not built yet say so.
  EXPECT_THROW(object->GetQPortalNsrInfos(u"x"), std::logic_error);
  dlclose(handle);
}

}  // namespace
