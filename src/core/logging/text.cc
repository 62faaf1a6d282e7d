/*
 * Turns durations, times, field values and stack frames into the text that log lines are made of.
 * ValueText picks the form by the type a value holds and hands doubles, durations and times to the
 * functions for them. StackTexts for a record first looks for frames already resolved by a
 * ScopedResolvedStack on the same thread, found through a thread-local pointer, and resolves the
 * stack itself otherwise. These scopes form a chain and must end in the reverse order of their
 * creation.
 */
#include "core/logging/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

namespace lumora::core::logging {
namespace {

// The fraction of v / 10^prec without trailing zeros (".25"), or nothing when
// it is zero; `v` is left holding the integer part.
std::string Fraction(std::uint64_t& v, int prec) {
  // Room enough, as callers pass a prec of at most 9.
  char digits[16];
  int n = 0;
  bool any = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    v /= 10;
    // Digits come out lowest first, so zeros are skipped until the first other digit. With v =
    // 1500 and prec = 3 the digits are 0, 0, 5: only the 5 is kept, the result is ".5" and v is
    // left at 1.
    if (any || digit != '0') {
      any = true;
      digits[n++] = digit;
    }
  }
  if (!any) return {};
  std::string out = ".";
  for (int i = n - 1; i >= 0; --i) out += digits[i];
  return out;
}

// Shortest text of a double that reads back exactly. Like "%g" with precision
// 6 it takes the exponent form ("1e+06", "1.5e-07") when the decimal exponent
// is below -4 or at least 6, and the plain form otherwise ("123456", "0.0001").
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back to the same
  // double. The code below only rearranges them, so exactness is kept.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as with "%g".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // digits before the point
  // The point is placed by dp among the nd digits. 0.0001 has the digit "1" and exp -4, so dp is
  // -3 and three zeros go before it; 1.5 has "15" and dp 1, so the point falls after the 1.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dp));
  }
  return out;
}

}  // namespace

std::string DurationText(Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Two's complement negation in unsigned arithmetic also covers the minimum.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out = neg ? "-" : "";
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec;
    const char* unit;
    if (u < 1'000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Must come before u is printed, since it cuts u down to the integer part: 1234567 becomes 1,
    // with ".234567" returned.
    std::string frac = Fraction(u, prec);
    out += std::to_string(u);
    out += frac;
    out += unit;
    return out;
  }
  // From here u counts whole seconds. 123.5 s leaves u = 123 and ".5", then secs = 3 and u = 2
  // minutes, which gives "2m3.5s".
  std::string frac = Fraction(u, 9);
  const std::uint64_t secs = u % 60;
  u /= 60;
  if (u > 0) {
    const std::uint64_t mins = u % 60;
    u /= 60;
    if (u > 0) {
      out += std::to_string(u);
      out += 'h';
    }
    // Written even when zero once there are hours, so one hour reads "1h0m0s".
    out += std::to_string(mins);
    out += 'm';
  }
  out += std::to_string(secs);
  out += frac;
  out += 's';
  return out;
}

std::string TimeText(SystemTime time) {
  using namespace std::chrono;
  const auto ms_total = duration_cast<milliseconds>(time.time_since_epoch()).count();
  // Floor division, so that times before 1970 keep a millisecond part in 0..999.
  std::int64_t secs = ms_total / 1000;
  std::int64_t ms = ms_total % 1000;
  // One millisecond before 1970 arrives as secs 0 and ms -1, and leaves as secs -1 and ms 999.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Fails when the year does not fit the tm field. The text is then the seconds since 1970 with
  // the milliseconds, so a record still gets a time.
  if (localtime_r(&t, &tm) == nullptr) {
    return fmt::format("{}.{:03}", secs, ms);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string ValueText(const Value& value) {
  // An exact match wins in overload resolution, so a bool is not taken for an integer.
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FloatText(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(Duration d) const { return DurationText(d); }
    std::string operator()(SystemTime t) const { return TimeText(t); }
    std::string operator()(const errors::Error& e) const { return e ? e.message() : "<nil>"; }
  };
  return std::visit(Visitor{}, value);
}

namespace {
std::vector<std::string> Texts(const std::vector<stacktrace::ResolvedFrame>& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    out.push_back(stacktrace::FrameText(*it));
  }
  return out;
}
}  // namespace

std::vector<std::string> StackTexts(const stacktrace::StackTrace& stack) {
  return Texts(stack.Resolve());
}

namespace {
// Points to the innermost live scope of this thread and owns nothing.
thread_local ScopedResolvedStack* t_resolved = nullptr;
}  // namespace

ScopedResolvedStack::ScopedResolvedStack(const Log& record)
    : stack_(record.stack_trace.frames()), outer_(t_resolved) {
  if (!record.stack_trace.empty()) resolved_ = record.stack_trace.Resolve();
  // Set last, when the frames are resolved; the scope it replaces is already kept in outer_.
  t_resolved = this;
}

ScopedResolvedStack::~ScopedResolvedStack() { t_resolved = outer_; }

// Compares the frames themselves and not the record's address, so a copy of the record finds the
// resolved frames too. The size check refuses a result that does not match the stack frame for
// frame.
bool ScopedResolvedStack::Holds(const stacktrace::StackTrace& stack) const {
  return stack.frames() == stack_ && resolved_.size() == stack_.size();
}

std::vector<std::string> StackTexts(const Log& record) {
  if (record.stack_trace.empty()) return {};
  if (t_resolved != nullptr && t_resolved->Holds(record.stack_trace)) {
    return Texts(t_resolved->frames());
  }
  return Texts(record.stack_trace.Resolve());
}

}  // namespace lumora::core::logging
