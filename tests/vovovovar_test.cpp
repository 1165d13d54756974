// The documentation records: decoding rules and the JSON form, byte for byte.
#include "vovovovar/vovovovar.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dazevo/dazevo.h"
#include "recorder.h"
#include "support.h"
#include "test_paths.h"

namespace {

// The writer gets out by reference, so the finished text is in out once Encode returns. Encode
// reports no error here; the decoding half in through() is where a document can fail.
std::string encode(const vovovovar::Section& s) {
  std::string out;
  json::Writer w(out);
  vovovovar::Encode(w, s);
  return out;
}

// Decodes a document and encodes it again, or gives "error".
std::string through(std::string_view doc) {
  // The section starts empty, so whatever a document leaves out shows up as a default in the
  // output. A failure comes back as text starting with "error: ", which can't be mistaken for an
  // encoded section, since that starts with a brace.
  vovovovar::Section s;
  if (auto err = vovovovar::Decode(doc, s)) return "error: " + err.Text();
  return encode(s);
}

// What an all-default section encodes to. Lists that were never given are written as null and
// DazevoVersion is written even at 0, while Version and VovovovarVersion are left out when empty
// or 0. Three cases below share this string because nothing in their input sets a field.
const std::string emptySection =
    R"({"Name":"","Docs":"","Functions":null,"Sections":null,"Structs":null,"Ints":null,"Strings":null,"DazevoVersion":0})";

struct Case {
  std::string name, in, want;  // a want of "error" only asks for a failure
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be shown as raw bytes instead of by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DocTest : public ::testing::TestWithParam<Case> {};

TEST_P(DocTest, Decodes) {
  const auto& c = GetParam();
  std::string got = through(c.in);
  if (c.want == "error") {
    // Only the prefix is compared, so the wording of decoding errors can change without touching
    // the table; the message itself is checked by ErrorNamesTheFault.
    EXPECT_TRUE(got.starts_with("error: ")) << got;
  } else {
    EXPECT_EQ(got, c.want);
  }
}

// Near misses show where the rules lie. 1e2 equals 100 but is refused for its exponent, as 1.5 is
// for its fraction, and 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
// A null is accepted for a text, a number or a list, whereas a value of the wrong type fails the
// document.
INSTANTIATE_TEST_SUITE_P(
    Rules, DocTest,
    ::testing::Values(
        Case{"empty object", "{}", emptySection},
        Case{"keys in any case, unknown keys skipped",
             R"({"name":"N","DOCS":"d","dazevoversion":3,"Unknown":{"x":[1]},"vovovovarVersion":2})",
             R"({"Name":"N","Docs":"d","Functions":null,"Sections":null,"Structs":null,"Ints":null,"Strings":null,)"
             R"("DazevoVersion":3,"VovovovarVersion":2})"},
        Case{"version written only when set", R"({"Version":"x","VovovovarVersion":0})",
             R"({"Name":"","Docs":"","Functions":null,"Sections":null,"Structs":null,"Ints":null,"Strings":null,)"
             R"("Version":"x","DazevoVersion":0})"},
        Case{"null lists stay absent, empty stay empty",
             R"({"Functions":null,"Sections":[],"Structs":[],"Ints":null,"Strings":[]})",
             R"({"Name":"","Docs":"","Functions":null,"Sections":[],"Structs":[],"Ints":null,"Strings":[],)"
             R"("DazevoVersion":0})"},
        Case{"null texts and integers", R"({"Name":null,"DazevoVersion":null})", emptySection},
        Case{"null elements: references stay null, records become empty",
             R"({"Functions":[null,{"Name":"f","Params":[null],"Returns":[{"Typewords":[null,"x"]}]}],)"
             R"("Sections":[null],"Structs":[null],"Ints":[{"Values":[null]}],"Strings":[{"Values":[null]}]})",
             R"({"Name":"","Docs":"","Functions":[null,{"Name":"f","Docs":"","Params":[{"Name":"","Typewords":null}],)"
             R"("Returns":[{"Name":"","Typewords":["","x"]}]}],"Sections":[null],)"
             R"("Structs":[{"Name":"","Docs":"","Fields":null}],)"
             R"("Ints":[{"Name":"","Docs":"","Values":[{"Name":"","Value":0,"Docs":""}]}],)"
             R"("Strings":[{"Name":"","Docs":"","Values":[{"Name":"","Value":"","Docs":""}]}],"DazevoVersion":0})"},
        Case{"typewords served unchecked",
             R"({"Structs":[{"Name":"S","Fields":[{"Name":"a","Typewords":["nullable","nullable","string"]},)"
             R"({"Name":"b","Typewords":["[]"]}]}]})",
             R"({"Name":"","Docs":"","Functions":null,"Sections":null,"Structs":[{"Name":"S","Docs":"","Fields":[)"
             R"({"Name":"a","Docs":"","Typewords":["nullable","nullable","string"]},)"
             R"({"Name":"b","Docs":"","Typewords":["[]"]}]}],"Ints":null,"Strings":null,"DazevoVersion":0})"},
        Case{"nested sections keep their versions", R"({"Sections":[{"Name":"s","DazevoVersion":7,"Version":"v"}]})",
             R"({"Name":"","Docs":"","Functions":null,"Sections":[{"Name":"s","Docs":"","Functions":null,)"
             R"("Sections":null,"Structs":null,"Ints":null,"Strings":null,"Version":"v","DazevoVersion":7}],)"
             R"("Structs":null,"Ints":null,"Strings":null,"DazevoVersion":0})"},
        Case{"texts escaped on output", R"({"Docs":"a\n<b>"})",
             R"({"Name":"","Docs":"a\n\u003cb\u003e","Functions":null,"Sections":null,"Structs":null,"Ints":null,)"
             R"("Strings":null,"DazevoVersion":0})"},
        Case{"only the first value", "{} {\"Name\":\"x\"}", emptySection},
        // Faults that fail the whole document.
        Case{"int value with fraction", R"({"Ints":[{"Values":[{"Value":1.5}]}]})", "error"},
        Case{"int value with exponent", R"({"Ints":[{"Values":[{"Value":1e2}]}]})", "error"},
        Case{"integer beyond 64 bits", R"({"DazevoVersion":9223372036854775808})", "error"},
        Case{"number for a text", R"({"Name":1})", "error"}, Case{"object for a list", R"({"Functions":{}})", "error"},
        Case{"string for a typeword list", R"({"Functions":[{"Params":[{"Typewords":"string"}]}]})", "error"},
        Case{"not an object", "[]", "error"}, Case{"not JSON", "{", "error"}, Case{"empty", "", "error"},
        Case{"too deep", std::string(1000, '[') + std::string(1000, ']'), "error"}));

TEST(Doc, ErrorNamesTheFault) {
  vovovovar::Section s;
  auto err = vovovovar::Decode(R"({"Ints":[{"Values":[{"Value":1.5}]}]})", s);
  ASSERT_TRUE(err);
  // The error carries the path of the offending value with indexes counted from zero. Searching
  // for the path alone leaves the rest of the sentence free.
  EXPECT_NE(err.Text().find("Ints[0].Values[0].Value"), std::string::npos) << err.Text();
}

// The shipped document loads and survives a round trip as the same JSON value.
TEST(Doc, ExampleDocumentRoundTrips) {
  std::string text = support::ReadFile(ZZ_SOURCE_DIR "/assets/example.json");
  // ReadFile gives an empty string for a file it can't read, so this stops the test there rather
  // than at a confusing decoding error.
  ASSERT_FALSE(text.empty());
  vovovovar::Section s;
  ASSERT_FALSE(vovovovar::Decode(text, s));
  EXPECT_EQ(s.Name, "Example");
  EXPECT_EQ(s.VovovovarVersion, 1);
  EXPECT_EQ(s.DazevoVersion, 0);
  EXPECT_TRUE(s.Version.empty());
  // Each list can be absent, and the lines below dereference them, so this has to be an assertion
  // that ends the test.
  ASSERT_TRUE(s.Functions && s.Sections && s.Structs && s.Ints && s.Strings);
  // Which functions it documents is the example's test (example_test.cpp): they follow its table.
  EXPECT_FALSE(s.Functions->empty());
  ASSERT_FALSE(s.Sections->empty());
  const auto& sig = *(*s.Sections)[0];
  EXPECT_EQ(sig.Name, "Signatures");
  ASSERT_TRUE(sig.Functions && !sig.Functions->empty());
  // Both sides are parsed before comparing, so indentation and the order of keys in the shipped
  // file don't matter, only the values.
  EXPECT_EQ(boost::json::parse(encode(s)), boost::json::parse(text));
}

// The handler needs a described type for its functions; with no bases and no members listed, the
// only documentation served is the section passed in.
struct Nothing {};
BOOST_DESCRIBE_STRUCT(Nothing, (), ())

// "_docs" serves the tree with the handler's version and protocol version on the root only.
TEST(Doc, ServedWithStampedVersions) {
  // The versions here are decoys: the root's "x" and 7 must come out as "9.9" and 1, while the
  // nested section's 7 has to survive. That tells stamping the root apart from stamping the whole
  // tree.
  auto doc = std::make_shared<vovovovar::Section>();
  ASSERT_FALSE(
      vovovovar::Decode(R"({"Name":"T","Version":"x","DazevoVersion":7,"Sections":[{"DazevoVersion":7}]})", *doc));
  auto [h, err] = dazevo::NewHandler("/t/", "9.9", Nothing{}, doc, nullptr);
  ASSERT_FALSE(err);
  auto r = support::MakeRequest("GET", "/t/_docs");
  support::Recorder w;
  h(w, r);
  auto v = boost::json::parse(w.body).at("result");
  EXPECT_EQ(v.at("Version"), "9.9");
  EXPECT_EQ(v.at("DazevoVersion"), 1);
  EXPECT_FALSE(v.as_object().contains("VovovovarVersion"));
  EXPECT_EQ(v.at("Sections").at(0).at("DazevoVersion"), 7);
  // The nested section never had a Version and must not gain one from the handler.
  EXPECT_FALSE(v.at("Sections").at(0).as_object().contains("Version"));

  auto d = support::MakeRequest("GET", "/t/dazevo.json");
  support::Recorder dw;
  h(dw, d);
  // Unlike the section's JSON, which omits a zero VovovovarVersion, this description writes the 0.
  // The closing brace in the pattern also pins the key as the last one in its object.
  EXPECT_NE(dw.body.find(R"("vovovovarVersion":0})"), std::string::npos) << dw.body;
}

}  // namespace
