// The off-line cache without a browser engine: keys, the index file's bytes,
// filling the cache from a real local server, serving from it with the
// server stopped, the version check and clearing, damaged indexes and the
// manager's thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "CacheServer.h"
#include "Hostara/cache/u_ResHandle.h"
#include "Hostara/cache/u_ResManage.h"
#include "Hostara/core/f_orlath.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using cachetest::CacheServer;

namespace hostara {
namespace {

// What one request produced. The record is kept beside the answer so that a test can check fields
// such as bNeedSave after the handler is gone.
struct Served {
  TCacheAnswer answer;
  std::string body;
  TResPtr res;
};

// One request as the engine's side hands it to the handler.
Served Serve(TResManage& manage, const std::string& url, bool preLoad = false,
             const std::function<void(TSyResoureData&)>& prepare = {}, const std::string& method = "GET") {
  // Filled by BufferDirOf together with the folder name. For an address outside the configured
  // hosts the folder stays empty, and the request is still carried out.
  std::string host;
  const std::string dir = manage.BufferDirOf(url, host);
  Served out;
  out.res = NewResourceRecord(manage, url, dir, host);
  // Runs before the handler is created, so a callback set here is in place from the first byte on.
  if (prepare) prepare(*out.res);
  TCacheRequest request;
  request.url = url;
  request.method = method;
  TsyCefResourceHandle handle(manage, out.res, preLoad, request);
  EXPECT_TRUE(handle.ProcessRequest());
  handle.GetResponseHeaders(out.answer);
  char buf[7];  // small reads: the answer is assembled from many
  size_t read = 0;
  while (handle.ReadResponse(buf, sizeof buf, read)) out.body.append(buf, read);
  return out;
}

// Collects the names that look like stored files and leaves out the index and foreign files. The
// error code makes a missing folder give an empty list instead of an exception.
std::vector<std::string> BracedFiles(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    const std::string name = item.path().filename().string();
    if (IsGuidFileName(name)) names.push_back(name);
  }
  return names;
}

// Reads a folder's index from disk, independently of the manager that wrote it, and checks the
// header's version and count against the entries found.
std::vector<TResPtr> ReadIndexOf(const fs::path& folder) {
  std::istringstream in(vltest::ReadFile(folder / "MainIndex.idx"));
  int32_t version = 0, count = 0;
  std::vector<TResPtr> entries;
  ReadIndexFile(in, version, count, entries);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(count, static_cast<int32_t>(entries.size()));
  EXPECT_EQ(in.peek(), EOF) << "bytes after the last entry";
  return entries;
}

// The key is the address without its host prefix, without parameters that begin with "&_", in
// lower case. So a.js?x=1&_t=5&_u=6&Z=7 loses two parameters and becomes a.js?x=1&z=7. In y_=2 the
// underscore does not follow the "&", so it stays. A catch key replaces the whole address but is
// lowered too.
TEST(CacheKey, HostCutUnderscoreParametersDroppedLowerCaseCatchKeyWins) {
  struct Case {
    const char* url;
    const char* catchKey;
    const char* key;
  } cases[] = {
      {"http://H/App/Main.JS", "", "app/main.js"},
      {"http://H/a.js?x=1&_=1699&y=2", "", "a.js?x=1&y=2"},
      {"http://H/a.js?x=1&_t=5", "", "a.js?x=1"},
      {"http://H/a.js?x=1&_t=5&_u=6&Z=7", "", "a.js?x=1&z=7"},
      {"http://H/a.js?_=5", "", "a.js?_=5"},  // only "&_" parameters go
      {"http://H/a.js?x=1&y_=2", "", "a.js?x=1&y_=2"},
      {"http://H/a.js?v=3", "Shared/LIB", "shared/lib"},
      {"http://H/", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeIndexKey(c.url, "http://H/", c.catchKey), c.key) << c.url;
}

// Pins the format byte by byte, so a change that reads its own output back correctly but could not
// read existing index files still fails here. Integers are little-endian; a text is a 16-bit
// length, its bytes and a closing zero.
TEST(IndexFile, BytesFollowTheLayout) {
  auto e = std::make_shared<TSyResoureData>();
  e->sUrl = "u";
  e->sFileExt = "";
  e->bIsPsScript = true;
  e->mResource = "12345";
  e->sBufferDir = "d";
  e->sBufferHost = "h";
  e->sIndexKey = "k";
  e->sStoreFileName = "{00000000-0000-0000-0000-000000000000}";
  e->MimeType = "m";
  e->sLastModify = "";
  std::ostringstream out;
  WriteIndexFile(out, {e});
  // The pieces are built with explicit lengths because they contain zero bytes, at which a plain
  // literal would end.
  std::string want;
  want += std::string("\x01\x00\x00\x00", 4);  // version
  want += std::string("\x01\x00\x00\x00", 4);  // count
  want += std::string("\x01\x00u\x00", 4);      // sUrl
  want += std::string("\x00\x00", 2);           // empty sFileExt: the length only
  want += std::string("\x01", 1);               // page script
  // The 64-bit size of the resource, 5 for "12345". The content itself is not part of the index.
  want += std::string("\x05\x00\x00\x00\x00\x00\x00\x00", 8);
  // The literal is split because d is a hexadecimal digit: written together, the escape would
  // swallow it. The letters u, h, k and m need no split.
  want += std::string("\x01\x00" "d\x00", 4);
  want += std::string("\x01\x00h\x00", 4);
  want += std::string("\x01\x00k\x00", 4);
  // 0x26 is 38: the 36 characters of the GUID and its two braces.
  want += std::string("\x26\x00", 2) + e->sStoreFileName + std::string("\x00", 1);
  want += std::string("\x01\x00m\x00", 4);
  want += std::string("\x00\x00", 2);
  EXPECT_EQ(out.str(), want);
}

TEST(IndexFile, LongTextsRoundTripAndDamageIsReported) {
  auto a = std::make_shared<TSyResoureData>();
  // Too long for a 16-bit length. 70000 is 0x00011170, so after the marker FF FF the length reads
  // 70 11 01 00. The check below starts at offset 8, behind the two 4-byte header fields.
  a->sUrl = std::string(70000, 'a');
  a->sIndexKey = "a";
  a->sStoreFileName = "{11111111-1111-1111-1111-111111111111}";
  // A copy, so the second entry is also longer than 70000 bytes and cutting 20 bytes off the end
  // is sure to land inside it.
  auto b = std::make_shared<TSyResoureData>(*a);
  b->sIndexKey = "b";
  std::ostringstream out;
  WriteIndexFile(out, {a, b});
  const std::string bytes = out.str();
  // The long text: 0xFFFF, then the 32-bit length.
  EXPECT_EQ(bytes.substr(8, 6), std::string("\xFF\xFF\x70\x11\x01\x00", 6));

  std::istringstream in(bytes);
  int32_t version = 0, count = 0;
  std::vector<TResPtr> entries;
  ReadIndexFile(in, version, count, entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->sUrl, a->sUrl);
  EXPECT_EQ(entries[1]->sIndexKey, "b");

  // Cut inside the second entry: the first is kept, the error thrown.
  std::istringstream cut(bytes.substr(0, bytes.size() - 20));
  // Emptied so that the size checked after the exception counts what this read delivered.
  entries.clear();
  // Entries reach the vector as they are read, so those before the damage survive the exception. A
  // caller that catches it can go on with them.
  EXPECT_THROW(ReadIndexFile(cut, version, count, entries), std::runtime_error);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->sIndexKey, "a");

  // A length claiming far more than the file holds.
  std::string lying = bytes.substr(0, 8) + std::string("\xFF\xFF\xFF\xFF\xFF\x7F", 6) + "abc";
  // The text claims 0x7FFFFFFF bytes, about 2 GB, and three follow. The reader has to fail with a
  // runtime_error; a bad_alloc or length_error from reserving that much would fail this check.
  std::istringstream liar(lying);
  entries.clear();
  EXPECT_THROW(ReadIndexFile(liar, version, count, entries), std::runtime_error);
  EXPECT_TRUE(entries.empty());

  // A version not above 0 reads as empty.
  std::string old = std::string("\x00\x00\x00\x00\x05\x00\x00\x00", 8);
  // The header names five entries but none follow. Reading them would hit the end and throw, so
  // the version has to be judged before the count is used.
  std::istringstream oldIn(old);
  ReadIndexFile(oldIn, version, count, entries);
  EXPECT_TRUE(entries.empty());
}

// Gives each test an empty buffer root and builds managers on it. Two managers made in turn on the
// same root stand for two runs of the program.
class CacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vltest::TempDir() / "buffer";
    fs::create_directories(root_);
    // The clock belongs to no single manager, so a report in an earlier test could otherwise hold
    // back one expected here.
    ResetResourceActivityClock();
  }
  // Loads the index but does not start the manager's thread, so files are written just when a test
  // calls ForceSaveRes. The default limit of -1 lets a single clean request switch saving on.
  std::unique_ptr<TResManage> NewManage(const std::vector<std::pair<std::string, std::string>>& hosts,
                                        const std::string& verUrl = {}, int32_t limit = -1) {
    auto m = std::make_unique<TResManage>();
    m->SetLimitRequest(limit);
    m->LoadIndex(root_.string(), verUrl, hosts, 3000);
    return m;
  }
  fs::path root_;
};

TEST_F(CacheFixture, CleanLoadFillsTheCacheAndTheStoppedHostIsServedFromIt) {
  CacheServer server;
  server.Resource("/app/main.js", "var main = 1;", "application/javascript",
                  {{"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"}});
  server.Resource("/app/style.css", "body{color:red}", "text/css");
  // The length is given because the body holds a zero byte: 1 + 3 + 1 + 1 + 1 = 7. It also shows
  // that binary content passes through both the network and the disk path unshortened.
  server.Resource("/img/logo.png", std::string("\x89PNG\0\x01\x02", 7), "image/png");
  server.Resource("/app/notcached.js", "nc", "application/javascript");
  auto m = NewManage({{"site", server.Host()}});

  const Served js = Serve(*m, server.Url("/app/main.js?v=2&_=123"));
  EXPECT_EQ(js.answer.status, 200);
  EXPECT_EQ(js.body, "var main = 1;");
  EXPECT_EQ(js.answer.mimeType, "application/javascript");
  EXPECT_EQ(js.answer.length, 13);
  Serve(*m, server.Url("/app/style.css"));
  EXPECT_EQ(Serve(*m, server.Url("/img/logo.png")).body, std::string("\x89PNG\0\x01\x02", 7));
  EXPECT_EQ(m->QueueSize(), 3u);
  // Nothing is written before a clean load allowed it.
  m->ForceSaveRes();
  EXPECT_FALSE(fs::exists(root_ / "site" / "MainIndex.idx"));

  // Reports the end of a page load. It sets FbCanSave if the load was clean and had enough
  // requests; until then ForceSaveRes leaves the queue alone.
  m->asynSave();
  EXPECT_TRUE(m->FbCanSave);
  m->ForceSaveRes();
  const auto entries = ReadIndexOf(root_ / "site");
  ASSERT_EQ(entries.size(), 3u);
  // Sorted by key; the "&_" parameter is not part of the key.
  EXPECT_EQ(entries[0]->sIndexKey, "app/main.js?v=2");
  EXPECT_EQ(entries[1]->sIndexKey, "app/style.css");
  EXPECT_EQ(entries[2]->sIndexKey, "img/logo.png");
  EXPECT_EQ(entries[0]->sUrl, server.Url("/app/main.js?v=2&_=123"));
  EXPECT_EQ(entries[0]->sFileExt, ".js");
  EXPECT_EQ(entries[0]->iTotal, 13);
  EXPECT_EQ(entries[0]->sBufferDir, "site");
  EXPECT_EQ(entries[0]->sBufferHost, server.Host());
  EXPECT_EQ(entries[0]->MimeType, "application/javascript");
  EXPECT_EQ(entries[0]->sLastModify, "Tue, 01 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(BracedFiles(root_ / "site").size(), 3u);
  for (const auto& e : entries) EXPECT_TRUE(IsGuidFileName(e->sStoreFileName));
  EXPECT_EQ(vltest::ReadFile(root_ / "site" / entries[1]->sStoreFileName), "body{color:red}");

  // Host down: a new process's manager reads the index; the cached
  // resources come from disk (another "&_" value, same key), the uncached
  // one gets no answer at all.
  server.Stop();
  // Made after the server stopped, so what it serves can come only from the files written above.
  auto next = NewManage({{"site", server.Host()}});
  EXPECT_EQ(next->FolderEntries("site").size(), 3u);
  const Served again = Serve(*next, server.Url("/app/main.js?v=2&_=999"));
  EXPECT_EQ(again.answer.status, 200);
  EXPECT_EQ(again.body, "var main = 1;");
  EXPECT_EQ(again.answer.mimeType, "application/javascript");
  // An answer from disk must not be queued again; otherwise each off-line visit would rewrite the
  // store.
  EXPECT_FALSE(again.res->bNeedSave);
  EXPECT_EQ(Serve(*next, server.Url("/img/logo.png")).body, std::string("\x89PNG\0\x01\x02", 7));
  const Served missing = Serve(*next, server.Url("/app/notcached.js"));
  // Status 0 means no answer arrived, unlike the 500 given further down when the network is
  // already marked as down.
  EXPECT_EQ(missing.answer.status, 0);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_EQ(next->QueueSize(), 0u);
  // Those failures keep saving off for this load.
  next->asynSave();
  EXPECT_FALSE(next->FbCanSave);

  // Network marked down: cache first without any fetch; the uncached one is
  // the internal-error answer.
  next->FbCanConect = false;
  EXPECT_EQ(Serve(*next, server.Url("/app/style.css")).body, "body{color:red}");
  const Served down = Serve(*next, server.Url("/app/notcached.js"));
  EXPECT_EQ(down.answer.status, 500);
  EXPECT_EQ(down.answer.statusText, "内部服务器错误。");
  EXPECT_EQ(down.answer.length, 0);
  EXPECT_TRUE(down.body.empty());
}

TEST_F(CacheFixture, PreLoadServesFromCacheWithoutAskingTheServer) {
  CacheServer server;
  server.Resource("/a.js", "old", "application/javascript");
  auto m = NewManage({{"site", server.Host()}});
  Serve(*m, server.Url("/a.js"));
  m->asynSave();
  m->ForceSaveRes();
  ASSERT_EQ(server.Hits("/a.js"), 1);
  // The third argument asks for pre-load. The unchanged hit count, not the body, proves that the
  // cache answered, since the server would send the same text.
  EXPECT_EQ(Serve(*m, server.Url("/a.js"), true).body, "old");
  EXPECT_EQ(server.Hits("/a.js"), 1);
  // Without pre-load the network comes first; a second record of the same
  // key overwrites the stored file instead of adding one.
  const std::string file = m->FolderEntries("site")[0]->sStoreFileName;
  Serve(*m, server.Url("/a.js"));
  m->ForceSaveRes();
  EXPECT_EQ(server.Hits("/a.js"), 2);
  // The stored file keeps its name when its key is saved again, so repeated visits do not fill the
  // folder with orphans.
  EXPECT_EQ(m->FolderEntries("site")[0]->sStoreFileName, file);
  EXPECT_EQ(BracedFiles(root_ / "site").size(), 1u);
}

TEST_F(CacheFixture, WhatIsNeverCached) {
  CacheServer server;
  server.Resource("/t.js", "timed", "application/javascript");
  server.Status("/missing.js", 404, "<h1>not here</h1>");
  server.Resource("/ok.js", "ok", "application/javascript");
  auto m = NewManage({{"site", server.Host()}});
  struct Case {
    std::string url;
    int status;
    std::string body;
    std::string method = "GET";
  } cases[] = {
      {server.Url("/t.js?a=1&TIME=5"), 200, "timed"},
      {server.Url("/t.js?time=1"), 200, "timed"},
      // An error answer is passed on but never stored as the resource.
      {server.Url("/missing.js"), 404, ""},
      // A HEAD answer has no body to keep.
      {server.Url("/ok.js"), 200, "", "HEAD"},
  };
  for (const auto& c : cases) {
    const Served s = Serve(*m, c.url, false, {}, c.method);
    EXPECT_EQ(s.answer.status, c.status) << c.url;
    // For the 404 the server does send a page, but the status alone is passed on and the body
    // arrives empty.
    EXPECT_EQ(s.body, c.body) << c.url;
    EXPECT_FALSE(s.res->bNeedSave) << c.url;
  }
  m->asynSave();
  m->ForceSaveRes();
  EXPECT_FALSE(fs::exists(root_ / "site" / "MainIndex.idx"));
  EXPECT_TRUE(BracedFiles(root_ / "site").empty());
  // A host that is not configured gets no folder either.
  const Served other = Serve(*m, "http://127.0.0.1:1/x.js");
  EXPECT_TRUE(other.res->sBufferDir.empty());
}

TEST_F(CacheFixture, APageWithAFailedRequestLeavesNothingCached) {
  CacheServer server;
  server.Resource("/a.js", "a", "application/javascript");
  // Started and stopped again to get a local address where nothing listens. Its port number is
  // kept, so Url and Host stay usable.
  CacheServer gone;
  const std::string url = gone.Url("/x.js");
  gone.Stop();
  auto m = NewManage({{"site", server.Host()}, {"gone", gone.Host()}});
  Serve(*m, server.Url("/a.js"));
  EXPECT_EQ(Serve(*m, url).answer.status, 0);
  m->asynSave();
  // One failed request bars saving for the whole load, including the resource that did arrive.
  // This keeps a half-loaded page from becoming the off-line copy.
  EXPECT_FALSE(m->FbCanSave);
  m->ForceSaveRes();
  EXPECT_EQ(m->QueueSize(), 1u);  // kept queued, not written
  EXPECT_FALSE(fs::exists(root_ / "site" / "MainIndex.idx"));
  EXPECT_TRUE(BracedFiles(root_ / "site").empty());
  // A later clean load may switch saving on.
  Serve(*m, server.Url("/a.js"));
  m->asynSave();
  EXPECT_TRUE(m->FbCanSave);
}

TEST_F(CacheFixture, LimitRequestDecidesWhenSavingStarts) {
  CacheServer server;
  server.Resource("/r.js", "r", "application/javascript");
  struct Case {
    int32_t limit;
    int requests;
    bool saves;
  } cases[] = {{15, 14, false}, {15, 15, true}, {-1, 1, true}, {0, 1, true}};
  for (const auto& c : cases) {
    auto m = NewManage({{"site", server.Host()}}, {}, c.limit);
    // The number in the query gives each request a key of its own.
    for (int i = 0; i < c.requests; ++i) Serve(*m, server.Url("/r.js?n=" + std::to_string(i)));
    m->asynSave();
    EXPECT_EQ(m->FbCanSave.load(), c.saves) << c.limit << " " << c.requests;
    m->ForceSaveRes();
    EXPECT_EQ(fs::exists(root_ / "site" / "MainIndex.idx"), c.saves) << c.limit << " " << c.requests;
    // The cases share one root. An index left by the 15-request case would let the two after it
    // pass without having written anything.
    m->ClearRes();
  }
}

TEST_F(CacheFixture, CatchKeyAnswerIsStoredUnderItsKey) {
  CacheServer server;
  server.Resource("/lib.js", "lib", "application/javascript", {{"Catch-Key", "Common/Lib-V1"}});
  auto m = NewManage({{"site", server.Host()}});
  // The header decides the key, so build=77 leaves no trace in it and another build number would
  // map to the same entry.
  Serve(*m, server.Url("/lib.js?build=77"));
  m->asynSave();
  m->ForceSaveRes();
  const auto entries = ReadIndexOf(root_ / "site");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->sIndexKey, "common/lib-v1");
}

TEST_F(CacheFixture, ChangedVersionClearsTheFoldersAtTheNextStart) {
  CacheServer server;
  server.Resource("/a.js", "a", "application/javascript");
  server.Version("version=1");
  // An https address is tried over http first: this server answers there.
  const std::string verUrl = "https" + server.Url("/version.txt").substr(4);
  auto m = NewManage({{"site", server.Host()}, {"two", server.Url("/two/")}}, verUrl);
  // No local version yet: a change, written only after the next index write.
  EXPECT_FALSE(fs::exists(root_ / "version.txt"));
  Serve(*m, server.Url("/a.js"));
  m->asynSave();
  m->ForceSaveRes();
  EXPECT_EQ(vltest::ReadFile(root_ / "version.txt"), "version=1");
  ASSERT_EQ(BracedFiles(root_ / "site").size(), 1u);
  // Ends the first manager before the next one reads the same folders.
  m.reset();

  // Same version: the index is kept.
  auto same = NewManage({{"site", server.Host()}, {"two", server.Url("/two/")}}, verUrl);
  EXPECT_EQ(same->FolderEntries("site").size(), 1u);
  same.reset();

  // Files that are not the cache's stay; sub-folders stay.
  vltest::WriteFile(root_ / "site" / "notes.txt", "keep");
  fs::create_directories(root_ / "site" / "{sub}");
  vltest::WriteFile(root_ / "two" / "{AAAAAAAA-0000-0000-0000-000000000000}", "x");
  vltest::WriteFile(root_ / "two" / "mainindex.IDX", "x");
  server.Version("version=2");
  auto changed = NewManage({{"site", server.Host()}, {"two", server.Url("/two/")}}, verUrl);
  EXPECT_TRUE(changed->FolderEntries("site").empty());
  EXPECT_TRUE(BracedFiles(root_ / "site").empty());
  EXPECT_FALSE(fs::exists(root_ / "site" / "MainIndex.idx"));
  EXPECT_TRUE(fs::exists(root_ / "site" / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(root_ / "site" / "{sub}"));
  EXPECT_TRUE(BracedFiles(root_ / "two").empty());
  EXPECT_FALSE(fs::exists(root_ / "two" / "mainindex.IDX"));
  // The old text stays until a new index is written. If the program ended now, the next start
  // would see the change again and clear again, rather than take an empty store for the new
  // version.
  EXPECT_EQ(vltest::ReadFile(root_ / "version.txt"), "version=1");
  Serve(*changed, server.Url("/a.js"));
  changed->asynSave();
  changed->ForceSaveRes();
  EXPECT_EQ(vltest::ReadFile(root_ / "version.txt"), "version=2");
  EXPECT_GE(server.Hits("/version.txt"), 3);

  // An answer without "version" and an unreachable address keep the store.
  server.Version("maintenance");
  auto keep = NewManage({{"site", server.Host()}}, server.Url("/version.txt"));
  EXPECT_EQ(keep->FolderEntries("site").size(), 1u);
  // The server did answer, if not with a version, so the network still counts as up.
  EXPECT_TRUE(keep->FbCanConect);
  server.Stop();
  auto offline = NewManage({{"site", server.Host()}}, server.Url("/version.txt"));
  EXPECT_EQ(offline->FolderEntries("site").size(), 1u);
}

TEST_F(CacheFixture, DamagedIndexOfTheFirstFolderLeavesTheSecondFolderServed) {
  CacheServer server;
  server.Resource("/one/a.js", "one-a", "application/javascript");
  server.Resource("/one/b.js", "one-b", "application/javascript");
  server.Resource("/two/c.js", "two-c", "application/javascript");
  const std::vector<std::pair<std::string, std::string>> hosts = {{"one", server.Url("/one/")},
                                                                  {"two", server.Url("/two/")}};
  auto m = NewManage(hosts);
  for (const char* p : {"/one/a.js", "/one/b.js", "/two/c.js"}) Serve(*m, server.Url(p));
  m->asynSave();
  m->ForceSaveRes();
  m.reset();
  // Cut folder one's index inside its second entry.
  const fs::path idx = root_ / "one" / "MainIndex.idx";
  std::string bytes = vltest::ReadFile(idx);
  // Entries are written sorted by key, so the last ten bytes belong to b.js and the entry of a.js
  // stays whole.
  vltest::WriteFile(idx, bytes.substr(0, bytes.size() - 10));
  server.Stop();

  auto next = NewManage(hosts);
  ASSERT_EQ(next->FolderEntries("one").size(), 1u);
  EXPECT_EQ(Serve(*next, server.Url("/one/a.js")).body, "one-a");
  // Its entry was lost with the cut and the server is stopped, so there is no source left.
  EXPECT_EQ(Serve(*next, server.Url("/one/b.js")).answer.status, 0);
  EXPECT_EQ(Serve(*next, server.Url("/two/c.js")).body, "two-c");
}

TEST_F(CacheFixture, IndexEntriesNamingFilesOutsideTheFolderAreDropped) {
  fs::create_directories(root_ / "site");
  vltest::WriteFile(root_ / "secret", "secret");
  std::vector<TResPtr> entries;
  // The first name would lead to the file written above, one level up from the folder. Just the
  // braced GUID form passes, and it is kept although no such file is on disk: the name decides,
  // not the file's presence.
  for (const char* name : {"../secret", "{11111111-2222-3333-4444-555555555555}", "/etc/passwd", ""}) {
    auto e = std::make_shared<TSyResoureData>();
    e->sIndexKey = std::string("k") + name;
    e->sStoreFileName = name;
    e->MimeType = "text/plain";
    entries.push_back(e);
  }
  std::ostringstream out;
  WriteIndexFile(out, entries);
  vltest::WriteFile(root_ / "site" / "MainIndex.idx", out.str());
  auto m = NewManage({{"site", "http://127.0.0.1:1/"}});
  const auto kept = m->FolderEntries("site");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->sStoreFileName, "{11111111-2222-3333-4444-555555555555}");
}

TEST_F(CacheFixture, ManagerThreadWritesTheQueueAndFindsTheNetworkAgain) {
  CacheServer server;
  server.Resource("/a.js", "a", "application/javascript");
  server.Resource("/start.html", "<p>start</p>", "text/html");
  auto m = NewManage({{"site", server.Host()}});
  // The thread fetches this page while the network is marked as down; an answer sets FbCanConect
  // again, which the end of this test waits for.
  m->SetStartPage(server.Url("/start.html"));
  m->Start();
  Serve(*m, server.Url("/a.js"));
  // The thread waits for saving to be allowed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(root_ / "site" / "MainIndex.idx"));
  m->asynSave();
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(root_ / "site" / "MainIndex.idx"); }));
  EXPECT_EQ(ReadIndexOf(root_ / "site").size(), 1u);
  // Later records go out in the 200 ms rounds.
  server.Resource("/b.js", "b", "application/javascript");
  Serve(*m, server.Url("/b.js"));
  ASSERT_TRUE(vltest::WaitUntil([&] { return ReadIndexOf(root_ / "site").size() == 2u; }));

  // Set by hand while the server is running, so the thread's next successful fetch has to turn it
  // back.
  m->FbCanConect = false;
  ASSERT_TRUE(vltest::WaitUntil([&] { return m->FbCanConect.load(); }));
  EXPECT_GE(server.Hits("/start.html"), 1);
}

TEST_F(CacheFixture, ThreadEndsAfterElevenFailingPassesAndTheAccessorForgetsIt) {
  CacheServer server;
  server.Resource("/a.js", "a", "application/javascript");
  // The shared manager, not one from NewManage, because the test is about the accessor handing out
  // another manager once the thread has ended.
  TResManage& first = ResManage();
  EXPECT_EQ(&ResManage(), &first);
  first.SetLimitRequest(-1);
  first.LoadIndex(root_.string(), {}, {{"site", server.Host()}}, 3000);
  // Twelve different keys make twelve queue records, one more than the eleven passes that may
  // fail, so the rest shows where the thread stopped.
  for (int i = 0; i < 12; ++i) Serve(first, server.Url("/a.js?n=" + std::to_string(i)));
  // The folder cannot be made (a file is in its place): every pass takes one
  // record and fails on it.
  vltest::WriteFile(root_ / "site", "in the way");
  // Called before Start so that the passes really try to write instead of waiting for permission.
  first.asynSave();
  first.Start();
  // The old manager has to outlive this change, since the reference to it is still read below.
  ASSERT_TRUE(vltest::WaitUntil([&] { return &ResManage() != &first; }, vltest::kHangBound));
  // Eleven failing passes, then the thread ended: one record is left.
  EXPECT_EQ(first.QueueSize(), 1u);
  EXPECT_TRUE(ResManage().FolderEntries("site").empty());
}

TEST_F(CacheFixture, DownloadActivityIsReportedAtMostEvery1300ms) {
  CacheServer server;
  // About 1500 ms of download in 300 ms steps, longer than one reporting interval of 1300 ms but
  // shorter than two.
  server.Slow("/big.bin", 6, 1000, 300);
  auto m = NewManage({{"site", server.Host()}});
  int reports = 0;
  const auto begin = std::chrono::steady_clock::now();
  const Served s = Serve(*m, server.Url("/big.bin"), false,
                         [&](TSyResoureData& r) { r.OnResourceActivity = [&] { ++reports; }; });
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(s.body.size(), 6000u);
  EXPECT_GE(reports, 1);
  // The bound uses the measured time, so a slow machine does not break it: 1500 / 1300 is 1 in
  // whole numbers, plus 1 for the first report, gives 2.
  EXPECT_LE(reports, ms / 1300 + 1);
  EXPECT_LT(reports, 6);  // not one per piece

  // After the first page load nothing is reported.
  m->FbFirstPageLoading = false;
  // With the clock reset, a count of zero can come only from the flag and not from the interval
  // still running.
  ResetResourceActivityClock();
  reports = 0;
  Serve(*m, server.Url("/big.bin?2"), false, [&](TSyResoureData& r) { r.OnResourceActivity = [&] { ++reports; }; });
  EXPECT_EQ(reports, 0);
}

TEST_F(CacheFixture, LoadOfflineBufferTakesTheManifestsSettings) {
  CacheServer server;
  server.Resource("/app/a.js", "a", "application/javascript");
  server.Version("version=7");
  const fs::path lib = vltest::TempDir() / "lib";
  fs::create_directories(lib);
  // Without a buffer host nothing is loaded or started.
  TOrlath& none = ResetOrlath(TOrlathEnv{lib, lib / "App", {}});
  none.ControlParams.sMainFestContent = R"({"indexpage": ")" + server.Url("/app/index.html") + R"("})";
  none.LoadSettings();
  TResManage idle;
  LoadOfflineBuffer(none, idle);
  EXPECT_FALSE(idle.HasHosts());
  EXPECT_EQ(server.Hits("/app/version.txt"), 0);

  TOrlath& orlath = ResetOrlath(TOrlathEnv{lib, lib / "App", {}});
  // The manifest is put together at run time because the server's port and the buffer folder are
  // not known before.
  orlath.ControlParams.sMainFestContent =
      R"({"indexpage": ")" + server.Url("/app/index.html") + R"(", "versionurl": ")" + server.Url("/version.txt") +
      R"(", "offlineset": {"BufferDir": ")" + root_.string() + R"(", "LimitRequest": 1, "RequestTimeOut": 2500,
          "HostSet": {"site": ")" + server.Url("/app/") + R"("}}})";
  orlath.LoadSettings();
  TResManage m;
  LoadOfflineBuffer(orlath, m);
  EXPECT_TRUE(m.HasHosts());
  // A limit of 1 lets the single request further down count as a full clean load.
  EXPECT_EQ(m.LimitRequest(), 1);
  EXPECT_EQ(m.RequestTimeOut(), 2500u);
  EXPECT_EQ(m.StartPage(), server.Url("/app/index.html"));
  EXPECT_EQ(server.Hits("/version.txt"), 1);
  // The thread runs: a clean load of one request is written by it.
  Serve(m, server.Url("/app/a.js"));
  m.asynSave();
  // The index is awaited first because the version text follows it; seeing the index does not yet
  // mean that version.txt is there.
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(root_ / "site" / "MainIndex.idx"); }));
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(root_ / "version.txt"); }));
  EXPECT_EQ(vltest::ReadFile(root_ / "version.txt"), "version=7");
}

}  // namespace
}  // namespace hostara
