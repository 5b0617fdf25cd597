// Compile errors with their positions, run-time errors with theirs, the
// budgets that stop runaway scripts, and exceptions inside scripts.
#include <new>
#include <system_error>

#include "ScriptFixture.h"

namespace scripttest {
namespace {

// One source that must not compile, with the place of its first error. Lines and columns count
// from 1, and a col of 0 leaves the column unchecked, as in the deep nesting case.
struct CompileCase {
  const char* name;
  const char* source;
  int line;
  int col;
  const char* text;  // part of the message
};

// Each case runs as a test of its own with a new fixture, so no engine state passes from one
// source to the next.
class CompileErrorTest : public ScriptTest, public ::testing::WithParamInterface<CompileCase> {};

// Judges the first error only; later ones may follow from it. A failed compile must also leave
// nothing loaded, so Execute has to return false instead of running a half-built or older script.
TEST_P(CompileErrorTest, ReportsPositionAndReason) {
  const CompileCase& c = GetParam();
  ASSERT_FALSE(engine.Compile(c.source)) << c.name;
  // Needed before front(), which is undefined on an empty list.
  ASSERT_FALSE(engine.CompileErrors().empty());
  const auto& first = engine.CompileErrors().front();
  EXPECT_EQ(first.pos.line, c.line) << c.name << ": " << first.text;
  if (c.col > 0) {
    EXPECT_EQ(first.pos.col, c.col) << c.name << ": " << first.text;
  }
  EXPECT_NE(first.text.find(c.text), std::string::npos) << c.name << ": " << first.text;
  EXPECT_FALSE(engine.Loaded());
  EXPECT_FALSE(engine.Execute());
}

const CompileCase kCompileCases[] = {
    {"unknown identifier", "begin\n  Foo := 1;\nend.", 2, 3, "Unknown identifier 'Foo'"},
    {"unknown type", "var x: TNothing;\nbegin end.", 1, 8, "Unknown type 'TNothing'"},
    {"missing semicolon", "var x: Integer;\nbegin\n  x := 1\n  x := 2;\nend.", 4, 3, "';' expected"},
    {"type mismatch in assignment", "var x: Integer;\nbegin\n  x := 'abc';\nend.", 3, 8, "Incompatible types"},
    {"string plus integer", "var s: String;\nbegin\n  s := 'a' + 1;\nend.", 3, 12, "Incompatible types"},
    {"float to integer", "var i: Integer;\nbegin i := 1.5; end.", 2, 12, "Incompatible types"},
    {"wrong argument count", "begin\n  Print('a', 'b');\nend.", 2, 3, "Too many actual parameters"},
    {"wrong argument type", "begin\n  Print(1);\nend.", 2, 9, "Incompatible types"},
    {"var parameter needs a variable", "procedure P(var x: Integer); begin end;\nbegin\n  P(1 + 2);\nend.", 3, 7,
     "Variable required"},
    {"condition must be boolean", "begin\n  if 1 then Print('x');\nend.", 2, 6, "Boolean expected"},
    {"break outside loop", "begin\n  Break;\nend.", 2, 3, "outside of a loop"},
    {"duplicate identifier", "var a: Integer;\n    a: String;\nbegin end.", 2, 5, "Duplicate identifier 'a'"},
    {"unterminated string", "begin\n  Print('abc);\nend.", 2, 9, "Unterminated string"},
    {"unterminated comment", "begin { never closed\nend.", 1, 7, "Unterminated comment"},
    {"stray character", "begin\n  ?\nend.", 2, 3, "Unexpected character"},
    {"missing final end", "begin\n  Print('x');\n", 3, 1, "end of file"},
    {"unsatisfied forward", "procedure P; forward;\nbegin end.", 1, 1, "Unsatisfied forward"},
    {"unknown field", "type TR = record X: Integer; end;\nvar r: TR;\nbegin r.Y := 1; end.", 3, 9, "Unknown field 'Y'"},
    {"unknown method", "var l: TStringList;\nbegin l := TStringList.Create; l.Nope; end.", 2, 34, "Unknown member 'Nope'"},
    {"read-only property", "var l: TStringList;\nbegin l := TStringList.Create; l.Count := 1; end.", 2, 40, "read-only"},
    {"constant division by zero", "const X = 1 div 0;\nbegin end.", 1, 13, "Division by zero"},
    {"constant expected in case", "var a, b: Integer;\nbegin case a of b: ; end; end.", 2, 17, "Constant expression expected"},
    {"outside library declaration refused",
     "function MessageBoxA(h: Integer; t, c: String; f: Integer): Integer; external 'MessageBoxA@user32.dll stdcall';\nbegin end.",
     1, 70, "outside libraries"},
    {"COM object creation refused", "var v: Variant;\nbegin\n  v := CreateOleObject('Word.Application');\nend.", 3, 8,
     "COM objects"},
    {"nested routine refused", "procedure A;\n  procedure B; begin end;\nbegin end;\nbegin end.", 2, 3, "Nested routines"},
    {"with refused", "begin\n  with x do ;\nend.", 2, 3, "'with' is not supported"},
    {"static array larger than a script may hold", "var a: array[0..1023, 0..2047] of Integer;\nbegin end.", 1, 8,
     "Array too large"},
    {"raise needs an exception object", "begin\n  raise 5;\nend.", 2, 9, "Exception object expected"},
    {"deep nesting stops the compiler",
     "begin Print(IntToStr(((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((1)))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))); end.",
     1, 0, "Nesting too deep"},
};

// The case name becomes the test name, in which GoogleTest accepts only letters, digits and
// underscores: "read-only property" turns into "read_only_property". Names must still differ after
// this replacement.
INSTANTIATE_TEST_SUITE_P(Scripts, CompileErrorTest, ::testing::ValuesIn(kCompileCases),
                         [](const ::testing::TestParamInfo<CompileCase>& param) {
                           std::string n;
                           for (const char* p = param.param.name; *p; ++p) {
                             // isalnum is undefined for negative values, which a plain char can
                             // hold, hence the cast.
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

TEST_F(ScriptTest, CompileReportsEveryNameAndTypeErrorBeforeRunning) {
  ASSERT_FALSE(engine.Compile("var x: Integer;\nbegin\n  Print('never');\n  x := 'a';\n  Missing(1);\n  x := y;\nend."));
  const auto& errors = engine.CompileErrors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].pos.line, 4);
  EXPECT_EQ(errors[1].pos.line, 5);
  EXPECT_EQ(errors[2].pos.line, 6);
  EXPECT_EQ(engine.CompilerMessages()[1], "[Error] (5:3): Unknown identifier 'Missing'");
  EXPECT_TRUE(out.empty());
}

// One source that compiles but fails when run. Unlike in the compile cases, the column is checked
// for each entry.
struct RuntimeCase {
  const char* name;
  const char* source;
  int line;
  int col;
  const char* text;
};

class RuntimeErrorTest : public ScriptTest, public ::testing::WithParamInterface<RuntimeCase> {};

TEST_P(RuntimeErrorTest, FailsWithPositionAndMessage) {
  const RuntimeCase& c = GetParam();
  // The message after the check is evaluated only on failure, so front() isn't called on the
  // possibly empty list of a clean compile.
  ASSERT_TRUE(engine.Compile(c.source)) << c.name << ": " << engine.CompilerMessages().front();
  EXPECT_FALSE(engine.Execute()) << c.name;
  const auto& err = engine.LastError();
  EXPECT_EQ(err.pos.line, c.line) << c.name << ": " << err.message;
  EXPECT_EQ(err.pos.col, c.col) << c.name << ": " << err.message;
  EXPECT_NE(err.message.find(c.text), std::string::npos) << c.name << ": " << err.message;
}

// Run-time positions name the start of the failing statement, not the operator: "  a := 10 div b;"
// gives column 3. An error in a called routine is placed in that routine, not at the call. Index
// cases use the first value past the end: 4 for 1..3, 2 for a dynamic array of length 2, 3 for the
// string 'ab', which counts from 1. The last case doubles a text 40 times, which would reach 2 to
// the power of 40 characters, so the size limit has to end it early.
const RuntimeCase kRuntimeCases[] = {
    {"integer division by zero", "var a, b: Integer;\nbegin\n  b := 0;\n  a := 10 div b;\nend.", 4, 3, "Division by zero"},
    {"real division by zero", "var d: Double; z: Integer;\nbegin\n  d := 1 / z;\nend.", 3, 3, "Division by zero"},
    {"static array index", "var a: array[1..3] of Integer; i: Integer;\nbegin\n  i := 4;\n  a[i] := 1;\nend.", 4, 3,
     "Index out of range (4)"},
    {"dynamic array index", "var a: array of Integer;\nbegin\n  SetLength(a, 2);\n  Print(IntToStr(a[2]));\nend.", 4, 3,
     "Index out of range (2)"},
    {"nil dynamic array", "var a: array of Integer;\nbegin\n  a[0] := 1;\nend.", 3, 3, "Index out of range"},
    {"string index", "var s: String;\nbegin\n  s := 'ab';\n  s[3] := 'x';\nend.", 4, 3, "Index out of range (3)"},
    {"nil object", "var l: TStringList;\nbegin\n  l.Add('x');\nend.", 3, 3, "nil object"},
    {"nil object property", "var l: TStringList;\nbegin\n  Print(IntToStr(l.Count));\nend.", 3, 3, "nil object"},
    {"list index", "var l: TStringList;\nbegin\n  l := TStringList.Create;\n  Print(l[0]);\nend.", 4, 3,
     "List index out of bounds (0)"},
    {"bad integer text", "begin\n  Print(IntToStr(StrToInt('x1')));\nend.", 2, 3, "'x1' is not a valid integer value"},
    {"variant conversion", "var v: Variant; i: Integer;\nbegin\n  v := 'abc';\n  i := v;\nend.", 4, 3, "Could not convert"},
    {"error inside a called routine",
     "procedure P(n: Integer);\nbegin\n  Print(IntToStr(100 div n));\nend;\nbegin\n  P(0);\nend.", 3, 3, "Division by zero"},
    {"uncaught raise", "begin\n  raise Exception.Create('boom');\nend.", 2, 3, "boom"},
    {"dynamic array larger than a script may hold", "var a: array of Byte;\nbegin\n  SetLength(a, 2000000);\nend.", 3, 3,
     "Out of memory"},
    {"text larger than a script may hold",
     "var s: String; i: Integer;\nbegin\n  s := 'x';\n  for i := 1 to 40 do\n    s := s + s;\nend.", 5, 5, "Out of memory"},
};

// Uses the same renaming as the compile cases; "nil object" and "nil object property" remain
// distinct names.
INSTANTIATE_TEST_SUITE_P(Scripts, RuntimeErrorTest, ::testing::ValuesIn(kRuntimeCases),
                         [](const ::testing::TestParamInfo<RuntimeCase>& param) {
                           std::string n;
                           for (const char* p = param.param.name; *p; ++p) {
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

TEST_F(ScriptTest, RuntimeErrorNamesTheRoutineAndStatement) {
  // The divisor 0 is a literal, but n isn't constant, so this compiles and the division fails at
  // run time.
  ASSERT_TRUE(engine.Compile("procedure A; begin end;\nprocedure B(n: Integer);\nbegin\n  Print('x');\n  n := n div 0 + n div n;\nend;\nbegin\n  B(0);\nend."));
  ASSERT_FALSE(engine.Execute());
  EXPECT_EQ(engine.LastError().proc, 2);      // A is 1, B is 2, main is 0
  // Statements are numbered from 1 within their routine, and the compound statement counts as the
  // first.
  EXPECT_EQ(engine.LastError().position, 3);  // compound, Print, assignment
  // False for an ordinary error, which a script could have caught; true is kept for runs ended by
  // a limit.
  EXPECT_FALSE(engine.LastError().stopped);
}

// Covers four paths in one script: a run-time error caught as an Exception with its message,
// finally running before the outer except, a bare raise passing the same exception on, so that
// "again" is printed twice, and Continue leaving a try block. In the loop, round 2 prints "f2"
// without a "2", because Continue skips the Print but not the finally.
TEST_F(ScriptTest, ExceptionsAreCaughtFinallyRunsAndRaiseRethrows) {
  EXPECT_EQ(Run(R"(
var i: Integer;
begin
  try
    i := 0;
    i := 10 div i;
    Print('not here');
  except
    on E: Exception do Print('caught: ' + E.Message);
  end;
  try
    try
      raise Exception.Create('inner');
    finally
      Print('finally');
    end;
  except
    Print('outer');
  end;
  try
    try
      raise Exception.Create('again');
    except
      on E: Exception do begin Print('first ' + E.Message); raise; end;
    end;
  except
    on X: Exception do Print('second ' + X.Message);
  end;
  for i := 1 to 3 do
    try
      if i = 2 then Continue;
      Print(IntToStr(i));
    finally
      Print('f' + IntToStr(i));
    end;
end.)"),
            "caught: Division by zero\nfinally\nouter\nfirst again\nsecond again\n1\nf1\nf2\n3\nf3\n");
}

// An except block without any "on" clause also takes run-time errors such as a call on nil, and
// the script goes on after the end of the try.
TEST_F(ScriptTest, ExceptBlockWithoutHandlersCatchesEverything) {
  EXPECT_EQ(Run("var l: TStringList; begin try l.Clear; except Print('nil caught'); end; Print('after'); end."),
            "nil caught\nafter\n");
}

// Exit skips "Result := 2", so F keeps the 1 set earlier. The text "cleanup" comes first because F
// must finish before its result can be printed.
TEST_F(ScriptTest, ExitInsideFinallyStillRunsFinally) {
  EXPECT_EQ(Run("function F: Integer; begin Result := 1; try Exit; finally Print('cleanup'); end; Result := 2; end;\n"
                "begin Print(IntToStr(F)); end."),
            "cleanup\n1\n");
}

TEST_F(ScriptTest, AnyFailureOfAHostFunctionBecomesARuntimeError) {
  // What a host function may throw: out of memory, an error of the
  // platform, any other exception.
  engine.AddFunction("procedure NoMemory", [](std::vector<Value>&) -> Value { throw std::bad_alloc(); });
  engine.AddFunction("procedure PlatformFails", [](std::vector<Value>&) -> Value {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "open x");
  });
  // An int is no std::exception and carries no text, hence the general message expected for it.
  engine.AddFunction("procedure ThrowsInt", [](std::vector<Value>&) -> Value { throw 42; });
  const struct {
    const char* call;
    const char* message;
  } cases[] = {{"NoMemory", "std::bad_alloc"},
               {"PlatformFails", "open x: No such file or directory"},
               {"ThrowsInt", "Unknown exception"}};
  for (const auto& c : cases) {
    const std::string body = std::string("begin Print('a'); ") + c.call + "; Print('b'); end";
    ASSERT_TRUE(engine.Compile("procedure P; " + body + "; " + body + ".")) << c.call;
    // The output collects over the loop and over both ways of running, so it is emptied before the
    // part that is compared.
    out.clear();
    EXPECT_FALSE(engine.Execute()) << c.call;
    // The 'b' is missing because the failure ends the script at the host call.
    EXPECT_EQ(out, "a\n");
    EXPECT_EQ(engine.LastError().message, c.message);
    EXPECT_EQ(engine.LastError().pos.line, 1) << c.call;
    std::vector<Value> args;
    // Execute reports a failure by its result and LastError, whereas Call throws a ScriptFailure
    // that carries the same message.
    try {
      engine.Call("P", args);
      ADD_FAILURE() << "no failure from " << c.call;
    } catch (const pascalscript::ScriptFailure& e) {
      EXPECT_EQ(e.info().message, c.message);
    }
    // The engine stays usable.
    EXPECT_FALSE(engine.Running());
  }
}

TEST_F(ScriptTest, StepBudgetStopsAnEndlessLoop) {
  pascalscript::Limits limits;
  limits.maxSteps = 10000;
  engine.SetLimits(limits);
  ASSERT_TRUE(engine.Compile("var i: Integer;\nbegin\n  i := 0;\n  while True do\n    Inc(i);\nend."));
  EXPECT_FALSE(engine.Execute());
  EXPECT_TRUE(engine.LastError().stopped);
  EXPECT_NE(engine.LastError().message.find("10000 steps"), std::string::npos);
  EXPECT_EQ(engine.LastError().pos.line, 5);
  // The loop ran about as many rounds as the budget allows, no more.
  std::int64_t rounds = engine.GetVariable("i").AsInt();
  // If a round costs two steps, one for the body and one for the round, 10000 steps allow about
  // 5000 rounds. The wide bounds leave room for the steps around the loop.
  EXPECT_GT(rounds, 4000);
  EXPECT_LT(rounds, 10000);
}

// If the stop could be caught, the except block would print and the outer loop would start the
// inner one again, so the script could go on for ever.
TEST_F(ScriptTest, StoppedScriptCannotCatchTheStop) {
  pascalscript::Limits limits;
  limits.maxSteps = 500;
  engine.SetLimits(limits);
  ASSERT_TRUE(engine.Compile("begin while True do try while True do ; except Print('caught'); end; end."));
  EXPECT_FALSE(engine.Execute());
  EXPECT_TRUE(engine.LastError().stopped);
  EXPECT_TRUE(out.empty());
  // An empty repeat loop and an endless recursion through finally are stopped too.
  ASSERT_TRUE(engine.Compile("procedure P; begin try P; finally P; end; end;\nbegin P; end."));
  EXPECT_FALSE(engine.Execute());
  EXPECT_TRUE(engine.LastError().stopped);
  // The loop has no statement in its body, so the round itself must count as a step for the budget
  // to be reached.
  ASSERT_TRUE(engine.Compile("begin repeat until False; end."));
  EXPECT_FALSE(engine.Execute());
  EXPECT_TRUE(engine.LastError().stopped);
}

// A single run takes at least 300 steps, one for each round, and fits in 1000. Five runs on a
// shared budget would need at least 1500, so the later ones would fail if the count were carried
// over. The second loop checks the same for Call.
TEST_F(ScriptTest, BudgetStartsAfreshForEachRun) {
  pascalscript::Limits limits;
  limits.maxSteps = 1000;
  engine.SetLimits(limits);
  ASSERT_TRUE(engine.Compile("procedure Work; var i: Integer; begin for i := 1 to 300 do ; end;\nbegin Work; end."));
  for (int n = 0; n < 5; ++n) EXPECT_TRUE(engine.Execute()) << engine.LastError().message;
  std::vector<Value> none;
  for (int n = 0; n < 5; ++n) EXPECT_NO_THROW(engine.Call("Work", none));
}

TEST_F(ScriptTest, IdleHookRunsWhileAScriptRuns) {
  int idleCalls = 0;
  pascalscript::Limits limits;
  // The hook refers to a local of this test, so no script may run on this engine after the test
  // body has ended.
  limits.idle = [&] { ++idleCalls; };
  limits.idleEvery = 100;
  engine.SetLimits(limits);
  ASSERT_TRUE(engine.Compile("var i, s: Integer; begin for i := 1 to 1000 do s := s + i; Print(IntToStr(s)); end."));
  ASSERT_TRUE(engine.Execute());
  EXPECT_EQ(out, "500500\n");
  // 1000 rounds of two steps make 2000 steps, which at one call per 100 gives 20; asking for 19
  // allows for the exact start of the count.
  EXPECT_GE(idleCalls, 19);  // two steps per round: the body and the round
}

// Down(90) nests 91 calls, for n from 90 to 0, and must still work under the limit of 100, while
// Forever has to be stopped. This shows that the limit is neither hit early nor missed.
TEST_F(ScriptTest, RecursionDepthIsLimited) {
  pascalscript::Limits limits;
  limits.maxCallDepth = 100;
  engine.SetLimits(limits);
  ASSERT_TRUE(engine.Compile("function Down(n: Integer): Integer; begin if n = 0 then Result := 0 else Result := 1 + Down(n - 1); end;\n"
                             "procedure Forever(n: Integer); begin Forever(n + 1); end;\n"
                             "begin Print(IntToStr(Down(90))); Forever(0); Print('not here'); end."));
  EXPECT_FALSE(engine.Execute());
  // Down adds 1 at each of 90 levels; the missing last text shows that nothing ran after the stop.
  EXPECT_EQ(out, "90\n");
  EXPECT_TRUE(engine.LastError().stopped);
  EXPECT_NE(engine.LastError().message.find("Stack overflow"), std::string::npos);
  EXPECT_EQ(engine.LastError().pos.line, 2);
  // The engine is usable afterwards.
  ASSERT_TRUE(engine.Compile("begin Print('again'); end."));
  EXPECT_TRUE(engine.Execute());
}

// Sets no limits, so the engine's defaults must end the recursion before the native stack
// overflows, which would crash the whole test program. The string local gives each level something
// more to hold.
TEST_F(ScriptTest, DefaultDepthLimitHoldsOnTheThreadStack) {
  ASSERT_TRUE(engine.Compile("procedure Forever(n: Integer); var s: String; begin s := IntToStr(n); if n >= 0 then Forever(n + 1); end;\n"
                             "begin Forever(0); end."));
  EXPECT_FALSE(engine.Execute());
  EXPECT_TRUE(engine.LastError().stopped);
}

TEST_F(ScriptTest, DeepExpressionsInsideRecursionStopBeforeTheStackEnds) {
  // Each level nests 90 additions around the recursive call; the call-depth
  // limit alone would let this use far more native stack than a thread has.
  std::string expr = "F(n + 1)";
  // Wraps the call from the inside out: "(1 + F(n + 1))", then "(1 + (1 + F(n + 1)))", and so on.
  // The 90 levels must stay below the compiler's own nesting limit, or the Compile check fails.
  for (int k = 0; k < 90; ++k) expr = "(1 + " + expr + ")";
  ASSERT_TRUE(engine.Compile("function F(n: Integer): Integer; begin if n > 100000 then Result := 0 else Result := " +
                             expr + "; end;\nbegin Print(IntToStr(F(0))); end."))
      << engine.CompilerMessages().front();
  EXPECT_FALSE(engine.Execute());
  EXPECT_TRUE(engine.LastError().stopped);
  // This text shows that the guard on stack use ended the run and not the call-depth limit, whose
  // message speaks of a stack overflow.
  EXPECT_NE(engine.LastError().message.find("bytes of stack"), std::string::npos);
}

}  // namespace
}  // namespace scripttest
