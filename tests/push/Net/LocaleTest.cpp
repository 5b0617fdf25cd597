// Numbers and names that cross text keep their form under a locale with a
// decimal comma, as a host program that calls setlocale(LC_ALL, "") may set.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "push/Common/jsonModel.h"
#include "push/Core/Consumer.h"
#include "push/Core/HttpClient.h"
#include "push/Core/Protocol/MessageParse.h"
#include "push/Core/VLMessage.h"

namespace {

using push::Json;

// Switches the process to a locale with a decimal comma and checks that JSON numbers, consumer
// records and form text keep their fixed form. The locale is set before each test and put back to
// "C" afterwards, since it is shared by the whole process; where it is missing, the tests are
// skipped.
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // ./dev generates de_DE.UTF-8; a machine without it cannot show the fault.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no locale de_DE.UTF-8";
    // Makes sure that the comma is really in force; otherwise the tests would pass without showing
    // anything.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(CommaLocale, JsonNumbersKeepTheirPoint) {
  // The keys come out sorted, so "pi" precedes "t" although it was given second.
  EXPECT_EQ(push::WriteJson(Json{{"t", 45400.75}, {"pi", 3.14}}), R"({"pi":3.14,"t":45400.75})");
  const auto parsed = push::ParseJsonLenient(R"({"t":45400.75,"n":-0.5e3})");
  ASSERT_TRUE(parsed.has_value());
  // A parser that followed the locale could stop at the point and return 45400. Exact comparison
  // works because .75 has an exact binary form.
  EXPECT_EQ((*parsed)["t"].get<double>(), 45400.75);
  EXPECT_EQ((*parsed)["n"].get<double>(), -500.0);
  // The string holds a real line break, which strict JSON forbids; the reader for stored text
  // accepts it.
  const auto stored = push::ParseStoredJson("{\"t\":1.5,\"text\":\"a\nb\"}");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["t"].get<double>(), 1.5);
}

TEST_F(CommaLocale, ConsumerRecordsRoundTripTheirTimes) {
  auto consumer = push::CreateRecord<push::TLoginConsumer>(
      Json{{"AppId", "a"}, {"Area", "1"}, {"LastFetchTime", 45400.75}, {"Token", "t"}, {"AccountName", "n"}});
  EXPECT_EQ(consumer->GetLastFetchTime(), 45400.75);
  const auto again = push::ParseJsonLenient(consumer->AsJson());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["LastFetchTime"].get<double>(), 45400.75);
}

TEST_F(CommaLocale, FormsAndNamesStayAscii) {
  push::THttpParams params;
  params.Add("offset", "4294967304");
  params.Add("area", "3,5 é");
  // The é is encoded as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(push::BuildRequestBody(params), "offset=4294967304&area=3%2C5%20%C3%A9");
  EXPECT_EQ(push::ExpectedContentType(".PNG"), "image");
  EXPECT_EQ(push::ExpectedContentType(".PDF"), "pdf");
  EXPECT_TRUE(push::IsSafeImageFormat(".Png"));
  EXPECT_FALSE(push::IsSafeImageFormat(".p\xC3\xA9"));
}

}  // namespace
