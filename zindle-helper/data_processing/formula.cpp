// The metric formula language: one infix expression over event names and
// numbers. The whole usual operator set is recognised so that a formula using
// an operator we do not evaluate is reported by name instead of as a syntax
// error.

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <set>

#include "quarv-engine/util/quote/quote.h"
#include "zindle-helper/common/common.h"
#include "zindle-helper/data_processing/bounded_quote.h"
#include "zindle-helper/data_processing/sampling_config.h"

namespace zindle::data_processing {
namespace {

using common::Error;

// Op covers all operators and brackets, which are told apart by their text. Imag, String and Char
// are recognised only so that check can refuse them with a clear message.
enum class Tok { End, Name, Int, Float, Imag, String, Char, Op, Keyword };

// The text is the source spelling, with quotes and underscores still in it. The End token carries
// "EOF" so that error messages can print it like any other token.
struct Token {
  Tok kind = Tok::End;
  std::string text;
  std::size_t pos = 0;  // byte offset, reported 1-based
};

// Bytes from 0x80 up count as letters, so a UTF-8 name stays one token without being decoded. The
// parameter has to be unsigned: a signed char could never reach 0x80, which is why callers cast.
bool isLetter(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// None of these words can serve as an event name; parseSamplingFormula rejects them. The match
// respects letter case, so "For" is an ordinary name.
const std::set<std::string> kKeywords = {"break",  "case",   "chan",   "const", "continue", "default", "defer",
                                         "else",   "fallthrough", "for", "func", "go",       "goto",    "if",
                                         "import", "interface", "map",  "package", "range",  "return",  "select",
                                         "struct", "switch", "type",   "var"};

// The line is always given as 1 and the column counts bytes from the start of the whole formula,
// so offset 4 prints as "1:5" even after a line break.
[[noreturn]] void syntaxError(std::size_t pos, const std::string& what) {
  throw Error("invalid metric formula: 1:" + std::to_string(pos + 1) + ": " + what);
}

// Keeps a view of the formula, so the text must outlive the lexer; the tokens own copies. The
// position is not reset, so run is meant to be called once.
class Lexer {
public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Skips blanks and comments, then reads one token, until the text is used up. A line break ends
  // the expression only after a token that could be its last: "a +" followed by "b" on the next
  // line is fine, while "a" followed by "+ b" is an error at the plus sign. Trailing line breaks
  // do no harm, because the loop stops before looking for another token.
  std::vector<Token> run() {
    std::vector<Token> out;
    bool canEnd = false;   // a line break after this token ends the expression
    bool ended = false;
    while (true) {
      // White space, comments and line breaks.
      bool sawBreak = false;
      while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == ' ' || c == '\t' || c == '\r') {
          ++i_;
        } else if (c == '\n') {
          sawBreak = true;
          ++i_;
        } else if (s_.compare(i_, 2, "//") == 0) {
          while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        } else if (s_.compare(i_, 2, "/*") == 0) {
          std::size_t close = s_.find("*/", i_ + 2);
          if (close == std::string_view::npos) syntaxError(i_, "comment not terminated");
          // A block comment that spans lines acts as a line break.
          if (s_.substr(i_, close - i_).find('\n') != std::string_view::npos) sawBreak = true;
          i_ = close + 2;
        } else {
          break;
        }
      }
      if (sawBreak && canEnd) ended = true;
      // Must come before next, which reads the current character without a bounds check.
      if (i_ >= s_.size()) break;
      Token t = next();
      if (ended) syntaxError(t.pos, "unexpected " + t.text + " after the end of the expression");
      canEnd = t.kind == Tok::Name || t.kind == Tok::Int || t.kind == Tok::Float || t.kind == Tok::Imag ||
               t.kind == Tok::String || t.kind == Tok::Char || (t.kind == Tok::Op && (t.text == ")" || t.text == "]"));
      out.push_back(std::move(t));
    }
    // The parser relies on this final token to stop; without it peek would run off the end of the
    // list.
    out.push_back(Token{Tok::End, "EOF", s_.size()});
    return out;
  }

private:
  // Expects at least one character left, with blanks already skipped. Numbers are tried before
  // operators so that ".5" is a number, while a dot without a digit behind it becomes an operator.
  Token next() {
    std::size_t start = i_;
    auto c = static_cast<unsigned char>(s_[i_]);
    if (isLetter(c)) {
      while (i_ < s_.size() && (isLetter(static_cast<unsigned char>(s_[i_])) || isDigit(static_cast<unsigned char>(s_[i_])))) ++i_;
      std::string text(s_.substr(start, i_ - start));
      return Token{kKeywords.count(text) ? Tok::Keyword : Tok::Name, text, start};
    }
    if (isDigit(c) || (c == '.' && i_ + 1 < s_.size() && isDigit(static_cast<unsigned char>(s_[i_ + 1])))) return number();
    if (c == '"' || c == '`' || c == '\'') {
      char q = s_[i_++];
      while (i_ < s_.size() && s_[i_] != q) {
        // A backslash hides the next character, so an escaped quote does not close the literal;
        // backquoted text has no escapes. A backslash at the very end moves the position one past
        // the text, which is why the test below uses >= rather than ==.
        if (s_[i_] == '\\' && q != '`') ++i_;
        ++i_;
      }
      if (i_ >= s_.size()) syntaxError(start, "literal not terminated");
      ++i_;
      return Token{q == '\'' ? Tok::Char : Tok::String, std::string(s_.substr(start, i_ - start)), start};
    }
    // The two-character operators must come first, since the first match wins: otherwise "<<"
    // would be split into two "<" tokens.
    static const char* kOps[] = {"&^", "<<", ">>", "==", "!=", "<=", ">=", "&&", "||", "<-", "+", "-", "*",
                                 "/",  "%",  "&",  "|",  "^",  "<",  ">",  "!",  "~",  "(",  ")", "[", "]",
                                 "{",  "}",  ",",  ".",  ":",  ";",  "="};
    for (const char* op : kOps) {
      std::string_view o(op);
      if (s_.compare(i_, o.size(), o) == 0) {
        i_ += o.size();
        return Token{Tok::Op, std::string(o), start};
      }
    }
    syntaxError(start, "invalid character " + std::string(1, s_[i_]));
  }

  // Takes the longest run that looks like a number, then checks it as a whole. It does not compute
  // a value; that is left to readNumber.
  Token number() {
    std::size_t start = i_;
    auto digitsOf = [&](bool hex) {
      while (i_ < s_.size() && (s_[i_] == '_' || (hex ? isHex(static_cast<unsigned char>(s_[i_])) : isDigit(static_cast<unsigned char>(s_[i_]))))) ++i_;
    };
    Tok kind = Tok::Int;
    if (s_[i_] == '0' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X')) {
      i_ += 2;
      digitsOf(true);
      if (i_ < s_.size() && s_[i_] == '.') {
        kind = Tok::Float;
        ++i_;
        digitsOf(true);
      }
      // In hexadecimal "e" is a digit, so "0x1e3" is an integer and the exponent is marked by "p".
      // A fraction without one is refused.
      if (i_ < s_.size() && (s_[i_] == 'p' || s_[i_] == 'P')) {
        kind = Tok::Float;
        exponent();
      } else if (kind == Tok::Float) {
        syntaxError(start, "hexadecimal mantissa requires a 'p' exponent");
      }
    } else if (s_[i_] == '0' && i_ + 1 < s_.size() &&
               (s_[i_ + 1] == 'o' || s_[i_ + 1] == 'O' || s_[i_ + 1] == 'b' || s_[i_ + 1] == 'B')) {
      i_ += 2;
      // Any decimal digit is taken after an octal or binary prefix, because readNumber turns down
      // both notations anyway.
      digitsOf(false);
    } else {
      digitsOf(false);
      if (i_ < s_.size() && s_[i_] == '.') {
        kind = Tok::Float;
        ++i_;
        digitsOf(false);
      }
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        kind = Tok::Float;
        exponent();
      }
    }
    if (i_ < s_.size() && s_[i_] == 'i') {
      kind = Tok::Imag;
      ++i_;
    }
    std::string text(s_.substr(start, i_ - start));
    // Underscores must sit between digits (or after a base prefix).
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (text[k] != '_') continue;
      // The prefix letter is accepted so that "0x_1F" passes. "1__0" fails because the first
      // underscore is followed by another one.
      bool prevOk = k > 0 && (isHex(static_cast<unsigned char>(text[k - 1])) || text[k - 1] == 'x' || text[k - 1] == 'X' ||
                              text[k - 1] == 'o' || text[k - 1] == 'O' || text[k - 1] == 'b' || text[k - 1] == 'B');
      bool nextOk = k + 1 < text.size() && isHex(static_cast<unsigned char>(text[k + 1]));
      if (!prevOk || !nextOk) syntaxError(start, "'_' must separate successive digits");
    }
    // Without this "12abc" would fall apart into a number and a name, and the error would point at
    // the wrong thing.
    if (i_ < s_.size() && isLetter(static_cast<unsigned char>(s_[i_]))) syntaxError(start, "invalid number " + BoundedText(text + s_[i_]));
    return Token{kind, text, start};
  }

  // Called with the position on the exponent letter. It steps over the letter, an optional sign
  // and the digits; an error points at the letter, not at the start of the number.
  void exponent() {
    std::size_t at = i_++;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    std::size_t digits = i_;
    while (i_ < s_.size() && (isDigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    if (digits == i_) syntaxError(at, "exponent has no digits");
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Syntax tree of the full expression grammar; only part of it is accepted by
// the checker below.
struct Node {
  // Other stands for constructs that parse but that check always refuses: a leading "*",
  // selectors, calls and index expressions.
  enum class Kind { Name, Literal, Paren, Unary, Binary, Other } kind;
  Token tok;  // name, literal, or operator
  // b is set only for Binary, where a is the left operand. Names and literals have neither.
  std::unique_ptr<Node> a, b;
};

// A higher number binds tighter. 0 means the token is not a binary operator, which is how a
// closing bracket or comma ends an expression.
int precedence(const std::string& op) {
  if (op == "||") return 1;
  if (op == "&&") return 2;
  if (op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=") return 3;
  if (op == "+" || op == "-" || op == "|" || op == "^") return 4;
  if (op == "*" || op == "/" || op == "%" || op == "<<" || op == ">>" || op == "&" || op == "&^") return 5;
  return 0;
}

// Needs a token list that ends in End. Every take follows a check of the token's kind, so End
// itself is never consumed and peek stays inside the list.
class Parser {
public:
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

  std::unique_ptr<Node> parse() {
    auto e = binary(1);
    if (peek().kind != Tok::End) syntaxError(peek().pos, "unexpected " + peek().text + " after the expression");
    return e;
  }

private:
  const Token& peek() const { return t_[k_]; }
  Token take() { return t_[k_++]; }
  bool isOp(const char* op) const { return peek().kind == Tok::Op && peek().text == op; }

  // Precedence climbing: the right side is parsed one level higher, so operators of equal rank
  // group to the left. In "a - b - c" the inner call reads only b, and the loop then builds (a -
  // b) - c. In "a + b * c" the inner call runs at level 5 and takes b * c as the right side.
  std::unique_ptr<Node> binary(int minPrec) {
    auto left = unary();
    while (peek().kind == Tok::Op) {
      int p = precedence(peek().text);
      if (p == 0 || p < minPrec) break;
      Token op = take();
      auto right = binary(p + 1);
      auto n = std::make_unique<Node>(Node{Node::Kind::Binary, op, std::move(left), std::move(right)});
      left = std::move(n);
    }
    return left;
  }

  // Calls itself for the operand, so signs can be stacked, and binds tighter than any binary
  // operator: "-a * b" is (-a) * b.
  std::unique_ptr<Node> unary() {
    if (peek().kind == Tok::Op) {
      const std::string& op = peek().text;
      if (op == "+" || op == "-" || op == "!" || op == "^" || op == "&" || op == "~" || op == "<-") {
        Token t = take();
        return std::make_unique<Node>(Node{Node::Kind::Unary, t, unary(), nullptr});
      }
      if (op == "*") {
        Token t = take();
        return std::make_unique<Node>(Node{Node::Kind::Other, t, unary(), nullptr});
      }
    }
    return primary();
  }

  std::unique_ptr<Node> primary() {
    std::unique_ptr<Node> e;
    const Token& t = peek();
    if (t.kind == Tok::Name) {
      e = std::make_unique<Node>(Node{Node::Kind::Name, take(), nullptr, nullptr});
    } else if (t.kind == Tok::Int || t.kind == Tok::Float || t.kind == Tok::Imag || t.kind == Tok::String ||
               t.kind == Tok::Char) {
      e = std::make_unique<Node>(Node{Node::Kind::Literal, take(), nullptr, nullptr});
    } else if (isOp("(")) {
      Token open = take();
      auto inner = binary(1);
      if (!isOp(")")) syntaxError(peek().pos, "expected ')', found " + peek().text);
      take();
      e = std::make_unique<Node>(Node{Node::Kind::Paren, open, std::move(inner), nullptr});
    } else {
      syntaxError(t.pos, "expected operand, found " + t.text);
    }
    // Selectors, calls and index expressions parse but are not allowed.
    while (true) {
      if (isOp(".")) {
        Token dot = take();
        if (peek().kind != Tok::Name) syntaxError(peek().pos, "expected selector, found " + peek().text);
        take();
        e = std::make_unique<Node>(Node{Node::Kind::Other, dot, std::move(e), nullptr});
      } else if (isOp("(")) {
        // The arguments are parsed only to find syntax errors and are then dropped, since the call
        // as a whole will be refused. A trailing comma is accepted.
        Token open = take();
        while (!isOp(")")) {
          binary(1);
          if (isOp(",")) {
            take();
            continue;
          }
          if (!isOp(")")) syntaxError(peek().pos, "expected ')', found " + peek().text);
        }
        take();
        e = std::make_unique<Node>(Node{Node::Kind::Other, open, std::move(e), nullptr});
      } else if (isOp("[")) {
        Token open = take();
        binary(1);
        if (!isOp("]")) syntaxError(peek().pos, "expected ']', found " + peek().text);
        take();
        e = std::make_unique<Node>(Node{Node::Kind::Other, open, std::move(e), nullptr});
      } else {
        break;
      }
    }
    return e;
  }

  std::vector<Token> t_;
  std::size_t k_ = 0;
};

// Strips the underscores and lets strtod do the conversion, so "1_000" gives 1000 and "0x1p4"
// gives 16. Hexadecimal integers and the 0o and 0b forms return false. On failure out keeps its
// old value.
bool readNumber(const std::string& literal, double& out) {
  std::string text;
  for (char c : literal)
    if (c != '_') text.push_back(c);
  bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // strtod would accept "0x1F", so plain hexadecimal has to be turned away before the call.
  if (hex && text.find_first_of("pP") == std::string::npos) return false;
  if (!hex && text.size() > 1 && text[0] == '0' &&
      (text[1] == 'o' || text[1] == 'O' || text[1] == 'b' || text[1] == 'B'))
    return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Leftover characters mean the literal was not fully understood, and a value too large for a
  // double, such as "1e999", comes back as infinity.
  if (end == nullptr || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Walks the syntax tree and builds the expression that is handed out, collecting event names on
// the way. The first unsupported construct throws.
std::unique_ptr<FormulaExpr> check(const Node& n, std::set<std::string>& names) {
  auto out = std::make_unique<FormulaExpr>();
  switch (n.kind) {
    case Node::Kind::Name:
      names.insert(n.tok.text);
      out->kind = FormulaExpr::Kind::Name;
      out->text = n.tok.text;
      return out;
    case Node::Kind::Binary:
      // The operator is checked before its operands, so the outermost unsupported one is reported:
      // "a % b && c" complains about "&&".
      if (n.tok.text != "+" && n.tok.text != "-" && n.tok.text != "*" && n.tok.text != "/")
        throw Error("unsupported metric operator " + n.tok.text);
      out->kind = FormulaExpr::Kind::Binary;
      out->text = n.tok.text;
      out->left = check(*n.a, names);
      out->right = check(*n.b, names);
      return out;
    case Node::Kind::Paren:
      out->kind = FormulaExpr::Kind::Paren;
      out->left = check(*n.a, names);
      return out;
    case Node::Kind::Literal:
      if (n.tok.kind != Tok::Int && n.tok.kind != Tok::Float)
        throw Error("only numeric literals are allowed in metric formulas");
      if (!readNumber(n.tok.text, out->number)) throw Error("invalid numeric literal " + QuoteBounded(n.tok.text));
      out->kind = FormulaExpr::Kind::Number;
      out->text = n.tok.text;
      return out;
    case Node::Kind::Unary:
      if (n.tok.text != "+" && n.tok.text != "-") throw Error("unsupported unary operator " + n.tok.text);
      out->kind = FormulaExpr::Kind::Unary;
      out->text = n.tok.text;
      out->left = check(*n.a, names);
      return out;
    case Node::Kind::Other:
      break;
  }
  // Reached only for Other; each remaining kind has returned or thrown by now.
  throw Error("metric formulas only support event names, numbers, parentheses and + - * /");
}

}  // namespace

// Runs lexer, parser and check in turn, each throwing Error on its own kind of mistake. An empty
// formula yields only the End token and fails as "expected operand, found EOF".
ParsedFormula parseSamplingFormula(std::string_view formula) {
  Lexer lexer(formula);
  auto tokens = lexer.run();
  // Done before parsing, so a keyword is named as such instead of showing up as a missing operand.
  for (const auto& t : tokens)
    if (t.kind == Tok::Keyword) syntaxError(t.pos, "unexpected keyword " + t.text);
  Parser parser(std::move(tokens));
  auto tree = parser.parse();
  std::set<std::string> names;
  ParsedFormula out;
  out.expr = check(*tree, names);
  // The set makes the names sorted and unique: "b + a + b" gives a, b.
  out.names.assign(names.begin(), names.end());
  return out;
}

}  // namespace zindle::data_processing
