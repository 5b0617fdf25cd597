/*
 * Exercises how an exchange picks its server: when probes go out, which server wins and what is
 * remembered in the [MAIN] section of the IPD file. The tests read and write that file directly,
 * since the values one exchange leaves there steer the next. The fake servers count probes apart
 * from exchanges, which lets a test tell a speed test from the real request.
 */
#include <gtest/gtest.h>

#include "ExchangeFixture.h"
#include "FakeUpgradeServer.h"
#include "QPUpdate/QPGrant/MrtqxtService.h"
#include "QPUpdate/QPGrant/ServerSpeedTest.h"
#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;
using qptest::UpgradeExchange;

namespace {

std::string Ipd(const char* key) { return platform::ini::ReadString(IpdDatPath(), "MAIN", key, "<none>"); }

// The body holds key lines only, each ended by \r\n; the section header is put in front here.
void WriteIpd(const std::string& body) { vltest::WriteFile(IpdDatPath(), "[MAIN]\r\n" + body); }

std::string Url(int port, const std::string& path = "sqsj/service") {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
}

}  // namespace

// With a single server there is nothing to choose, so even forcenettest=true causes no probe and
// no IPD file. The second round shows that an earlier exchange does not change this.
TEST_F(UpgradeExchange, OneServerIsNeverProbed) {
  fakeupgrade::FakeUpgradeServer server;
  const int port = server.Start();
  server.SetReply(fakeupgrade::HeadOnlyReply("0001", ""));
  qptest::WriteNcc({{"127.0.0.1", port}});
  qptest::WriteNetAuth("forcenettest=true\r\n");
  for (int i = 0; i < 2; ++i) {
    TServiceRequest request = qptest::SampleRequest();
    std::unique_ptr<TServiceResult> result;
    ASSERT_EQ(DoExecuteMrtqxtService(request, result, ""), 0);
  }
  EXPECT_EQ(server.Probes(), 0);
  EXPECT_EQ(server.Exchanges(), 2);
  EXPECT_FALSE(fs::exists(IpdDatPath()));
}

// Three servers: a slow one, a dead one and a fast one. The fast one wins,
// is recorded and receives the exchange.
TEST_F(UpgradeExchange, FastestServerWins) {
  fakeupgrade::FakeUpgradeServer slow, fast;
  const int slowPort = slow.Start(), fastPort = fast.Start();
  // 1500 ms is well inside the 5000 ms limit set below, so this server can still answer and loses
  // on time, not by failing.
  slow.SetProbeDelay(std::chrono::milliseconds(1500));
  // The two replies carry different codes, so the result itself shows which server was asked.
  fast.SetReply(fakeupgrade::HeadOnlyReply("0001", ""));
  slow.SetReply(fakeupgrade::HeadOnlyReply("0006", ""));
  // The refused port is listed between the live ones. The fast server has index 2 in the list; an
  // index counted over the answering servers alone would be 1 and point at the dead one.
  const int dead = qptest::RefusedPort();
  qptest::WriteNcc({{"127.0.0.1", slowPort}, {"127.0.0.1", dead}, {"127.0.0.1", fastPort}}, 5000);
  TServiceRequest request = qptest::SampleRequest();
  std::unique_ptr<TServiceResult> result;
  ASSERT_EQ(DoExecuteMrtqxtService(request, result, ""), 0);
  EXPECT_EQ(result->Code, "0001");
  EXPECT_EQ(fast.Exchanges(), 1);
  EXPECT_EQ(slow.Exchanges(), 0);
  EXPECT_EQ(fast.Probes(), 1);
  EXPECT_EQ(fast.LastProbeUserAgent(), "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)");
  EXPECT_EQ(Ipd("LASTHOST"), Url(fastPort));
  EXPECT_EQ(Ipd("COUNT"), "1");
  EXPECT_EQ(Ipd("NETTYPE"), "-1");
  EXPECT_GE(std::stoi(Ipd("TOTALLAGLINE")), 1) << "a probe counts at least 1 ms";

  // With a known last host and COUNT 1 the next exchange tests again.
  const int probesBefore = fast.Probes();
  ASSERT_EQ(DoExecuteMrtqxtService(request, result, ""), 0);
  EXPECT_EQ(fast.Probes(), probesBefore + 1);
  EXPECT_EQ(Ipd("COUNT"), "2");
}

// No server answers the probes: no server text unless a last host is known.
TEST_F(UpgradeExchange, NoServerAnswers) {
  qptest::WriteNcc({{"127.0.0.1", qptest::RefusedPort()}, {"127.0.0.1", qptest::RefusedPort()}}, 2000);
  TServiceRequest request = qptest::SampleRequest();
  std::unique_ptr<TServiceResult> result;
  EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), -12);
  // A known last host alone changes the outcome from -12 to 12: there is now an address to send
  // to, and it is the sending that fails.
  WriteIpd("LASTHOST=http://127.0.0.1:1/x\r\n");
  EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), 12) << "the last host text with no server index";
}

TEST_F(UpgradeExchange, IpdEvolution) {
  const std::string url = "http://h:1/s";
  struct Step {
    const char* name;
    std::string before;  // IPD.DAT body, "" keeps the file
    std::string url;
    int time;
    std::string line;
    std::string count, total, lastHost;
  };
  // In the overflow row 2147483640 + 10 would pass 2147483647, the largest 32-bit int, so counting
  // restarts with the new sample: count 1, total 10. A full COUNT restarts both values too,
  // although its total of 5 + 10 would fit.
  const Step steps[] = {
      {"first sample", "", url, 10, "0", "1", "10", url},  // NETTYPE "-1" -> "0": a new line
      {"same line", "", url, 20, "0", "2", "30", url},
      {"line change", "", url, 5, "1", "1", "5", url},
      {"overflow", "NETTYPE=1\r\nCOUNT=7\r\nTOTALLAGLINE=2147483640\r\n", url, 10, "1", "1", "10", url},
      {"count overflow", "NETTYPE=1\r\nCOUNT=2147483647\r\nTOTALLAGLINE=5\r\n", url, 10, "1", "1", "10", url},
      {"empty url", "", " ", 7, "1", "0", "0", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (!s.before.empty()) WriteIpd(s.before);
    // A single blank counts as an empty url: the last row's 7 ms are not added, count and total
    // become 0 and the last host is emptied.
    RecordSpeedTest(s.url, s.time, s.line);
    EXPECT_EQ(Ipd("COUNT"), s.count);
    EXPECT_EQ(Ipd("TOTALLAGLINE"), s.total);
    EXPECT_EQ(Ipd("LASTHOST"), s.lastHost);
    EXPECT_EQ(Ipd("NETTYPE"), s.line);
    EXPECT_NE(Ipd("TIME"), "<none>");
  }
}

// NeedSpeedTest answers from the file alone where it can, and probes the last host only when the
// file leaves the question open. A missing file, a blank last host, a COUNT of 2 or the forced
// setting give true without a probe. From COUNT 3 on, the probe's time decides.
TEST_F(UpgradeExchange, NeedSpeedTestTable) {
  fakeupgrade::FakeUpgradeServer server;
  const int port = server.Start();
  const std::string host = Url(port);
  struct Case {
    const char* name;
    std::string ipd;  // "" = no file
    std::string netauth;
    int probeDelayMs;
    bool need;
    // Only probes that reach this test's server are counted, so the dead host row, which names a
    // refused port, stays false.
    bool probed;
  };
  // The average is TOTALLAGLINE / COUNT. The fast host has 3000 / 3 = 1000 ms and answers at once,
  // so no test is needed. With LAGLINE=100 a 400 ms answer is too slow although the average is
  // 10000 ms. With an average of 3 / 3 = 1 ms and RESISTLAG=0, a 300 ms answer is too slow as
  // well.
  const Case cases[] = {
      {"no file", "", "", 0, true, false},
      {"empty last host", "LASTHOST= \r\nCOUNT=9\r\nTOTALLAGLINE=9\r\n", "", 0, true, false},
      {"count 2", "LASTHOST=" + host + "\r\nCOUNT=2\r\nTOTALLAGLINE=2\r\n", "", 0, true, false},
      {"fast host", "LASTHOST=" + host + "\r\nCOUNT=3\r\nTOTALLAGLINE=3000\r\n", "", 0, false, true},
      {"forced", "LASTHOST=" + host + "\r\nCOUNT=3\r\nTOTALLAGLINE=3000\r\n", "forcenettest=true\r\n", 0, true, false},
      {"TRUE does not force", "LASTHOST=" + host + "\r\nCOUNT=3\r\nTOTALLAGLINE=3000\r\n", "forcenettest=TRUE\r\n", 0,
       false, true},
      {"slower than LAGLINE", "LASTHOST=" + host + "\r\nCOUNT=3\r\nTOTALLAGLINE=30000\r\nLAGLINE=100\r\n", "", 400,
       true, true},
      {"slower than average", "LASTHOST=" + host + "\r\nCOUNT=3\r\nTOTALLAGLINE=3\r\nRESISTLAG=0\r\n", "", 300, true,
       true},
      {"dead host", "LASTHOST=http://127.0.0.1:" + std::to_string(qptest::RefusedPort()) + "/s\r\nCOUNT=3\r\n", "", 0,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Without this the no file row and later ones could see a file left by an earlier row or test
    // step.
    fs::remove(IpdDatPath(), ec);
    if (!c.ipd.empty()) WriteIpd(c.ipd);
    qptest::WriteNetAuth(c.netauth);
    server.SetProbeDelay(std::chrono::milliseconds(c.probeDelayMs));
    const int before = server.Probes();
    EXPECT_EQ(NeedSpeedTest(std::nullopt, "a=5002"), c.need);
    EXPECT_EQ(server.Probes() > before, c.probed);
    // Both rows that need no test start at COUNT=3, hence the fixed 4 below; a new row of this
    // kind must start there too.
    if (!c.need) {
      EXPECT_EQ(Ipd("COUNT"), "4") << "the sample is added";
      EXPECT_NE(Ipd("LASTCONNECTTIME"), "<none>");
    }
  }
}

// isdebug overrides forcenettest. It also accepts upper case TRUE, while forcenettest takes effect
// only in lower case, as NeedSpeedTestTable shows.
TEST_F(UpgradeExchange, DebugModeMakesNoTest) {
  fakeupgrade::FakeUpgradeServer a, b;
  const int portA = a.Start(), portB = b.Start();
  qptest::WriteNcc({{"127.0.0.1", portA}, {"127.0.0.1", portB}});
  qptest::WriteNetAuth("isdebug=TRUE\r\nforcenettest=true\r\n");
  TServiceRequest request = qptest::SampleRequest();
  std::unique_ptr<TServiceResult> result;
  EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), -12) << "no test and no last host";
  EXPECT_EQ(a.Probes() + b.Probes(), 0);
  // COUNT=1 would call for a test outside debug mode. The recorded host is the second in the list,
  // so an exchange that simply took the first server would go to the wrong one.
  WriteIpd("LASTHOST=" + Url(portB) + "\r\nCOUNT=1\r\n");
  b.SetReply(fakeupgrade::HeadOnlyReply("0001", ""));
  EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), 0);
  EXPECT_EQ(b.Exchanges(), 1);
  EXPECT_EQ(a.Probes() + b.Probes(), 0);
  EXPECT_TRUE(fs::exists(qptest::LibDir() / "mrtqvd.log")) << "isdebug writes the communication log";
}

// The list is separated by commas, blank entries are skipped and the first address that answers
// well is chosen; a 404 counts as not reachable. If none qualifies the first address is returned,
// and a list with no address gives an empty string.
TEST_F(UpgradeExchange, ChooseReachableUrlTable) {
  fakeupgrade::FakeUpgradeServer one, two;
  const int portOne = one.Start(), portTwo = two.Start();
  one.SetProbeStatus(404);
  const std::string dead = "http://127.0.0.1:" + std::to_string(qptest::RefusedPort()) + "/a.dat";
  const std::string notFound = Url(portOne, "p/b.dat");
  const std::string live = Url(portTwo, "p/c.dat");
  const std::pair<std::string, std::string> cases[] = {
      {dead + "," + notFound + "," + live, live},
      {" , " + live, live},
      {dead + "," + notFound, dead},
      {"", ""},
      {" , ", ""},
  };
  for (const auto& [list, chosen] : cases) EXPECT_EQ(ChooseReachableUrl(list), chosen) << list;
  // Two rows name the live address and each probes it once.
  EXPECT_EQ(two.Probes(), 2);
}

// A probe reads the head only: a large package is not downloaded to test it.
TEST_F(UpgradeExchange, ProbeStopsAfterTheHead) {
  fakeupgrade::FakeUpgradeServer server;
  const int port = server.Start();
  // 64 << 20 is 67108864 bytes, a body far larger than any head.
  server.AddFile("/p/big.dat", std::string(size_t{64} << 20, 'x'));
  const int time = TestUrlOnce(Url(port, "p/big.dat"), 0, std::optional<TProxyRecord>(), 3000);
  EXPECT_GE(time, 1);
}

// Probe threads that ended are reaped at the next test, not kept for the
// life of the process.
TEST_F(UpgradeExchange, FinishedProbeThreadsAreReaped) {
  qptest::WriteNcc({{"127.0.0.1", qptest::RefusedPort()}, {"127.0.0.1", qptest::RefusedPort()}}, 2000);
  TXmlOperate xml;
  std::shared_ptr<TCommuniConfigImpl> config;
  ASSERT_TRUE(CreateCommunicationConfig(xml, config));
  int time = 0, index = 0;
  for (int round = 0; round < 5; ++round) {
    EXPECT_FALSE(TestServersParallel(*config, std::nullopt, time, index));
    EXPECT_EQ(index, -1);
    // Two servers allow up to two probe threads a round. If ended threads were kept, five rounds
    // could bring the count to 10.
    EXPECT_LE(TestThreadCount(), 2u) << "round " << round;
  }
  ReleaseTestThreads();
  EXPECT_EQ(TestThreadCount(), 0u);
}
