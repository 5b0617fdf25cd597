// The compiler: one pass of recursive descent that parses a script and checks
// it against the library, so that every name and type error is reported
// with its row and column before anything runs. Its output, `Program`, is
// the checked syntax tree the interpreter walks.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Hostara/script/Ast.h"
#include "Hostara/script/Library.h"

namespace pascalscript {

struct CompileMessage {
  Pos pos;
  std::string text;
};

struct Program {
  std::deque<std::unique_ptr<Type>> types;          // types the script declares
  std::vector<std::unique_ptr<Routine>> routines;   // [0] is the main block
  std::unordered_map<std::string, Routine*> byName; // lower-case name -> routine
  std::vector<VarDecl> globals;                     // slot = index

  Routine& Main() { return *routines[0]; }
  const Routine& Main() const { return *routines[0]; }
  const Routine* Find(std::string_view name) const;
};

// Compiles `source`. On failure returns nullptr and fills `errors` (at least
// one entry).
std::unique_ptr<Program> CompileScript(std::string_view source, const Library& lib,
                                       std::vector<CompileMessage>& errors);

// Parses a routine heading as the host writes it when registering a routine
// ("function GetV(Index: Integer): Variant"). Throws std::invalid_argument
// when it does not parse or names an unknown type.
Signature ParseHeading(std::string_view heading, Library& lib, std::string& name, bool& isConstructor);

// Parses a type definition as it stands after `=` in a type section
// ("Cardinal", "(mtWarning, mtError)", "record X, Y: Integer; end") and
// returns the type; enumeration values become constants of the library.
// Throws std::invalid_argument on errors.
const Type* ParseTypeDefinition(std::string_view definition, const std::string& name, Library& lib);

}  // namespace pascalscript
