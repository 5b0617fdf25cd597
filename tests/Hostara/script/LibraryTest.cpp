// The libraries scripts use: dates and times, TStringList, Format edge cases.
#include <cmath>

#include "Hostara/script/Libraries.h"
#include "ScriptFixture.h"
#include "support/TestSupport.h"

namespace scripttest {
namespace {

// A date is a count of days from 1899-12-30, which is day 0, with the time of day as a fraction.
// 2024-01-01 is day 45292, and adding 59 days reaches 29 February, day 45351.
TEST(DateValues, EncodeDecodeRoundTripAndKnownDays) {
  EXPECT_EQ(pascalscript::EncodeDateValue(1899, 12, 30), 0);
  EXPECT_EQ(pascalscript::EncodeDateValue(1970, 1, 1), 25569);
  EXPECT_EQ(pascalscript::EncodeDateValue(2024, 2, 29), 45351);
  // An impossible date yields NaN, not an exception. It has to be tested with isnan, since NaN is
  // not equal even to itself.
  EXPECT_TRUE(std::isnan(pascalscript::EncodeDateValue(2023, 2, 29)));
  EXPECT_TRUE(std::isnan(pascalscript::EncodeDateValue(2023, 13, 1)));
  // One millisecond short of 23:59:59 is a demanding value to decode. The sum of a large day
  // number and a fraction is slightly inexact, so cutting it off could lose a millisecond; adding
  // the two parts must still give back every field.
  double v = pascalscript::EncodeDateValue(2026, 12, 13) + pascalscript::EncodeTimeValue(23, 59, 58, 999);
  auto p = pascalscript::DecodeDateTimeValue(v);
  EXPECT_EQ(p.year, 2026);
  EXPECT_EQ(p.month, 12);
  EXPECT_EQ(p.day, 13);
  EXPECT_EQ(p.hour, 23);
  EXPECT_EQ(p.minute, 59);
  EXPECT_EQ(p.second, 58);
  EXPECT_EQ(p.ms, 999);
  EXPECT_EQ(p.dayOfWeek, 1);  // a Sunday
  // Before 1899-12-30 the time still counts forward from midnight.
  auto early = pascalscript::DecodeDateTimeValue(-1.25);
  // The whole part, -1, selects the day before 1899-12-30, and the fraction counts forward
  // whatever the sign: 0.25 of a day is 6 hours. Rounding -1.25 down to -2 would give the 28th at
  // 18:00.
  EXPECT_EQ(early.day, 29);
  EXPECT_EQ(early.hour, 6);
}

// The members point to string literals, so a row owns nothing. The name labels failures and also
// becomes the test's name, so it must stay unique once its punctuation has been replaced.
struct LibCase {
  const char* name;
  const char* source;
  const char* expected;
};

// Each row gets its own fixture and engine, so variables and lists from one script never carry
// over to another.
class LibraryTest : public ScriptTest, public ::testing::WithParamInterface<LibCase> {};

TEST_P(LibraryTest, PrintsExpectedOutput) { EXPECT_EQ(Run(GetParam().source), GetParam().expected) << GetParam().name; }

// Some results worth tracing. IncMonth from 31 January 2024 stops at the last day of February,
// while IncDay by 30 runs on to 1 March. In a date format mm means the month, but after hh it
// means minutes, hence "07:08". DayOfWeek counts from Sunday as 1, so that Wednesday is 4, and
// DayOfTheWeek counts from Monday, so Thursday 29 February is 4 too. Assigning '' to Values['x']
// removes the entry. StringReplace without rfReplaceAll changes only the first match: 'aaa'
// becomes 'baa'.
const LibCase kLibCases[] = {
    {"format date and time",
     "var d: TDateTime; begin d := EncodeDateTime(2024, 3, 5, 7, 8, 9, 10);"
     " Print(FormatDateTime('yyyy-mm-dd hh:nn:ss.zzz', d)); Print(FormatDateTime('d/m/yy h:n:s', d));"
     " Print(FormatDateTime('ddd dddd mmm mmmm', d)); Print(FormatDateTime('hh:mm', d) + ' ' + FormatDateTime('\"at\" hh', d));"
     " Print(DateToStr(d) + ' ' + TimeToStr(d)); end.",
     "2024-03-05 07:08:09.010\n5/3/24 7:8:9\nTue Tuesday Mar March\n07:08 at 07\n2024/3/5 07:08:09\n"},
    {"date parts and arithmetic",
     "var d, e: TDateTime; y, m, dd: Word; begin d := EncodeDate(2024, 1, 31); e := IncDay(d, 30);"
     " DecodeDate(e, y, m, dd); Print(IntToStr(y) + '-' + IntToStr(m) + '-' + IntToStr(dd));"
     " Print(IntToStr(YearOf(IncMonth(d, 1))) + '/' + IntToStr(MonthOf(IncMonth(d, 1))) + '/' + IntToStr(DayOf(IncMonth(d, 1))));"
     " Print(IntToStr(DaysBetween(e, d)) + ' ' + IntToStr(HoursBetween(IncHour(d, 5), d)) + ' ' + IntToStr(DayOfWeek(d)));"
     " Print(IntToStr(HourOf(IncMinute(d, 90))) + ':' + IntToStr(MinuteOf(IncMinute(d, 90))) + ' ' + IntToStr(SecondOf(IncSecond(d, 61)))); end.",
     "2024-3-1\n2024/2/29\n30 5 4\n1:30 1\n"},
    {"now is a plausible date",
     "begin if (YearOf(Now) >= 2024) and (Now - Date < 1) and (Date = DateOf(Now)) then Print('ok'); end.", "ok\n"},
    {"string list basics",
     "var l: TStringList; i: Integer; begin l := TStringList.Create; try l.Add('b'); l.Add('a'); l.Insert(0, 'c');"
     " Print(IntToStr(l.Count) + l[0] + l.Strings[2]); l.Sort; Print(l.CommaText); l.Delete(1);"
     " Print(IntToStr(l.IndexOf('C')) + IntToStr(l.IndexOf('zz'))); for i := 0 to l.Count - 1 do Print(l[i]); finally l.Free; end; end.",
     "3ca\na,b,c\n1-1\na\nc\n"},
    {"string list text names and values",
     "var l: TStringList; begin l := TStringList.Create; l.Text := 'x=1'#13#10'y=2'#10'plain'; Print(IntToStr(l.Count));"
     " Print(l.Values['Y'] + l.Names[0]); l.Values['z'] := '3'; l.Values['x'] := ''; Print(l.CommaText);"
     " l.CommaText := 'a,\"b c\",\"d\"\"e\"'; Print(IntToStr(l.Count) + '|' + l[1] + '|' + l[2]); end.",
     "3\n2x\ny=2,plain,z=3\n3|b c|d\"e\n"},
    {"sorted string list keeps order on add",
     "var l: TStringList; begin l := TStringList.Create; l.Sorted := True; l.Add('m'); l.Add('A'); l.Add('z'); l.Add('b');"
     " Print(l.CommaText); end.",
     "A,b,m,z\n"},
    {"format errors are script exceptions",
     "begin try Print(Format('%d', ['x'])); except on E: Exception do Print(E.Message); end;"
     " try Print(Format('%s %s', ['only one'])); except Print('missing'); end; end.",
     "Format '%d' invalid or incompatible with argument\nmissing\n"},
    {"format with index and star width", "begin Print(Format('%1:s-%0:s', ['a', 'b']) + Format(' [%*d]', [4, 7])); end.", "b-a [   7]\n"},
    {"format float", "begin Print(FormatFloat('0.00', 3.14159) + ' ' + FormatFloat('#,##0.0#', 1234.5) + ' ' + FormatFloat('0', 2.5)); end.",
     "3.14 1,234.5 2\n"},
    {"more string routines",
     "begin Print(TrimLeft('  a ') + '|' + TrimRight(' b  ') + '|' + AnsiUpperCase('x') + AnsiLowerCase('Y'));"
     " Print(IntToStr(CompareText('abc', 'ABD')) + IntToStr(CompareStr('b', 'a')) + BoolToStr(SameText('Q', 'q'), True));"
     " Print(LeftStr('abcdef', 2) + RightStr('abcdef', 2) + MidStr('abcdef', 3, 2) + Copy('abc', 2, 100) + Copy('abc', 9, 1) + '|');"
     " Print(IntToStr(AnsiPos('', 'x')) + IntToStr(Pos('z', 'abc')) + StringReplace('AaA', 'a', '-', [rfReplaceAll, rfIgnoreCase])"
     " + StringReplace('aaa', 'a', 'b', [])); end.",
     "a | b|Xy\n-11True\nabefcdbc|\n00---baa\n"},
    {"more conversions and math",
     "var v: Variant; begin Print(FloatToStr(StrToFloatDef('x', 1.5)) + ' ' + BoolToStr(False, False) + ' ' + FloatToStr(Exp(0)) + ' ' +"
     " FloatToStr(Ln(1)) + ' ' + FloatToStr(Sin(0) + Cos(0)) + ' ' + FloatToStr(Frac(2.25)) + ' ' + FloatToStr(Int(-2.5)));"
     " if VarIsEmpty(v) then Print('empty'); v := 3; if not VarIsEmpty(v) and Odd(v) then Print('odd');"
     " Print(IntToStr(Max(3, 9) - Min(3, 9)) + ' ' + FloatToStr(1e20) + ' ' + FloatToStr(0.1 + 0.2)); end.",
     "1.5 0 1 0 1 0.25 -2\nempty\nodd\n6 1E20 0.3\n"},
    {"more date routines",
     "var d: TDateTime; h, n, s, ms: Word; begin d := EncodeDate(2024, 2, 29) + EncodeTime(13, 14, 15, 16);"
     " DecodeTime(d, h, n, s, ms); Print(IntToStr(h) + ':' + IntToStr(n) + ':' + IntToStr(s) + '.' + IntToStr(ms));"
     " Print(BoolToStr(IsLeapYear(2024), True) + BoolToStr(IsLeapYear(1900), True) + IntToStr(DaysInAMonth(2023, 2)) + IntToStr(DayOfTheWeek(d)));"
     " Print(IntToStr(MinutesBetween(d, DateOf(d))) + ' ' + IntToStr(SecondsBetween(d, IncSecond(d, -5))) + ' ' + FormatDateTime('hh:nn', TimeOf(d))"
     " + ' ' + IntToStr(MilliSecondOf(IncMilliSecond(d, 1)))); end.",
     "13:14:15.16\nTrueFalse284\n794 5 13:14 17\n"},
    {"exit from the main block and misc intrinsics",
     "type T = (A, B, C); var l: TStringList; begin l := nil; if not Assigned(l) then Print('nil'); Print(IntToStr(Ord(Pred(C))));"
     " if Odd(3) then Print('odd'); Exit; Print('never'); end.",
     "nil\n1\nodd\n"},
    {"exception class name and message property",
     "var e: Exception; begin e := Exception.Create('m'); e.Message := e.Message + '!'; Print(e.ClassName + ' ' + e.Message); end.",
     "Exception m!\n"},
};

// Test names come from the rows' text, not their positions, so adding a row leaves the other names
// unchanged.
INSTANTIATE_TEST_SUITE_P(Scripts, LibraryTest, ::testing::ValuesIn(kLibCases),
                         [](const ::testing::TestParamInfo<LibCase>& param) {
                           std::string n;
                           for (const char* p = param.param.name; *p; ++p) {
                             // Characters GoogleTest does not allow in a name become underscores.
                             // The cast keeps isalnum away from negative char values, for which
                             // its behaviour is undefined.
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

TEST_F(ScriptTest, DateErrorsAreRuntimeErrors) {
  // EncodeDateValue answers an impossible date with NaN, but the script's EncodeDate stops the
  // script with an error, so no bad date reaches DateToStr.
  EXPECT_EQ(Run("begin\n  Print(DateToStr(EncodeDate(2023, 2, 30)));\nend."), "RUNTIME: Invalid argument to date encode");
  // 1e300 is a perfectly good Double, so the assignment succeeds and the error comes only when
  // DateToStr has to turn it into a calendar date.
  EXPECT_EQ(Run("var d: Double; begin d := 1e300; Print(DateToStr(d)); end."), "RUNTIME: Invalid date/time value");
}

TEST_F(ScriptTest, NumbersIgnoreTheLocale) {
  // Literals, conversions both ways and every float format, under a locale
  // whose decimal separator is a comma.
  const std::string script =
      "var d: Double; begin d := 3.14; Print(FloatToStr(d)); Print(FloatToStr(StrToFloat('2.5') + 0.25));"
      " Print(Format('%.2f|%e|%g|%n|%m', [1.5, 1.5, 0.1, 1234.5, 2.0])); Print(FormatFloat('0.00', 1.005));"
      " Print(FloatToStr(1e-7) + ' ' + FloatToStr(1e-400)); Print(FloatToStr(StrToFloatDef('7.5', 0))); end.";
  // The first run uses the locale the test started with. Its result is checked against fixed text
  // before it serves as the reference, since otherwise two equally wrong runs would agree.
  const std::string expected = Run(script);
  // 1.005 has no exact binary form and is stored slightly below that value, so two decimals give
  // 1.00. 1e-400 is too small for a Double and becomes 0.
  ASSERT_EQ(expected, "3.14\n2.75\n1.50|1.50000000000000E+00|0.1|1,234.50|2.00\n1.00\n1E-7 0\n7.5\n");
  // Kept in a named local so that it is still alive during the second Run; a temporary would be
  // gone at the end of its statement.
  vltest::ScopedLocale comma = vltest::CommaLocale();
  // Without such a locale the second run would show nothing, so the test fails here and does not
  // pass unnoticed.
  ASSERT_TRUE(comma.found()) << "no locale with a decimal comma (./dev generates de_DE.UTF-8)";
  EXPECT_EQ(Run(script), expected);
}

}  // namespace
}  // namespace scripttest
