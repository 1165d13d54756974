/*
 * Converts between instants, held as UTC seconds since 1970, and the RFC 3339 and HTTP date texts.
 * Formatters split the seconds by floor division into a day number and a second of the day, and
 * CivilFromDays makes the date; parsers match the text strictly, check the ranges and return
 * through DaysFromCivil. Refused text gives an empty optional. The clock is read for Now, and for
 * a two-digit year when the caller gives no current time.
 */
#include "base/time.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

namespace base {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds toward minus infinity, where / rounds toward zero: floorDiv(-1, 86400) is -1, so the
// second before 1970 is second 86399 of day -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned daysIn(int64_t y, unsigned m) {
  static const unsigned d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : d[m - 1];
}

// Reads exactly n decimal digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  // Starting from 0 lets a caller retry into the same variable after a failed read, as
  // parseHTTPDate does for a one-digit day.
  out = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// v must be 0 to 99; beyond that the characters are not digits, so years are passed in two halves.
void two(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; i++)
    if (m == kMonths[i]) return i + 1;
  return 0;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day ends its year and the month formula needs no
  // leap test. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365; the last term keeps the era's final day,
  // 146096, in year 399 instead of 400. Day 0 gives doe 135080, yoe 369, doy 306, mp 10, and so 1
  // January 1970.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

Time Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Flooring keeps nsec within 0 to 999999999 even for a clock before 1970; setting the offset
  // below does not move the instant.
  Time t = FromUnix(floorDiv(ns, 1000000000), static_cast<int32_t>(ns - floorDiv(ns, 1000000000) * 1000000000));
  std::time_t secs = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  localtime_r(&secs, &tm);
  t.offset = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

Time FromUnix(int64_t sec, int32_t nsec) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = 0;
  return t;
}

std::optional<std::string> FormatRFC3339Nano(const Time& t) {
  // Adding the offset first makes the date local as well as the hour: 23:30 UTC with offset 3600
  // prints as 00:30 of the next day.
  const int64_t local = t.sec + t.offset;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  if (y < 0 || y > 9999) return std::nullopt;
  std::string out;
  out.reserve(36);
  two(out, static_cast<int>(y / 100));
  two(out, static_cast<int>(y % 100));
  out += '-';
  two(out, static_cast<int>(m));
  out += '-';
  two(out, static_cast<int>(d));
  out += 'T';
  two(out, static_cast<int>(secOfDay / 3600));
  out += ':';
  two(out, static_cast<int>(secOfDay / 60 % 60));
  out += ':';
  two(out, static_cast<int>(secOfDay % 60));
  if (t.nsec != 0) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09d", t.nsec);
    // nsec is not 0 here, so at least one digit stays: 120000000 prints as ".12".
    size_t n = 9;
    while (n > 0 && frac[n - 1] == '0') n--;
    out += '.';
    out.append(frac, n);
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int off = t.offset / 60;
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    two(out, off / 60);
    out += ':';
    two(out, off % 60);
  }
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test comes before s[4] and the later positions are indexed; 20 is the shortest
  // form, 19 characters and a "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysIn(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || se > 59)
    return std::nullopt;
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".5" gives 500000000. Digits past the ninth add nothing, as scale is 0 by then: they are
      // cut off, not rounded.
      nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      pos++;
    }
    if (pos == start) return std::nullopt;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Time t;
  // Subtracting the offset turns local time into UTC: 1970-01-01T01:00:00+01:00 gives sec 0 and
  // offset 3600.
  t.sec =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

std::string FormatHTTPDate(int64_t sec) {
  const int64_t days = floorDiv(sec, 86400);
  const int64_t sod = sec - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // The + 7 makes up for a negative remainder: day -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
  const int64_t wd = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  if (y >= 0 && y <= 9999) {
    // The common case without the formatter, which served files pay for on every answer.
    std::string out = "Ddd, 00 Mmm 0000 00:00:00 GMT";
    auto two = [&](size_t at, int64_t v) {
      out[at] = static_cast<char>('0' + v / 10);
      out[at + 1] = static_cast<char>('0' + v % 10);
    };
    out.replace(0, 3, kDays[wd], 3);
    two(5, d);
    out.replace(8, 3, kMonths[m - 1], 3);
    two(12, y / 100);
    two(14, y % 100);
    two(17, sod / 3600);
    two(20, sod / 60 % 60);
    two(23, sod % 60);
    return out;
  }
  // The longest year that int64_t seconds reach, twelve digits and a minus sign, makes 38
  // characters, which fit buf with the closing NUL.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[wd], d, kMonths[m - 1],
                static_cast<long long>(y), static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                static_cast<int>(sod % 60));
  return buf;
}

namespace {

constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

bool oneOf(std::string_view s, const char* const (&names)[7]) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

// Reads an HTTP date; the two-digit year of the obsolete RFC 850 form needs the current time, which
// now gives, or the clock when it has none.
std::optional<int64_t> parseHTTPDate(std::string_view s, std::optional<int64_t> now) {
  int d = 0, y = 0, h = 0, mi = 0, se = 0, mo = 0;
  auto at = [&](size_t pos, std::string_view text) { return pos <= s.size() && s.substr(pos, text.size()) == text; };
  auto month = [&](size_t pos) { return pos <= s.size() && (mo = monthIndex(s.substr(pos, 3))) != 0; };
  auto hms = [&](size_t pos) {
    return digits(s, pos, 2, h) && at(pos + 2, ":") && digits(s, pos + 3, 2, mi) && at(pos + 5, ":") &&
           digits(s, pos + 6, 2, se);
  };
  // The names and the separators are matched exactly, in their case; each number has its digits.
  if (s.size() == 29 && oneOf(s.substr(0, 3), kDays)) {
    // Mon, 02 Jan 2006 15:04:05 GMT
    if (!at(3, ", ") || !digits(s, 5, 2, d) || !at(7, " ") || !month(8) || !at(11, " ") || !digits(s, 12, 4, y) ||
        !at(16, " ") || !hms(17) || !at(25, " GMT"))
      return std::nullopt;
  } else if (s.size() == 24 && oneOf(s.substr(0, 3), kDays)) {
    // Mon Jan _2 15:04:05 2006, the day of one digit after a space
    if (!at(3, " ") || !month(4) || !at(7, " ") || !(digits(s, 8, 2, d) || (at(8, " ") && digits(s, 9, 1, d))) ||
        !at(10, " ") || !hms(11) || !at(19, " ") || !digits(s, 20, 4, y))
      return std::nullopt;
  } else if (size_t comma = s.find(','); comma != std::string_view::npos && oneOf(s.substr(0, comma), kLongDays)) {
    // Monday, 02-Jan-06 15:04:05 GMT
    size_t p = comma + 2;
    if (s.size() != p + 22 || !at(comma, ", ") || !digits(s, p, 2, d) || !at(p + 2, "-") || !month(p + 3) ||
        !at(p + 6, "-") || !digits(s, p + 7, 2, y) || !at(p + 9, " ") || !hms(p + 10) || !at(p + 18, " GMT"))
      return std::nullopt;
    // RFC 9110 section 5.6.7: a year more than 50 years ahead is the most recent past one with
    // those last two digits.
    if (!now)
      now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    int64_t thisYear;
    unsigned m, dd;
    CivilFromDays(floorDiv(*now, 86400), thisYear, m, dd);
    // Finds the latest year up to this one with those two digits, then adds a century if that is
    // at most 50 years ahead. In 2025, 94 stays 1994, as 2094 is past 2075, while 30 gives 1930
    // and then 2030.
    int64_t year = thisYear - ((thisYear - y) % 100 + 100) % 100;
    if (year + 100 <= thisYear + 50) year += 100;
    y = static_cast<int>(year);
  } else {
    return std::nullopt;
  }
  // Unlike in ParseRFC3339, second 60 is accepted, for a leap second; it counts as second 0 of the
  // next minute.
  if (d < 1 || static_cast<unsigned>(d) > daysIn(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || se > 60)
    return std::nullopt;
  return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
}

}  // namespace

std::optional<int64_t> ParseHTTPDate(std::string_view s) { return parseHTTPDate(s, std::nullopt); }
std::optional<int64_t> ParseHTTPDate(std::string_view s, int64_t nowUnix) { return parseHTTPDate(s, nowUnix); }

}  // namespace base
