/*
 * Tests the objects behind native web calls: the string map, the body with its typed values, the
 * response and the request. A body obtained from a response stays tied to it, so a typed setter on
 * the body also changes the response's MIME type, and the bytes can be read from either. A request
 * wraps a shared engine request and reads method, address, headers and body from it until it is
 * invalidated. Most checks use the interfaces, and the concrete classes only where the test needs
 * more.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>

#include "Hostara/native/WebNativeCall.h"
#include "Hostara/native/WebNativeScheme.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"

using namespace hostara::native;

namespace {

IntfPtr<TWebResponse> NewResponse() { return IntfPtr<TWebResponse>(new TWebResponse()); }

TEST(WebStringMap, ValuesReadBackDecoded) {
  IntfPtr<intf::IWebSession> session = NewSession();
  // Values are percent-decoded on reading: the lone % at the end of "100%" is dropped, while
  // "50%25" gives "50%".
  session->Append(u"a", u"100%");
  session->Append(u"b", u"50%25");
  session->Append(u"a", u"second");
  // Append keeps duplicates as separate entries in their order, so "a" takes positions 0 and 2; a
  // lookup by name answers with the first.
  EXPECT_EQ(U8(session->GetEnumerate(u"a")), "100");
  EXPECT_EQ(U8(session->GetEnumerate(u"b")), "50%");
  EXPECT_EQ(U8(session->GetKey(1)), "b");
  EXPECT_EQ(U8(session->GetValue(2)), "second");
  EXPECT_EQ(session->GetLength(), 3);
  EXPECT_TRUE(session->Find(u"b"));
  EXPECT_FALSE(session->Find(u"B"));
  EXPECT_TRUE(session.As<intf::IWebStringMap>());
  EXPECT_TRUE(session.As<intf::IWebBase>());
  EXPECT_FALSE(session.As<intf::IWebRequest>());
  session->Clear();
  EXPECT_EQ(session->GetLength(), 0);
  EXPECT_THROW(session->GetKey(0), std::out_of_range);
}

// Each typed setter sets its MIME type on the response; each getter reads
// the text back whatever the process's locale says about numbers.
TEST(WebPostData, TypedSettersAndGetters) {
  const char* oldLocale = std::setlocale(LC_NUMERIC, nullptr);
  // The text is copied because a later setlocale call may overwrite the string the pointer refers
  // to.
  const std::string saved = oldLocale != nullptr ? oldLocale : "C";
  // German writes 2,5 for 2.5, so code that follows the locale would fail the checks below. Where
  // the locale is not installed, the call returns null and the test goes on in the current one.
  const bool german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  struct Case {
    std::function<void(intf::IWebPostData&)> set;
    const char* text;
    const char* mime;
  };
  // 0.1 + 0.2 is 0.30000000000000004 as a double; the expected "0.3" shows that SetD does not
  // write all digits.
  const Case cases[] = {
      {[](intf::IWebPostData& b) { b.SetI(42); }, "42", "application/integer"},
      {[](intf::IWebPostData& b) { b.SetB(false); }, "false", "application/boolean"},
      {[](intf::IWebPostData& b) { b.SetD(-1234.5); }, "-1234.5", "application/float"},
      {[](intf::IWebPostData& b) { b.SetD(0.1 + 0.2); }, "0.3", "application/float"},
      {[](intf::IWebPostData& b) { b.SetDT(*platform::EncodeDateTime(2024, 1, 31, 8, 5, 0)); }, "2024/01/31 08:05:00",
       "application/datetime"},
      {[](intf::IWebPostData& b) { b.SetJSON(u"{\"a\":1}"); }, "{\"a\":1}", "application/json"},
      {[](intf::IWebPostData& b) { b.SetS(u"中"); }, "中", "text/plain"},
  };
  for (const Case& c : cases) {
    // A new response for each case, so that the MIME type can only come from this case's setter.
    IntfPtr<TWebResponse> r = NewResponse();
    c.set(*r->GetBody());
    EXPECT_EQ(r->BodyBytes(), c.text);
    EXPECT_EQ(U8(r->GetMimeType()), c.mime) << c.text;
  }
  IntfPtr<TWebResponse> r = NewResponse();
  IntfPtr<intf::IWebPostData> body = r->GetBody();
  body->SetS(u"2.5");
  EXPECT_DOUBLE_EQ(body->GetD(), 2.5);
  // GetI wants the whole text to be an integer: "2.5" gives 0, not 2.
  EXPECT_EQ(body->GetI(), 0);
  body->SetS(u"2,5");
  // The decimal sign is always the point, so "2,5" gives 0 even under the German locale.
  EXPECT_DOUBLE_EQ(body->GetD(), 0);
  body->SetS(u"-17");
  EXPECT_EQ(body->GetI(), -17);
  // A number other than zero counts as true. Of the words tried below, "TRUE" is accepted in upper
  // case and "yes" is not.
  EXPECT_TRUE(body->GetB());
  body->SetS(u"0");
  EXPECT_FALSE(body->GetB());
  body->SetS(u"TRUE");
  EXPECT_TRUE(body->GetB());
  body->SetS(u"yes");
  EXPECT_FALSE(body->GetB());
  body->SetS(u"2024/01/31 08:05:00");
  EXPECT_DOUBLE_EQ(body->GetDT(), *platform::EncodeDateTime(2024, 1, 31, 8, 5, 0));
  body->SetS(u"2024-01-31");
  // Dates are read in the form SetDT writes, with slashes and a time; this one gives 0 instead of
  // an exception.
  EXPECT_EQ(body->GetDT(), 0);
  body->SetS(u"99999999999");
  // 99999999999 lies beyond the 32-bit maximum of 2147483647 and gives 0, not a truncated number.
  EXPECT_EQ(body->GetI(), 0);
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!german) GTEST_LOG_(INFO) << "de_DE.UTF-8 not installed: numbers checked in the C locale only";
}

TEST(WebPostData, BytesAndFiles) {
  IntfPtr<TWebResponse> r = NewResponse();
  IntfPtr<intf::IWebPostData> body = r->GetBody();
  // The zero byte in the middle shows that the body goes by its length and not by a terminator.
  const char raw[] = {'a', '\0', 'b'};
  body->SetBytes(3, raw);
  EXPECT_EQ(body->GetSize(), 3u);
  char out[8] = {};
  EXPECT_EQ(body->GetBytes(2, out), 2u);
  EXPECT_EQ(std::string(out, 2), std::string("a\0", 2));
  // The test does not create these folders; saving has to do it.
  const auto file = vltest::TempDir() / "sub" / "deeper" / "b.bin";
  body->SaveBtyesToFile(W(file.string()));
  EXPECT_EQ(vltest::ReadFile(file), std::string(raw, 3));
  // A zero size with a null pointer empties the body, so the bytes found after the next load must
  // come from the file.
  body->SetBytes(0, nullptr);
  EXPECT_EQ(body->GetSize(), 0u);
  body->SetBytesFromFile(W(file.string()));
  EXPECT_EQ(r->BodyBytes(), std::string(raw, 3));
  EXPECT_THROW(body->SetBytesFromFile(u"/no/such/file"), std::runtime_error);
  // A FIFO that nobody writes is refused at once, the body left as it was.
  const auto fifo = vltest::TempDir() / "body.fifo";
  // An ordinary blocking open of a FIFO for reading waits for a writer, so without the refusal
  // this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    body->SetBytesFromFile(W(fifo.string()));
    ADD_FAILURE() << "a FIFO was read as a body";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open file " + fifo.string());
  }
  EXPECT_EQ(r->BodyBytes(), std::string(raw, 3));

  // A request body that refers to a file reads from it.
  auto engine = std::make_shared<TEngineRequest>();
  engine->method = u"POST";
  engine->postData = std::make_shared<TPostElement>();
  engine->postData->file = file;
  IntfPtr<intf::IWebRequest> request(new TWebRequest(engine, nullptr, 0, u""));
  EXPECT_EQ(request->GetBody()->GetSize(), 3u);
  // GetBytes returns what there is when more is asked for: 3 of 8 here, while above 2 of 3 were
  // asked for and returned.
  EXPECT_EQ(request->GetBody()->GetBytes(8, out), 3u);
}

TEST(WebResponse, StatusHelpers) {
  IntfPtr<TWebResponse> r = NewResponse();
  EXPECT_EQ(r->GetStatus(), 0);
  // An empty text selects the helper's fixed phrase; for Error and BadRequest a given text is
  // added after a colon instead.
  r->OK(u"");
  EXPECT_EQ(r->GetStatus(), 200);
  EXPECT_EQ(U8(r->GetStatusText()), "OK");
  EXPECT_TRUE(r->IsOK());
  r->Error(u"x");
  EXPECT_EQ(r->GetStatus(), 500);
  EXPECT_EQ(U8(r->GetStatusText()), "server error: x");
  r->Error(u"");
  EXPECT_EQ(U8(r->GetStatusText()), "server error!");
  r->BadRequest(u"");
  EXPECT_EQ(U8(r->GetStatusText()), "bad request!");
  r->BadRequest(u"y");
  EXPECT_EQ(U8(r->GetStatusText()), "bad request: y");
  EXPECT_FALSE(r->IsOK());
  r->RedirectTo(u"native://x/y", 302);
  EXPECT_EQ(r->GetStatus(), 302);
  EXPECT_EQ(U8(r->GetStatusText()), "redirect");
  EXPECT_EQ(U8(r->GetRedirectUrl()), "native://x/y");
  const WebStr a = u"m";
  const intf::TWebArg args[] = {intf::Arg(a), intf::Arg(int32_t{7})};
  r->UpdateFmt(404, u"[%s] not found %d%%", args, 2);
  // The arguments are used in order, "m" for %s and 7 for %d, and %% becomes a single percent
  // sign.
  EXPECT_EQ(U8(r->GetStatusText()), "[m] not found 7%");
  // Two placeholders but a count of 1: this must throw and not read past the counted arguments.
  EXPECT_THROW(r->UpdateFmt(404, u"%s %s", args, 1), std::runtime_error);

  IntfPtr<TWebResponse> other = NewResponse();
  other->GetBody()->SetI(5);
  other->GetHeaderMap()->Append(u"h", u"v");
  other->Update(201, u"made");
  r->Assign(other.get());
  EXPECT_EQ(r->GetStatus(), 201);
  EXPECT_EQ(U8(r->GetMimeType()), "application/integer");
  EXPECT_EQ(U8(r->GetHeader(u"h")), "v");
  // Assign shares the body object and does not copy it, so a later change of its bytes through one
  // response shows in the other.
  EXPECT_EQ(r->GetBody().get(), other->GetBody().get());
  EXPECT_EQ(U8(r->GetRedirectUrl()), "native://x/y");  // stays
}

TEST(WebRequest, MapsRelativeUrlsAndValidity) {
  auto engine = std::make_shared<TEngineRequest>();
  engine->method = u"Get";
  engine->url = u"native://public//VLNative.dll/methods?x=%2541";
  engine->headers = {{u"Content-Type", u"text/plain"}, {u"x", u"a%2Cb"}, {u"n", u"%u4E2D"}};
  // The raw pointer is kept for Invalidate, which is called on the concrete class; the interface
  // pointer below holds the object.
  auto* raw = new TWebRequest(engine, nullptr, 0, u"x=%2541&&y=1&z&'q=a&b'");
  IntfPtr<intf::IWebRequest> request(raw);
  EXPECT_EQ(U8(request->GetHeader(u"x")), "a,b");
  EXPECT_EQ(U8(request->GetHeader(u"n")), "中");
  EXPECT_EQ(U8(request->GetContentType()), "text/plain");
  // Making the map turns %2541 into %41, and reading the value turns that into "A".
  EXPECT_EQ(U8(request->GetParam(u"x")), "A");  // decoded when the map is made and again when read
  EXPECT_EQ(U8(request->GetParam(u"y")), "1");
  EXPECT_TRUE(request->GetParamMap()->Find(u"z"));
  // Single quotes around a pair protect the & inside it, so q is "a&b" and not cut at "a".
  EXPECT_EQ(U8(request->GetParam(u"q")), "a&b");
  // x, y, z and q: the empty piece between the two & signs makes no entry, while z without a value
  // does.
  EXPECT_EQ(request->GetParamMap()->GetLength(), 4);
  // The header map is a copy.
  request->GetHeaderMap()->Append(u"added", u"1");
  EXPECT_EQ(engine->headers.size(), 3u);

  // The query is dropped and "/../" and the path are added without resolving them. The non-ASCII
  // character becomes its UTF-8 bytes in lower-case hex, E4 B8 AD.
  EXPECT_EQ(U8(request->RelativeUrl(u"a/中.js")), "native://public//VLNative.dll/methods/../a/%e4%b8%ad.js");
  IntfPtr<intf::IWebRequest> made = request->New(u"POST", u"native://x/中", nullptr, 0, false);
  EXPECT_EQ(U8(made->GetUrl()), "native://x/%e4%b8%ad");
  EXPECT_EQ(U8(made->GetMethod()), "POST");
  // Three header texts, an odd count, are refused with an exception; the call above passes none
  // and succeeds.
  const WebStr three[] = {u"a", u"b", u"c"};
  try {
    request->New(u"GET", u"native://x/y", three, 3, false);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the count of AHeaders is not correct!");
  }

  // Set before the invalidation, because the sub-path and the parameter text must stay readable
  // afterwards, while the calls listed below must throw.
  request->SetSubPath(u"methods");
  raw->Invalidate();
  EXPECT_FALSE(request->IsValid());
  EXPECT_EQ(U8(request->GetSubPath()), "methods");
  EXPECT_EQ(U8(request->GetParamStr()), "x=%2541&&y=1&z&'q=a&b'");
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { request->GetMethod(); }, [&] { request->GetUrl(); }, [&] { request->GetHeader(u"x"); },
           [&] { request->GetParam(u"x"); }, [&] { request->GetBody(); }, [&] { request->SetUrl(u"x"); },
           [&] { request->RelativeUrl(u"x"); }}) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "request is invalid!");
    }
  }
}

}  // namespace
