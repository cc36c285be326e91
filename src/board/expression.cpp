/*
 * Evaluates an expression given as text, without building a tree. The Lexer first turns the whole
 * text into tokens, replacing names with values from the variables object, and closes the list
 * with an End token. The Parser then walks that list by recursive descent and computes as it goes,
 * with kLevels setting the precedence. Values are booleans, 64-bit integers, floating-point
 * numbers or texts, and integer arithmetic that does not fit continues in floating point. The
 * first failure ends the evaluation and is returned as the error.
 */
#include "board/expression.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace vm::board {
namespace {

// Nesting beyond this fails instead of exhausting the stack on hostile input.
constexpr int kMaxDepth = 100;

// 2^63 as a double: the first value above the int64 range.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Offsets count from 0 inside the code but from 1 in messages: offset 0 reads as "position 1".
std::string At(size_t pos) { return " at position " + std::to_string(pos + 1); }

enum class Tok { Value, Op, End };

struct Token {
  Tok kind = Tok::End;
  ExprValue value;   // for Tok::Value
  std::string text;  // the source text of the token
  size_t pos = 0;    // 0-based offset in the expression
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

// Operators, longest first so "<<" wins over "<".
constexpr std::array<std::string_view, 23> kOperators = {"<<", ">>", "<=", ">=", "==", "!=", "&&", "||",
                                                         "+",  "-",  "*",  "/",  "%",  "<",  ">",  "&",
                                                         "^",  "|",  "!",  "~",  "?",  ":",  "("};

class Lexer {
 public:
  Lexer(std::string_view s, const json::Value* vars) : s_(s), vars_(vars) {}

  // The whole text is scanned before anything is evaluated, so an unknown name or a malformed
  // number fails even in an operand that short-circuiting would skip: "true || x" is an error when
  // there is no variable x.
  Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    while (true) {
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      // A dot starts a number only when a digit follows: ".5" is a number, while a lone "." falls
      // through to Operator, which refuses it.
      Result<Token> tok = IsDigit(c) || (c == '.' && i_ + 1 < s_.size() && IsDigit(s_[i_ + 1])) ? Number()
                          : IsNameStart(c)                                                      ? Name()
                          : c == '$'                                                            ? Variable()
                          : c == '"' || c == '\''                                               ? Text()
                                                                                                : Operator();
      if (!tok.ok()) return tok.error();
      out.push_back(std::move(*tok));
    }
    // A default token has kind End. It is the sentinel that lets Peek read without a bounds check:
    // the parser steps over Value and Op tokens only, so its index never passes this one.
    Token end;
    end.pos = s_.size();
    out.push_back(std::move(end));
    return out;
  }

 private:
  // Expects i_ to stand just past the token already, since the source text is cut from start up to
  // i_.
  Token Make(ExprValue v, size_t start) {
    Token t;
    t.kind = Tok::Value;
    t.value = std::move(v);
    t.text = std::string(s_.substr(start, i_ - start));
    t.pos = start;
    return t;
  }

  Result<Token> Number() {
    size_t start = i_;
    if (s_[i_] == '0' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X')) {
      i_ += 2;
      size_t digits = i_;
      while (i_ < s_.size() && IsHex(s_[i_])) ++i_;
      // Refuses "0x" without digits, "0x1G" and "0x1.5".
      if (i_ == digits || (i_ < s_.size() && (IsNameChar(s_[i_]) || s_[i_] == '.'))) return Malformed(start);
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(s_.data() + digits, s_.data() + i_, n, 16);
      // Unlike a decimal literal, a hexadecimal one has no floating-point fallback:
      // 0x7FFFFFFFFFFFFFFF is the largest accepted, and 0x8000000000000000 fails.
      if (ec != std::errc() || p != s_.data() + i_)
        return Error("integer literal '" + std::string(s_.substr(start, i_ - start)) + "' out of range" + At(start));
      return Make(ExprValue{n}, start);
    }
    bool real = false;
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      real = true;
      ++i_;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      real = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      size_t digits = i_;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
      // An exponent needs at least one digit, so "1e" and "1e+" are malformed.
      if (i_ == digits) return Malformed(start);
    }
    // Keeps "12ab" and "1.2.3" from being split into two tokens, which would give a less helpful
    // error later.
    if (i_ < s_.size() && (IsNameChar(s_[i_]) || s_[i_] == '.')) return Malformed(start);
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!real) {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(first, last, n);
      if (ec == std::errc() && p == last) return Make(ExprValue{n}, start);
      // Too large for an integer: continue as a floating-point number below.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || p != last || !std::isfinite(d))
      return Error("number '" + std::string(s_.substr(start, i_ - start)) + "' out of range" + At(start));
    return Make(ExprValue{d}, start);
  }

  // Reads on over name characters and dots so that the message quotes the whole word, "12ab"
  // rather than "12".
  Error Malformed(size_t start) {
    while (i_ < s_.size() && (IsNameChar(s_[i_]) || s_[i_] == '.')) ++i_;
    return Error("malformed number '" + std::string(s_.substr(start, i_ - start)) + "'" + At(start));
  }

  Result<Token> Name() {
    size_t start = i_;
    while (i_ < s_.size() && IsNameChar(s_[i_])) ++i_;
    std::string_view name = s_.substr(start, i_ - start);
    // These two words are matched before the lookup, so a variable called "true" or "false" is
    // never read.
    if (name == "true") return Make(ExprValue{true}, start);
    if (name == "false") return Make(ExprValue{false}, start);
    if (vars_ != nullptr && vars_->is_object()) {
      auto it = vars_->find(std::string(name));
      if (it != vars_->end()) {
        // A variable is inserted as a finished value and its text is not parsed again: with x
        // holding the text "1+2", x is that text and not 3.
        std::optional<ExprValue> v = FromJson(*it);
        if (!v) return Error("variable '" + std::string(name) + "' is not a number, boolean or text" + At(start));
        return Make(std::move(*v), start);
      }
    }
    return Error("unknown name '" + std::string(name) + "'" + At(start));
  }

  // Fails whatever the variables hold; the characters after "$" are read just to name the word in
  // the message.
  Result<Token> Variable() {
    size_t start = i_++;
    while (i_ < s_.size() && IsNameChar(s_[i_])) ++i_;
    return Error("unknown variable '" + std::string(s_.substr(start, i_ - start)) + "'" + At(start));
  }

  Result<Token> Text() {
    size_t start = i_;
    char quote = s_[i_++];
    std::string out;
    // The other kind of quote may stand inside unescaped. After a backslash, n, t and r become
    // control characters and any other character stands for itself, which is how a text can hold
    // its own quote or a backslash.
    while (i_ < s_.size() && s_[i_] != quote) {
      char c = s_[i_++];
      if (c == '\\' && i_ < s_.size()) {
        char e = s_[i_++];
        c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      }
      out.push_back(c);
    }
    if (i_ >= s_.size()) return Error("unterminated text" + At(start));
    ++i_;  // closing quote
    return Make(ExprValue{std::move(out)}, start);
  }

  Result<Token> Operator() {
    size_t start = i_;
    std::string_view rest = s_.substr(i_);
    // Matched by hand because kOperators does not hold the closing parenthesis.
    if (rest[0] == ')') {
      ++i_;
      Token t;
      t.kind = Tok::Op;
      t.text = ")";
      t.pos = start;
      return t;
    }
    for (std::string_view op : kOperators) {
      if (rest.substr(0, op.size()) == op) {
        i_ += op.size();
        Token t;
        t.kind = Tok::Op;
        t.text = std::string(op);
        t.pos = start;
        return t;
      }
    }
    // The conversion to unsigned keeps bytes from 0x80 up from turning negative, which would break
    // the range test and the index into kHex. Bytes outside printable ASCII are shown in
    // hexadecimal.
    unsigned char c = static_cast<unsigned char>(rest[0]);
    if (c >= 0x20 && c < 0x7f) return Error(std::string("unexpected character '") + rest[0] + "'" + At(start));
    static constexpr char kHex[] = "0123456789ABCDEF";
    return Error(std::string("unexpected byte 0x") + kHex[c >> 4] + kHex[c & 15] + At(start));
  }

  static std::optional<ExprValue> FromJson(const json::Value& v) {
    if (v.is_boolean()) return ExprValue{v.get<bool>()};
    // Handled apart from signed integers because a value above the int64 maximum would not fit:
    // 9223372036854775808 becomes a floating-point value, 5 stays an integer.
    if (v.is_number_unsigned()) {
      std::uint64_t u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return ExprValue{static_cast<double>(u)};
      return ExprValue{static_cast<std::int64_t>(u)};
    }
    if (v.is_number_integer()) return ExprValue{v.get<std::int64_t>()};
    if (v.is_number_float()) {
      double d = v.get<double>();
      // Infinity and NaN are refused here, so they cannot enter through a variable.
      if (!std::isfinite(d)) return std::nullopt;
      return ExprValue{d};
    }
    if (v.is_string()) return ExprValue{v.get<std::string>()};
    return std::nullopt;
  }

  std::string_view s_;
  const json::Value* vars_;
  size_t i_ = 0;
};

// ---- Value helpers ----

bool IsText(const ExprValue& v) { return std::holds_alternative<std::string>(v); }

Error NotOnText(std::string_view op) { return Error("operator '" + std::string(op) + "' not defined on text"); }

// A number operand: booleans are 0 and 1.
struct Num {
  // Tells which of i and d holds the number; ToNum leaves the other at 0.
  bool is_int = true;
  std::int64_t i = 0;
  double d = 0;
  double AsDouble() const { return is_int ? static_cast<double>(i) : d; }
};

Result<Num> ToNum(const ExprValue& v, std::string_view op) {
  if (const bool* b = std::get_if<bool>(&v)) return Num{true, *b ? 1 : 0, 0};
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return Num{true, *i, 0};
  if (const double* d = std::get_if<double>(&v)) return Num{false, 0, *d};
  return NotOnText(op);
}

// The integer value of an operand of a bitwise operator: numbers are truncated toward zero.
Result<std::int64_t> ToInt(const ExprValue& v, std::string_view op) {
  Result<Num> n = ToNum(v, op);
  if (!n.ok()) return n.error();
  if (n->is_int) return n->i;
  double t = std::trunc(n->d);
  // Checked before the cast, which is undefined for a value outside the range. The lower bound
  // itself fits an int64, the upper does not, and the negated form also refuses NaN. For example,
  // -3.7 passes as -3.
  if (!(t >= -kTwoPow63 && t < kTwoPow63)) return Error("operand of '" + std::string(op) + "' out of integer range");
  return static_cast<std::int64_t>(t);
}

// Zero and false are false and other numbers are true; a text is an error, even an empty one.
Result<bool> Truth(const ExprValue& v, std::string_view op) {
  Result<Num> n = ToNum(v, op);
  if (!n.ok()) return n.error();
  return n->is_int ? n->i != 0 : n->d != 0;
}

// Gate for the floating-point results of Arithmetic: 1e308 * 10 fails here instead of passing
// infinity on.
Result<ExprValue> Real(double d) {
  if (!std::isfinite(d)) return Error("numeric overflow");
  return ExprValue{d};
}

Result<ExprValue> Arithmetic(const std::string& op, const ExprValue& l, const ExprValue& r) {
  Result<Num> a = ToNum(l, op);
  if (!a.ok()) return a.error();
  Result<Num> b = ToNum(r, op);
  if (!b.ok()) return b.error();
  const bool ints = a->is_int && b->is_int;
  const double x = a->AsDouble();
  const double y = b->AsDouble();
  std::int64_t out = 0;
  if (op == "+") {
    // Booleans count as integers, so true + true is 2. On overflow the sum is redone in floating
    // point: 9223372036854775807 + 1 gives 9223372036854775808.0.
    if (ints && !__builtin_add_overflow(a->i, b->i, &out)) return ExprValue{out};
    return Real(x + y);
  }
  if (op == "-") {
    if (ints && !__builtin_sub_overflow(a->i, b->i, &out)) return ExprValue{out};
    return Real(x - y);
  }
  if (op == "*") {
    if (ints && !__builtin_mul_overflow(a->i, b->i, &out)) return ExprValue{out};
    return Real(x * y);
  }
  const bool zero = b->is_int ? b->i == 0 : b->d == 0;
  // Covers both "/" and "%", and must come before the integer remainders below, which are
  // undefined for a zero divisor.
  if (zero) return Error("division by zero");
  if (op == "/") {
    // INT64_MIN / -1 does not fit; it continues as a floating-point number.
    const bool fits = !(a->i == std::numeric_limits<std::int64_t>::min() && b->i == -1);
    // The result stays an integer only when the division is exact: 6 / 3 is the integer 2, 7 / 2
    // is 3.5. The fits test must precede the remainder, which would itself overflow for that pair.
    if (ints && fits && a->i % b->i == 0) return ExprValue{a->i / b->i};
    return Real(x / y);
  }
  // "%"
  if (ints) return ExprValue{b->i == -1 ? std::int64_t{0} : a->i % b->i};
  // The sign follows the left operand, as with the integer remainder: -7.5 % 2 is -1.5 and -7 % 3
  // is -1.
  return Real(std::fmod(x, y));
}

Result<ExprValue> Bitwise(const std::string& op, const ExprValue& l, const ExprValue& r) {
  Result<std::int64_t> a = ToInt(l, op);
  if (!a.ok()) return a.error();
  Result<std::int64_t> b = ToInt(r, op);
  if (!b.ok()) return b.error();
  if (op == "|") return ExprValue{*a | *b};
  if (op == "&") return ExprValue{*a & *b};
  if (op == "^") return ExprValue{*a ^ *b};
  // Only shifts get this far. A negative count or one above 63 would be undefined for a 64-bit
  // value.
  if (*b < 0 || *b > 63) return Error("shift count " + std::to_string(*b) + " out of range");
  // Shifting the unsigned form drops the bits that leave the top without signed overflow: 1 << 63
  // gives the smallest int64.
  if (op == "<<") return ExprValue{static_cast<std::int64_t>(static_cast<std::uint64_t>(*a) << *b)};
  return ExprValue{*a >> *b};  // arithmetic shift
}

// -1, 0, 1 for l < r, l == r, l > r.
Result<int> Compare(const std::string& op, const ExprValue& l, const ExprValue& r) {
  // Texts compare character by character, so "10" is less than "9". Text against a number is an
  // error even for "==" and "!=".
  if (IsText(l) || IsText(r)) {
    if (!IsText(l) || !IsText(r)) return Error("cannot compare text with number using '" + op + "'");
    int c = std::get<std::string>(l).compare(std::get<std::string>(r));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // Unpacking without a check is valid because ToNum fails only on text, which was dealt with
  // above.
  Num a = *ToNum(l, op);
  Num b = *ToNum(r, op);
  // Integers are compared as integers because a double cannot tell 9007199254740993 from
  // 9007199254740992.
  if (a.is_int && b.is_int) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
  double x = a.AsDouble(), y = b.AsDouble();
  return x < y ? -1 : x > y ? 1 : 0;
}

Result<ExprValue> Relation(const std::string& op, const ExprValue& l, const ExprValue& r) {
  Result<int> c = Compare(op, l, r);
  if (!c.ok()) return c.error();
  bool v = op == "=="   ? *c == 0
           : op == "!=" ? *c != 0
           : op == "<"  ? *c < 0
           : op == "<=" ? *c <= 0
           : op == ">"  ? *c > 0
                        : *c >= 0;
  return ExprValue{v};
}

// ---- Parser ----

// Binary levels from loosest to tightest; && and || are handled apart for short-circuiting.
struct Level {
  // Slots a level does not use stay empty, and Binary skips them when matching.
  std::array<std::string_view, 4> ops;
  Result<ExprValue> (*apply)(const std::string&, const ExprValue&, const ExprValue&);
};
// The index is the level number passed to Binary, so the order of the rows is the precedence.
// Comparisons bind tighter than "&", "^" and "|": 6 & 2 == 2 is 6 & (2 == 2), which gives 0.
const std::array<Level, 10> kLevels = {{
    {{"||"}, nullptr},
    {{"&&"}, nullptr},
    {{"|"}, Bitwise},
    {{"^"}, Bitwise},
    {{"&"}, Bitwise},
    {{"==", "!="}, Relation},
    {{"<", "<=", ">", ">="}, Relation},
    {{"<<", ">>"}, Bitwise},
    {{"+", "-"}, Arithmetic},
    {{"*", "/", "%"}, Arithmetic},
}};

// Evaluates while parsing. Operands that short-circuiting skips are parsed with live == false:
// they must still be well-formed, but nothing in them is computed, so they cannot fail at run time.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  Result<ExprValue> Run() {
    if (Peek().kind == Tok::End) return Error("empty expression");
    Result<ExprValue> v = Conditional(true);
    if (!v.ok()) return v;
    // A complete expression must be followed by End: "1 2" stops here with "unexpected '2'".
    const Token& t = Peek();
    if (t.kind != Tok::End) {
      if (t.kind == Tok::Op && t.text == ")") return Error("unbalanced ')'" + At(t.pos));
      return Error("unexpected '" + t.text + "'" + At(t.pos));
    }
    return v;
  }

 private:
  // Lowers the depth again on each way out of the scope, the early error returns included.
  struct DepthGuard {
    explicit DepthGuard(int& d) : d_(d) { ++d_; }
    ~DepthGuard() { --d_; }
    int& d_;
  };

  const Token& Peek() const { return toks_[i_]; }
  bool IsOp(std::string_view op) const { return Peek().kind == Tok::Op && Peek().text == op; }

  // Placeholder for a conditional that was parsed but not evaluated; its value is not used.
  static ExprValue Dead() { return ExprValue{std::int64_t{0}}; }

  Result<ExprValue> Conditional(bool live) {
    // A parenthesis or a branch of "?:" comes back through here and counts as one level, though it
    // costs a call for each precedence level as well.
    DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) return Error("expression nested too deeply");
    Result<ExprValue> cond = Binary(0, live);
    if (!cond.ok() || !IsOp("?")) return cond;
    size_t qpos = Peek().pos;
    ++i_;
    bool pick = false;
    if (live) {
      Result<bool> t = Truth(*cond, "?:");
      if (!t.ok()) return t.error();
      pick = *t;
    }
    // Both branches are parsed, to check them and move past them, but only the chosen one is live:
    // 1 ? 2 : 1/0 gives 2. Because each branch is a full Conditional, chains group to the right.
    Result<ExprValue> yes = Conditional(live && pick);
    if (!yes.ok()) return yes;
    if (!IsOp(":")) return Error("missing ':' for '?'" + At(qpos));
    ++i_;
    Result<ExprValue> no = Conditional(live && !pick);
    if (!no.ok()) return no;
    if (!live) return Dead();
    return pick ? yes : no;
  }

  Result<ExprValue> Binary(size_t level, bool live) {
    if (level == kLevels.size()) return Unary(live);
    const Level& lv = kLevels[level];
    // Operands come from the next tighter level and the loop folds them from the left: 10 - 4 - 3
    // is (10 - 4) - 3, which is 3.
    Result<ExprValue> left = Binary(level + 1, live);
    if (!left.ok()) return left;
    while (Peek().kind == Tok::Op) {
      const std::string op = Peek().text;
      bool match = false;
      for (std::string_view o : lv.ops) match = match || (!o.empty() && o == op);
      if (!match) break;
      ++i_;
      if (lv.apply == nullptr) {  // && or ||
        bool lt = false;
        if (live) {
          Result<bool> t = Truth(*left, op);
          if (!t.ok()) return t.error();
          lt = *t;
        }
        // A false left side settles "&&" and a true one settles "||"; the right side is then
        // parsed without being evaluated, so 0 && 1/0 is false. The result is a boolean, not the
        // operand: 5 || 0 gives true.
        const bool decided = op == "&&" ? !lt : lt;
        Result<ExprValue> right = Binary(level + 1, live && !decided);
        if (!right.ok()) return right;
        if (!live) continue;
        if (decided) {
          left = ExprValue{lt};
          continue;
        }
        Result<bool> rt = Truth(*right, op);
        if (!rt.ok()) return rt.error();
        left = ExprValue{*rt};
        continue;
      }
      Result<ExprValue> right = Binary(level + 1, live);
      if (!right.ok()) return right;
      if (!live) continue;
      left = lv.apply(op, *left, *right);
      // Checked before the next turn of the loop, which reads the value of left.
      if (!left.ok()) return left;
    }
    return left;
  }

  Result<ExprValue> Unary(bool live) {
    if (IsOp("-") || IsOp("+") || IsOp("!") || IsOp("~")) {
      const std::string op = Peek().text;
      ++i_;
      // Prefix operators recurse without passing through Conditional, so a long run of them needs
      // its own depth count.
      DepthGuard guard(depth_);
      if (depth_ > kMaxDepth) return Error("expression nested too deeply");
      Result<ExprValue> v = Unary(live);
      if (!v.ok() || !live) return v;
      if (op == "!") {
        Result<bool> t = Truth(*v, op);
        if (!t.ok()) return t.error();
        return ExprValue{!*t};
      }
      if (op == "~") {
        Result<std::int64_t> n = ToInt(*v, op);
        if (!n.ok()) return n.error();
        return ExprValue{~*n};
      }
      Result<Num> n = ToNum(*v, op);
      if (!n.ok()) return n.error();
      // Not a plain pass-through: a boolean becomes an integer, so +true is 1.
      if (op == "+") return n->is_int ? ExprValue{n->i} : ExprValue{n->d};
      if (!n->is_int) return ExprValue{-n->d};
      // The negation of the smallest int64 does not fit, so it becomes 2^63 in floating point.
      if (n->i == std::numeric_limits<std::int64_t>::min()) return ExprValue{kTwoPow63};
      return ExprValue{-n->i};
    }
    return Primary(live);
  }

  Result<ExprValue> Primary(bool live) {
    const Token& t = Peek();
    if (t.kind == Tok::Value) {
      ++i_;
      return t.value;
    }
    if (t.kind == Tok::End) return Error("unexpected end of expression");
    if (t.text == "(") {
      size_t open = t.pos;
      ++i_;
      // Parentheses restart at the loosest level, so they may hold a whole conditional, and they
      // pass live on unchanged.
      Result<ExprValue> v = Conditional(live);
      if (!v.ok()) return v;
      if (!IsOp(")")) return Error("missing ')' for '('" + At(open));
      ++i_;
      return v;
    }
    if (t.text == ")") return Error("unbalanced ')'" + At(t.pos));
    return Error("unexpected '" + t.text + "'" + At(t.pos));
  }

  std::vector<Token> toks_;
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

// Without variables, "true" and "false" are the only names accepted.
Result<ExprValue> EvaluateExpression(std::string_view text) {
  Result<std::vector<Token>> toks = Lexer(text, nullptr).Run();
  if (!toks.ok()) return toks.error();
  return Parser(std::move(*toks)).Run();
}

// When `variables` is not an object, names are refused as unknown, just as in the overload without
// it. The object is read only during the lexer run.
Result<ExprValue> EvaluateExpression(std::string_view text, const json::Value& variables) {
  Result<std::vector<Token>> toks = Lexer(text, &variables).Run();
  if (!toks.ok()) return toks.error();
  return Parser(std::move(*toks)).Run();
}

}  // namespace vm::board
