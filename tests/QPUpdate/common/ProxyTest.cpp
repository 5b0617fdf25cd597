/*
 * Checks how proxy.ini is read and what the result does to a curl transfer. The file has two
 * readings: the request road runs through ReadProxyRecord, MakeProxyVO and ApplyProxy, the
 * address-test road through LoadProxyFromIni and ApplyTestProxy, and the two disagree on some
 * values. Table tests compare them without a network. The loopback tests send real requests
 * through TinyProxy or Socks5Proxy to Target, a local web server, or look only at the address curl
 * tries. Stored passwords and the masking of credentials are tested on their own.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "ProxyPeers.h"
#include "QPUpdate/common/AES.h"
#include "QPUpdate/common/ProxySettings.h"
#include "QPUpdate/common/TCrypt.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;
using qptest::FreePort;
using qptest::Socks5Proxy;
using qptest::TinyProxy;

namespace {

// Encrypts the ProxyPassword values the tests write. It has to be the key the readers decrypt
// with, or the passwords would not come back.
constexpr const char* kKey = "Q#m7}Tz2(pV!e9^K";

// Replaces the whole file and supplies the section line itself, so callers pass only key lines and
// nothing is left over from an earlier case.
void WriteProxyIni(const std::string& body) {
  vltest::WriteFile(vltest::DriveDir() / "Vorelta" / "Common" / "proxy.ini", "[PortalNetWork]\r\n" + body);
}

TEST(Proxy, NormalizeModeTable) {
  // Text that is not recognised falls back to "0", the HTTP mode. That includes "socks5": the
  // spelling that gives "2" is "socket5".
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"}, {"http", "0"}, {" HTTP ", "0"}, {"1", "1"}, {"Socket4", "1"}, {"2", "2"},
      {"socket5", "2"}, {"7", "0"}, {"", "0"}, {"socks5", "0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeProxyMode(in), out) << in;
}

// The two readings of one file, side by side.
TEST(Proxy, TwoReadingsTable) {
  // The request fields are what ReadProxyRecord should give, the test fields what LoadProxyFromIni
  // should give. requestMode stays empty where no record is expected.
  struct Case {
    std::string ini;
    bool requestOn;
    std::string requestMode;
    bool testOn;
    int testMode;
  };
  // In the third row the request road reads "socket5" as a number, fails and gets 0, while the
  // test road normalises it to 2. In the fourth the request road passes 7 on as it stands and the
  // test road turns it into 0. In the last, "true" switches the proxy on for neither.
  const Case cases[] = {
      {"ProxyEnable=1\r\nProxyMode=0\r\n", true, "0", true, 0},
      {"ProxyEnable=2\r\nProxyMode=1\r\n", true, "1", false, 1},        // non-zero vs only "1"
      {"ProxyEnable=1\r\nProxyMode=socket5\r\n", true, "0", true, 2},   // integer read vs normaliser
      {"ProxyEnable=1\r\nProxyMode=7\r\n", true, "7", true, 0},
      {"ProxyEnable=0\r\nProxyMode=2\r\n", false, "", false, 2},
      {"ProxyEnable=true\r\n", false, "", false, 0},
  };
  for (const Case& c : cases) {
    WriteProxyIni(c.ini + "ProxyServer=10.0.0.1\r\nProxyUser=u\r\nProxyPassword=" +
                  EncryptToHexText("pw", kKey, true, 0) + "\r\n");
    const std::optional<TProxyRecord> record = ReadProxyRecord();
    EXPECT_EQ(record.has_value(), c.requestOn) << c.ini;
    if (record) {
      EXPECT_EQ(record->mode, c.requestMode) << c.ini;
      // The file has no ProxyPort and no ProxyAuthor line. The record shows "0" for both, while
      // the other reading leaves its port text empty.
      EXPECT_EQ(record->port, "0");
      EXPECT_EQ(record->needAuth, "0");
      EXPECT_EQ(record->password, "pw");
      const auto vo = MakeProxyVO(record);
      ASSERT_TRUE(vo);
      // The second row has ProxyEnable=2 in the file, yet it arrives here as "1": once there is a
      // record, the proxy counts as on.
      EXPECT_EQ(vo->ProxyEnable, "1");
      EXPECT_EQ(vo->ProxyServer, "10.0.0.1");
      EXPECT_EQ(vo->ProxyPassword, "pw");
    }
    TProxyInfo info;
    // Mode and password are filled in even when the proxy is off, as the row with ProxyEnable=0
    // and mode 2 shows, so a user of TProxyInfo must look at enabled first.
    LoadProxyFromIni(info);
    EXPECT_EQ(info.enabled, c.testOn) << c.ini;
    EXPECT_EQ(info.mode, c.testMode) << c.ini;
    EXPECT_EQ(info.portText, "");
    EXPECT_EQ(info.password, "pw");
  }
  EXPECT_FALSE(MakeProxyVO(std::nullopt));
  // A password that is not AES hex text reads as empty.
  WriteProxyIni("ProxyEnable=1\r\nProxyPassword=nothex\r\n");
  EXPECT_EQ(ReadProxyRecord()->password, "");
  // Without the file: no proxy, and the test description stays as it was.
  fs::remove(vltest::DriveDir() / "Vorelta" / "Common" / "proxy.ini");
  EXPECT_FALSE(ReadProxyRecord());
  TProxyInfo kept;
  kept.server = "keep";
  LoadProxyFromIni(kept);
  EXPECT_EQ(kept.server, "keep");
}

TEST(Proxy, MarkedPasswordsAndMasking) {
  const TCrypt crypt;
  for (const std::string& plain : {std::string("a"), std::string("secret"), std::string(41, 'x'),
                                  std::string("p\x01\xff w=;\"")}) {
    // A key needs two digits: 10 and 99 are the ends of that range, and 9 raises further down.
    for (int key : {10, 57, 99}) {
      const std::string text = crypt.Encrypt(plain, key);
      for (char c : text) EXPECT_NE(TCrypt::kAlphabet.find(c), std::string_view::npos);
      // Decrypt is given no key, because the encrypted text carries it.
      EXPECT_EQ(crypt.Decrypt(text), plain) << key;
      EXPECT_EQ(DecryptMarkedPassword("(*)" + text), plain);
    }
  }
  // Stored passwords were written by earlier versions: the key stream is fixed.
  const std::string stored("p\x01\xff w=;\"secret", 13);
  // A changed Encrypt could still pass the round trips above and yet make stored passwords
  // unreadable. These fixed texts would catch that.
  for (const auto& [key, text] : {std::pair{10, "B+OwrqRP9X+RmcoH7HiyP24"}, {57, "Cy-tjbROlqXIOjJ7bbYSB0n"},
                                  {99, "DxX6v8ROD5QDTp+w6q1l82E"}}) {
    EXPECT_EQ(crypt.Encrypt(stored, key), text) << key;
    EXPECT_EQ(crypt.Decrypt(text), stored) << key;
  }
  // Text without the (*) mark is taken as the password itself. Marked text that cannot be
  // decrypted gives an empty password, not an exception.
  EXPECT_EQ(DecryptMarkedPassword("plain"), "plain");
  EXPECT_EQ(DecryptMarkedPassword("(*)"), "");
  EXPECT_EQ(DecryptMarkedPassword("(*)!!!"), "");  // not in the alphabet
  EXPECT_EQ(crypt.Decrypt(crypt.Encrypt("", 42)), "");  // only the key: too short
  EXPECT_THROW(crypt.Encrypt("x", 9), std::invalid_argument);

  EXPECT_EQ(MaskProxyCredentials("<CONFIG><PROXY_USER_NAME>bob</PROXY_USER_NAME><PROXY_PWD>s3cr3t</PROXY_PWD>"
                                 "<PROXY_HOST>h</PROXY_HOST></CONFIG>"),
            "<CONFIG><PROXY_USER_NAME>***</PROXY_USER_NAME><PROXY_PWD>***</PROXY_PWD><PROXY_HOST>h</PROXY_HOST></CONFIG>");
  // Without an end tag everything up to the end of the text is masked, so a message that was cut
  // short does not show the password.
  EXPECT_EQ(MaskProxyCredentials("<PROXY_PWD>cut"), "<PROXY_PWD>***");
}

// ---- Through a real proxy on 127.0.0.1 ---------------------------------------



// The target: answers with what arrived, so the test sees the proxy's Via.
class Target {
 public:
  Target() {
    server_.Get("/ping", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("pong via=" + req.get_header_value("Via"), "text/plain");
    });
    // Binding is done here and not on the thread, so port_ is set before Url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits for the server loop, so that a very short test cannot call stop() before there is a
    // loop to stop, which would leave the join waiting.
    vltest::WaitUntil([this] { return server_.is_running(); });
  }
  ~Target() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ping"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// curl delivers a body in pieces, so each is appended. Returning any other number than the bytes
// received would make curl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// GETs `url` with the proxy set by `apply`; the HTTP status and body.
std::pair<long, std::string> Fetch(const std::string& url, const std::function<void(CURL*)>& apply) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");  // the environment does not decide
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // Runs after the defaults, so its options win over the empty proxy above. An `apply` that does
  // nothing leaves a direct connection, whatever proxy the environment names.
  apply(curl);
  long status = 0;
  // A transfer that fails keeps status 0. A refusal the HTTP proxy puts into a response, such as
  // 407, is a completed transfer and gives its own number.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return {status, body};
}

TEST(ProxyLoopback, HttpProxyCarriesTheRequestWithAndWithoutCredentials) {
  if (!TinyProxy::Available())
    GTEST_SKIP() << "tinyproxy is not installed (add it to tools/debian-packages.txt)";
  Target target;
  {
    TinyProxy proxy("");
    // The request road: the file, the record, ProxyVO, the transfer.
    WriteProxyIni("ProxyEnable=2\r\nProxyMode=http\r\nProxyServer=127.0.0.1\r\nProxyPort=" +
                  std::to_string(proxy.port()) + "\r\n");
    const auto vo = MakeProxyVO(ReadProxyRecord());
    ASSERT_TRUE(vo);
    const auto [status, body] = Fetch(target.Url(), [&](CURL* c) { ApplyProxy(c, *vo); });
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(body.starts_with("pong via=")) << body;
    EXPECT_NE(body.find("tinyproxy"), std::string::npos) << body;
    // The direct way has no Via: the proxy really carried the request above.
    EXPECT_EQ(Fetch(target.Url(), [](CURL*) {}).second, "pong via=");
    // ProxyEnable "2" is no proxy on the address-test road.
    TProxyInfo info;
    LoadProxyFromIni(info);
    EXPECT_FALSE(info.enabled);
  }
  {
    TinyProxy proxy("alice s3cret");
    WriteProxyIni("ProxyEnable=1\r\nProxyMode=0\r\nProxyServer=127.0.0.1\r\nProxyPort=" + std::to_string(proxy.port()) +
                  "\r\nProxyAuthor=1\r\nProxyUser=alice\r\nProxyPassword=" + EncryptToHexText("s3cret", kKey, true, 0) +
                  "\r\n");
    const auto vo = MakeProxyVO(ReadProxyRecord());
    ASSERT_TRUE(vo);
    EXPECT_EQ(Fetch(target.Url(), [&](CURL* c) { ApplyProxy(c, *vo); }).first, 200);
    TProxyInfo info;
    LoadProxyFromIni(info);
    EXPECT_EQ(Fetch(target.Url(), [&](CURL* c) { ApplyTestProxy(c, info); }).first, 200);
    // Without the credentials the proxy refuses.
    ProxyVO noAuth = *vo;
    // User and password stay in the settings. ProxyAuthor alone must keep them from being sent.
    noAuth.ProxyAuthor = "0";
    EXPECT_EQ(Fetch(target.Url(), [&](CURL* c) { ApplyProxy(c, noAuth); }).first, 407);
  }
}


TEST(ProxyLoopback, SocksProxyCarriesTheRequest) {
  Target target;
  {
    Socks5Proxy proxy("", "");
    // "socket5" reaches SOCKS5 only on the address-test road.
    WriteProxyIni("ProxyEnable=1\r\nProxyMode=socket5\r\nProxyServer=127.0.0.1\r\nProxyPort=" +
                  std::to_string(proxy.port()) + "\r\n");
    TProxyInfo info;
    LoadProxyFromIni(info);
    ASSERT_EQ(info.mode, 2);
    EXPECT_EQ(Fetch(target.Url(), [&](CURL* c) { ApplyTestProxy(c, info); }), std::make_pair(200L, std::string("pong via=")));
    // A SOCKS proxy passes bytes on and adds no Via header, so the body looks like that of a
    // direct request. Only the counter shows that the proxy was used.
    EXPECT_EQ(proxy.connections(), 1);
  }
  {
    Socks5Proxy proxy("carol", "pa55");
    // The values stand in the order enable, mode, server, port, author, user, password; all are
    // text.
    const ProxyVO vo{"1", "2", "127.0.0.1", std::to_string(proxy.port()), "1", "carol", "pa55"};
    EXPECT_EQ(Fetch(target.Url(), [&](CURL* c) { ApplyProxy(c, vo); }).first, 200);
    EXPECT_EQ(proxy.connections(), 1);
    ProxyVO wrong = vo;
    wrong.ProxyPassword = "nope";
    // The failed login ends the transfer before any HTTP response, hence status 0. The proxy
    // counts only clients that got through, so its counter stays at 1.
    EXPECT_EQ(Fetch(target.Url(), [&](CURL* c) { ApplyProxy(c, wrong); }).first, 0);
    EXPECT_EQ(proxy.connections(), 1);
  }
}

// Keeps curl's own remarks and drops headers and data, which come through the same callback. curl
// requires 0 as the return value.
int DebugText(CURL*, curl_infotype type, char* data, size_t size, void* out) {
  if (type == CURLINFO_TEXT) static_cast<std::string*>(out)->append(data, size);
  return 0;
}

// Where a transfer tries to connect, from curl's own account of it.
std::string ConnectAttempt(const std::function<void(CURL*)>& apply) {
  std::string text;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1:1/");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 2L);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &DebugText);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &text);
  apply(curl);
  // The result does not matter, since the address curl tried is in the text even when nothing
  // listens there. The connect timeout keeps an unanswered attempt to two seconds.
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return text;
}

// An HTTP proxy without a port: 7002 for a transfer, 80 for a test.
TEST(ProxyLoopback, DefaultPortsOfTheTwoRoads) {
  const ProxyVO vo{"1", "0", "127.0.0.1", "", "0", "", ""};
  EXPECT_NE(ConnectAttempt([&](CURL* c) { ApplyProxy(c, vo); }).find("127.0.0.1:7002"), std::string::npos);
  TProxyInfo info;
  // Takes the same seven values in the same order as ProxyVO, here with an empty port, but the
  // mode as the word "http".
  SetServerInfoProxy("1", "http", "127.0.0.1", "", "0", "", "", info);
  EXPECT_NE(ConnectAttempt([&](CURL* c) { ApplyTestProxy(c, info); }).find("127.0.0.1:80"), std::string::npos);
  // A proxy that is off changes nothing: the transfer goes straight to port 1.
  const ProxyVO off{"0", "0", "127.0.0.1", "3128", "0", "", ""};
  EXPECT_NE(ConnectAttempt([&](CURL* c) { ApplyProxy(c, off); }).find("127.0.0.1:1"), std::string::npos);
}

}  // namespace
