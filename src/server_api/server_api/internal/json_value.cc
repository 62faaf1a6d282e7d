/*
 * Turns JSON text into a JSONValue tree, writes such a tree back as text, and compares number
 * literals without converting them to floating point. ParseJSON runs a recursive-descent Parser:
 * Document calls Value, which picks a routine by the first character, and Object and Array call
 * Value again one level deeper. The parsing routines share the cursor pos_ and leave it just past
 * what they consumed. A null Error means success, and the first failure goes straight up to the
 * caller. Write walks a finished tree, while SameNumber reduces two literals to Decimal and needs
 * no tree.
 */
#include "server_api/server_api/internal/json_value.h"

#include <cstdint>

#include "core/jsonquote/jsonquote.h"

namespace lumora::server_api::internal {
namespace {

// Bounds the recursion of Value, so deeply nested input ends in an error and not in unbounded
// stack use. The outermost value has depth 0: a value at depth 512 still passes, one at 513 fails.
constexpr int kMaxDepth = 512;

// Good for one Document call, since nothing sets pos_ back to 0. s_ is a view, so the text must
// outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<JSONValue> Document() {
    JSONValue v;
    RETURN_IF_ERROR(Value(v, 0));
    SkipSpace();
    if (pos_ != s_.size()) return Fail(Err("invalid character after top-level value"));
    return v;
  }

 private:
  Error Err(std::string_view what) const { return errors::Newf("{} at offset {}", what, pos_); }
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // substr clips at the end of the text, so a cut-off "tru" compares unequal and pos_ stays put.
  // Nothing checks what follows the word: "truex" consumes "true" and the caller then rejects the
  // x.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Needs a freshly constructed v: the branch for false does not write boolean, and the one for
  // null writes nothing at all.
  Error Value(JSONValue& v, int depth) {
    if (depth > kMaxDepth) return Err("exceeded max depth");
    SkipSpace();
    if (pos_ >= s_.size()) return errors::New("unexpected end of JSON input");
    char c = s_[pos_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v.kind = JSONValue::Kind::kString;
      return String(v.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(v);
    if (Literal("true")) {
      v.kind = JSONValue::Kind::kBool;
      v.boolean = true;
      return nullptr;
    }
    if (Literal("false")) {
      v.kind = JSONValue::Kind::kBool;
      return nullptr;
    }
    if (Literal("null")) return nullptr;
    return Err("invalid character looking for beginning of value");
  }

  // Entered with pos_ on the '{'. The empty object is settled before the loop, so after a comma
  // the loop insists on another key and {"a":1,} fails.
  Error Object(JSONValue& v, int depth) {
    v.kind = JSONValue::Kind::kObject;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return nullptr;
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return errors::New("unexpected end of JSON input");
      if (s_[pos_] != '"') return Err("invalid character looking for beginning of object key");
      std::string key;
      RETURN_IF_ERROR(String(key));
      SkipSpace();
      if (pos_ >= s_.size()) return errors::New("unexpected end of JSON input");
      if (s_[pos_] != ':') return Err("invalid character after object key");
      ++pos_;
      JSONValue member;
      RETURN_IF_ERROR(Value(member, depth + 1));
      v.members.insert_or_assign(std::move(key), std::move(member));
      SkipSpace();
      if (pos_ >= s_.size()) return errors::New("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return nullptr;
      }
      return Err("invalid character after object key:value pair");
    }
  }

  // Same shape as Object: after a comma the loop calls Value, which has no case for ']', so [1,]
  // fails.
  Error Array(JSONValue& v, int depth) {
    v.kind = JSONValue::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return nullptr;
    }
    for (;;) {
      JSONValue element;
      RETURN_IF_ERROR(Value(element, depth + 1));
      v.elements.push_back(std::move(element));
      SkipSpace();
      if (pos_ >= s_.size()) return errors::New("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return nullptr;
      }
      return Err("invalid character after array element");
    }
  }

  // Checks the grammar by moving pos_, then copies the source slice unchanged, so "1.50" stays
  // "1.50". Value calls this only with a '-' or a digit at pos_, which is why the first read needs
  // no bounds test.
  Error Number(JSONValue& v) {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t n = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_, ++n;
      return n;
    };
    if (s_[pos_] == '-') ++pos_;
    // A leading zero must stand alone: in "01" the scan stops after the 0, and the caller rejects
    // the left-over 1.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Err("invalid character in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Err("invalid character after decimal point in numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Err("invalid character in exponent of numeric literal");
    }
    v.kind = JSONValue::Kind::kNumber;
    v.text = std::string(s_.substr(start, pos_ - start));
    return nullptr;
  }

  // The length is tested once for all four digits, so the loop can read without further bounds
  // tests. Each digit shifts the earlier ones up four bits: "00e9" gives 0xE9.
  Error Hex4(std::uint32_t& out) {
    if (pos_ + 4 > s_.size()) return errors::New("unexpected end of JSON input");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return Err("invalid character in \\u hexadecimal character escape");
    }
    return nullptr;
  }

  Error String(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return errors::New("unexpected end of JSON input");
      // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative and
      // fail the control character test below.
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return nullptr;
      }
      if (c < 0x20) return Err("invalid character in string literal");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) return errors::New("unexpected end of JSON input");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          RETURN_IF_ERROR(Hex4(cp));
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t low = 0;
            RETURN_IF_ERROR(Hex4(low));
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            // A half without its partner has no valid UTF-8 form, so the replacement character
            // stands in for it.
            cp = 0xFFFD;
          }
          AppendUTF8(out, cp);
          break;
        }
        default: return Err("invalid character in string escape code");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

void WriteString(std::string& out, const std::string& s) {
  core::jsonquote::Append(out, s, core::jsonquote::Style::kMinimal);
}

// Numbers go out as their stored text, so parsing and writing again loses no digits. The recursion
// is as deep as the tree.
void Write(std::string& out, const JSONValue& v) {
  switch (v.kind) {
    case JSONValue::Kind::kNull: out += "null"; break;
    case JSONValue::Kind::kBool: out += v.boolean ? "true" : "false"; break;
    case JSONValue::Kind::kNumber: out += v.text; break;
    case JSONValue::Kind::kString: WriteString(out, v.text); break;
    case JSONValue::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const JSONValue& e : v.elements) {
        if (!first) out += ',';
        first = false;
        Write(out, e);
      }
      out += ']';
      break;
    }
    case JSONValue::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.members) {
        if (!first) out += ',';
        first = false;
        WriteString(out, k);
        out += ':';
        Write(out, m);
      }
      out += '}';
      break;
    }
  }
}

// sign, significant digits without leading or trailing zeros, and the
// exponent of the last digit; zero is {false, "", 0}.
struct Decimal {
  bool negative = false;
  std::string digits;
  long long exponent = 0;
  bool huge = false;  // exponent beyond what is compared exactly
  std::string exponent_text;
};

// Brings equal values to one form. "-1.50e3" collects mantissa "150" with frac 2 and exp 3;
// dropping one trailing zero leaves digits "15" and exponent 3 - 2 + 1 = 2, that is -15 * 10^2.
// Returns false when the text is not entirely a number.
bool ParseDecimal(std::string_view s, Decimal& d) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') d.negative = true, ++i;
  std::string mantissa;
  long long frac = 0;
  bool seen = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) mantissa += s[i], seen = true;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      mantissa += s[i], ++frac, seen = true;
  }
  if (!seen) return false;
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i] == '-', ++i;
    std::size_t start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Stops accumulating before long long can overflow: below 10^15 one more digit still fits,
      // beyond that the literal is only marked huge.
      if (exp < 1000000000000000LL)
        exp = exp * 10 + (s[i] - '0');
      else
        d.huge = true;
    }
    if (i == start) return false;
    if (neg) exp = -exp;
  }
  if (i != s.size()) return false;
  std::size_t lead = mantissa.find_first_not_of('0');
  if (lead == std::string::npos) {
    // The reset also drops the sign and the huge mark, so "-0", "0.00" and "0e5" all compare
    // equal.
    d = Decimal{};
    return true;
  }
  mantissa.erase(0, lead);
  std::size_t last = mantissa.find_last_not_of('0');
  long long trailing = static_cast<long long>(mantissa.size() - 1 - last);
  mantissa.erase(last + 1);
  d.digits = mantissa;
  d.exponent = exp - frac + trailing;
  if (d.huge) d.exponent_text = std::string(s);
  return true;
}

}  // namespace

Result<JSONValue> ParseJSON(std::string_view text) { return Parser(text).Document(); }

std::string WriteJSON(const JSONValue& value) {
  std::string out;
  Write(out, value);
  return out;
}

bool SameNumber(std::string_view a, std::string_view b) {
  // Identical text is accepted first, which lets a literal with a huge exponent still match itself
  // although the test below refuses such exponents.
  if (a == b) return true;
  Decimal x, y;
  if (!ParseDecimal(a, x) || !ParseDecimal(b, y)) return false;
  if (x.huge || y.huge) return false;
  return x.negative == y.negative && x.digits == y.digits && x.exponent == y.exponent;
}

}  // namespace lumora::server_api::internal
