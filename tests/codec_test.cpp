// The wire codec: JSON text in, C++ values, JSON text out, byte for byte.
#include "codec/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "dazevo/dazevo.h"
#include "json/json.h"

namespace ctest {
enum class Size : int16_t { Small = 1, Large = 3 };
BOOST_DESCRIBE_ENUM(Size, Small, Large)
}  // namespace ctest

namespace {

struct Inner {
  int64_t ID = 0;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (ID, Name))

struct Outer {
  int32_t Count = 0;
  Inner Nested;
  dazevo::List<Inner> Items;
  dazevo::Map<int64_t> Scores;
  std::optional<std::string> Note;
  dazevo::Int64s Big;
  base::Time When;
  std::array<int, 2> Pair{};
  boost::json::value Any;
  std::string name;  // a lower-case field and an upper-case one that differ only in case
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (Count, Nested, Items, Scores, Note, Big, When, Pair, Any, name, Name))

// Decodes text into a fresh T and gives back its encoding, or "error: " and the fault.
template <class T>
std::string roundTrip(std::string_view text, bool lax = false) {
  boost::json::value v;
  if (auto err = dazevo::ParseJSON(text, v)) return "parse error: " + err.Text();
  T out{};
  if (auto err = dazevo::Decode(v, out, dazevo::DecodeOpts{.lax = lax})) return "error: " + err.Text();
  std::string s;
  if (auto err = dazevo::Encode(s, out)) return "unwritable: " + err.Text();
  return s;
}

struct Case {
  std::string name;
  std::function<std::string(std::string_view)> run;
  std::string in;
  std::string want;  // exact output; a want beginning with "error" only has to be a prefix
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " " << c.in; }

class CodecTest : public ::testing::TestWithParam<Case> {};

TEST_P(CodecTest, DecodesAndEncodes) {
  const auto& c = GetParam();
  std::string got = c.run(c.in);
  if (c.want.starts_with("error") || c.want.starts_with("parse error") || c.want.starts_with("unwritable")) {
    EXPECT_TRUE(got.starts_with(c.want)) << c.in << " gave " << got;
  } else {
    EXPECT_EQ(got, c.want) << c.in;
  }
}

template <class T>
std::function<std::string(std::string_view)> as(bool lax = false) {
  return [lax](std::string_view in) { return roundTrip<T>(in, lax); };
}

INSTANTIATE_TEST_SUITE_P(
    Values, CodecTest,
    ::testing::Values(
        // Integers: in range, no fraction or exponent.
        Case{"int8", as<int8_t>(), "-128", "-128"}, Case{"int8", as<int8_t>(), "127", "127"},
        Case{"int8", as<int8_t>(), "128", "error: number 128 overflows int8"},
        Case{"uint8", as<uint8_t>(), "-1", "error: number -1 overflows uint8"},
        Case{"int64", as<int64_t>(), "-9223372036854775808", "-9223372036854775808"},
        Case{"int64", as<int64_t>(), "9223372036854775808", "error: number 9223372036854775808 overflows int64"},
        Case{"uint64", as<uint64_t>(), "18446744073709551615", "18446744073709551615"},
        Case{"uint64", as<uint64_t>(), "18446744073709551616", "error"}, Case{"int64", as<int64_t>(), "1.0", "error"},
        Case{"int64", as<int64_t>(), "1e2", "error"},
        Case{"int64", as<int64_t>(), "1.5", "error: number 1.5 is not an integer"},
        Case{"int64", as<int64_t>(), "1e400", "error"}, Case{"int64", as<int64_t>(), "\"1\"", "error"},
        Case{"int64", as<int64_t>(), "true", "error: cannot decode bool as number"},
        Case{"int64 null", as<int64_t>(), "null", "0"},
        // Floating point: shortest round trip, exponent below 1e-6 and from 1e21 on.
        Case{"float64", as<double>(), "1", "1"}, Case{"float64", as<double>(), "1.5", "1.5"},
        Case{"float64", as<double>(), "0.1", "0.1"}, Case{"float64", as<double>(), "1e21", "1e+21"},
        Case{"float64", as<double>(), "1e20", "100000000000000000000"},
        Case{"float64", as<double>(), "0.000001", "0.000001"}, Case{"float64", as<double>(), "1e-7", "1e-7"},
        Case{"float64", as<double>(), "-0.0", "-0"}, Case{"float64", as<double>(), "1e400", "error"},
        Case{"float64", as<double>(), "1e-400", "0"},
        Case{"float64", as<double>(), "2.2250738585072011e-308", "2.225073858507201e-308"},
        // Large magnitudes: the shortest digits padded with zeros, never the exact binary value.
        Case{"float64", as<double>(), "999999999999999868928", "999999999999999900000"},
        Case{"float64", as<double>(), "123456789012345678901", "123456789012345680000"},
        Case{"float64", as<double>(), "-1e20", "-100000000000000000000"},
        Case{"float64", as<double>(), "123.456", "123.456"}, Case{"float64", as<double>(), "100", "100"},
        Case{"float64", as<double>(), "0.0000012345", "0.0000012345"},
        Case{"float64", as<double>(), "-0.00000099", "-9.9e-7"},
        Case{"float64", as<double>(), "1.7976931348623157e308", "1.7976931348623157e+308"},
        Case{"float64", as<double>(), "5e-324", "5e-324"}, Case{"float64", as<double>(), "-0", "0"},
        Case{"float32", as<float>(), "0.1", "0.1"}, Case{"float32", as<float>(), "1e39", "error"},
        Case{"float32", as<float>(), "1e20", "100000000000000000000"},
        Case{"float32", as<float>(), "16777217", "16777216"},
        Case{"float32", as<float>(), "3.4028235e38", "3.4028235e+38"},
        Case{"float32", as<float>(), "3.4028235677973366e38", "error"},
        Case{"float32", as<float>(), "-3.4028235677973362e38", "-3.4028235e+38"},
        Case{"float32", as<float>(), "1e-7", "1e-7"}, Case{"float64", as<double>(), "\"1\"", "error"},
        // Texts and booleans; invalid UTF-8 is kept on input and written as U+FFFD.
        Case{"string", as<std::string>(), R"("a<b>&\u2028")", R"("a\u003cb\u003e\u0026\u2028")"},
        Case{"string", as<std::string>(), "\"\xff\"", R"("\ufffd")"},
        Case{"string", as<std::string>(), R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        Case{"string", as<std::string>(), "1", "error: cannot decode number as string"},
        Case{"bool", as<bool>(), "true", "true"}, Case{"bool", as<bool>(), "0", "error"},
        // Int64s: a decimal string or a bare integer in, always a string out.
        Case{"int64s", as<dazevo::Int64s>(), R"("-9223372036854775808")", R"("-9223372036854775808")"},
        Case{"int64s", as<dazevo::Int64s>(), "42", R"("42")"},
        Case{"int64s", as<dazevo::Int64s>(), R"("+7")", R"("7")"},
        Case{"int64s", as<dazevo::Int64s>(), R"("1.5")", "error"},
        Case{"int64s", as<dazevo::Int64s>(), R"("0x10")", "error"},
        Case{"int64s", as<dazevo::Int64s>(), R"(" 1")", "error"},
        Case{"int64s", as<dazevo::Int64s>(), R"("1 ")", "error"},
        Case{"int64s", as<dazevo::Int64s>(), R"("")", "error"},
        Case{"int64s", as<dazevo::Int64s>(), R"("+-1")", "error"},
        Case{"int64s", as<dazevo::Int64s>(), R"("1_000")", "error"},
        Case{"int64s", as<dazevo::Int64s>(), R"("9223372036854775808")", "error"},
        Case{"int64s", as<dazevo::Int64s>(), "1e2", "error"}, Case{"int64s", as<dazevo::Int64s>(), "1.0", "error"},
        Case{"int64s", as<dazevo::Int64s>(), "9223372036854775808", "error"},
        Case{"int64s null", as<dazevo::Int64s>(), "null", "error"},
        Case{"nullable int64s", as<std::optional<dazevo::Int64s>>(), "null", "null"},
        Case{"int64s list", as<std::vector<dazevo::Int64s>>(), R"([1,"-2"])", R"(["1","-2"])"},
        // Timestamps: RFC 3339 in, nanoseconds without trailing zeros out, zone kept.
        Case{"time", as<base::Time>(), R"("2021-02-03T04:05:06Z")", R"("2021-02-03T04:05:06Z")"},
        Case{"time", as<base::Time>(), R"("2021-02-03T04:05:06.120000000+01:30")", R"("2021-02-03T04:05:06.12+01:30")"},
        Case{"time", as<base::Time>(), R"("2021-02-03t04:05:06Z")", "error"},
        Case{"time", as<base::Time>(), R"("2021-02-03T04:05:06z")", "error"},
        Case{"time", as<base::Time>(), R"("2021-02-03 04:05:06Z")", "error"},
        Case{"time", as<base::Time>(), "null", R"("0001-01-01T00:00:00Z")"},
        Case{"time", as<base::Time>(), "1", "error"},
        // Lists keep null apart from empty; maps are written with sorted keys.
        Case{"list", as<dazevo::List<int>>(), "null", "null"}, Case{"list", as<dazevo::List<int>>(), "[]", "[]"},
        Case{"list", as<dazevo::List<int>>(), "[1,null,3]", "[1,0,3]"},
        Case{"list", as<dazevo::List<int>>(), "{}", "error: cannot decode object as array"},
        Case{"list", as<dazevo::List<int>>(), "[1,\"x\"]", "error: cannot decode string as number (at [1])"},
        Case{"vector", as<std::vector<int>>(), "null", "[]"},
        Case{"map", as<dazevo::Map<int>>(), R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
        Case{"map", as<dazevo::Map<int>>(), R"({"a":1,"a":2})", R"({"a":2})"},
        // Invalid UTF-8 in keys becomes U+FFFD (the character itself) before sorting and merging:
        // order and uniqueness hold for the keys the client reads.
        Case{"map", as<dazevo::Map<int>>(), "{\"\xff\":1,\"\xfe\":2}", "{\"\xef\xbf\xbd\":2}"},
        Case{"map", as<dazevo::Map<int>>(), "{\"\x80\":1,\"\xc3\xa9\":2}", "{\"\xc3\xa9\":2,\"\xef\xbf\xbd\":1}"},
        Case{"map", as<dazevo::Map<int>>(), "null", "null"}, Case{"map", as<dazevo::Map<int>>(), "[]", "error"},
        Case{"fixed array", as<std::array<int, 2>>(), "[1,2,3]", "[1,2]"},
        Case{"fixed array", as<std::array<int, 2>>(), "[1]", "[1,0]"},
        // "any": numbers become doubles, keys sorted, the last of a duplicate key kept.
        Case{"any", as<boost::json::value>(), R"({"b":[1,1.5,1e21,-1],"a":{"z":1,"y":2},"a":null})",
             R"({"a":null,"b":[1,1.5,1e+21,-1]})"},
        Case{"any", as<boost::json::value>(), "9007199254740993", "9007199254740992"},
        Case{"any", as<boost::json::value>(), "-9223372036854775808", "-9223372036854776000"},
        Case{"any", as<boost::json::value>(), "18446744073709551615", "18446744073709552000"},
        Case{"any", as<boost::json::value>(), "[-0,-0.0,0e0,-0e5]", "[0,-0,0,-0]"},
        Case{"any", as<boost::json::value>(), "{\"\xff\":1,\"\xfe\":2}", "{\"\xef\xbf\xbd\":2}"},
        Case{"any", as<boost::json::value>(), "{\"\x80\":1,\"\xc3\xa9\":2,\"z\":{\"a\xff\":3,\"a\xfe\":4}}",
             "{\"z\":{\"a\xef\xbf\xbd\":4},\"\xc3\xa9\":2,\"\xef\xbf\xbd\":1}"},
        Case{"any", as<boost::json::value>(), "[1e400]", "error"},
        Case{"any", as<boost::json::value>(), R"("<\u0000>")", R"("\u003c\u0000\u003e")"},
        // Records: exact key, else any letter case; unknown keys refused unless lax; declaration order out.
        Case{"record", as<Outer>(), R"({})",
             R"({"Count":0,"Nested":{"ID":0,"Name":""},"Items":null,"Scores":null,"Note":null,"Big":"0",)"
             R"("When":"0001-01-01T00:00:00Z","Pair":[0,0],"Any":null,"name":"","Name":""})"},
        // "NAME" matches no field exactly; of the two that match in any case the first declared wins.
        Case{"record", as<Outer>(), R"({"count":3,"NESTED":{"id":7},"name":"low","NAME":"up","Note":"n"})",
             R"({"Count":3,"Nested":{"ID":7,"Name":""},"Items":null,"Scores":null,"Note":"n","Big":"0",)"
             R"("When":"0001-01-01T00:00:00Z","Pair":[0,0],"Any":null,"name":"up","Name":""})"},
        // Letter case by Unicode simple case folding: the long s folds to "s"; dotted and dotless i
        // have no simple fold to "i".
        Case{"record", as<Outer>(), R"({"\u017fcores":{"a":1},"NE\u017fTED":{"id":2}})",
             R"({"Count":0,"Nested":{"ID":2,"Name":""},"Items":null,"Scores":{"a":1},"Note":null,"Big":"0",)"
             R"("When":"0001-01-01T00:00:00Z","Pair":[0,0],"Any":null,"name":"","Name":""})"},
        Case{"record", as<Outer>(), R"({"\u0130tems":[]})", "error: unknown field"},
        Case{"record", as<Outer>(), R"({"\u0131tems":[]})", "error: unknown field"},
        Case{"record", as<Outer>(), R"({"Extra":1})", "error: unknown field \"Extra\""},
        Case{"record lax", as<Outer>(true), R"({"Extra":1,"Count":2})",
             R"({"Count":2,"Nested":{"ID":0,"Name":""},"Items":null,"Scores":null,"Note":null,"Big":"0",)"
             R"("When":"0001-01-01T00:00:00Z","Pair":[0,0],"Any":null,"name":"","Name":""})"},
        Case{"record deep unknown", as<Outer>(), R"({"Items":[{"ID":1},{"Bad":2}]})",
             "error: unknown field \"Bad\" (at Items[1])"},
        Case{"record deep kind", as<Outer>(), R"({"Nested":{"ID":"7"}})",
             "error: cannot decode string as number (at Nested.ID)"},
        Case{"record int64s null", as<Outer>(), R"({"Big":null})", "error"},
        Case{"record", as<Outer>(), "[]", "error: cannot decode array as object"},
        // Malformed text.
        Case{"parse", as<int>(), "", "parse error"}, Case{"parse", as<int>(), "[1,]", "parse error"},
        Case{"parse", as<int>(), "{\"a\":1", "parse error"}, Case{"first value only", as<int>(), "12 garbage", "12"},
        Case{"first value only", as<dazevo::List<int>>(), "[1][2", "[1]"}));

// Key matching without regard to letter case, beyond ASCII.
TEST(EqualFold, FoldsAsUnicodeSimpleCaseFolding) {
  struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"kind", "\u212Aind", true},             // Kelvin sign
      {"\u017F", "S", true},                   // long s
      {"\u212B", "\u00E5", true},              // angstrom sign, a with ring
      {"\u03A3", "\u03C2", true},              // capital sigma, final sigma
      {"\u03C3", "\u03C2", true},              // sigma, final sigma
      {"\u1E9E", "\u00DF", true},              // capital and small sharp s
      {"\u13F8", "\u13F0", true},              // Cherokee folds to its capital letters
      {"\U00010400", "\U00010428", true},      // Deseret, beyond the basic plane
      {"\u0100\u0101", "\u0101\u0100", true},  // a step-2 run
      {"\u0101", "\u0102", false},             // neighbours in that run
      {"\u00DF", "ss", false},                 // only full folding expands
      {"\u0130", "i", false},                  // dotted capital I has no simple fold
      {"\u0131", "i", false},                  // nor dotless small i
      {"params", "PARAMS", true},
      {"params", "param", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dazevo::codec::equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(dazevo::codec::equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(ParseJSON, BoundsNesting) {
  boost::json::value v;
  std::string ok = std::string(dazevo::kMaxDepth, '[') + std::string(dazevo::kMaxDepth, ']');
  EXPECT_FALSE(dazevo::ParseJSON(ok, v));
  std::string deep = std::string(dazevo::kMaxDepth + 1, '[') + std::string(dazevo::kMaxDepth + 1, ']');
  EXPECT_TRUE(dazevo::ParseJSON(deep, v));
  // Far beyond the bound, without closing: no stack overflow, just a failure.
  EXPECT_TRUE(dazevo::ParseJSON(std::string(1'000'000, '['), v));
  std::string objects;
  for (int i = 0; i < 200'000; i++) objects += "{\"a\":";
  EXPECT_TRUE(dazevo::ParseJSON(objects, v));
}

// The writer keeps the commas of each open container apart at every depth the parser accepts,
// past the levels it tracks in one word as well as back below them.
TEST(ParseJSON, DeepNestingWritesBackAsRead) {
  std::string text = "0";
  for (size_t d = 1; d < dazevo::kMaxDepth; d++)
    text = d % 2 ? "[1," + text + ",[2,3]]" : R"({"a":1,"b":)" + text + R"(,"c":{"d":2,"e":3}})";
  boost::json::value v;
  ASSERT_FALSE(dazevo::ParseJSON(text, v));
  std::string out;
  json::Writer w(out);
  ASSERT_TRUE(w.Value(v));
  EXPECT_EQ(out, text);
}

// Every finite double written by the writer reads back to the same bits.
TEST(ParseJSON, NumbersRoundTripExactly) {
  std::mt19937_64 rng(7);
  int mismatches = 0;
  std::string first;
  for (int i = 0; i < 100000; i++) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = json::FormatDouble(d);
    boost::json::value v;
    ASSERT_FALSE(dazevo::ParseJSON(text, v)) << text;
    double back = v.is_double() ? v.get_double() : v.is_int64() ? double(v.get_int64()) : double(v.get_uint64());
    if (back != d && !(back == 0 && d == 0)) {
      if (first.empty()) first = text;
      mismatches++;
    }
  }
  EXPECT_EQ(mismatches, 0) << "first: " << first;
}

TEST(Encode, RefusesWhatJSONCannotExpress) {
  std::string out;
  EXPECT_TRUE(dazevo::Encode(out, std::numeric_limits<double>::quiet_NaN()));
  out.clear();
  EXPECT_TRUE(dazevo::Encode(out, std::vector<double>{1, std::numeric_limits<double>::infinity()}));
  out.clear();
  base::Time farFuture = base::FromUnix(253402300800);  // 10000-01-01
  EXPECT_TRUE(dazevo::Encode(out, farFuture));
  out.clear();
  EXPECT_FALSE(dazevo::Encode(out, base::FromUnix(253402300799)));
  EXPECT_EQ(out, R"("9999-12-31T23:59:59Z")");
}

// A map built by a function, not read from the wire, is written by the same key rules.
TEST(Encode, WritesMapKeysAsTheClientReadsThem) {
  std::string out;
  std::map<std::string, int> m{{"\x80", 1}, {"\xc3\xa9", 2}, {"\xff", 3}, {"b", 4}};
  ASSERT_FALSE(dazevo::Encode(out, m));
  EXPECT_EQ(out, "{\"b\":4,\"\xc3\xa9\":2,\"\xef\xbf\xbd\":3}");
}

// A described enum travels as its integer value; only its enumerators' values decode.
TEST(Codec, DescribedEnumerations) {
  struct Case {
    std::string json;
    std::optional<ctest::Size> want;  // none: refused
  };
  for (const auto& c : std::vector<Case>{
           {"1", ctest::Size::Small},
           {"3", ctest::Size::Large},
           {"2", std::nullopt},
           {"70000", std::nullopt},
           {"\"3\"", std::nullopt},
           {"3.5", std::nullopt},
       }) {
    boost::json::value v;
    ASSERT_FALSE(dazevo::ParseJSON(c.json, v));
    ctest::Size got = ctest::Size::Small;
    auto err = dazevo::Decode(v, got);
    EXPECT_EQ(!err, c.want.has_value()) << c.json << ": " << err.Text();
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.json;
    }
  }
  std::string out;
  ASSERT_FALSE(dazevo::Encode(out, std::vector<ctest::Size>{ctest::Size::Large, ctest::Size::Small}));
  EXPECT_EQ(out, "[3,1]");
}

}  // namespace
