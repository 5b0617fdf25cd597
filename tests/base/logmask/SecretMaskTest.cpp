/*
 * Pins down how secrets are hidden in log text. The text masker finds a secret key, decides where
 * its value ends and replaces the whole value, while the text around it stays byte for byte. The
 * other tests cover the shortening of a single secret and the test for secret key names. Large
 * inputs make sure that scanning does not depend on stack depth.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/logmask/SecretMask.h"

namespace logmask {
namespace {

TEST(MaskSecretsInText, MasksWholeValues) {
  // An "&" ends a value only where another "name=" follows: in "token=ab&eq%cd&user=u" the value
  // runs on to "&user=". Objects and arrays are replaced as a whole, and brackets inside their
  // quoted strings do not count, so "}" in the sid value does not end loginInfo early. A value
  // that is never closed is masked to the end of the text.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"sParams=token=abc123;name=x", "sParams=token=***;name=x"},
      {"token=ab&eq%cd", "token=***"},
      {"url?token=ab&eq%cd&user=u", "url?token=***&user=u"},
      {R"({"password":"p a,ss"})", R"({"password":"***"})"},
      {R"({"password":"p \"a\" ss","u":1})", R"({"password":"***","u":1})"},
      {R"(data={"Password":"p@ss","user":"u"})", R"(data={"Password":"***","user":"u"})"},
      {"accessToken = xyz&loginInfo=L1", "accessToken = ***&loginInfo=***"},
      {R"({"loginInfo":{"user":"u","sid":{"a":"}"}},"x":1})", R"({"loginInfo":***,"x":1})"},
      {R"({"tokens":["a","b]"],"x":1})", R"({"tokens":***,"x":1})"},
      {"TOKEN: secret rest", "TOKEN: *** rest"},
      {"token=", "token="},
      {R"("password":"never closed)", R"("password":"***)"},
      {"password={unclosed", "password=***"},
      {"nothing secret here, token alone", "nothing secret here, token alone"},
      {"中文token=密钥;尾", "中文token=***;尾"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretsInText(c.in), c.out) << c.in;
  // The replacement text is an optional second argument; the calls above use the default "***".
  EXPECT_EQ(MaskSecretsInText("token=abcdefgh;", "<hidden>"), "token=<hidden>;");
}

// Single-quoted keys and values (a dictionary or script dump) are masked as
// whole as double-quoted ones; a quote of the other kind inside stays part
// of the value.
TEST(MaskSecretsInText, MasksSingleQuotedValues) {
  // The quotes around a value are kept and only its content is replaced. In the last case the
  // value b'c starts without a quote, so the stray quote is masked with it and "}" ends the value.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"{'token': 'abc'}", "{'token': '***'}"},
      {"token='a b'", "token='***'"},
      {"token='a b' rest", "token='***' rest"},
      {R"(password='it\'s "x"';n=1)", "password='***';n=1"},
      {R"(password="it's";n=1)", R"(password="***";n=1)"},
      {"{'loginInfo': {'sid': '}', 'u': 'v'}, 'x': 1}", "{'loginInfo': ***, 'x': 1}"},
      {"token=abc'def", "token=***"},
      {"token='never closed", "token='***"},
      {"{'name': 'tokenless', 'user': 'u'}", "{'name': 'tokenless', 'user': 'u'}"},
      // A quote ends an unquoted value only where it closes a quoted text
      // opened before the key; an apostrophe inside the value is masked with
      // the rest of it.
      {"password=it's-secret;next=1", "password=***;next=1"},
      {"token=a'b'c'd", "token=***"},
      {R"(token=a"b rest)", "token=*** rest"},
      {"don't log password=it's-secret", "don't log password=***"},
      {"'token=abc' rest", "'token=***' rest"},
      {R"({"msg":"token=a'b'c","n":1})", R"({"msg":"token=***","n":1})"},
      {R"({"msg":"say \"token=abc\" now"})", R"({"msg":"say \"token=***\" now"})"},
      {"{'a': 'x!', 'token': 'abc'}", "{'a': 'x!', 'token': '***'}"},
      {"{'token': 'a!', 'password': b'c}", "{'token': '***', 'password': ***}"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretsInText(c.in), c.out) << c.in;
}

TEST(MaskSecretsInText, LongRunsAreScannedWithoutRecursion) {
  // Runs far longer than a recursive matcher's stack allows.
  const std::string run(1 << 20, 'a');
  // No secret key occurs here, so the text must come back unchanged.
  EXPECT_EQ(MaskSecretsInText(run), run);
  EXPECT_EQ(MaskSecretsInText("token=" + run + ";x"), "token=***;x");
  EXPECT_EQ(MaskSecretsInText("x=" + std::string(30000, '7') + " token=1"), "x=" + std::string(30000, '7') + " token=***");
  EXPECT_EQ(MaskSecretsInText(R"({"password":")" + run + "\"}"), R"({"password":"***"})");
  // None of the 100000 "&b" parts has an "=", so none of them starts a new pair and the value
  // reaches the end of the text.
  std::string ampersands = "token=v";
  for (int i = 0; i < 100000; ++i) ampersands += "&b";
  EXPECT_EQ(MaskSecretsInText(ampersands), "token=***");
  // The nesting depth comes from the input: a matcher that called itself for each brace would go
  // 100000 levels deep.
  const std::string nested = "password=" + std::string(100000, '{');
  EXPECT_EQ(MaskSecretsInText(nested), "password=***");
}

// The result is up to four leading characters, the ellipsis U+2026 in UTF-8, and the length in
// brackets. The length counts bytes: four characters of three bytes plus "x" give 13. A secret of
// four characters shows none of them, because the prefix would be the whole secret.
TEST(MaskSecret, KeepsFourCharactersAndTheLength) {
  EXPECT_EQ(MaskSecret("abcdefgh"), "abcd\xE2\x80\xA6(8)");
  EXPECT_EQ(MaskSecret("abcd"), "\xE2\x80\xA6(4)");
  EXPECT_EQ(MaskSecret(""), "\xE2\x80\xA6(0)");
  // Four characters of three bytes each are kept whole.
  EXPECT_EQ(MaskSecret("\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87x"),
            "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE2\x80\xA6(13)");
}

// The key only has to contain a secret word, in any case: "userLoginInfo" matches through
// "logininfo". A mere part of such a word, like "login", does not match.
TEST(IsSecretKey, AnyCaseInsideTheKey) {
  for (const char* key : {"token", "X_TOKEN_2", "Password", "userLoginInfo"}) EXPECT_TRUE(IsSecretKey(key)) << key;
  for (const char* key : {"tok", "pass", "login", ""}) EXPECT_FALSE(IsSecretKey(key)) << key;
}

}  // namespace
}  // namespace logmask
