// Scripts with their expected output: statements, types, operators and
// routines of the language.
#include "ScriptFixture.h"

namespace scripttest {
namespace {

// One script and the text it must print. The members point to string literals, which live as long
// as the program, so copying a Case copies three pointers and there is nothing to free.
struct Case {
  // Used twice: in the failure message as written, and as part of the test's name after the
  // generator at the end has replaced its punctuation. It must be non-empty and still differ from
  // the other names after that replacement.
  const char* name;
  // A complete program, including the final "end." An \n here is a real line break in the script,
  // and a doubled quote is Pascal's way of writing one quote inside a string, so 'it''s' prints as
  // it's.
  const char* source;
  // Each Print contributes its text and a newline, so two calls give two lines and a script that
  // prints nothing expects "". Values joined without a separator have to be read piece by piece:
  // "2B6544" is 2 from Ord(x), B from Char(66), 65 from Integer('A') and 44 from Byte(300), which
  // is 300 - 256.
  const char* expected;
};

// ScriptTest supplies the engine and Run, and WithParamInterface supplies GetParam. Every case
// runs as a test of its own with a new fixture, so types, constants and routines declared by one
// script are unknown to the next, and several scripts can reuse names such as T, TP or Twice.
class LanguageTest : public ScriptTest, public ::testing::WithParamInterface<Case> {};

// The whole output is compared, so a case can also show that something did not happen. In the
// short-circuit case Boom would print 'evaluated' if it were called, and the expected text is only
// "y". In the empty range case the loop from 5 to 1 would print 'never'. An extra line fails just
// like a wrong one.
TEST_P(LanguageTest, PrintsExpectedOutput) {
  const Case& c = GetParam();
  // A script that stops with an error makes Run return text starting with "RUNTIME: ", as other
  // tests of this engine show, so an unexpected runtime error also appears here as a mismatch. The
  // case name is added because the mismatch alone shows only the two outputs.
  EXPECT_EQ(Run(c.source), c.expected) << c.name;
}

// Some results worth tracing. Byte 250 + 10 is 260 and wraps to 4, and Cardinal 0 - 1 wraps to
// 4294967295. Integer division truncates toward zero, so -7 div 2 is -3 with remainder -1. Round
// takes halves to the even neighbour: 2.5 gives 2 and 3.5 gives 4. For dynamic arrays, b := a
// shares storage, so b[0] := 9 shows in a. SetLength(a, 5) then keeps the 9 and 3, fills with 0
// and leaves b at length 3: "93053". Static arrays and records are copied instead, giving "1215".
const Case kCases[] = {
    {"program header, uses and empty main", "program P; uses SysUtils, Classes; begin end.", ""},
    {"assignment and arithmetic precedence",
     "var a, b: Integer; begin a := 2 + 3 * 4; b := (2 + 3) * 4; Print(IntToStr(a) + ' ' + IntToStr(b)); end.",
     "14 20\n"},
    {"div mod and unary minus",
     "begin Print(IntToStr(-7 div 2)); Print(IntToStr(-7 mod 2)); Print(IntToStr(17 mod 5)); end.",
     "-3\n-1\n2\n"},
    {"real division gives a float", "var d: Double; begin d := 7 / 2; Print(FloatToStr(d)); end.", "3.5\n"},
    {"comparison binds looser than and",
     "var x: Integer; begin x := 5; if (x > 1) and (x < 10) then Print('in') else Print('out'); end.", "in\n"},
    {"boolean operators short-circuit",
     "function Boom: Boolean; begin Print('evaluated'); Result := True; end;\n"
     "begin if False and Boom then Print('x'); if True or Boom then Print('y'); end.",
     "y\n"},
    {"bitwise operators on integers",
     "begin Print(IntToStr(12 and 10)); Print(IntToStr(12 or 3)); Print(IntToStr(12 xor 5));"
     " Print(IntToStr(1 shl 10)); Print(IntToStr(1024 shr 3)); Print(IntToStr(not 0)); end.",
     "8\n15\n9\n1024\n128\n-1\n"},
    {"integer types wrap to their width",
     "var b: Byte; c: Cardinal; i: Integer; w: Int64; begin b := 250; b := b + 10; c := 0; c := c - 1;"
     " i := 2147483647; i := i + 1; w := 2147483647; w := w + 1;"
     " Print(IntToStr(b)); Print(IntToStr(c)); Print(IntToStr(i)); Print(IntToStr(w)); end.",
     "4\n4294967295\n-2147483648\n2147483648\n"},
    {"if else chain",
     "var n: Integer; begin for n := 1 to 3 do if n = 1 then Print('one') else if n = 2 then Print('two') else Print('many'); end.",
     "one\ntwo\nmany\n"},
    {"case with ranges lists and else",
     "var i: Integer; begin for i := 0 to 6 do case i of 0: Print('zero'); 1, 2: Print('small'); 3..4: Print('mid'); else Print('big'); end; end.",
     "zero\nsmall\nsmall\nmid\nmid\nbig\nbig\n"},
    {"case on strings", "var s: String; begin s := 'b'; case s of 'a': Print('A'); 'b': Print('B'); end; end.", "B\n"},
    {"while with break and continue",
     "var i: Integer; begin i := 0; while True do begin Inc(i); if i = 2 then Continue; if i > 4 then Break; Print(IntToStr(i)); end; end.",
     "1\n3\n4\n"},
    {"repeat until", "var i: Integer; begin i := 3; repeat Print(IntToStr(i)); Dec(i); until i = 0; end.", "3\n2\n1\n"},
    {"for downto and empty range",
     "var i: Integer; begin for i := 3 downto 1 do Print(IntToStr(i)); for i := 5 to 1 do Print('never'); end.",
     "3\n2\n1\n"},
    {"for over chars and enumerations",
     "type TColor = (Red, Green, Blue); var c: Char; k: TColor; s: String;\n"
     "begin s := ''; for c := 'a' to 'e' do s := s + c; Print(s); for k := Red to Blue do Print(IntToStr(Ord(k))); end.",
     "abcde\n0\n1\n2\n"},
    {"procedures with value var const and out parameters",
     "procedure Twice(var x: Integer); begin x := x * 2; end;\n"
     "procedure Fill(out s: String; const n: Integer); begin s := StringOfChar('*', n); end;\n"
     "procedure Keep(x: Integer); begin x := 0; end;\n"
     "var a: Integer; s: String; begin a := 21; Twice(a); Keep(a); Fill(s, 3); Print(IntToStr(a) + s); end.",
     "42***\n"},
    {"functions with Result, name assignment and exit",
     "function Sq(x: Integer): Integer; begin Result := x * x; end;\n"
     "function Old(x: Integer): Integer; begin Old := x + 1; end;\n"
     "function Sign(x: Integer): Integer; begin if x < 0 then Exit(-1); if x = 0 then begin Result := 0; Exit; end; Result := 1; end;\n"
     "begin Print(IntToStr(Sq(7)) + ' ' + IntToStr(Old(1)) + ' ' + IntToStr(Sign(-5)) + IntToStr(Sign(0)) + IntToStr(Sign(9))); end.",
     "49 2 -101\n"},
    {"recursion and forward declarations",
     "function IsOdd(n: Integer): Boolean; forward;\n"
     "function IsEven(n: Integer): Boolean; begin if n = 0 then Result := True else Result := IsOdd(n - 1); end;\n"
     "function IsOdd(n: Integer): Boolean; begin if n = 0 then Result := False else Result := IsEven(n - 1); end;\n"
     "function Fib(n: Integer): Integer; begin if n < 2 then Result := n else Result := Fib(n - 1) + Fib(n - 2); end;\n"
     "begin if IsEven(10) then Print('even'); Print(IntToStr(Fib(15))); end.",
     "even\n610\n"},
    {"local variables and constants",
     "const Greeting = 'hi'; Twice = 2 * 21;\n"
     "function F: String; const Suffix = '!'; var t: String; begin t := Greeting; Result := t + Suffix; end;\n"
     "begin Print(F); Print(IntToStr(Twice)); end.",
     "hi!\n42\n"},
    {"typed constants and initialised variables",
     "const Limit: Integer = 3; var Name: String = 'abc'; begin Print(IntToStr(Limit) + Name); end.", "3abc\n"},
    {"strings: index, length, concatenation, char literals",
     "var s: String; begin s := 'Hello'; s[1] := 'J'; Print(s + #33 + ' ' + IntToStr(Length(s)) + s[5]); Print('it''s'); end.",
     "Jello! 5o\nit's\n"},
    {"string routines",
     "begin Print(Copy('abcdef', 2, 3)); Print(IntToStr(Pos('cd', 'abcdef'))); Print(Trim('  x  ') + '|');"
     " Print(UpperCase('abC') + LowerCase('ABc')); Print(StringReplace('a-b-c', '-', '+', [rfReplaceAll]));"
     " Print(QuotedStr('o''k')); end.",
     "bcd\n3\nx|\nABCabc\na+b+c\n'o''k'\n"},
    {"delete insert and setlength on strings",
     "var s: String; begin s := 'abcdef'; Delete(s, 2, 2); Print(s); Insert('XY', s, 2); Print(s); SetLength(s, 3); Print(s); end.",
     "adef\naXYdef\naXY\n"},
    {"conversions",
     "begin Print(IntToStr(StrToInt(' 42 ') + 1)); Print(IntToStr(StrToIntDef('x', 7))); Print(IntToHex(255, 4));"
     " Print(FloatToStr(StrToFloat('2.5') * 2)); Print(IntToStr(Trunc(3.9)) + IntToStr(Round(2.5)) + IntToStr(Round(3.5))); end.",
     "43\n7\n00FF\n5\n324\n"},
    {"ord chr succ pred high low",
     "type T = (A, B, C); var x: T; begin x := Succ(A); Print(IntToStr(Ord(x)) + Chr(65) + IntToStr(Ord('a')));"
     " Print(IntToStr(High(Integer)) + ' ' + IntToStr(Low(Byte)) + ' ' + IntToStr(Ord(High(T)))); Print(IntToStr(Ord(Pred(C)))); end.",
     "1A97\n2147483647 0 2\n1\n"},
    {"format",
     "begin Print(Format('%d-%s-%.2f', [42, 'x', 3.14159])); Print(Format('[%5d][%-4s][%x][%%]', [7, 'ab', 255]));"
     " Print(Format('%.3d %n', [5, 1234567.5])); end.",
     "42-x-3.14\n[    7][ab  ][FF][%]\n005 1,234,567.50\n"},
    {"static arrays with bounds and multiple dimensions",
     "var a: array[1..3] of Integer; m: array[0..1, 0..1] of String; i, s: Integer;\n"
     "begin for i := 1 to 3 do a[i] := i * 10; s := 0; for i := Low(a) to High(a) do s := s + a[i];"
     " m[1, 0] := 'x'; m[0][1] := 'y'; Print(IntToStr(s) + m[1][0] + m[0, 1] + IntToStr(Length(a))); end.",
     "60xy3\n"},
    {"static arrays and records are copied on assignment",
     "type TP = record X, Y: Integer; end; var a, b: array[0..1] of Integer; p, q: TP;\n"
     "begin a[0] := 1; b := a; b[0] := 2; p.X := 1; q := p; q.X := 5; Print(IntToStr(a[0]) + IntToStr(b[0]) + IntToStr(p.X) + IntToStr(q.X)); end.",
     "1215\n"},
    {"dynamic arrays share storage and grow with SetLength",
     "var a, b: array of Integer; i: Integer;\n"
     "begin SetLength(a, 3); for i := 0 to High(a) do a[i] := i + 1; b := a; b[0] := 9; SetLength(a, 5);"
     " Print(IntToStr(a[0]) + IntToStr(a[2]) + IntToStr(a[4]) + IntToStr(Length(a)) + IntToStr(Length(b))); end.",
     "93053\n"},
    {"records with nested arrays and var parameters",
     "type TItem = record Name: String; Tags: array of String; end;\n"
     "procedure AddTag(var it: TItem; const t: String); begin SetLength(it.Tags, Length(it.Tags) + 1); it.Tags[High(it.Tags)] := t; end;\n"
     "var it: TItem; begin it.Name := 'n'; AddTag(it, 'a'); AddTag(it, 'b'); Print(it.Name + IntToStr(Length(it.Tags)) + it.Tags[1]); end.",
     "n2b\n"},
    {"array of records",
     "type TP = record X: Integer; end; var ps: array of TP; begin SetLength(ps, 2); ps[1].X := 5; Print(IntToStr(ps[1].X + ps[0].X)); end.",
     "5\n"},
    {"variants convert between numbers and text",
     "var v: Variant; s: String; n: Integer; begin v := 5; v := v + 1; Print(VarToStr(v)); v := 'abc'; Print(v + 'd');"
     " v := '12'; n := v; Print(IntToStr(n + 1)); v := Null; if VarIsNull(v) then Print('null'); v := 2.5; s := v; Print(s); end.",
     "6\nabcd\n13\nnull\n2.5\n"},
    {"in with sets of values and ranges",
     "var c: Char; n: Integer; begin c := 'k'; if c in ['a'..'z'] then Print('lower'); n := 3; if not (n in [1, 2]) then Print('not'); end.",
     "lower\nnot\n"},
    {"inc dec with amounts and on chars",
     "var i: Integer; c: Char; begin i := 10; Inc(i, 5); Dec(i); c := 'a'; Inc(c); Print(IntToStr(i) + c); end.", "14b\n"},
    {"casts between ordinals",
     "type T = (A, B, C); var x: T; begin x := T(2); Print(IntToStr(Ord(x)) + Char(66) + IntToStr(Integer('A')) + IntToStr(Byte(300))); end.",
     "2B6544\n"},
    {"math routines",
     "begin Print(FloatToStr(Sqrt(16)) + ' ' + IntToStr(Abs(-3)) + ' ' + FloatToStr(Abs(-1.5)) + ' ' + IntToStr(Sqr(5)) + ' ' + FloatToStr(Power(2, 10))); end.",
     "4 3 1.5 25 1024\n"},
    {"comments and directives are ignored",
     "{$I something} // line\n(* block *) begin { inner } Print('ok'); end.", "ok\n"},
    {"identifiers are case-insensitive",
     "VAR Counter: INTEGER; BEGIN counter := 1; COUNTER := Counter + 1; print(inttostr(COUNTER)); END.", "2\n"},
};

// Without this generator GoogleTest would number the cases, and inserting a row would renumber
// those after it. Names built from the text stay put, so a single case can be selected with a
// filter whatever its place in the table.
INSTANTIATE_TEST_SUITE_P(Scripts, LanguageTest, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<Case>& param) {
  std::string n;
  // GoogleTest accepts only letters, digits and underscores in these names, so "program header,
  // uses and empty main" becomes "program_header__uses_and_empty_main", with one underscore for
  // each replaced character. Names that differ only in punctuation would become equal, and
  // GoogleTest stops on duplicates. The cast is needed because isalnum is undefined for negative
  // values, which a plain char can hold.
  for (const char* p = param.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

}  // namespace
}  // namespace scripttest
