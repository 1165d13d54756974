// A point in time with nanoseconds and the UTC offset it was given in.
// The zero value is year 1, January 1, 00:00:00 UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec = kZeroUnix;                            // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;                                   // 0..999999999
  int32_t offset = 0;                                 // seconds east of UTC

  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  bool operator==(const Time&) const = default;
};

// The current time in the local time zone.
Time Now();
// Seconds since the Unix epoch as a Time in UTC.
Time FromUnix(int64_t sec, int32_t nsec = 0);

// RFC 3339 with the fraction to nanoseconds, trailing zeros dropped; "Z" for offset 0.
// Fails (nullopt) for years outside 0..9999.
std::optional<std::string> FormatRFC3339Nano(const Time& t);
// RFC 3339 date-time: upper-case "T", optional fraction, "Z" or a signed hh:mm offset.
std::optional<Time> ParseRFC3339(std::string_view s);

// HTTP date of RFC 7231 ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string FormatHTTPDate(int64_t sec);
// Accepts the RFC 7231 form and the two obsolete ones exactly as RFC 9110 gives them, a leap second
// too; nullopt for anything else. A two-digit year is read relative to the current year, or to the
// year of nowUnix.
std::optional<int64_t> ParseHTTPDate(std::string_view s);
std::optional<int64_t> ParseHTTPDate(std::string_view s, int64_t nowUnix);

// Civil date conversions (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace base
