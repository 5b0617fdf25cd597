// Splits script text into tokens with their row and column (both from 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pascalscript {

struct Pos {
  int line = 0;
  int col = 0;
};

enum class Tok : std::uint8_t {
  End, Ident, IntLit, FloatLit, StrLit,
  // punctuation
  Plus, Minus, Star, Slash, Eq, Ne, Lt, Le, Gt, Ge, LParen, RParen, LBrack, RBrack,
  Dot, DotDot, Comma, Semi, Colon, Assign, Caret, At,
  // key words
  KwAnd, KwArray, KwBegin, KwCase, KwConst, KwDiv, KwDo, KwDownto, KwElse, KwEnd,
  KwExcept, KwExit, KwExternal, KwFinally, KwFor, KwForward, KwFunction, KwIf, KwIn,
  KwMod, KwNil, KwNot, KwOf, KwOn, KwOr, KwOut, KwProcedure, KwProgram, KwRaise,
  KwRecord, KwRepeat, KwSet, KwShl, KwShr, KwThen, KwTo, KwTry, KwType, KwUntil,
  KwUses, KwVar, KwWhile, KwWith, KwXor, KwClass, KwInterface, KwUnit, KwBreak,
  KwContinue
};

struct Token {
  Tok kind = Tok::End;
  Pos pos;
  std::string text;        // identifier as written; string literal's value
  std::int64_t intValue = 0;
  double floatValue = 0;
};

// Thrown for malformed text (an unterminated string or comment, a stray
// character, a number too large).
struct LexError {
  Pos pos;
  std::string message;
};

std::vector<Token> Tokenize(std::string_view source);

// Human-readable name of a token kind for messages ("';'", "BEGIN").
std::string TokName(Tok kind);

}  // namespace pascalscript
