/*
 * Turns time points into RFC 3339 text through the shared formatter and reads such text back.
 * `Parse` takes the date and time from fixed positions, then moves an index over fraction and
 * zone, and checks value ranges only once the form is right.
 */
#include "records/jsontime/jsontime.h"

#include <cstdint>

#include "core/timefmt/timefmt.h"

namespace lumora::records::jsontime {
namespace {

// Fails instead of reading past the end, and sets `out` only when all `n` characters are digits.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string Format(TimePoint t) { return core::timefmt::RFC3339Nano(t); }

Result<TimePoint> Parse(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(errors::Newf("invalid RFC 3339 time: {}", text)); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length test stands before the direct indexing it protects: 19 characters of date and time
  // plus at least one for the zone.
  if (!Digits(text, 0, 4, &y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
      text[7] != '-' || !Digits(text, 8, 2, &d) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, &h) || text[13] != ':' || !Digits(text, 14, 2, &mi) || text[16] != ':' ||
      !Digits(text, 17, 2, &s)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit is worth 100000000 ns, so ".042" gives 0 + 40000000 + 2000000. After nine
    // digits the scale is 0 and further digits are accepted without effect.
    std::int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-02:30" gives -9000 seconds; subtracting that below moves the time forward to UTC.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Second 60, a leap second, is let through and rolls into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  // Keeps the nanosecond sum below within 64 bits.
  if (y < 1678 || y > 2261) return TimePoint{};
  const sys_seconds at = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - seconds(offset);
  return TimePoint(duration_cast<TimePoint::duration>(at.time_since_epoch() + nanoseconds(ns)));
}

}  // namespace lumora::records::jsontime
