/*
 * Pins how server records become URLs, how a record is found again, and how a config's plain
 * fields and named data behave. The first case adds its table in order, so a row's position is
 * also the server index given to the URL, net and lookup calls.
 */
#include <gtest/gtest.h>

#include "QPUpdate/common/CommuniConfig.h"

using namespace qpupdate;

namespace {

TEST(CommuniConfig, ServerUrlTable) {
  TCommuniConfigImpl config;
  struct Case {
    TCommuniServer server;
    const char* url;
  };
  const Case cases[] = {
      {{"HTTP://10.1.2.3/", 0, "", "1"}, "http://10.1.2.3"},
      {{"Upd.Example.CN", 7001, "sqsj/action", "2"}, "http://upd.example.cn:7001/sqsj/action"},
      {{"http://h//", 80, "", ""}, "http://h/:80"},  // only one trailing "/" goes
      {{"x http://h", -5, "a", ""}, "http://h/a"},
  };
  for (const Case& c : cases) config.AddServer(c.server);
  ASSERT_EQ(config.GetServerCount(), 4);
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(GetServerUrl(config, i), cases[i].url) << i;
  EXPECT_EQ(GetServerUrl(config, 4), "");
  EXPECT_EQ(GetServerUrl(config, -1), "");

  EXPECT_EQ(GetServerNet(config, 1), "2");
  // An index outside the list gives "-1" here, not the empty string the URL call gives.
  EXPECT_EQ(GetServerNet(config, -1), "-1");
  EXPECT_EQ(GetServerNet(config, 4), "-1");

  // By bare address (without case) or by full URL (exactly).
  EXPECT_EQ(IndexOfServer(config, "upd.example.cn"), 1);
  EXPECT_EQ(IndexOfServer(config, "http://upd.example.cn:7001/sqsj/action"), 1);
  EXPECT_EQ(IndexOfServer(config, "HTTP://UPD.EXAMPLE.CN:7001/sqsj/action"), -1);
  EXPECT_EQ(IndexOfServer(config, "http://10.1.2.3"), 0);
  EXPECT_EQ(IndexOfServer(config, "nowhere"), -1);
}

TEST(CommuniConfig, FieldsStartEmptyAndExtraDataIsNamed) {
  TCommuniConfigImpl impl;
  TCommuniConfig& config = impl;
  EXPECT_EQ(config.GetName(), "");
  EXPECT_EQ(config.GetTimeout(), 0);
  EXPECT_EQ(config.GetServerCount(), 0);
  config.SetTimeout(15000);
  config.SetCommunType(3);
  config.SetSslEnable(1);
  EXPECT_EQ(config.GetTimeout(), 15000);
  EXPECT_EQ(config.GetCommunType(), 3);
  EXPECT_EQ(config.GetSslEnable(), 1);
  // The result is the new number of servers, not the index of the added one.
  EXPECT_EQ(config.AddServer({"a", 1, "", ""}), 1);
  EXPECT_EQ(config.AddServer({"b", 2, "", ""}), 2);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(config.GetData("missing")));
  config.SetData("speed", int64_t{42});
  // A second value under the same name replaces the first, even with another type.
  config.SetData("speed", std::string("fast"));
  EXPECT_EQ(std::get<std::string>(config.GetData("speed")), "fast");
}

}  // namespace
