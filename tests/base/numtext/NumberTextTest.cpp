/*
 * Checks that number formatting and parsing keep the decimal point whatever the process locale
 * says. Formatting is compared with printf, whose results are collected in the "C" locale before a
 * locale with a decimal comma is switched on. Parsing is tested under the comma locale with texts
 * that it must read in full or refuse.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "base/numtext/NumberText.h"
#include "support/TestSupport.h"

namespace numtext {
namespace {

// Negative zero must keep its sign, and 5e-324 is the smallest positive double.
const double kValues[] = {0.0, -0.0, 0.1, 3.14, -2.5, 1e20, 1.5e-7, 123456789.125, 1e308, 5e-324,
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
const char kConversions[] = {'f', 'e', 'E', 'g', 'G'};

// printf in the "C" locale is the reference.
std::string Printf(double value, char conversion, int precision) {
  // The longest text, 1e308 with "f" and 18 decimals, has 309 + 1 + 18 = 328 characters and fits.
  char buf[1024];
  switch (conversion) {
    case 'f': std::snprintf(buf, sizeof buf, "%.*f", precision, value); break;
    case 'e': std::snprintf(buf, sizeof buf, "%.*e", precision, value); break;
    case 'E': std::snprintf(buf, sizeof buf, "%.*E", precision, value); break;
    case 'g': std::snprintf(buf, sizeof buf, "%.*g", precision, value); break;
    default: std::snprintf(buf, sizeof buf, "%.*G", precision, value); break;
  }
  return buf;
}

TEST(FormatFloat, WritesWhatPrintfWritesInTheCLocaleUnderAnyLocale) {
  // The reference is only valid if the process still runs in the "C" locale.
  ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  std::vector<std::string> expected;
  for (double v : kValues)
    for (char c : kConversions)
      for (int p : {0, 1, 2, 14, 15, 18}) expected.push_back(Printf(v, c, p));
  vltest::ScopedLocale comma = vltest::CommaLocale();
  ASSERT_TRUE(comma.found()) << "no locale with a decimal comma (./dev generates de_DE.UTF-8)";
  ASSERT_EQ(Printf(0.5, 'g', 3), "0,5");  // the locale is in effect for printf
  // This index walks through expected, so the loops below must nest in the same order as those
  // that filled it.
  size_t i = 0;
  for (double v : kValues)
    for (char c : kConversions)
      for (int p : {0, 1, 2, 14, 15, 18}) EXPECT_EQ(FormatFloat(v, c, p), expected[i++]) << v << " " << c << p;
}

TEST(ParseFloat, ReadsAPointUnderACommaLocale) {
  vltest::ScopedLocale comma = vltest::CommaLocale();
  ASSERT_TRUE(comma.found());
  const struct {
    const char* text;
    double value;
  } good[] = {{"3.14", 3.14}, {"-0.1", -0.1}, {"+2", 2}, {".5", 0.5}, {"-.5", -0.5}, {"1e3", 1000}, {"2.5E-3", 0.0025}};
  for (const auto& c : good) {
    ASSERT_TRUE(ParseFloat(c.text).has_value()) << c.text;
    EXPECT_EQ(*ParseFloat(c.text), c.value) << c.text;
  }
  // The whole text must be a number: "3,14" is refused even though the comma is the locale's own
  // separator, and "1e400" because it exceeds the range of double.
  for (const char* bad : {"", "3,14", "1.5x", " 1", "+", "-", ".", "1e400", "e5", "--1", "+-1", ".e1"})
    EXPECT_FALSE(ParseFloat(bad).has_value()) << bad;
}

}  // namespace
}  // namespace numtext
