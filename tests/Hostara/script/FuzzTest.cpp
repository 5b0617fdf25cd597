// Random token soups and mutated scripts must never crash the compiler or
// the interpreter (run under the sanitizers), only fail cleanly.
#include <random>

#include "ScriptFixture.h"

namespace scripttest {
namespace {

// Besides ordinary words the list has pieces that upset a scanner: comment openers without an end,
// a line break that closes a "//" comment, empty text and the largest 32-bit and 64-bit integers.
const char* const kTokens[] = {
    "begin", "end", ";", ".", "var", "const", "type", "procedure", "function", "(", ")", "[", "]", ":=", ":",
    ",", "if", "then", "else", "while", "do", "for", "to", "downto", "repeat", "until", "case", "of", "try",
    "except", "finally", "raise", "on", "Exit", "Break", "Continue", "x", "y", "s", "a", "r", "Integer",
    "String", "Variant", "array", "record", "1", "0", "-1", "2147483647", "9223372036854775807", "3.5",
    "'txt'", "#65", "''", "+", "-", "*", "/", "div", "mod", "and", "or", "not", "xor", "shl", "shr", "=",
    "<>", "<", ">", "in", "..", "nil", "True", "Print", "IntToStr", "Length", "SetLength", "Inc", "High",
    "Copy", "Format", "TStringList", "Create", "Exception", "Self", "forward", "external", "{", "}", "(*",
    "//", "\n", "$FF", "Chr", "Ord", "Result"};

const char* const kSeeds[] = {
    "var a: array of Integer; i: Integer; s: String;\n"
    "procedure P(var x: Integer); begin x := x + 1; end;\n"
    "function F(n: Integer): Integer; begin if n < 2 then Result := n else Result := F(n - 1) + 1; end;\n"
    "begin SetLength(a, 3); for i := 0 to 2 do a[i] := F(i); P(i); s := IntToStr(i) + Copy('abc', 1, 2);\n"
    "try i := i div (i - i); except on E: Exception do Print(E.Message); end; end.",
    "type TR = record X: Integer; S: array[1..2] of String; end; var r: TR; l: TStringList;\n"
    "begin l := TStringList.Create; r.S[1] := 'a'; l.Add(r.S[1]); case l.Count of 1: Print(l[0]); else ; end;\n"
    "while r.X < 10 do begin Inc(r.X); if r.X = 5 then Continue; end; Print(Format('%d %s', [r.X, l.Text])); end."};

// Tight limits keep each generated script short, since many of those that compile could loop or
// recurse without end.
class FuzzTest : public ScriptTest {
 protected:
  FuzzTest() {
    pascalscript::Limits limits;
    limits.maxSteps = 20000;
    limits.maxCallDepth = 64;
    engine.SetLimits(limits);
  }

  // A refused source must give at least one error. For an accepted one, any result of Execute will
  // do. Call passes no arguments, although the P of the first seed takes one, so an exception is
  // acceptable there; one not derived from std::exception would still fail the test.
  void Try(const std::string& source) {
    if (engine.Compile(source)) {
      engine.Execute();
      std::vector<Value> none;
      if (engine.HasProcedure("P")) {
        try {
          engine.Call("P", none);
        } catch (const std::exception&) {
        }
      }
    } else {
      EXPECT_FALSE(engine.CompileErrors().empty());
    }
  }
};

TEST_F(FuzzTest, RandomTokenSoupsFailCleanly) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, std::size(kTokens) - 1);
  std::uniform_int_distribution<int> length(1, 120);
  int compiled = 0;
  for (int round = 0; round < 10000; ++round) {
    std::string source;
    int n = length(rng);
    for (int k = 0; k < n; ++k) {
      source += kTokens[pick(rng)];
      // The space keeps neighbours apart, so ":" followed by "=" isn't read as ":=".
      source += ' ';
    }
    Try(source);
    compiled += engine.Loaded() ? 1 : 0;
  }
  // The count is for information; no minimum is demanded.
  SUCCEED() << compiled << " soups compiled";
}

TEST_F(FuzzTest, MutatedValidScriptsFailCleanly) {
  std::mt19937 rng(777);
  for (const char* seed : kSeeds) {
    // The seeds must be valid and run to the end, so that the mutants stay close to working code
    // and get past the parser more often than random tokens.
    ASSERT_TRUE(engine.Compile(seed)) << engine.CompilerMessages().front();
    ASSERT_TRUE(engine.Execute()) << engine.LastError().message;
    std::string base = seed;
    std::uniform_int_distribution<size_t> token(0, std::size(kTokens) - 1);
    for (int round = 0; round < 1500; ++round) {
      // Each round starts again from the seed with one to four edits, so damage doesn't add up.
      std::string s = base;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < edits; ++k) {
        size_t at = rng() % s.size();
        switch (rng() % 3) {
          case 0: s.erase(at, 1 + rng() % 6); break;
          case 1: s.insert(at, std::string(" ") + kTokens[token(rng)] + " "); break;
          // 32 plus 0 to 94 gives 32 to 126, the printable ASCII characters.
          default: s[at] = static_cast<char>(32 + rng() % 95); break;
        }
        // An erase can empty a short text, and the next edit would then take a remainder by zero.
        if (s.empty()) s = "x";
      }
      Try(s);
    }
  }
}

}  // namespace
}  // namespace scripttest
