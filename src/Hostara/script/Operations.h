// Operations on values shared by the compiler (constant folding) and the
// interpreter: operators, comparisons and the conversions that assignment to
// a typed variable performs.
#pragma once

#include "Hostara/script/Ast.h"

namespace pascalscript {

// The value a variable of type `t` has before the script assigns it.
Value DefaultValue(const Type* t);

// Converts `v` for storage in a variable of type `t`: wraps integers to the
// type's width, turns integers into floats, copies static arrays and
// records, and converts Variant contents. Throws ScriptError when a Variant
// holds something that does not convert.
Value Convert(Value v, const Type* t);

// Applies a binary or unary operator. Throws ScriptError ("Division by
// zero", invalid Variant operations).
Value Binary(Op op, const Value& a, const Value& b);
Value Unary(Op op, const Value& a);

// -1, 0 or 1; throws ScriptError for values that do not compare.
int Compare(const Value& a, const Value& b);
bool Equal(const Value& a, const Value& b);

// The ordinal number of an Integer, Boolean, Char or enumeration value, and
// back.
std::int64_t Ordinal(const Value& v);
Value FromOrdinal(std::int64_t n, const Type* t);

// Text to number conversions as StrToInt/StrToFloat do them (leading and
// trailing blanks allowed, `$` hexadecimal).
bool ParseInt(std::string_view text, std::int64_t& out);
bool ParseFloat(std::string_view text, double& out);

}  // namespace pascalscript
