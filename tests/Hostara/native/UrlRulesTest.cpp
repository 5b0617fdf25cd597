/*
 * Checks the text rules behind native requests: splitting, decoding and encoding URLs, cleaning
 * paths, choosing a MIME type, and writing a call to a page function as script. The tests call
 * free functions directly with literal input, so no request, plug-in or page is involved. They
 * share no state and can run in any order. Most compare against a table of inputs and results; the
 * script tests also parse the generated arguments back as JSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Hostara/native/WebNativeCall.h"
#include "Hostara/native/WebNativeScheme.h"

using namespace hostara::native;

namespace {

TEST(CrackUrl, SplitsPartsAndExtra) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
    const char* fragment;
    const char* query;
  };
  // Port 0 stands for no port given, also for http and for a colon without digits. User and
  // password are dropped. A fragment followed by a query loses its '#', as in "frag", while one
  // that ends the URL keeps it, as in "#frag".
  const Case cases[] = {
      {"native://public//VLNative.dll/methods", "native", "public", 0, "//VLNative.dll/methods", "", ""},
      {"native://public://VLNative.dll/methods", "native", "public", 0, "//VLNative.dll/methods", "", ""},
      {"native://host:8080/a/b.html?x=1&y=2", "native", "host", 8080, "/a/b.html", "", "x=1&y=2"},
      {"native://h/a#frag?q=1", "native", "h", 0, "/a", "frag", "q=1"},
      {"native://h/a#frag", "native", "h", 0, "/a", "#frag", ""},
      {"http://u:p@h/x", "http", "h", 0, "/x", "", ""},
  };
  for (const Case& c : cases) {
    TURLParts p;
    // Stops the test on failure, since the parts compared below would mean nothing.
    ASSERT_TRUE(CrackUrl(W(c.url), p)) << c.url;
    EXPECT_EQ(U8(p.Scheme), c.scheme) << c.url;
    EXPECT_EQ(U8(p.Host), c.host) << c.url;
    EXPECT_EQ(p.Port, c.port) << c.url;
    EXPECT_EQ(U8(p.Path), c.path) << c.url;
    EXPECT_EQ(U8(p.Fragment), c.fragment) << c.url;
    EXPECT_EQ(U8(p.Query), c.query) << c.url;
  }
  TURLParts p;
  EXPECT_TRUE(CrackUrl(u"native://h/" + WebStr(2082, u'a'), p));  // path of 2083 characters
  // The slash before the 2083 letters makes the path 2084 characters, one over the longest
  // accepted.
  EXPECT_FALSE(CrackUrl(u"native://h/" + WebStr(2083, u'a'), p));
  // The successful call two lines up had filled p, so empty parts show that a failed call clears
  // them.
  EXPECT_TRUE(p.Path.empty() && p.Scheme.empty());
  EXPECT_FALSE(CrackUrl(u"no scheme here", p));
  EXPECT_FALSE(CrackUrl(u"native://h:99999/x", p));
  EXPECT_FALSE(CrackUrl(u"native://" + WebStr(256, u'h') + u"/x", p));
}

TEST(URLDecode, BytesCodeUnitsAndBrokenEscapes) {
  // Escaped bytes are joined as UTF-8, so E4 B8 AD gives one character, while %u escapes are
  // UTF-16 units: D83D and DE00 pair up to U+1F600. A broken escape vanishes with the characters
  // it took: "a%zzb" loses "%zz", "a%4" loses "%4". A plus sign is not turned into a space.
  const std::pair<const char*, const char*> cases[] = {
      {"a%2Cb", "a,b"},
      {"%E4%B8%AD%e6%96%87", "中文"},
      {"%u4E2D%u6587", "中文"},
      {"%uD83D%uDE00", "\xF0\x9F\x98\x80"},
      {"100%", "100"},
      {"50%25", "50%"},
      {"a%zzb", "ab"},
      {"a%4", "a"},
      {"a+b", "a+b"},
      // Characters sent unescaped keep their value.
      {"中文 %41", "中文 A"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(U8(URLDecode(W(in))), out) << in;
}

TEST(URLEncode, OnlyCharactersAboveU0080) {
  // The percent sign stays as it is, so encoding isn't the inverse of decoding: "50%25" would pass
  // unchanged and then decode to "50%".
  EXPECT_EQ(U8(URLEncode(u"a b/%?\u0080")), "a b/%?\xC2\x80");
  EXPECT_EQ(U8(URLEncode(u"x中文y")), "x%e4%b8%ad%e6%96%87y");
}

TEST(CleanPath, DotDotRemovesTheElementBefore) {
  // Empty elements, leading spaces and quotes disappear, and a line break separates like a
  // backslash. In the first case the element before the second ".." is the first "..", so those
  // two go and both a and b stay.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"a\\b\\..\\..\\c", u"a\\b\\c"},  // the second ".." removes the first
      {u"a\\b\\..\\c", u"a\\c"},
      {u"a\\..\\b", u"b"},
      {u"\\\\a\\\\b\\", u"a\\b"},
      {u"a\\  b", u"a\\b"},
      {u"x\r\ny", u"x\\y"},
      {u"a\\\"q\\r\"\\z", u"a\\q\\r\\z"},
  };
  for (const auto& [in, out] : cases) {
    const auto got = CleanPath(in);
    ASSERT_TRUE(got.has_value()) << U8(in);
    EXPECT_EQ(U8(*got), U8(out)) << U8(in);
  }
  // A ".." with no element before it makes the whole path invalid instead of being ignored.
  EXPECT_FALSE(CleanPath(u"..\\a").has_value());
  EXPECT_FALSE(CleanPath(u"..\\..\\..\\b").has_value());
}

TEST(MimeTypeOf, TableAndGzipHeader) {
  IntfPtr<intf::IWebStringMap> headers(new TWebStringMap());
  EXPECT_EQ(U8(MimeTypeOf(u".js", headers.get())), "application/javascript");
  // Must come before the gzip case, which adds to the same map; a plain extension leaves the
  // headers alone.
  EXPECT_EQ(headers->GetLength(), 0);
  EXPECT_EQ(U8(MimeTypeOf(u".gzjs", headers.get())), "application/javascript");
  EXPECT_EQ(U8(headers->GetEnumerate(u"Content-Encoding")), "gzip");
  // Without a map the type is still found and the encoding header is simply not recorded. The
  // lookup is case-sensitive, as ".JS" below shows.
  EXPECT_EQ(U8(MimeTypeOf(u".htmgz", nullptr)), "text/html");
  EXPECT_EQ(U8(MimeTypeOf(u".JS", nullptr)), "application/octet-stream");
  EXPECT_EQ(U8(MimeTypeOf(u".jpeg", nullptr)), "image/jpeg");
  EXPECT_EQ(U8(MimeTypeOf(u"", nullptr)), "application/octet-stream");
}

// The page function is called only when defined; every text comes back out
// of the literal exactly, whatever it holds.
TEST(CallScript, FormAndLiteralsThatCannotBreakOut) {
  // Holds both quotes, a backslash, line breaks, a closing script tag, a control character and
  // U+2028 and U+2029, which older JavaScript treats as line ends inside string literals.
  const WebStr nasty = u"a'b\"c\\d\ne\r\n\tf</script><script>x()</script>\u2028\u2029\u0001";
  const intf::TWebArg args[] = {intf::Arg(int32_t{1}), intf::Arg(true), intf::Arg(nasty), intf::Arg(nullptr),
                                intf::Arg(0.1), intf::Arg(int64_t{-5})};
  const std::string script = U8(BuildCallScript(u"showResult", args, 6));
  const std::string head = "if (window[\"showResult\"]) showResult(1,true,";
  // Searching backwards from position 0 can match just at the start, so this is a prefix test.
  ASSERT_EQ(script.rfind(head, 0), 0u) << script;
  EXPECT_EQ(script.substr(script.size() - 2), ";;");
  EXPECT_EQ(script.find("</script"), std::string::npos);
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
  // The arguments form a JSON array.
  const size_t open = std::string("if (window[\"showResult\"]) showResult(").size();
  // Cuts the three closing characters ");;" and puts the arguments in brackets, so a JSON parser
  // can check them.
  const std::string list = "[" + script.substr(open, script.size() - open - 3) + "]";
  const nlohmann::json parsed = nlohmann::json::parse(list);
  ASSERT_EQ(parsed.size(), 6u) << list;
  EXPECT_EQ(parsed[2].get<std::string>(), U8(nasty));
  EXPECT_TRUE(parsed[3].is_null());
  EXPECT_DOUBLE_EQ(parsed[4].get<double>(), 0.1);
  EXPECT_EQ(parsed[5].get<int>(), -5);
}

TEST(CallScript, UnsupportedKindsRaise) {
  intf::TWebArg object;
  object.VType = intf::TWebArg::vtObject;
  EXPECT_THROW(
      {
        try {
          BuildCallScript(u"f", &object, 1);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "not support type: 7");
          // Rethrown after the text was compared, so that EXPECT_THROW still sees the exception.
          throw;
        }
      },
      std::runtime_error);
  int x = 0;
  intf::TWebArg pointer;
  pointer.VType = intf::TWebArg::vtPointer;
  pointer.VPointer = &x;
  EXPECT_THROW(BuildCallScript(u"f", &pointer, 1), std::runtime_error);
  // A string map is an interface but not a script, which gets a message of its own.
  IntfPtr<intf::IWebStringMap> notScript(new TWebStringMap());
  const intf::TWebArg iface = intf::Arg(static_cast<intf::IInterface*>(notScript.get()));
  try {
    BuildCallScript(u"f", &iface, 1);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "not support interface: 14");
  }
}

}  // namespace
