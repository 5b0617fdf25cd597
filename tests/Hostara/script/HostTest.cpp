// The host interface: routines, classes, properties, variables and types
// registered by the host and used from scripts with typed arguments.
#include <cmath>

#include "ScriptFixture.h"

namespace scripttest {
namespace {

using pascalscript::Object;

// A host object with state the test can inspect.
class Counter : public Object {
 public:
  // Create sets it, Next adds to it and the Value property reads and replaces it, so a test can
  // follow one running total from both sides.
  std::int64_t value = 0;
  // Scripts can read this through the Label property but cannot assign it, because that property
  // is registered with nullptr as its setter.
  std::string label;
  // Three empty strings give the valid indexes 0 to 2. The accessors use at(), so 3 throws
  // std::out_of_range, and so does -1, which the cast to size_t turns into a huge index.
  std::vector<std::string> slots = std::vector<std::string>(3);
};

class HostTest : public ScriptTest {
 protected:
  // GoogleTest builds a new fixture for each test, so registrations made in one test do not reach
  // the next. TCounter has to be registered before the Shared variable, since a variable of an
  // unknown type is rejected with std::invalid_argument.
  HostTest() {
    engine.AddClass("TCounter")
        .Constructor("constructor Create(Start: Integer)",
                     [](std::vector<Value>& a) {
                       auto c = std::make_shared<Counter>();
                       c->value = a[0].AsInt();
                       return c;
                     })
        .MethodOf<Counter>("function Next(Step: Integer): Int64",
                           [](Counter& c, std::vector<Value>& a) {
                             // The step is added before the value is returned, so the caller gets
                             // the new total: 10 with a step of 5 gives 15.
                             c.value += a[0].AsInt();
                             return Value::Int(c.value);
                           })
        .PropertyOf<Counter>("Value", "Int64", [](Counter& c) { return Value::Int(c.value); },
                             [](Counter& c, const Value& v) { c.value = v.AsInt(); })
        .PropertyOf<Counter>("Label", "String", [](Counter& c) { return Value::Str(c.label); }, nullptr)
        .Property(
            "Slot", "String",
            [](Object& o, std::vector<Value>& i) {
              // Property passes its accessors a plain Object, unlike PropertyOf, which hands over
              // a Counter. The accessor therefore has to cast before it can reach slots.
              auto& c = pascalscript::ClassBuilder::Cast<Counter>(o);
              return Value::Str(c.slots.at(static_cast<size_t>(i[0].AsInt())));
            },
            [](Object& o, std::vector<Value>& i, const Value& v) {
              auto& c = pascalscript::ClassBuilder::Cast<Counter>(o);
              c.slots.at(static_cast<size_t>(i[0].AsInt())) = v.AsStr();
            },
            "Index: Integer", true);
    engine.AddVariable("Shared", "TCounter");
    shared = std::make_shared<Counter>();
    shared->label = "host";
    engine.AddType("TMode", "(mdOff, mdOn)");
    engine.AddType("TPoint", "record X, Y: Integer; end");
  }

  // The fixture keeps its own reference to the object given to the script, so value can still be
  // inspected once the script has finished.
  std::shared_ptr<Counter> shared;
};

TEST_F(HostTest, HostFunctionsReceiveTypedArguments) {
  std::vector<std::string> kinds;
  // The routine holds a reference to the local kinds, while the engine belongs to the fixture and
  // lives longer. It may only be called while this test body is running.
  engine.AddFunction("function Describe(I: Integer; D: Double; B: Boolean; C: Char; S: String; V: Variant): String",
                     [&](std::vector<Value>& a) {
                       for (const auto& v : a) kinds.push_back(std::to_string(static_cast<int>(v.kind)));
                       // std::to_string writes a double with six decimals, so the script's 2 shows
                       // up as 2.000000 only if it was converted to a float on the way in.
                       return Value::Str(std::to_string(a[0].AsInt()) + "|" + std::to_string(a[1].AsFloat()) + "|" +
                                         (a[2].AsBool() ? "T" : "F") + "|" + a[3].AsStr() + "|" + a[4].AsStr() + "|" +
                                         a[5].ToText());
                     });
  // An Integer argument arrives as a float where the parameter is Double,
  // a Char where String is expected arrives as text.
  EXPECT_EQ(Run("begin Print(Describe(300, 2, 1 < 2, 'x', 'y', 7)); end."), "300|2.000000|T|x|y|7\n");
  using K = pascalscript::Kind;
  // The Char argument is expected as Str, the same kind as the String, and the Variant keeps the
  // kind of the value put in it, here Int for 7.
  std::vector<std::string> want = {std::to_string(static_cast<int>(K::Int)), std::to_string(static_cast<int>(K::Float)),
                                   std::to_string(static_cast<int>(K::Bool)), std::to_string(static_cast<int>(K::Str)),
                                   std::to_string(static_cast<int>(K::Str)), std::to_string(static_cast<int>(K::Int))};
  EXPECT_EQ(kinds, want);
}

TEST_F(HostTest, HostFunctionsNarrowIntegersToTheDeclaredWidth) {
  std::int64_t seen = 0;
  engine.AddFunction("procedure TakeByte(B: Byte)", [&](std::vector<Value>& a) {
    seen = a[0].AsInt();
    return Value();
  });
  // 258 is 256 + 2 and a Byte keeps the low eight bits, so the host sees 2. The argument is
  // wrapped without an error, which the empty output shows.
  EXPECT_EQ(Run("begin TakeByte(258); end."), "");
  EXPECT_EQ(seen, 2);
}

TEST_F(HostTest, VarParametersOfHostFunctionsWriteBack) {
  engine.AddFunction("procedure Split(S: String; var Head, Tail: String; out Count: Integer)",
                     [](std::vector<Value>& a) {
                       const std::string& s = a[0].AsStr();
                       auto comma = s.find(',');
                       // With no comma, find returns npos and substr(0, npos) takes the whole text
                       // as Head, while the next line leaves Tail empty. For 'ab,cd' the comma is
                       // at 2, giving "ab" and "cd".
                       a[1] = Value::Str(s.substr(0, comma));
                       a[2] = Value::Str(comma == std::string::npos ? "" : s.substr(comma + 1));
                       a[3] = Value::Int(2);
                       return Value();
                     });
  // The second call passes array elements as var arguments, so write-back has to reach storage
  // inside an array as well as plain variables. It leaves 'x' and 'y' in a, printed as "xy".
  EXPECT_EQ(Run("var h, t: String; n: Integer; a: array of String;\n"
                "begin SetLength(a, 2); Split('ab,cd', h, t, n); Split('x,y', a[0], a[1], n);"
                " Print(h + '/' + t + '/' + IntToStr(n) + '/' + a[0] + a[1]); end."),
            "ab/cd/2/xy\n");
}

TEST_F(HostTest, HostErrorsBecomeCatchableScriptExceptions) {
  // The return type is spelled out because the body only throws. It would otherwise be deduced as
  // void, which does not match a routine returning Value.
  engine.AddFunction("procedure Fail(Msg: String)", [](std::vector<Value>& a) -> Value {
    throw pascalscript::ScriptError(a[0].AsStr());
  });
  EXPECT_EQ(Run("begin try Fail('host says no'); except on E: Exception do Print(E.Message); end; end."),
            "host says no\n");
  EXPECT_EQ(Run("begin\n  Fail('uncaught');\nend."), "RUNTIME: uncaught");
  // The position is that of the failing call in the script. Fail stands on the second line, so
  // lines count from 1.
  EXPECT_EQ(engine.LastError().pos.line, 2);
}

TEST_F(HostTest, ClassesMethodsPropertiesAndDefaultProperty) {
  // The number goes 10 from Create, 15 after Next(5), 30 after doubling and 31 after Next(1).
  // Writing c[1] reaches the same property as c.Slot[1] because Slot was registered as the default
  // one.
  EXPECT_EQ(Run("var c: TCounter; begin c := TCounter.Create(10); c.Next(5); c.Value := c.Value * 2;"
                " c[1] := 'one'; c.Slot[2] := 'two'; Print(IntToStr(c.Next(1)) + c[1] + c.Slot[2] + c.ClassName); end."),
            "31onetwoTCounter\n");
}

TEST_F(HostTest, HostVariablesAreSharedWithTheHost) {
  // Compile and Execute are called separately here, not through Run, so that the object can be
  // bound to Shared between the two.
  ASSERT_TRUE(engine.Compile("begin Shared.Next(3); Print(Shared.Label); end."));
  engine.SetVariable("Shared", Value::Obj(shared));
  ASSERT_TRUE(engine.Execute()) << engine.LastError().message;
  EXPECT_EQ(out, "host\n");
  EXPECT_EQ(shared->value, 3);
  // Assigning a different object to the variable works, a wrong kind does not.
  EXPECT_THROW(engine.SetVariable("Shared", Value::Str("x")), pascalscript::ScriptError);
  // An unknown name is reported as std::invalid_argument, whereas a value of the wrong kind for a
  // known variable is a ScriptError.
  EXPECT_THROW(engine.SetVariable("NoSuch", Value::Int(1)), std::invalid_argument);
}

TEST_F(HostTest, ObjectOfTheWrongClassIsARuntimeError) {
  engine.AddClass("TOther");
  engine.AddVariable("Other", "TObject");
  // The cast from TObject to TCounter compiles, because the actual class is known only at run
  // time. The mismatch surfaces in Execute, when Next is called on a plain Object.
  ASSERT_TRUE(engine.Compile("begin TCounter(Other).Next(1); end."));
  engine.SetVariable("Other", Value::Obj(std::make_shared<Object>()));
  EXPECT_FALSE(engine.Execute());
  EXPECT_NE(engine.LastError().message.find("Invalid object"), std::string::npos);
}

TEST_F(HostTest, HostTypesEnumerationsAndRecords) {
  EXPECT_EQ(Run("var m: TMode; p: TPoint; begin m := mdOn; p.X := 3; p.Y := 4;"
                " if m = mdOn then Print(IntToStr(p.X * p.Y)); end."),
            "12\n");
}

TEST_F(HostTest, CallRunsScriptRoutinesWithHostArguments) {
  // The main block is empty and never executed here. Call works straight after Compile, with Total
  // starting at 0.
  ASSERT_TRUE(engine.Compile("var Total: Integer;\n"
                             "function Add(A, B: Integer): Integer; begin Result := A + B; Total := Total + Result; end;\n"
                             "procedure Twice(var X: Integer); begin X := X * 2; end;\n"
                             "begin end."));
  std::vector<Value> args = {Value::Int(2), Value::Str("40")};  // text converts to the parameter's type
  EXPECT_EQ(engine.Call("add", args).AsInt(), 42);
  std::vector<Value> one = {Value::Int(21)};
  // The var parameter's result comes back in the argument vector itself, so one[0] changes from 21
  // to 42.
  engine.Call("Twice", one);
  EXPECT_EQ(one[0].AsInt(), 42);
  EXPECT_EQ(engine.GetVariable("Total").AsInt(), 42);
  std::vector<Value> bad = {Value::Int(1)};
  // Too few arguments for a routine that exists is a ScriptFailure. The same vector with an
  // unknown name gives std::invalid_argument instead.
  EXPECT_THROW(engine.Call("Add", bad), pascalscript::ScriptFailure);
  EXPECT_THROW(engine.Call("Missing", bad), std::invalid_argument);
  EXPECT_FALSE(engine.HasProcedure("Missing"));
  EXPECT_TRUE(engine.HasProcedure("TWICE"));
}

TEST_F(HostTest, CompilingWhileRunningIsRefused) {
  // Starts as true so that the final check also fails if Recompile is never called.
  bool compiled = true;
  engine.AddFunction("procedure Recompile", [&](std::vector<Value>&) {
    compiled = engine.Compile("begin end.");
    return Value();
  });
  EXPECT_EQ(Run("begin Recompile; Print('still here'); end."), "still here\n");
  EXPECT_FALSE(compiled);
}

TEST_F(HostTest, MalformedRegistrationsAreRejected) {
  // The body does not matter, since each registration below is rejected before anything could call
  // it.
  auto none = [](std::vector<Value>&) { return Value(); };
  EXPECT_THROW(engine.AddFunction("function F(: Integer", none), std::invalid_argument);
  EXPECT_THROW(engine.AddFunction("procedure G(X: TUnknown)", none), std::invalid_argument);
  EXPECT_THROW(engine.AddType("TBad", "record X: Nope; end"), std::invalid_argument);
  EXPECT_THROW(engine.AddClass("TChild", "TNoParent"), std::invalid_argument);
  EXPECT_THROW(engine.AddVariable("V", "TNothing"), std::invalid_argument);
}

TEST_F(HostTest, ScriptCannotDeclareOutsideLibraryFunctions) {
  ASSERT_FALSE(engine.Compile("function Beep(F, D: Cardinal): Boolean; external 'Beep@kernel32.dll stdcall';\nbegin Beep(1, 1); end."));
  // This has to be an ASSERT, because the next line indexes the first message.
  ASSERT_EQ(engine.CompileErrors().size(), 1u);  // the later call does not add a second message
  EXPECT_NE(engine.CompileErrors()[0].text.find("outside libraries"), std::string::npos);
}

}  // namespace
}  // namespace scripttest
