// A test engine with `Print` (appends a line to `out`) registered, and
// helpers that compile and run a script and report what went wrong.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Hostara/script/Engine.h"

namespace scripttest {

using pascalscript::Value;

class ScriptTest : public ::testing::Test {
 protected:
  ScriptTest() {
    engine.AddFunction("procedure Print(S: String)", [this](std::vector<Value>& a) {
      out += a[0].AsStr() + "\n";
      return Value();
    });
  }

  // Compiles and runs; returns the printed lines, or "COMPILE: ..." /
  // "RUNTIME: ..." with the first message.
  std::string Run(const std::string& source) {
    out.clear();
    if (!engine.Compile(source)) {
      auto lines = engine.CompilerMessages();
      return "COMPILE: " + (lines.empty() ? std::string("?") : lines.front());
    }
    if (!engine.Execute()) return out + "RUNTIME: " + engine.LastError().message;
    return out;
  }

  pascalscript::Engine engine;
  std::string out;
};

}  // namespace scripttest
