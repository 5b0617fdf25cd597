// The HTTP transport against a real server on 127.0.0.1.
#include <gtest/gtest.h>

#include "FakeMessageServer.h"
#include "NetTestSupport.h"
#include "push/Core/HttpClient.h"
#include "support/TestSupport.h"

namespace {

using push::TDownloadResult;
using push_test::FakeMessageServer;
using push_test::ServedFile;

TEST(HttpParams, FormIsPercentEncodedAndJsonEndsWithCrLf) {
  push::THttpParams params;
  params.Add("appId", "A");
  params.Add("offset", "3");
  EXPECT_EQ(push::BuildRequestBody(params), "appId=A&offset=3");
  // Values that would otherwise split or change the form.
  params.Add("receivers", R"(["a&b=c","d+e 100%"])");
  EXPECT_EQ(push::BuildRequestBody(params),
            "appId=A&offset=3&receivers=%5B%22a%26b%3Dc%22%2C%22d%2Be%20100%25%22%5D");
  EXPECT_EQ(push::BuildRequestBody(push::THttpParams()), "");

  // Lookup without case; an empty value removes the line.
  params.SetItem("APPID", "B");
  EXPECT_EQ(params.GetItem("appid"), "B");
  params.SetItem("appId", "");
  EXPECT_EQ(params.GetItem("appId"), "");
  EXPECT_EQ(params.Lines().size(), 2u);

  push::SetJsonBody(params, R"({"status":1})");
  EXPECT_EQ(push::BuildRequestBody(params), "{\"status\":1}\r\n");
}

TEST(HttpParams, ExpectedContentType) {
  const std::pair<const char*, const char*> cases[] = {
      {".jpg", "image"}, {".PNG", "image"}, {".bmp", "image"}, {".Gif", "image"}, {".doc", "doc"}, {".PDF", "pdf"}};
  for (const auto& [extension, word] : cases) EXPECT_EQ(push::ExpectedContentType(extension), word) << extension;
}

TEST(HttpClient, PostSendsTheFormAndHeadersAndReadsTheAnswer) {
  FakeMessageServer server;
  server.QueueFetch({200, R"({"success":true,"data":[],"text":"中文"})"});
  push::THttpClient client;
  client.HttpHeader().Add("Content-Type", "application/x-www-form-urlencoded");
  client.HttpHeader().Add("Accept-Charset", "UTF-8");
  client.HttpHeader().Add("token", "tok-1234567890");
  client.HttpParams().Add("appId", "app1");
  client.HttpParams().Add("offset", "0");
  client.HttpParams().Add("area", "a&b=c");
  std::string answer;
  client.DoPost(server.BaseUrl() + "v1/relative/message", answer);
  EXPECT_EQ(answer, R"({"success":true,"data":[],"text":"中文"})");
  EXPECT_TRUE(server.Violations().empty()) << server.Violations().front();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Param("area"), "a&b=c");
  EXPECT_EQ(requests[0].body, "appId=app1&offset=0&area=a%26b%3Dc");
}

TEST(HttpClient, PostFailures) {
  FakeMessageServer server;
  server.QueueFetch({500, "oops", "text/plain"});
  server.QueueFetch({200, R"({"success":true})", "application/json", std::chrono::milliseconds(2500)});
  push::THttpClient client;
  client.HttpHeader().Add("token", "tok-1234567890");
  client.HttpHeader().Add("Content-Type", "application/x-www-form-urlencoded");
  client.HttpHeader().Add("Accept-Charset", "UTF-8");
  client.HttpParams().Add("appId", "app1");
  client.HttpParams().Add("offset", "0");
  client.HttpParams().Add("area", "");
  std::string answer;
  const std::string url = server.BaseUrl() + "v1/relative/message";
  try {
    client.DoPost(url, answer);
    ADD_FAILURE() << "status 500 accepted";
  } catch (const push::EHttpError& e) {
    EXPECT_STREQ(e.what(), "连接服务器失败!错误信息：500");
  }
  client.SetTimeout(1000);
  try {
    client.DoPost(url, answer);
    ADD_FAILURE() << "no time-out";
  } catch (const push::EHttpError& e) {
    EXPECT_STREQ(e.what(), "连接超时!");
  }
  // A header value cannot carry further header lines.
  client.HttpHeader().SetItem("token", "x\r\nX-Evil: 1");
  EXPECT_THROW(client.DoPost(url, answer), push::EHttpError);
  // Nobody listening.
  push::THttpClient other;
  EXPECT_THROW(other.DoPost("http://127.0.0.1:1/v1/relative/message", answer), push::EHttpError);
}

TEST(HttpClient, DownloadChecks) {
  FakeMessageServer server;
  const std::string pdf = "%PDF-1.4 some bytes\x00\x01\x02 end";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
  server.ServeFile("a.pdf", {pdf, "application/pdf"});
  server.ServeFile("chunked.pdf", {pdf, "application/pdf", true});
  server.ServeFile("a.doc", {"doc bytes", "application/msword"});
  server.ServeFile("b.png", {png, "image/png"});
  server.ServeFile("c.PNG", {png, "image/png"});
  const std::string pdfMd5 = push_test::OpenSslMd5Lower(pdf);
  std::string upperMd5 = pdfMd5;
  for (char& c : upperMd5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* path;
    std::string md5;
    const char* extension;
    TDownloadResult expected;
  };
  const Case cases[] = {
      {"a.pdf", pdfMd5, ".pdf", TDownloadResult::drSuccess},
      {"a.pdf", upperMd5, ".pdf", TDownloadResult::drFault},      // case-sensitive compare
      {"a.pdf", "", ".pdf", TDownloadResult::drSuccess},          // length and type word
      {"chunked.pdf", "", ".pdf", TDownloadResult::drFault},      // no Content-Length
      {"chunked.pdf", pdfMd5, ".pdf", TDownloadResult::drSuccess},  // the MD5 alone decides
      {"a.doc", "", ".doc", TDownloadResult::drFault},            // "doc" not in application/msword
      {"b.png", "", ".png", TDownloadResult::drSuccess},
      {"c.PNG", "", ".PNG", TDownloadResult::drSuccess},
      {"missing.pdf", "", ".pdf", TDownloadResult::drFault},      // 404
  };
  push::THttpClient client;
  for (const auto& c : cases) {
    std::string stream = "left over";
    const auto result = client.DownloadFile(server.FileHost() + c.path, stream, c.md5, c.extension);
    EXPECT_EQ(result, c.expected) << c.path << " " << c.md5;
    if (result == TDownloadResult::drSuccess)
      EXPECT_EQ(stream, std::string(c.path).find("pdf") != std::string::npos ? pdf : png) << c.path;
    else
      EXPECT_TRUE(stream.empty()) << c.path;
  }
  // The request carries the fixed headers.
  const auto gets = server.RequestsTo("/files/");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0].Header("Accept-Language"), "zh-cn");
}

TEST(HttpClient, OnlyWebAddressesAreFetched) {
  const auto secret = vltest::TempDir() / "secret.txt";
  vltest::WriteFile(secret, "private");
  push::THttpClient client;
  std::string stream;
  EXPECT_EQ(client.DownloadFile("file://" + secret.string(), stream, "", ".txt"), TDownloadResult::drFault);
  EXPECT_TRUE(stream.empty());
  EXPECT_EQ(client.DownloadFile("ftp://127.0.0.1/x.txt", stream, "", ".txt"), TDownloadResult::drFault);
}

TEST(HttpClient, SelfSignedServerIsRefusedUnlessItsCaIsConfigured) {
  const auto cert = push_test::MakeSelfSignedCert(vltest::TempDir() / "tls");
  FakeMessageServer server({}, cert.cert, cert.key);
  server.ServeFile("a.pdf", {"tls bytes", "application/pdf"});
  ASSERT_EQ(server.BaseUrl().rfind("https://", 0), 0u);
  const std::string url = server.BaseUrl() + "v1/relative/message";

  push::THttpClient client;
  client.HttpHeader().Add("token", "tok-1234567890");
  std::string answer;
  EXPECT_THROW(client.DoPost(url, answer), push::EHttpError);
  std::string stream;
  EXPECT_EQ(client.DownloadFile(server.FileHost() + "a.pdf", stream, "", ".pdf"), TDownloadResult::drFault);
  EXPECT_TRUE(server.Requests().empty()) << "the token reached an unverified server";

  client.SetCAFile(cert.cert);
  EXPECT_EQ(client.DownloadFile(server.FileHost() + "a.pdf", stream, "", ".pdf"), TDownloadResult::drSuccess);
  EXPECT_EQ(stream, "tls bytes");
}

}  // namespace
