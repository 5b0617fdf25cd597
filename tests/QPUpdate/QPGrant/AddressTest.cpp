/*
 * Checks how server addresses become URLs, that proxy credentials stay out of the logs, and how
 * TDataVO keeps its entries. The address test feeds one server per row through a fresh
 * configuration and compares the result of each URL helper. The log test builds the CONFIG text,
 * makes an attempt that fails, then searches the files written under the lib folder. The TDataVO
 * test needs no fixture and follows one shared object until its entry is replaced.
 */
#include <gtest/gtest.h>

#include "ExchangeFixture.h"
#include "QPUpdate/QPGrant/Communication.h"
#include "QPUpdate/QPGrant/MrtqxtService.h"
#include "QPUpdate/QPGrant/ServerAddress.h"
#include "QPUpdate/QPGrant/ServerSpeedTest.h"
#include "QPUpdate/common/CommuniConfig.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;
using qptest::UpgradeExchange;

// An address written with "https://" keeps its scheme in every helper; the
// default stays plain http.
TEST(ServerAddresses, SchemeTable) {
  struct Case {
    std::string ip;
    int port;
    std::string serverUrl, hostUrl, probeUrl;
  };
  const Case cases[] = {
      {"127.0.0.1", 0, "http://127.0.0.1/s", "http://127.0.0.1", "http://127.0.0.1/s"},
      {"HTTP://Up.Example/", 8080, "http://up.example:8080/s", "http://Up.Example", "http://Up.Example:8080/s"},
      {"https://Up.Example/", 443, "https://up.example:443/s", "https://Up.Example", "https://Up.Example:443/s"},
      {"HTTPS://up.example:9/x", 0, "https://up.example:9/x/s", "https://up.example", "https://up.example:9/x/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    TCommuniConfigImpl config;
    config.AddServer({c.ip, c.port, "s", "-1"});
    EXPECT_EQ(GetServerUrl(config, 0), c.serverUrl);
    // The lookup must accept the finished URL as well as the address as it was entered.
    EXPECT_EQ(IndexOfServer(config, c.serverUrl), 0);
    EXPECT_EQ(IndexOfServer(config, c.ip), 0);
    EXPECT_EQ(GetHostUrl(c.ip), c.hostUrl);
    EXPECT_EQ(ServerHostUrl(c.ip), c.hostUrl);
    EXPECT_EQ(ProbeUrl({c.ip, std::to_string(c.port), {}, "s"}), c.probeUrl);
  }
}

// The CONFIG text goes to the log only with the proxy credentials masked.
TEST_F(UpgradeExchange, ConfigLoggedWithoutCredentials) {
  qptest::SetDebugSwitch(true);
  qptest::WriteNcc({{"127.0.0.1", qptest::RefusedPort()}});
  TXmlOperate xml;
  std::shared_ptr<TCommuniConfigImpl> config;
  ASSERT_TRUE(CreateCommunicationConfig(xml, config));
  TDataVO request, result;
  request.SetObject("communiConfig", config);
  request.SetObject("ProxyVO", std::make_shared<ProxyVO>(ProxyVO{"1", "0", "127.0.0.1", "3128", "1", "bob", "s3cr3t"}));
  request.SetString("content", (vltest::TempDir() / "missing.xml").string());  // the attempt raises
  const std::string configText = BuildComuXmlConfig_GRSDS(request, 0, "a=5002");
  // The built text carries the real password, so there is something to mask; the masking must not
  // change what is sent.
  EXPECT_NE(configText.find("<PROXY_PWD>s3cr3t</PROXY_PWD>"), std::string::npos);
  // A failed attempt still returns true; the failure is told by the return code "-1".
  EXPECT_TRUE(SendRequest(request, result, 0, "a=5002"));
  EXPECT_EQ(result.GetString("returncode"), "-1");
  std::string logs;
  for (const auto& entry : fs::recursive_directory_iterator(qptest::LibDir()))
    if (entry.is_regular_file()) logs += vltest::ReadFile(entry.path());
  // Finding this entry first keeps the two "not found" checks below from passing on empty logs.
  EXPECT_NE(logs.find("THttpSelfDefObj.Create("), std::string::npos);
  EXPECT_NE(logs.find("<PROXY_PWD>***</PROXY_PWD>"), std::string::npos);
  EXPECT_EQ(logs.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(logs.find(">bob<"), std::string::npos);
}

// TDataVO: names without case, first match, objects released on replacement.
TEST(DataVO, EntriesAndObjects) {
  TDataVO vo;
  vo.SetString("Content", "a");
  vo.SetString("content", "b");
  EXPECT_EQ(vo.Count(), 1u);
  EXPECT_EQ(vo.GetString("CONTENT"), "b");
  EXPECT_EQ(vo.GetString("none", "d"), "d");
  EXPECT_EQ(std::get<int64_t>(vo.GetVariant("none")), 0);
  auto list = std::make_shared<TStringList>(TStringList{"x"});
  // A weak pointer does not own the list, so once the list is moved into vo, it expires as soon as
  // vo lets go.
  std::weak_ptr<TStringList> watch = list;
  vo.SetObject("httphead", std::move(list));
  ASSERT_NE(vo.GetObject<TStringList>("HTTPHEAD"), nullptr);
  EXPECT_EQ(vo.GetObject<TCommuniConfigImpl>("httphead"), nullptr) << "another type is not handed out";
  vo.SetString("httphead", "text");
  EXPECT_TRUE(watch.expired());
}
