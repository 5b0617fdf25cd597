/*
 * Feeds network configuration files to getNetConfigXml and checks the server list and settings
 * that come back. Each table row writes MainCommunication.ncc and, where asked, the two host list
 * files into the library folder, parses them into a fresh config and compares the flattened
 * servers with an expected string. A last parse outside the table checks the scalar settings.
 */
#include <gtest/gtest.h>

#include "ExchangeFixture.h"
#include "QPUpdate/QPGrant/XmlOperate.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;
using qptest::UpgradeExchange;

namespace {

// The first entry shares only its address with a configured server, the second has a bad port and
// no NET, and the third has another element name.
const std::string kHostList =
    "<X><H HOST=\"127.0.0.1\" PORT=\"18081\" ACTION=\"dup\" NET=\"5\"/>"
    "<H HOST=\"10.0.0.2\" PORT=\"x\" ACTION=\"sqsj/service\"/><other HOST=\"10.0.0.3\" PORT=\"7\" ACTION=\"a\" NET=\"2\"/></X>";
const std::string kOriginal = "<X><H HOST=\"10.9.9.9\" PORT=\"1\" ACTION=\"o\" NET=\"1\"/></X>";

// Flattens the list in order, each server as ip:port/action#net plus a blank, so expected strings
// must end in a blank too.
std::string Servers(const TCommuniConfig& config) {
  std::string out;
  for (int32_t i = 0; i < config.GetServerCount(); ++i) {
    const TCommuniServer& s = config.GetServer(i);
    out += s.ServerIP + ":" + std::to_string(s.Port) + "/" + s.ServerAction + "#" + s.Net + " ";
  }
  return out;
}

}  // namespace

TEST_F(UpgradeExchange, NetworkConfigurationTable) {
  struct Case {
    const char* name;
    std::string ncc;
    bool hostList, original;
    bool ok;
    std::string servers;
  };
  const std::string auth = "<R><COMMUNICATIONS><COMMUNICATION><NAME>AUTHCOMMUNICATION</NAME><TIMEOUT>3000</TIMEOUT>"
                           "<COMMUNTYPE>3</COMMUNTYPE><SSLENABLE>1</SSLENABLE><SSLMETHOD>tls</SSLMETHOD>";
  // The last two entries lack an action or an address and must be dropped. The second has no PORT
  // and the third an empty one; both are expected as port 0.
  const std::string servers =
      "<SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>18080</PORT><SERVERACTION>sqsj/service</SERVERACTION></S>"
      "<S><SERVERIP>HTTP://UPGRADE1.VORELTA.EXAMPLE</SERVERIP><SERVERACTION>s</SERVERACTION></S>"
      "<S><SERVERIP>http://upgrade2.vorelta.example</SERVERIP><PORT></PORT><SERVERACTION>s</SERVERACTION></S>"
      "<S><SERVERIP>10.1.1.1</SERVERIP><PORT>1</PORT></S><S><SERVERACTION>s</SERVERACTION></S></SERVERS>";
  const std::string end = "</COMMUNICATION></COMMUNICATIONS></R>";
  const std::string configured =
      "127.0.0.1:18080/sqsj/service#-1 HTTP://UPGRADE1.VORELTA.EXAMPLE:0/s#0 http://upgrade2.vorelta.example:0/s#1 ";
  const Case cases[] = {
      {"servers only", auth + servers + end, true, true, true, configured},
      {"with host list", auth + "<INCLUDEHOSTLIST>1</INCLUDEHOSTLIST>" + servers + end, true, true, true,
       configured + "10.0.0.2:0/sqsj/service#-1 10.0.0.3:7/a#2 "},
      {"original list", auth + "<INCLUDEHOSTLIST>1</INCLUDEHOSTLIST>" + servers + end, false, true, true,
       configured + "10.9.9.9:1/o#1 "},
      {"no AUTH block", "<R><COMMUNICATIONS><COMMUNICATION><NAME>OTHER</NAME></COMMUNICATION></COMMUNICATIONS></R>",
       true, false, true, "127.0.0.1:18081/dup#5 10.0.0.2:0/sqsj/service#-1 10.0.0.3:7/a#2 "},
      {"no NAME", "<R><COMMUNICATIONS><COMMUNICATION/></COMMUNICATIONS></R>", false, false, true, ""},
      {"port not a number",
       auth + "<SERVERS><S><SERVERIP>h</SERVERIP><PORT>x</PORT><SERVERACTION>s</SERVERACTION></S></SERVERS>" + end,
       false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A list left by the row before would change the result: "original list" needs HOST.LST gone.
    std::error_code ec;
    fs::remove(qptest::LibDir() / "HOST.LST", ec);
    fs::remove(qptest::LibDir() / "HOST_ORIGN.LST", ec);
    if (c.hostList) vltest::WriteFile(qptest::LibDir() / "HOST.LST", kHostList);
    if (c.original) vltest::WriteFile(qptest::LibDir() / "HOST_ORIGN.LST", kOriginal);
    vltest::WriteFile(qptest::LibDir() / "MainCommunication.ncc", c.ncc);
    TXmlOperate xml;
    TCommuniConfigImpl config;
    EXPECT_EQ(xml.getNetConfigXml(config), c.ok) << xml.GetLastError();
    if (!c.ok) {
      EXPECT_NE(xml.GetLastError().find("格式不正确,请检查!"), std::string::npos) << xml.GetLastError();
      continue;
    }
    EXPECT_EQ(Servers(config), c.servers);
  }
  TXmlOperate xml;
  TCommuniConfigImpl config;
  // Without INCLUDEHOSTLIST in the file, ExcludeHostList is expected to be true.
  vltest::WriteFile(qptest::LibDir() / "MainCommunication.ncc", auth + servers + end);
  ASSERT_TRUE(xml.getNetConfigXml(config));
  EXPECT_EQ(config.GetTimeout(), 3000);
  EXPECT_EQ(config.GetCommunType(), 3);
  EXPECT_EQ(config.GetSslEnable(), 1);
  EXPECT_EQ(config.GetSslMethod(), "tls");
  EXPECT_TRUE(config.ExcludeHostList);
}
