/*
 * Writes finite floating-point numbers as text from the shortest digits std::to_chars finds.
 * AppendEcma takes those digits apart and lays them out again by the size of the number, while
 * AppendPlain uses the fixed notation as it comes. The public overloads keep float and double
 * apart, since widening 0.1f to double would print many more digits.
 */
#include "schema/internal/text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace lumora::schema::internal {
namespace {

template <typename T>
bool AppendEcma(std::string& out, T value) {
  if (!std::isfinite(value)) return false;
  // Also true for -0.0, which loses its sign this way.
  if (value == 0) {
    out += '0';
    return true;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  std::array<char, 64> buf;
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  // For 123.456 the digits are 123456 and the exponent is 2, so k = 6 and n = 3: three digits go
  // before the point.
  const int n = exponent + 1;  // value = 0.digits * 10^n
  if (negative) out += '-';
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n), std::string::npos);
  } else if (-6 < n && n <= 0) {
    // 1.25e-6 has n = -5, so five zeros follow the point: 0.00000125.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += (n - 1 >= 0) ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return true;
}

template <typename T>
bool AppendPlain(std::string& out, T value) {
  if (!std::isfinite(value)) return false;
  if (value == 0) {
    out += '0';
    return true;
  }
  // Enough for the longest results: the largest double has 309 digits, and the smallest ones need
  // about 327 characters with the sign.
  std::array<char, 400> buf;
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return false;
  out.append(buf.data(), end);
  return true;
}

}  // namespace

bool AppendEcmaNumber(std::string& out, double value) { return AppendEcma(out, value); }
bool AppendEcmaNumber(std::string& out, float value) { return AppendEcma(out, value); }
bool AppendPlainDecimal(std::string& out, double value) { return AppendPlain(out, value); }
bool AppendPlainDecimal(std::string& out, float value) { return AppendPlain(out, value); }

}  // namespace lumora::schema::internal
