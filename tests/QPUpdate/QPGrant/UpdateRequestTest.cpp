// The update-URL request road: server replies turned into internal codes,
// statistics, the update cache and the schedule file, against a real fake
// upgrade server on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ExchangeFixture.h"
#include "FakeUpgradeServer.h"
#include "QPUpdate/QPGrant/MrtqxtService.h"
#include "QPUpdate/QPGrant/f_SQDispatch.h"
#include "QPUpdate/QPGrant/f_SQXXEx.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_QPEnvPublic.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "QPUpdate/common/f_UpdateGather.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;

namespace {

// The unsigned char cast is needed because toupper on a negative char is undefined, which a
// non-ASCII byte would be. The tests use this to bring Md5Hex output to the upper case in which
// bgu_properties_md5 is expected.
std::string Upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// Fields without a parameter keep their defaults; a test that needs Size, Md5 or InstallType sets
// them on the item afterwards.
TSQ_UpdateInfo Info(const char* code, const char* hasUpdate, std::string url, const char* start = "",
                    const char* end = "") {
  TSQ_UpdateInfo info;
  info.Code = code;
  info.HasUpdate = hasUpdate;
  info.Url = std::move(url);
  info.StartVersion = start;
  info.EndVersion = end;
  return info;
}

// Code and address are the same for each item, so only the has-update values and their order can
// change what UpdateKindsCode returns.
TSQ_UpdateInfoList Kinds(std::initializer_list<const char*> hasUpdate) {
  TSQ_UpdateInfoList list;
  for (const char* h : hasUpdate) list.push_back(Info("1001", h, "u"));
  return list;
}

// Gives each test its own running server, an empty host folder for the statistics file and freshly
// reset statistics and cache objects. Those two objects are process-wide, so they are reset both
// before and after a test; otherwise one test's state would reach the next.
class UpdateRequest : public qptest::UpgradeExchange {
 protected:
  void SetUp() override {
    UpgradeExchange::SetUp();
    host_ = vltest::TempDir() / "host";
    fs::remove_all(host_);
    fs::create_directories(host_);
    fs::create_directories(vltest::DriveDir() / "Vorelta" / "QPEnvUpdate");
    SetUpdateRootSources({});
    // The trailing slash belongs to the value: RepliesTable expects the "rootpath" statistic to
    // hold the same text, slash included.
    ResetUpdateGather(host_.string() + "/");
    ResetUpdateCacheMgr();
    // The port is known only once the server runs, so the server configuration and any address
    // built by Url() must come after this.
    port_ = server_.Start();
    qptest::WriteNcc({{"127.0.0.1", port_}});
    server_.AddFile("/p/a.dat", "package-a");
    server_.AddFile("/p/b.dat", "package-bb");
  }
  // Undoes SetUp in reverse: the server stops and the shared objects drop this test's host folder
  // before the base fixture takes its own part down.
  void TearDown() override {
    server_.Stop();
    ResetUpdateGather();
    ResetUpdateCacheMgr();
    UpgradeExchange::TearDown();
  }

  std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The bytes must equal what SetUp registered under the same path, since the expected size and
  // MD5 rest on them. Any path other than "/p/a.dat" gets the content of b.dat, so a third package
  // needs a change here too.
  fakeupgrade::PackageItem Item(const char* code, const char* hasUpdate, const char* path, const char* start,
                                const char* end) const {
    fakeupgrade::PackageItem item;
    item.code = code;
    item.hasUpdate = hasUpdate;
    item.updateUrl = Url(path);
    item.startVersion = start;
    item.endVersion = end;
    item.installType = "1";
    item.bytes = std::string(path) == "/p/a.dat" ? "package-a" : "package-bb";
    return item;
  }
  std::string Gather(const char* key) const {
    return platform::ini::ReadString(host_ / kUpdateGatherFile, kUpdateGatherSection, key, "<none>");
  }
  // Worked out on each call, so it follows the update root in force at that moment.
  static fs::path Schedular() { return fs::path(GetUpdateRootPath()) / kSchedularFile; }

  fakeupgrade::FakeUpgradeServer server_;
  int port_ = 0;
  fs::path host_;
};

}  // namespace

TEST(UpdateRequestCodes, ReplyCodesAndKinds) {
  // A known code is its decimal number shifted left by 16 bits: "0003" gives 3 << 16 = 0x30000.
  // The empty text, a letter among the digits, a leading blank and "9999" all end in the catch-all
  // 0xFF0000.
  const std::pair<const char*, int> replies[] = {
      {"0000", 0},        {"0001", 0x10000},   {"0003", 0x30000}, {"0006", 0x60000}, {"0025", 25 << 16},
      {"9999", 0xFF0000}, {"", 0xFF0000},      {"00a1", 0xFF0000}, {" 001", 0xFF0000}};
  for (const auto& [code, internal] : replies) EXPECT_EQ(ReplyCodeToInternal(code), internal) << code;

  // A "2" anywhere gives 0xF30000, a "3" gives 0xF40000, and both together 0xF50000. Items with
  // "1" do not alter the result, and neither does the order; an empty list counts as success.
  EXPECT_EQ(UpdateKindsCode(Kinds({"1", "1"})), 0);
  EXPECT_EQ(UpdateKindsCode(Kinds({"1", "2"})), 0xF30000);
  EXPECT_EQ(UpdateKindsCode(Kinds({"3", "1"})), 0xF40000);
  EXPECT_EQ(UpdateKindsCode(Kinds({"2", "3", "1"})), 0xF50000);
  EXPECT_EQ(UpdateKindsCode({}), 0);

  // The sign is ignored, so -12 and 12 share one text; a number without a text of its own, such as
  // 7, gives the "unknown" one.
  EXPECT_EQ(TransportCodeText(0), "操作成功");
  EXPECT_EQ(TransportCodeText(-12), "连接服务器出错");
  EXPECT_EQ(TransportCodeText(12), "连接服务器出错");
  EXPECT_EQ(TransportCodeText(30), "有容器升级，不允许失败");
  EXPECT_EQ(TransportCodeText(7), "未知");
}

TEST(UpdateRequestCodes, ProductListParsing) {
  // One input for several rules: blanks around an entry are trimmed, an empty entry is skipped,
  // and a code without "=" gets an empty version. The second 1001 is dropped in favour of the
  // first, and "1003=a=b" splits at its first "=" only, leaving "a=b" as the version.
  const auto products = ParseProductList(" 1001=V01.0.001 ; ;1002; 1001=V09.0.000;1003=a=b;");
  ASSERT_EQ(products.size(), 3u);
  EXPECT_EQ(products[0].Code, "1001");
  EXPECT_EQ(products[0].Version, "V01.0.001");
  EXPECT_EQ(products[1].Code, "1002");
  EXPECT_EQ(products[1].Version, "");
  EXPECT_EQ(products[2].Version, "a=b");
}

// Every kind of answer: internal code, statistics, cache entry.
TEST_F(UpdateRequest, RepliesTable) {
  // Two steps for product 1001 and a "0" item for 1002. Only the two steps count, hence 2 in both
  // the statistics and the cache.
  fakeupgrade::ReplyDocument one;
  one.items = fakeupgrade::PackageItemXml(Item("1001", "1", "/p/a.dat", "V01.0.001", "V01.0.002")) +
              fakeupgrade::PackageItemXml(Item("1001", "1", "/p/b.dat", "V01.0.002", "V01.0.003")) +
              fakeupgrade::PackageItemXml(Item("1002", "0", "/p/b.dat", "V02.0.001", "V02.0.001"));
  fakeupgrade::ReplyDocument two;
  two.items = fakeupgrade::PackageItemXml(Item("1001", "2", "/p/a.dat", "V01.0.001", "V01.0.002"));
  fakeupgrade::ReplyDocument three;
  three.items = fakeupgrade::PackageItemXml(Item("1001", "3", "/p/a.dat", "V01.0.001", "V01.0.002"));
  // Holds kinds "2", "3" and "1" at once: the call returns 0xF50000, yet the single "1" item is
  // still counted and cached.
  fakeupgrade::ReplyDocument mixed;
  mixed.items = two.items + three.items + fakeupgrade::PackageItemXml(Item("1002", "1", "/p/b.dat", "V1", "V2"));
  // Same items as the successful reply, so the row shows the effect of the code alone: the
  // statistics still count 2 addresses, but nothing is cached.
  fakeupgrade::ReplyDocument code0001 = one;
  code0001.code = "0001";
  fakeupgrade::ReplyDocument code0006 = one;
  code0006.code = "0006";
  fakeupgrade::ReplyDocument code9999;
  code9999.code = "9999";
  code9999.errMsg = "系统繁忙";
  // Without a usable answer the call returns the plain transport code 12, not a shifted one, and
  // no request result is recorded.
  fakeupgrade::Reply http500;
  http500.status = 500;

  struct Case {
    const char* name;
    fakeupgrade::Reply reply;
    int code;
    // The server's own four-digit code, not the internal one: the has-update rows return 0xF30000
    // and the like but still record "0000".
    const char* result;   // lastForeRequestResult
    const char* urlCount; // lastForeRequestUrlCount
    size_t cached;        // addresses in the cache afterwards
    // Whether the parameter text comes back with a serverTime value; in this table only the "0000"
    // replies bring one.
    bool serverTime;
  };
  const Case cases[] = {
      {"0000 has-update 1", fakeupgrade::BodyReply(one), 0, "0000", "2", 2, true},
      {"0000 has-update 2", fakeupgrade::BodyReply(two), 0xF30000, "0000", "0", 0, true},
      {"0000 has-update 3", fakeupgrade::BodyReply(three), 0xF40000, "0000", "0", 0, true},
      {"0000 mixed", fakeupgrade::BodyReply(mixed), 0xF50000, "0000", "1", 1, true},
      {"0001", fakeupgrade::BodyReply(code0001), 0x10000, "0001", "2", 0, false},
      {"0006", fakeupgrade::BodyReply(code0006), 0x60000, "0006", "2", 0, false},
      {"9999", fakeupgrade::BodyReply(code9999), 0xFF0000, "9999", "0", 0, false},
      {"head only", fakeupgrade::HeadOnlyReply("0001", "无更新"), 0x10000, "0001", "0", 0, false},
      {"HTTP 500", http500, 12, "<none>", "<none>", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(UpdateCacheFile());
    fs::remove(host_ / kUpdateGatherFile);
    ResetUpdateGather(host_.string() + "/");
    server_.SetReply(c.reply);

    TSQ_Dispatch dispatch;
    // Passed in and out: the call reads its inputs from this text and writes its answers, such as
    // serverTime, back into it, so each row needs a new one.
    std::string params = "SWJG_DM=13201000000;mainProductID=1001;";
    const int code = dispatch.RetrieveUpdateUrls("91320100", "1001=V01.0.001;1002=V02.0.001", "REGID1", params,
                                                 "13201000000");
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(GetParamValue(params, "bgu_properties_md5"), "");
    EXPECT_EQ(!GetParamValue(params, "serverTime").empty(), c.serverTime) << params;
    EXPECT_EQ(Gather("lastForeRequestResult"), c.result);
    EXPECT_EQ(Gather("lastForeRequestUrlCount"), c.urlCount);
    // These requests do not carry "t=b", so the background statistics must stay untouched.
    EXPECT_EQ(Gather("lastBackRequestResult"), "<none>");
    if (std::string(c.result) != "<none>") {
      EXPECT_EQ(Gather("nsrsbh"), "91320100");
      EXPECT_EQ(Gather("isBackDownloaded"), "0");
    }
    // Stands outside the condition above because the root path is expected even after a failed
    // request.
    EXPECT_EQ(Gather("rootpath"), host_.string() + "/");

    // A separate manager loads the file, so the checks see what was really stored on disk.
    TUpdateCacheMgr cache(UpdateCacheFile());
    cache.LoadFromFile();
    // The request used "REGID1"; finding its entry under "regid1" shows that the lookup ignores
    // case.
    EXPECT_EQ(cache.UrlCount("regid1"), c.cached);
    if (c.cached == 2) {
      const TRegInfo* info = cache.FindRegInfo("REGID1");
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->needRequest, "1");
      // Both addresses belong to product 1001 and share one entry; 1002 had no update and gets
      // none.
      ASSERT_EQ(info->productInfos.size(), 1u);
      const TUrlInfo& first = info->productInfos[0].urlInfos[0];
      EXPECT_EQ(first.url, Url("/p/a.dat"));
      EXPECT_EQ(first.startVer, "V01.0.001");
      EXPECT_EQ(first.endVer, "V01.0.002");
      // The length of "package-a": 9 bytes.
      EXPECT_EQ(first.size, "9");
      EXPECT_EQ(first.md5, fakeupgrade::Md5Hex("package-a"));
      EXPECT_EQ(first.forced, "1");  // the item's install kind
      EXPECT_EQ(first.downloadType, "0");
      EXPECT_EQ(info->loaderExe, platform::ProgramPath().string());
    }
  }
}

// The background service's query ("t=b") fills the background statistics.
TEST_F(UpdateRequest, BackgroundStatistics) {
  fakeupgrade::ReplyDocument one;
  one.items = fakeupgrade::PackageItemXml(Item("1001", "1", "/p/a.dat", "V01.0.001", "V01.0.002"));
  server_.SetReply(fakeupgrade::BodyReply(one));
  TSQ_Dispatch dispatch;
  // requestparams supplies the complete query text. It is sent as it stands, so it has to bring
  // its own action code.
  std::string params = SetParamValue("", "requestparams", "a=5002&s=07380100010000&t=b");
  EXPECT_EQ(dispatch.RetrieveUpdateUrls("9132", "1001=V01.0.001", "R2", params, ""), 0);
  EXPECT_EQ(Gather("lastBackRequestResult"), "0000");
  EXPECT_EQ(Gather("lastBackRequestUrlCount"), "1");
  // The counterpart of RepliesTable, where a foreground request leaves this at "0".
  EXPECT_EQ(Gather("isBackDownloaded"), "1");
  EXPECT_EQ(Gather("lastForeRequestResult"), "<none>");
  const auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().query, "a=5002&s=07380100010000&t=b");
}

// The update-URL request carries no alert and no time stamp: the BODY
// holds neither ALERT nor MYDGXSJ, and the server's check accepts it. The
// check refuses a request that carries either.
TEST_F(UpdateRequest, RequestCarriesNoAlertAndNoTimeStamp) {
  server_.SetReply(fakeupgrade::HeadOnlyReply("0001", ""));
  TSQ_Dispatch dispatch;
  std::string params;
  dispatch.RetrieveUpdateUrls("9132", "1001=V01.0.001", "R", params, "");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(fakeupgrade::CheckRequest(requests.back()), "");
  EXPECT_EQ(requests.back().document.find("<ALERT>"), std::string::npos);
  EXPECT_EQ(requests.back().document.find("<MYDGXSJ>"), std::string::npos);

  struct Case {
    const char* name;
    // An unset optional leaves the element out of the document, whereas an empty string still
    // writes it. The "empty alert" row depends on that difference: presence is refused, not
    // content.
    std::optional<std::string> alert, stamp;
    std::string refusal;
  };
  const Case cases[] = {
      {"empty alert", "", std::nullopt, "BODY holds ALERT"},
      {"alert text", "note", std::nullopt, "BODY holds ALERT"},
      {"time stamp", std::nullopt, "2026-12-13 10:20:30", "BODY holds MYDGXSJ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TServiceRequest request = qptest::SampleRequest();
    request.AlertText = c.alert;
    request.MydTimeStamp = c.stamp;
    std::unique_ptr<TServiceResult> result;
    // Called directly because RetrieveUpdateUrls sets neither field. Only the request the server
    // recorded matters here, so the result is not looked at.
    DoExecuteMrtqxtService(request, result, "");
    EXPECT_EQ(fakeupgrade::CheckRequest(server_.Requests().back()), c.refusal);
  }
}

// URL_PARAMS is appended to the query; without requestparams the query is
// the action code.
TEST_F(UpdateRequest, QueryText) {
  server_.SetReply(fakeupgrade::HeadOnlyReply("0001", ""));
  TSQ_Dispatch dispatch;
  // "=" separates name and value in the parameter text, so one inside a value is written "&eq%";
  // "x&eq%1" reaches the query as "x=1".
  std::string params = "URL_PARAMS=x&eq%1;";
  dispatch.RetrieveUpdateUrls("9132", "1001=V1", "R", params, "");
  // A separate text, since the first one still carries URL_PARAMS.
  std::string plain;
  dispatch.RetrieveUpdateUrls("9132", "1001=V1", "R", plain, "");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "a=5002&x=1");
  EXPECT_EQ(requests[1].query, "a=5002");
}

// BGU_PROPERTIES replaces the schedule file whole, other MAP items stay in
// the answer, and the next request sends the new file's MD5.
TEST_F(UpdateRequest, SchedularFileAndItsMd5) {
  // The old text has 37 bytes and the new one 23, so writing over it without truncating would
  // leave 14 old bytes at the end and fail the comparison below.
  vltest::WriteFile(Schedular(), "old schedule, longer than the new one");
  fakeupgrade::ReplyDocument doc;
  doc.items = fakeupgrade::PackageItemXml(Item("1001", "1", "/p/a.dat", "V01.0.001", "V01.0.002"));
  doc.mapItems = "<I KEY=\"bgu_properties\">interval=30\nstart=08:00</I><I KEY=\"other\">a;b</I>";
  server_.SetReply(fakeupgrade::BodyReply(doc));

  TSQ_Dispatch dispatch;
  std::string params;
  ASSERT_EQ(dispatch.RetrieveUpdateUrls("9132", "1001=V01.0.001", "R3", params, ""), 0);
  // The MD5 is that of the file as it was before the request, although the reply has replaced the
  // file by the time the call returns.
  EXPECT_EQ(GetParamValue(params, "bgu_properties_md5"), Upper(fakeupgrade::Md5Hex("old schedule, longer than the new one")));
  EXPECT_EQ(vltest::ReadFile(Schedular()), "interval=30\nstart=08:00");

  // Starts empty so that the MD5 can only come from the file, not from the previous call's
  // parameters.
  std::string next;
  dispatch.RetrieveUpdateUrls("9132", "1001=V01.0.001", "R3", next, "");
  const std::string upper = Upper(fakeupgrade::Md5Hex("interval=30\nstart=08:00"));
  EXPECT_EQ(GetParamValue(next, "bgu_properties_md5"), upper);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The MD5 travels inside the document, which is GBK and has to be converted before the search.
  EXPECT_NE(fakeupgrade::GbkToUtf8(requests[1].document).find("bgu_properties_md5=" + upper), std::string::npos);
}

// Only has-update "1" items with a real address are cached; a failed request
// keeps the old entry; an entry another process wrote meanwhile survives.
TEST_F(UpdateRequest, CacheEntries) {
  TRegInfo other;
  other.regId = "OTHER";
  other.needRequest = "1";
  other.ProductByCode("9").urlInfos.push_back(TUrlInfo{"u", "V1", "V2", "1", "m", "0", "0"});
  // Plays the other process: it writes the file through its own manager before the request adds
  // its entry.
  TUpdateCacheMgr writer(UpdateCacheFile());
  ASSERT_TRUE(writer.StoreRegInfo(other));

  fakeupgrade::ReplyDocument doc;
  // Start and end version are equal, yet the item is cached: has-update and the address decide,
  // not a comparison of versions.
  fakeupgrade::PackageItem newest = Item("1002", "1", "/p/b.dat", "V1", "V1");
  doc.items = fakeupgrade::PackageItemXml(Item("1001", "1", "/p/a.dat", "V01.0.001", "V01.0.002")) +
              fakeupgrade::PackageItemXml(newest);
  server_.SetReply(fakeupgrade::BodyReply(doc));
  TSQ_Dispatch dispatch;
  std::string params;
  ASSERT_EQ(dispatch.RetrieveUpdateUrls("9132", "1001=V01.0.001;1002=V1", "MINE", params, ""), 0);

  TUpdateCacheMgr cache(UpdateCacheFile());
  ASSERT_TRUE(cache.LoadFromFile());
  EXPECT_EQ(cache.UrlCount("OTHER"), 1u);
  EXPECT_EQ(cache.UrlCount("MINE"), 2u);

  // A transport failure leaves both entries as they were.
  server_.SetReply(fakeupgrade::Reply{500, {}, "", 0});
  EXPECT_EQ(dispatch.RetrieveUpdateUrls("9132", "1001=V01.0.001", "MINE", params, ""), 12);
  // Loaded again because the manager still holds what it read before the failed request.
  ASSERT_TRUE(cache.LoadFromFile());
  EXPECT_EQ(cache.UrlCount("MINE"), 2u);
  EXPECT_EQ(cache.UrlCount("OTHER"), 1u);
}

TEST(UpdateRequestCodes, CacheableItems) {
  // Only u1 and u4 qualify: the second item has the "not newer" text for an address and the third
  // is of kind "2". Both belong to 1001, so they end up under one product in list order.
  TSQ_UpdateInfoList list = {Info("1001", "1", "u1", "V1", "V2"), Info("1002", "1", kNotNewerAddress),
                             Info("1003", "2", "u3"), Info("1001", "1", "u4", "V2")};
  list[0].Size = "5";
  // InstallType "1" and Forced "0" differ so that the cached "forced" shows its source: it is
  // expected to be "1", the install type.
  list[0].InstallType = "1";
  list[0].Md5 = "m1";
  list[0].DownloadType = "2";
  list[0].Forced = "0";
  TRegInfo info;
  // A product already present must survive: new ones are appended behind it, which is why 1001 is
  // looked up at index 1.
  info.ProductByCode("9").urlInfos.push_back({});
  AddCacheableItems(info, list);
  ASSERT_EQ(info.productInfos.size(), 2u);
  const TProductInfo& product = info.productInfos[1];
  EXPECT_EQ(product.code, "1001");
  ASSERT_EQ(product.urlInfos.size(), 2u);
  const TUrlInfo& first = product.urlInfos[0];
  EXPECT_EQ(first.url, "u1");
  EXPECT_EQ(first.size, "5");
  EXPECT_EQ(first.startVer, "V1");
  EXPECT_EQ(first.endVer, "V2");
  EXPECT_EQ(first.md5, "m1");
  EXPECT_EQ(first.forced, "1");
  EXPECT_EQ(first.downloadType, "2");
  EXPECT_EQ(product.urlInfos[1].url, "u4");
}
