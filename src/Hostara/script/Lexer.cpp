/*
 * Turns script text into a flat list of tokens, each stamped with the place where it starts. Run
 * skips blanks and comments, looks at one character, and leaves the rest of the token to its
 * identifier branch, Number, String or Punct. They share one cursor and move it through Advance,
 * so that row and column stay in step with the offset. Malformed text ends the whole run with a
 * LexError, so a returned list covers the full text and closes with an End token. TokName goes the
 * other way, from a token kind back to words for messages.
 */
#include "Hostara/script/Lexer.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include "Hostara/script/Types.h"
#include "base/numtext/NumberText.h"

namespace pascalscript {
namespace {

// Keys are in lower case and Run lowers a word before the lookup, so `BEGIN` and `Begin` both
// match. A word listed here can't come out as an Ident. TokName searches the same table by kind,
// which relies on each kind having one spelling.
const std::map<std::string, Tok, std::less<>>& Keywords() {
  static const std::map<std::string, Tok, std::less<>> words = {
      {"and", Tok::KwAnd}, {"array", Tok::KwArray}, {"begin", Tok::KwBegin},
      {"case", Tok::KwCase}, {"const", Tok::KwConst}, {"div", Tok::KwDiv},
      {"do", Tok::KwDo}, {"downto", Tok::KwDownto}, {"else", Tok::KwElse},
      {"end", Tok::KwEnd}, {"except", Tok::KwExcept}, {"external", Tok::KwExternal},
      {"finally", Tok::KwFinally}, {"for", Tok::KwFor}, {"forward", Tok::KwForward},
      {"function", Tok::KwFunction}, {"if", Tok::KwIf}, {"in", Tok::KwIn},
      {"mod", Tok::KwMod}, {"nil", Tok::KwNil}, {"not", Tok::KwNot}, {"of", Tok::KwOf},
      {"on", Tok::KwOn}, {"or", Tok::KwOr}, {"out", Tok::KwOut},
      {"procedure", Tok::KwProcedure}, {"program", Tok::KwProgram}, {"raise", Tok::KwRaise},
      {"record", Tok::KwRecord}, {"repeat", Tok::KwRepeat}, {"set", Tok::KwSet},
      {"shl", Tok::KwShl}, {"shr", Tok::KwShr}, {"then", Tok::KwThen}, {"to", Tok::KwTo},
      {"try", Tok::KwTry}, {"type", Tok::KwType}, {"until", Tok::KwUntil},
      {"uses", Tok::KwUses}, {"var", Tok::KwVar}, {"while", Tok::KwWhile},
      {"with", Tok::KwWith}, {"xor", Tok::KwXor}, {"class", Tok::KwClass},
      {"interface", Tok::KwInterface}, {"unit", Tok::KwUnit}, {"break", Tok::KwBreak},
      {"continue", Tok::KwContinue}, {"exit", Tok::KwExit}};
  return words;
}

// The cast matters: the cctype functions are undefined for negative values, which is what bytes
// above 127 are where char is signed.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  // Keeps a view of the text, so the text must outlive the Lexer.
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Token> Run() {
    std::vector<Token> out;
    for (;;) {
      SkipSpaceAndComments();
      Token t;
      // Taken after the skip, so it marks the token's first character and not the blanks before
      // it. Number reports its errors at this place too.
      t.pos = Here();
      if (at_ >= src_.size()) {
        t.kind = Tok::End;
        out.push_back(std::move(t));
        return out;
      }
      char c = src_[at_];
      if (IsIdentStart(c)) {
        size_t start = at_;
        while (at_ < src_.size() && IsIdentChar(src_[at_])) Advance();
        t.text = std::string(src_.substr(start, at_ - start));
        // Only the copy used for the lookup is lowered; t.text keeps the spelling of the script,
        // for key words as well.
        auto kw = Keywords().find(platform::LowerCase(t.text));
        t.kind = kw == Keywords().end() ? Tok::Ident : kw->second;
      } else if (IsDigit(c) || c == '$') {
        Number(t);
      } else if (c == '\'' || c == '#') {
        String(t);
      } else {
        Punct(t);
      }
      out.push_back(std::move(t));
    }
  }

 private:
  Pos Here() const { return Pos{line_, col_}; }
  // Needs at_ < src_.size(), since it reads the character it steps over. Columns count bytes: a
  // tab adds one, a two-byte UTF-8 letter adds two.
  void Advance() {
    if (src_[at_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++at_;
  }
  // Gives '\0' past the end. That is no digit, so the digit loops stop at the end of the text
  // without a bounds test of their own.
  char Peek(size_t ahead = 0) const { return at_ + ahead < src_.size() ? src_[at_ + ahead] : '\0'; }

  void SkipSpaceAndComments() {
    while (at_ < src_.size()) {
      char c = src_[at_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        Advance();
      } else if (c == '/' && Peek(1) == '/') {
        while (at_ < src_.size() && src_[at_] != '\n') Advance();
      } else if (c == '{') {
        // Compiler directives `{$...}` have no meaning here and are skipped
        // like comments.
        Pos start = Here();
        while (at_ < src_.size() && src_[at_] != '}') Advance();
        // Reports the opening brace, because the scan has by now run to the end of the text.
        // Comments don't nest: the first `}` closes, whatever was opened in between.
        if (at_ >= src_.size()) throw LexError{start, "Unterminated comment"};
        Advance();
      } else if (c == '(' && Peek(1) == '*') {
        Pos start = Here();
        // Both characters of the opener go before the search starts; otherwise the star in `(*)`
        // would be taken as the start of the closer.
        Advance();
        Advance();
        while (at_ < src_.size() && !(src_[at_] == '*' && Peek(1) == ')')) Advance();
        if (at_ >= src_.size()) throw LexError{start, "Unterminated comment"};
        Advance();
        Advance();
      } else {
        return;
      }
    }
  }

  void Number(Token& t) {
    size_t start = at_;
    if (src_[at_] == '$') {
      Advance();
      std::uint64_t value = 0;
      size_t digits = 0;
      while (std::isxdigit(static_cast<unsigned char>(Peek()))) {
        char c = Peek();
        int d = IsDigit(c) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        // Tested before the multiplication: a value above UINT64_MAX >> 4 would lose its top bits
        // when multiplied by 16. Sixteen significant digits fit, and leading zeros don't count
        // towards the limit.
        if (value > (UINT64_MAX >> 4)) throw LexError{t.pos, "Number too large"};
        value = value * 16 + static_cast<std::uint64_t>(d);
        ++digits;
        Advance();
      }
      if (digits == 0) throw LexError{t.pos, "Invalid number"};
      t.kind = Tok::IntLit;
      // The 64 bits are kept as they are, so `$FFFFFFFFFFFFFFFF` becomes -1.
      t.intValue = static_cast<std::int64_t>(value);
      return;
    }
    while (IsDigit(Peek())) Advance();
    bool isFloat = false;
    // `1..5` is a range, not the number "1." followed by ".5".
    if (Peek() == '.' && IsDigit(Peek(1))) {
      isFloat = true;
      Advance();
      while (IsDigit(Peek())) Advance();
    }
    // The exponent is taken only if a digit follows, with k = 2 stepping over a sign. So `1e5` is
    // a float, while `2else` ends the number before the letter and gives 2 and then the key word.
    if (Peek() == 'e' || Peek() == 'E') {
      size_t k = 1;
      if (Peek(1) == '+' || Peek(1) == '-') k = 2;
      if (IsDigit(Peek(k))) {
        isFloat = true;
        for (size_t n = 0; n < k; ++n) Advance();
        while (IsDigit(Peek())) Advance();
      }
    }
    std::string text(src_.substr(start, at_ - start));
    if (isFloat) {
      t.kind = Tok::FloatLit;
      // A point whatever the locale; a literal too small for a double is 0.
      const std::optional<double> value = numtext::ParseFloat(text);
      const bool tiny = text.find("e-") != std::string::npos || text.find("E-") != std::string::npos;
      // When the parse fails, the sign of the exponent decides: a literal such as `1e-400` becomes
      // 0, one such as `1e400` is an error.
      if (!value && !tiny) throw LexError{t.pos, "Number too large"};
      t.floatValue = value.value_or(0.0);
      return;
    }
    t.kind = Tok::IntLit;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), t.intValue);
    // A minus is a token of its own, so decimal literals stop at 9223372036854775807;
    // 9223372036854775808 is refused even after a minus.
    if (ec != std::errc() || end != text.data() + text.size()) throw LexError{t.pos, "Number too large"};
  }

  // 'abc' 'it''s' #13#10 and any mix of them make one literal.
  void String(Token& t) {
    t.kind = Tok::StrLit;
    for (;;) {
      if (Peek() == '\'') {
        Advance();
        for (;;) {
          // A literal must close on its own line. The error points at its start, where the missing
          // quote is easier to look for.
          if (at_ >= src_.size() || Peek() == '\n') throw LexError{t.pos, "Unterminated string"};
          if (Peek() == '\'') {
            // A doubled quote adds one quote and the literal goes on; a lone one closes this
            // quoted part.
            if (Peek(1) == '\'') {
              t.text += '\'';
              Advance();
              Advance();
              continue;
            }
            Advance();
            break;
          }
          t.text += Peek();
          Advance();
        }
      } else if (Peek() == '#') {
        Pos p = Here();
        Advance();
        std::int64_t code = 0;
        size_t digits = 0;
        if (Peek() == '$') {
          Advance();
          // The limit of eight digits keeps code from overflowing: even `$FFFFFFFF` fits in 64
          // bits and is then refused by the test against 255.
          while (std::isxdigit(static_cast<unsigned char>(Peek())) && digits < 8) {
            char c = Peek();
            code = code * 16 + (IsDigit(c) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
            ++digits;
            Advance();
          }
        } else {
          while (IsDigit(Peek()) && digits < 8) {
            code = code * 10 + (Peek() - '0');
            ++digits;
            Advance();
          }
        }
        if (digits == 0 || code > 255) throw LexError{p, "Invalid character code"};
        // One code adds one byte, so `#200` is the byte 200 and not a UTF-8 sequence.
        t.text += static_cast<char>(code);
      } else {
        // Anything else ends the literal, a blank included: two quoted parts with a space between
        // them become two tokens.
        return;
      }
    }
  }

  // Looks at the next character before settling for the short form, so that `:=`, `<=` or `..`
  // isn't split in two. Here the `..` left over by Number in `1..5` becomes DotDot.
  void Punct(Token& t) {
    char c = Peek();
    char n = Peek(1);
    auto two = [&](Tok k) { Advance(); Advance(); t.kind = k; };
    auto one = [&](Tok k) { Advance(); t.kind = k; };
    switch (c) {
      case '+': one(Tok::Plus); return;
      case '-': one(Tok::Minus); return;
      case '*': one(Tok::Star); return;
      case '/': one(Tok::Slash); return;
      case '=': one(Tok::Eq); return;
      case '<':
        if (n == '>') return two(Tok::Ne);
        if (n == '=') return two(Tok::Le);
        return one(Tok::Lt);
      case '>':
        if (n == '=') return two(Tok::Ge);
        return one(Tok::Gt);
      case '(': one(Tok::LParen); return;
      case ')': one(Tok::RParen); return;
      case '[': one(Tok::LBrack); return;
      case ']': one(Tok::RBrack); return;
      case '.':
        if (n == '.') return two(Tok::DotDot);
        return one(Tok::Dot);
      case ',': one(Tok::Comma); return;
      case ';': one(Tok::Semi); return;
      case ':':
        if (n == '=') return two(Tok::Assign);
        return one(Tok::Colon);
      case '^': one(Tok::Caret); return;
      case '@': one(Tok::At); return;
      default:
        throw LexError{Here(), "Unexpected character"};
    }
  }

  std::string_view src_;
  size_t at_ = 0;
  int line_ = 1;
  int col_ = 1;
};

}  // namespace

// The source need only live for the call, as the tokens hold their own strings.
std::vector<Token> Tokenize(std::string_view source) { return Lexer(source).Run(); }

std::string TokName(Tok kind) {
  switch (kind) {
    case Tok::End: return "end of file";
    case Tok::Ident: return "identifier";
    case Tok::IntLit: case Tok::FloatLit: return "number";
    case Tok::StrLit: return "string";
    case Tok::Plus: return "'+'";
    case Tok::Minus: return "'-'";
    case Tok::Star: return "'*'";
    case Tok::Slash: return "'/'";
    case Tok::Eq: return "'='";
    case Tok::Ne: return "'<>'";
    case Tok::Lt: return "'<'";
    case Tok::Le: return "'<='";
    case Tok::Gt: return "'>'";
    case Tok::Ge: return "'>='";
    case Tok::LParen: return "'('";
    case Tok::RParen: return "')'";
    case Tok::LBrack: return "'['";
    case Tok::RBrack: return "']'";
    case Tok::Dot: return "'.'";
    case Tok::DotDot: return "'..'";
    case Tok::Comma: return "','";
    case Tok::Semi: return "';'";
    case Tok::Colon: return "':'";
    case Tok::Assign: return "':='";
    case Tok::Caret: return "'^'";
    case Tok::At: return "'@'";
    default: break;
  }
  // Punctuation and literals have returned by now. What is left is found by its value in the key
  // word table, a linear search that is good enough for messages.
  for (const auto& [word, k] : Keywords()) {
    if (k == kind) {
      std::string upper = word;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return upper;
    }
  }
  return "token";
}

}  // namespace pascalscript
