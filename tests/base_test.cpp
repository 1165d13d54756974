/*
 * Checks the base helpers against fixed inputs and exact expected results, mostly as tables of
 * cases that a loop feeds to one call. The text and time tests compare whole strings, so a changed
 * space or escape fails them, and several pair an accepted input with a near miss that must be
 * refused. Two kinds of process-wide state are involved: the log prefix, which is set once and
 * left set, and standard error, which is captured around the calls that write to it. The counter
 * test is the one that starts threads, and it joins them before it reads the total.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/err.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/shards.h"
#include "base/time.h"
#include "base/utf8.h"
#include "support.h"

namespace {

// ---- %q -------------------------------------------------------------------------------------

TEST(Quote, Escapes) {
  struct C {
    std::string in, out;
  } cases[] = {
      {"sum", "\"sum\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\x01\x7f", "\"\\n\\t\\r\\x01\\x7f\""},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},  // printable non-ASCII stays
      {"\xff", "\"\\xff\""},                                           // invalid UTF-8 byte
      {"\xe2\x80\xa8", "\"\\u2028\""},                                 // line separator
      {"assets", "\"assets\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.out);
}

// ---- UTF-8 ----------------------------------------------------------------------------------

TEST(UTF8, DecodeRune) {
  // A refused sequence has size 1 whatever its length, so a caller that advances by size resumes
  // at the very next byte: after "\xc3(" the "(" is still decoded by itself. The range limits
  // follow from the bits: ed a0 80 would give 0xD800, the first surrogate, and f4 90 80 80 would
  // give 0x110000, one past the last code point.
  struct C {
    // The NUL case passes an explicit length, because building a std::string from a bare literal
    // stops at the first NUL and would give an empty input.
    std::string in;
    int32_t value;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", base::kInvalidRune, 1},              // a continuation byte alone
      {"\xc3", base::kInvalidRune, 1},              // cut off by the end
      {"\xe2\x82", base::kInvalidRune, 1},          // cut off by the end
      {"\xc3(", base::kInvalidRune, 1},             // no continuation byte
      {"\xc0\xaf", base::kInvalidRune, 1},          // overlong "/"
      {"\xe0\x80\xaf", base::kInvalidRune, 1},      // overlong "/"
      {"\xf0\x82\x82\xac", base::kInvalidRune, 1},  // overlong euro sign
      {"\xed\xa0\x80", base::kInvalidRune, 1},      // a surrogate
      {"\xf4\x90\x80\x80", base::kInvalidRune, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", base::kInvalidRune, 1},
      {"\xff", base::kInvalidRune, 1},
  };
  for (const auto& c : cases) {
    auto r = base::DecodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.value) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
  // Decoding starts at the given index.
  EXPECT_EQ(base::DecodeRune("a\xc3\xa9", 1).value, 0xE9);
}

// ---- Process log ----------------------------------------------------------------------------

TEST(Log, OneMessageIsOneLine) {
  // The prefix matters to the "forged" case: a message holding a newline followed by "zz: " must
  // not produce a second line that looks like a genuine entry.
  base::SetLogPrefix("zz: ");
  struct C {
    // One trailing newline in the message serves as the line's own ending, and earlier ones are
    // escaped, so "two\n\n" gives one visible \n and then the real newline. The length 26 in the
    // NUL case counts the literal's bytes and must change with it, or the tail is cut off.
    std::string message, line;
  } cases[] = {
      {"plain", "zz: plain\n"},
      {"ends in a newline\n", "zz: ends in a newline\n"},
      {"", "zz: \n"},
      {"a\nzz: forged", "zz: a\\nzz: forged\n"},
      {"two\n\n", "zz: two\\n\n"},
      {std::string("cr\r tab\t nul\0 esc\x1b[2J del\x7f", 26), "zz: cr\\r tab\\t nul\\x00 esc\\x1b[2J del\\x7f\n"},
      {"nel \xc2\x85 csi \xc2\x9b", "zz: nel \\u0085 csi \\u009b\n"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "zz: ls \\u2028 ps \\u2029\n"},
      {"bad \xff \xc3", "zz: bad \\xff \\xc3\n"},
      // Printable text, quotes and backslashes stay as they are.
      {"h\xc3\xa9 \xe2\x82\xac \"q\" back\\slash", "zz: h\xc3\xa9 \xe2\x82\xac \"q\" back\\slash\n"},
  };
  for (const auto& c : cases) {
    // Made inside the loop and before the call, so the text compared is the output of this one
    // message and not of the cases before it.
    support::StderrCapture cap;
    base::Log(c.message);
    EXPECT_EQ(cap.Text(), c.line);
  }
}

// ---- Time -----------------------------------------------------------------------------------

// What a library prints on standard error by itself is handed back, and standard error is the same
// file afterwards.
TEST(Log, CaptureStderrTakesWhatACallPrints) {
  // The keyword struct is required here, since the function stat hides the type of the same name.
  struct stat before {
  }, after{};
  ASSERT_EQ(fstat(2, &before), 0);
  // ASSERT_EQ inside the lambda returns from the lambda alone, which is why it must return void;
  // the test itself carries on and compares what was captured.
  std::string said = base::CaptureStderr([] {
    // One line goes through stdio and the next straight to descriptor 2, so a capture that
    // replaced just the stdio stream would miss "raw".
    std::fprintf(stderr, "buffered %d\n", 1);
    ASSERT_EQ(::write(2, "raw\n", 4), 4);
  });
  EXPECT_EQ(said, "buffered 1\nraw\n");
  ASSERT_EQ(fstat(2, &after), 0);
  // Device and inode together identify a file, so this shows that descriptor 2 leads to the same
  // place again, not merely that it is open.
  EXPECT_EQ(before.st_dev, after.st_dev);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(base::CaptureStderr([] {}), "");
}

TEST(Time, FormatRFC3339Nano) {
  struct C {
    int64_t sec;
    // The offset is in seconds east of UTC and shifts the printed clock, not the instant:
    // 1700000000 is 22:13:20 UTC, and an offset of -19800 prints 16:43:20-05:30. Trailing zeros of
    // nsec are dropped, so 1000 prints as .000001 and 0 prints no fraction.
    int32_t nsec, offset;
    std::string out;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {0, 500000000, 0, "1970-01-01T00:00:00.5Z"},
      {0, 123456789, 0, "1970-01-01T00:00:00.123456789Z"},
      {0, 1000, 3600, "1970-01-01T01:00:00.000001+01:00"},
      {1700000000, 0, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20-05:30"},
      {base::Time::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z"},
      {253402300799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    base::Time t;
    t.sec = c.sec;
    t.nsec = c.nsec;
    t.offset = c.offset;
    EXPECT_EQ(base::FormatRFC3339Nano(t), c.out);
    // Every written form reads back to the same time and zone.
    auto back = base::ParseRFC3339(c.out);
    // Has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(*back, t) << c.out;
  }
  base::Time far;
  // One second past the last row of the table; a fifth year digit does not fit the format, so the
  // formatter gives no result.
  far.sec = 253402300800;  // year 10000
  EXPECT_FALSE(base::FormatRFC3339Nano(far));
}

TEST(Time, ParseRFC3339Refuses) {
  // Second 60 is refused here, although the HTTP date parser accepts it as a leap second.
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14t10:00:00Z", "2023-11-14T10:00:00", "2023-11-14T10:00:00z", "2023-13-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T10:00:60Z", "2023-11-14T10:00:00.Z",
        "2023-11-14T10:00:00+0100", "2023-11-14T10:00:00+24:00", " 2023-11-14T10:00:00Z", "2023-11-14T10:00:00Zx"})
    EXPECT_FALSE(base::ParseRFC3339(bad)) << bad;
  // The counterpart of 2023-02-29 above: the day is judged by the year's own calendar.
  EXPECT_TRUE(base::ParseRFC3339("2024-02-29T00:00:00Z"));
}

TEST(Time, HTTPDate) {
  // 1700000000 is 19675 whole days plus 80000 seconds, and 80000 seconds is 22:13:20.
  EXPECT_EQ(base::FormatHTTPDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  // Both ends of four-digit years, a leap day, and the years beyond them.
  for (auto [sec, text] : std::vector<std::pair<int64_t, std::string>>{
           {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
           {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
           {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
           {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
           {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
       })
    EXPECT_EQ(base::FormatHTTPDate(sec), text) << sec;
  EXPECT_EQ(base::ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT"), 1700000000);
  // No reference time is passed for the two-digit year; the exact-form test below fixes one, so
  // its results do not depend on the day it runs.
  EXPECT_EQ(base::ParseHTTPDate("Tuesday, 14-Nov-23 22:13:20 GMT"), 1700000000);
  EXPECT_EQ(base::ParseHTTPDate("Tue Nov 14 22:13:20 2023"), 1700000000);
  EXPECT_FALSE(base::ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 UTC"));
  EXPECT_FALSE(base::ParseHTTPDate("garbage"));
}

// The three forms exactly: their day names, separators and digits; a two-digit year within 50
// years ahead of the current one, else in the past.
TEST(Time, HTTPDateFormsAreExact) {
  // Two-digit years are resolved from this instant. 01-Jan-77 read as 2077 lies just under 50
  // years ahead and stays there, while 78 read as 2078 lies beyond and becomes 1978.
  const int64_t now = 1798914082;  // Sat, 02 Jan 2027 18:21:22 GMT
  struct C {
    std::string text;
    // Empty means the text must be refused. Second 60 rolls over, so 23:59:60 on 31 Dec 2016
    // equals midnight of 1 Jan 2017, and 61 is refused.
    std::optional<int64_t> unix;
  } cases[] = {
      {"Sat, 02 Jan 2027 18:21:22 GMT", now},
      {"Saturday, 02-Jan-27 18:21:22 GMT", now},
      {"Sat Jan  2 18:21:22 2027", now},
      {"Sat Jan 02 18:21:22 2027", now},
      {"Mon, 02 Jan 2027 18:21:22 GMT", now},  // a day name, if not the date's
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      {"Wednesday, 01-Jan-70 00:00:00 GMT", 3155760000},
      {"Wednesday, 01-Jan-76 00:00:00 GMT", 3345062400},
      {"Friday, 01-Jan-77 00:00:00 GMT", 3376684800},
      {"Sunday, 01-Jan-78 00:00:00 GMT", 252460800},
      {"Friday, 01-Jan-27 00:00:00 GMT", 1798761600},
      {"Xyz, 02 Jan 2027 18:21:22 GMT", std::nullopt},
      {"sat, 02 Jan 2027 18:21:22 GMT", std::nullopt},
      {"Sat, 02 jan 2027 18:21:22 GMT", std::nullopt},
      {"Saturday, 02 Jan 2027 18:21:22 GMT", std::nullopt},
      {"Sat,-02-Jan-2027-18:21:22 GMT", std::nullopt},
      {"Sat, 02 Jan 2027 18.21.22 GMT", std::nullopt},
      {"Sat, 02 Jan 2027 18:21:22-GMT", std::nullopt},
      {"Sat,  02 Jan 2027 18:21:22 GMT", std::nullopt},
      {"Sat, 02 Jan 2027 18:21:22 UTC", std::nullopt},
      {"Sat, 02 Jan 2027 8:21:22 GMT", std::nullopt},
      {"Sat, 02 Jan 2027 18:21:22 GMT ", std::nullopt},
      {"Sat, 30 Feb 2027 00:00:00 GMT", std::nullopt},
      {"Sat, 02 Jan 2027 24:00:00 GMT", std::nullopt},
      {"Sat, 02 Jan 2027 18:21:61 GMT", std::nullopt},
      {"Sat, 02-Jan-27 18:21:22 GMT", std::nullopt},
      {"Saturday,-02-Jan-27 18:21:22 GMT", std::nullopt},
      {"Saturday, 02 Jan 27 18:21:22 GMT", std::nullopt},
      {"Saturday, 02-Jan-2027 18:21:22 GMT", std::nullopt},
      {"Saturday, 02-Jan-27 18:21:22 UTC", std::nullopt},
      {"Saturday, 2-Jan-27 18:21:22 GMT", std::nullopt},
      {"Sat Jan 2 18:21:22 2027", std::nullopt},
      {"Sat Jan  2 18:21:22 27", std::nullopt},
      {"Sat-Jan--2-18:21:22-2027", std::nullopt},
      {"Saturday Jan  2 18:21:22 2027", std::nullopt},
      {"Sat Jan  2 18:21:22 2027 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ParseHTTPDate(c.text, now), c.unix) << c.text;
}

// ---- Options --------------------------------------------------------------------------------

struct FlagCase {
  std::vector<std::string> args;
  base::FlagSet::Result result;
  // The value expected after parsing, checked for help and error results too, where the default
  // must still be in place.
  std::string addr;
  std::vector<std::string> rest;
};

TEST(Flags, Parse) {
  // One dash and two are equivalent, and three are an error. Both "--" and "-" end the options,
  // but "--" is consumed while "-" stays as the first remaining argument. "-addr=" sets an empty
  // value, whereas "-addr" with nothing after it is an error.
  FlagCase cases[] = {
      {{}, base::FlagSet::Result::ok, "localhost:8080", {}},
      {{"-addr", ":9"}, base::FlagSet::Result::ok, ":9", {}},
      {{"--addr=:9"}, base::FlagSet::Result::ok, ":9", {}},
      {{"-addr="}, base::FlagSet::Result::ok, "", {}},
      {{"-addr", ":9", "extra"}, base::FlagSet::Result::ok, ":9", {"extra"}},
      {{"--", "-addr"}, base::FlagSet::Result::ok, "localhost:8080", {"-addr"}},
      {{"-", "-addr", "x"}, base::FlagSet::Result::ok, "localhost:8080", {"-", "-addr", "x"}},
      {{"-h"}, base::FlagSet::Result::help, "localhost:8080", {}},
      {{"--help"}, base::FlagSet::Result::help, "localhost:8080", {}},
      {{"-nope"}, base::FlagSet::Result::error, "localhost:8080", {}},
      {{"-addr"}, base::FlagSet::Result::error, "localhost:8080", {}},
      {{"---addr", "x"}, base::FlagSet::Result::error, "localhost:8080", {}},
      {{"-=x"}, base::FlagSet::Result::error, "localhost:8080", {}},
  };
  for (const auto& c : cases) {
    // A new set and a new variable for each case keep a value parsed earlier from passing for the
    // default.
    base::FlagSet f("zedorazed");
    std::string addr;
    f.String(&addr, "addr", "localhost:8080", "address to serve zedorazed on");
    f.SetUsage([] {});
    EXPECT_EQ(f.Parse(c.args), c.result) << ::testing::PrintToString(c.args);
    EXPECT_EQ(addr, c.addr) << ::testing::PrintToString(c.args);
    // The remaining arguments are defined by the table for successful parses alone; the empty
    // lists in the other rows are not compared.
    if (c.result == base::FlagSet::Result::ok) {
      EXPECT_EQ(f.Args(), c.rest);
    }
  }
}

TEST(Flags, Defaults) {
  base::FlagSet f("x");
  std::string a, b;
  // Registered in reverse of the expected order, so the listing has to sort by name rather than
  // follow registration.
  f.String(&b, "baseurl", "http://localhost:8080", "URL at which zedorazed will be reachable.");
  f.String(&a, "addr", "localhost:8080", "address to serve zedorazed on");
  EXPECT_EQ(f.Defaults(),
            "  -addr string\n    \taddress to serve zedorazed on (default \"localhost:8080\")\n"
            "  -baseurl string\n    \tURL at which zedorazed will be reachable. (default \"http://localhost:8080\")\n");
}

// ---- Shards and system errors ------------------------------------------------------------

// Counts that go up on some threads and down on others, with more threads than shards (so that
// the last shard has several writers), sum to what was counted once they are done.
TEST(Shards, CountsSumAcrossThreads) {
  base::ShardedCounter<int, 4> n;
  std::vector<std::thread> ts;
  for (int t = 0; t < 10; t++)
    ts.emplace_back([&n, t] {
      // Five even-numbered threads add 2 and five odd-numbered ones subtract 1, 10000 times each:
      // 100000 - 50000 = 50000. The thread number is captured by value because the loop goes on
      // changing it.
      for (int i = 0; i < 10000; i++) n.Add(t % 2 ? -1 : 2);
    });
  // Joining first means no Add is still running when Sum reads the shards; destroying a thread
  // that was never joined would also end the process.
  for (auto& t : ts) t.join();
  EXPECT_EQ(n.Sum(), 5 * 10000);
}

TEST(SysText, LowerCaseButForAcronyms) {
  EXPECT_EQ(base::SysText(EADDRINUSE), "address already in use");
  EXPECT_EQ(base::SysText(EPIPE), "broken pipe");
  // Begins with two capitals, so the first letter must not be lowered as it is in the system
  // messages above.
  EXPECT_EQ(base::SysText(std::string("IO error")), "IO error");
  EXPECT_EQ(base::SysText(std::string("")), "");
}

}  // namespace
