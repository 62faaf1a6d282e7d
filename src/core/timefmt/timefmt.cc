/*
 * Formats a time point as local time with its UTC offset, adding a fraction only when there is
 * one.
 */
#include "core/timefmt/timefmt.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace lumora::core::timefmt {

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const std::int64_t total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = total / 1000000000;
  std::int64_t ns = total % 1000000000;
  // Division truncates toward zero, so half a second before the epoch gives 0 s and -500000000 ns;
  // this turns it into -1 s and 500000000 ns.
  if (ns < 0) {
    ns += 1000000000;
    secs -= 1;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then "005". As
    // `ns` is not zero, a digit remains.
    std::string frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is split off first, so -12600 s gives "-03:30".
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

}  // namespace lumora::core::timefmt
