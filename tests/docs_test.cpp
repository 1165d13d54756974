// The documentation document against the code: the start-up check and the skeleton.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "dazevo/dazevo.h"
#include "example/example.h"
#include "support.h"
#include "test_paths.h"

namespace dtest {

// A test record of two int64 fields. TypewordsAgreeByKind documents its Y as int32, which still
// agrees because the narrower documented type fits; the skeleton writes int64 for both.
struct Point {
  int64_t X = 0, Y = 0;
};
// Boost.Describe sees just the members named here, so a field left out would be missing from the
// skeleton and unknown to the check.
BOOST_DESCRIBE_STRUCT(Point, (), (X, Y))

enum class Size : int16_t { Small = 1, Large = 3 };
// The values 1 and 3 leave a gap on purpose for the checks below: an enumeration is matched by its
// names and values, and the plain word int16 does not agree with it although int16_t is the
// underlying type.
BOOST_DESCRIBE_ENUM(Size, Small, Large)

// A record that holds itself.
struct Tree {
  std::string Label;
  // The type is written with its namespace because the member has the same name as the type.
  dtest::Size Size = dtest::Size::Small;
  // The shared_ptr gives the word "nullable", and the reference back to Tree means that a walk
  // over the types has to stop at a record it has already met.
  std::vector<std::shared_ptr<Tree>> Kids;
  dazevo::Map<Point> Marks;
};
BOOST_DESCRIBE_STRUCT(Tree, (), (Label, Size, Kids, Marks))

struct Tools {
  // A coroutine whose Context and Failure are not part of the documentation: the skeleton shows
  // one parameter p0 and one result r0, both Tree.
  boost::asio::awaitable<std::tuple<Tree, dazevo::Failure>> Grow(dazevo::Context&, Tree t) {
    co_return std::tuple<Tree, dazevo::Failure>{t, {}};
  }
};
BOOST_DESCRIBE_STRUCT(Tools, (), (Grow))

struct API {
  // A described member that carries functions of its own. Its grow appears in the skeleton's
  // top-level list, after the functions of API itself.
  dtest::Tools Tools;
  // The results are wider than the parameters: uint8 becomes int32 and float becomes an optional
  // double, documented as "nullable", "float64".
  dazevo::Immediate<std::tuple<int32_t, std::optional<double>>> Pair(uint8_t a, float b) { return {{a, b}}; }
  // The variadic parameter counts as a single one, documented as "[]", "string".
  void Log(dazevo::Variadic<std::string> lines) { (void)lines; }
  // The Context is skipped, so the remaining five parameters become p0 to p4. A Failure as the
  // sole return type gives an empty "Returns".
  dazevo::Failure Check(dazevo::Context&, dazevo::List<Point>, std::shared_ptr<Point>, base::Time, dazevo::Int64s,
                        boost::json::value) {
    return {};
  }
};
// The skeleton does not follow this order: it is expected to list check, log, pair and then grow,
// each with its first letter in lower case.
BOOST_DESCRIBE_STRUCT(API, (), (Tools, Pair, Log, Check))

}  // namespace dtest

namespace {

namespace fs = std::filesystem;
using dazevo::detail::typeOf;
using dazevo::detail::TypeRef;
using support::TempDir;

// Decode returns a value that is true on failure. EXPECT is used because ASSERT cannot leave a
// function that returns a value; after a failure the caller gets the section as far as it was
// filled.
vovovovar::Section exampleDocs() {
  vovovovar::Section doc;
  EXPECT_FALSE(vovovovar::Decode(support::ReadFile(ZZ_SOURCE_DIR "/assets/example.json"), doc));
  return doc;
}

TEST(CheckDocs, TheExampleDocumentAgrees) {
  auto err = dazevo::CheckDocs(example::Example{}, exampleDocs());
  EXPECT_FALSE(err) << err.Text();
}

// One function "f" of one parameter of type t, documented with words: whether they agree.
TEST(CheckDocs, TypewordsAgreeByKind) {
  // One row: the documented words, prefixes such as "nullable" and "[]" first, then the code's
  // type and whether the two agree. The relation has a direction, so swapping the sides of a row
  // can change its answer.
  struct Case {
    std::vector<std::string> words;
    TypeRef type;
    bool agrees;
  };
  using dtest::Point;
  // An integer row agrees when the values of the documented type fit the code's type: uint32 ends
  // at 4294967295, which int64_t holds, while uint64 goes past the end of int64_t. Words that stop
  // too early, such as a lone "[]" or an empty list, disagree, and so do words left over, as in
  // "string", "string".
  for (const auto& c : std::vector<Case>{
           {{"int64"}, &typeOf<int64_t>, true},
           {{"int32"}, &typeOf<int64_t>, true},  // narrower
           {{"uint32"}, &typeOf<int64_t>, true},
           {{"int64"}, &typeOf<int32_t>, false},  // wider
           {{"uint64"}, &typeOf<int64_t>, false},
           {{"int8"}, &typeOf<uint16_t>, false},  // negatives
           {{"uint8"}, &typeOf<uint8_t>, true},
           {{"float32"}, &typeOf<double>, true},
           {{"float64"}, &typeOf<float>, false},
           {{"float64"}, &typeOf<int64_t>, false},
           {{"string"}, &typeOf<int64_t>, false},
           {{"int64"}, &typeOf<std::string>, false},
           {{"int64s"}, &typeOf<int64_t>, false},
           {{"int64s"}, &typeOf<dazevo::Int64s>, true},
           {{"timestamp"}, &typeOf<base::Time>, true},
           {{"string"}, &typeOf<base::Time>, false},
           {{"bool"}, &typeOf<bool>, true},
           {{"any"}, &typeOf<boost::json::value>, true},
           {{"any"}, &typeOf<std::string>, false},
           {{"nullable", "int32"}, &typeOf<std::optional<int64_t>>, true},
           {{"int32"}, &typeOf<std::optional<int64_t>>, false},
           {{"nullable", "int32"}, &typeOf<int64_t>, false},
           {{"nullable", "Point"}, &typeOf<std::shared_ptr<Point>>, true},
           {{"[]", "string"}, &typeOf<std::vector<std::string>>, true},
           {{"[]", "string"}, &typeOf<dazevo::List<std::string>>, true},  // may be null unsaid
           {{"nullable", "[]", "string"}, &typeOf<dazevo::List<std::string>>, true},
           {{"[]", "int32"}, &typeOf<std::vector<std::string>>, false},
           {{"[]", "string"}, &typeOf<std::string>, false},
           {{"[]", "Point"}, &typeOf<Point>, false},  // a list for a record
           {{"[]"}, &typeOf<std::vector<std::string>>, false},
           {{"string", "string"}, &typeOf<std::string>, false},
           {{}, &typeOf<std::string>, false},
           {{"{}", "any"}, &typeOf<dazevo::Map<boost::json::value>>, true},
           {{"[]", "any"}, &typeOf<dazevo::Map<boost::json::value>>, false},
           {{"[]", "int32"}, &typeOf<std::array<int64_t, 3>>, true},
           {{"Point"}, &typeOf<Point>, true},
           {{"Other"}, &typeOf<Point>, false},  // a struct type that is not the record's
           {{"Undefined"}, &typeOf<Point>, false},
           {{"Point"}, &typeOf<std::string>, false},
           {{"Status"}, &typeOf<std::string>, true},  // a string enumeration
           {{"Status"}, &typeOf<int64_t>, false},
           {{"Flags"}, &typeOf<int64_t>, true},  // an integer enumeration
           {{"Flags"}, &typeOf<std::string>, false},
           {{"Size"}, &typeOf<dtest::Size>, true},  // a described enum, with the same values
           {{"Flags"}, &typeOf<dtest::Size>, false},
           {{"int16"}, &typeOf<dtest::Size>, false},
       }) {
    // The types around the parameter are the same for each row. Point and Other are told apart by
    // name, "Undefined" is deliberately missing, and Flags has no values while Size lists both of
    // the enum's, which is why Size agrees with dtest::Size and Flags does not.
    std::string text = R"({"Functions": [{"Name": "f", "Params": [{"Name": "a", "Typewords": )" +
                       boost::json::serialize(boost::json::value_from(c.words)) +
                       R"(}]}], "Structs": [{"Name": "Point", "Fields": [{"Name": "X", "Typewords": ["int64"]},
                         {"Name": "Y", "Typewords": ["int32"]}]}, {"Name": "Other", "Fields": []}],
                       "Ints": [{"Name": "Flags"}, {"Name": "Size", "Values": [{"Name": "Small", "Value": 1},
                         {"Name": "Large", "Value": 3}]}], "Strings": [{"Name": "Status"}]})";
    vovovovar::Section doc;
    // Decoding has to succeed even for rows with an empty word list or an undefined name, so that
    // the disagreement is left for checkDocs to find.
    ASSERT_FALSE(vovovovar::Decode(text, doc));
    // A table of one function made by hand, without results, as the document lists none. Its name
    // has to equal the documented "f", or the check would fail over the name before it compared a
    // type.
    dazevo::detail::FunctionTable table(1);
    table[0].first = "f";
    table[0].second.params = {c.type};
    auto err = dazevo::detail::checkDocs(doc, table);
    std::string words = boost::json::serialize(boost::json::value_from(c.words));
    // A set err means disagreement, hence the negation.
    EXPECT_EQ(!err, c.agrees) << words << ": " << err.Text();
    // The start of the text proves that the row was refused for its type. Without this, a refusal
    // for another reason, such as a wrong parameter count, would pass as an expected one.
    if (err) {
      EXPECT_TRUE(err.Text().starts_with("function \"f\": parameter 1 (a): documented as ")) << err.Text();
    }
  }
}

// The skeleton names every function, its typewords and each record once; it agrees with its code.
TEST(DocSkeleton, DescribesTheCodeAndAgreesWithIt) {
  // The skeleton is encoded and parsed again, so the comparisons below are of JSON values: the
  // order of members within an object does not matter, the order of an array's elements does.
  auto doc = dazevo::DocSkeleton(dtest::API{}, "Test");
  std::string out;
  json::Writer w(out);
  vovovovar::Encode(w, doc);
  auto v = boost::json::parse(out);
  EXPECT_EQ(v.at("Name"), "Test");
  EXPECT_EQ(v.at("VovovovarVersion"), 1);
  // Made-up names count from zero, p0 and r0, whereas error texts count parameters from one. A
  // List has no "nullable" although it may be null; the shared_ptr and the optional have it.
  auto fns = boost::json::parse(R"([
    {"Name":"check","Docs":"","Params":[
      {"Name":"p0","Typewords":["[]","Point"]},{"Name":"p1","Typewords":["nullable","Point"]},
      {"Name":"p2","Typewords":["timestamp"]},{"Name":"p3","Typewords":["int64s"]},{"Name":"p4","Typewords":["any"]}],
      "Returns":[]},
    {"Name":"log","Docs":"","Params":[{"Name":"p0","Typewords":["[]","string"]}],"Returns":[]},
    {"Name":"pair","Docs":"","Params":[{"Name":"p0","Typewords":["uint8"]},{"Name":"p1","Typewords":["float32"]}],
      "Returns":[{"Name":"r0","Typewords":["int32"]},{"Name":"r1","Typewords":["nullable","float64"]}]},
    {"Name":"grow","Docs":"","Params":[{"Name":"p0","Typewords":["Tree"]}],
      "Returns":[{"Name":"r0","Typewords":["Tree"]}]}])");
  EXPECT_EQ(v.at("Functions"), fns) << boost::json::serialize(v.at("Functions"));
  // Point is also reached through Marks and Tree through its own Kids, yet each has one entry.
  auto structs = boost::json::parse(R"([
    {"Name":"Point","Docs":"","Fields":[{"Name":"X","Docs":"","Typewords":["int64"]},
                                        {"Name":"Y","Docs":"","Typewords":["int64"]}]},
    {"Name":"Tree","Docs":"","Fields":[{"Name":"Label","Docs":"","Typewords":["string"]},
                                       {"Name":"Size","Docs":"","Typewords":["Size"]},
                                       {"Name":"Kids","Docs":"","Typewords":["[]","nullable","Tree"]},
                                       {"Name":"Marks","Docs":"","Typewords":["{}","Point"]}]}])");
  EXPECT_EQ(v.at("Structs"), structs) << boost::json::serialize(v.at("Structs"));
  auto ints = boost::json::parse(R"([{"Name":"Size","Docs":"","Values":[
    {"Name":"Small","Value":1,"Docs":""},{"Name":"Large","Value":3,"Docs":""}]}])");
  EXPECT_EQ(v.at("Ints"), ints) << boost::json::serialize(v.at("Ints"));
  // The round trip: what the skeleton derives from the code has to pass the check against that
  // same code.
  auto err = dazevo::CheckDocs(dtest::API{}, doc);
  EXPECT_FALSE(err) << err.Text();

  // An enumeration documented with other values disagrees.
  (*doc.Ints)[0].Values->back().Value = 2;
  err = dazevo::CheckDocs(dtest::API{}, doc);
  // The document now has Small = 1 and Large = 2, so the code's Large = 3 is not found. The text
  // gives the path to the fault, and "parameter 1 (p0)" joins the position counted from one with
  // the skeleton's own name.
  EXPECT_EQ(err.Text(),
            "function \"grow\": parameter 1 (p0), struct Tree, field Size, enumeration Size: value Large = 3 is not "
            "documented");

  // The example's skeleton agrees with the example too, and has its two records.
  auto ex = dazevo::DocSkeleton(example::Example{}, "Example");
  EXPECT_FALSE(dazevo::CheckDocs(example::Example{}, ex));
  // Structs may be absent, and indexing needs two elements, so both are asserted before the names
  // are read.
  ASSERT_TRUE(ex.Structs);
  ASSERT_EQ(ex.Structs->size(), 2u);
  EXPECT_EQ((*ex.Structs)[0].Name, "ExampleType");
  EXPECT_EQ((*ex.Structs)[1].Name, "NestedType");
}

// The program with documents that disagree with its example API: each stops start-up with one line.
TEST(CheckDocs, DisagreeingDocumentsStopTheProgram) {
  using Edit = std::function<void(boost::json::object&)>;
  // Returns a reference into the document, so that an edit changes the document itself; without
  // the written return type the lambda would hand back a copy. It searches the top level and not
  // the sections, and throws on an unknown name so that a misspelt one cannot pass as an edit.
  auto fn = [](boost::json::object& d, std::string_view name) -> boost::json::object& {
    for (auto& f : d.at("Functions").as_array()) {
      if (f.at("Name").as_string() == name) return f.as_object();
    }
    throw std::runtime_error("no function " + std::string(name));
  };
  auto structType = [](boost::json::object& d, std::string_view name) -> boost::json::object& {
    for (auto& s : d.at("Structs").as_array()) {
      if (s.at("Name").as_string() == name) return s.as_object();
    }
    throw std::runtime_error("no struct " + std::string(name));
  };
  // Picks the words of one parameter or result, counted from zero, while the expected lines count
  // from one: index 0 is "parameter 1".
  auto words = [](boost::json::object& f, const char* list, size_t i) -> boost::json::value& {
    return f.at(list).as_array().at(i).at("Typewords");
  };
  // The expected line is the text after the program's fixed prefix, compared in full.
  struct Case {
    std::string name;
    Edit edit;
    std::string line;
  };
  const std::vector<Case> cases{
      {"function left out",
       [&](auto& d) {
         // The document must have "sum" at its top level, because erase needs an iterator to a
         // real element.
         auto& a = d.at("Functions").as_array();
         a.erase(std::find_if(a.begin(), a.end(), [](auto& f) { return f.at("Name") == "sum"; }));
       },
       "function \"sum\" is not documented"},
      {"function of a section left out", [&](auto& d) { d.at("Sections").as_array().clear(); },
       "function \"hmacSign\" is not documented"},
      {"function the code lacks",
       [&](auto& d) { d.at("Functions").as_array().push_back(boost::json::parse(R"({"Name": "divide"})")); },
       "function \"divide\" is documented, but the API has no such function"},
      {"function documented twice",
       [&](auto& d) { d.at("Functions").as_array().push_back(boost::json::value(fn(d, "echo"))); },
       "function \"echo\" is documented twice"},
      {"a parameter more",
       [&](auto& d) { fn(d, "echo").at("Params").as_array().push_back(boost::json::parse(R"({"Name": "t"})")); },
       "function \"echo\": the documentation has 2 parameters, the code 1"},
      {"a result more",
       [&](auto& d) {
         // The added result has no name and its type is not reported: the counts are compared
         // first.
         fn(d, "sleep").at("Returns").as_array().push_back(boost::json::parse(R"({"Typewords": ["int32"]})"));
       },
       "function \"sleep\": the documentation has 1 result, the code 0"},
      {"text for an integer", [&](auto& d) { words(fn(d, "sum"), "Params", 0) = boost::json::array{"string"}; },
       "function \"sum\": parameter 1 (a): documented as string, the code's type is int64"},
      {"a wider integer", [&](auto& d) { words(fn(d, "sum"), "Params", 1) = boost::json::array{"uint64"}; },
       "function \"sum\": parameter 2 (b): documented as uint64, the code's type is int64"},
      {"list for a record",
       [&](auto& d) {
         words(fn(d, "identity"), "Params", 0) = boost::json::array{"[]", "ExampleType"};
       },
       "function \"identity\": parameter 1 (t): documented as [] ExampleType, the code's type is ExampleType"},
      {"another struct type",
       [&](auto& d) { words(fn(d, "identity"), "Returns", 0) = boost::json::array{"NestedType"}; },
       "function \"identity\": result 1 (r0): documented as NestedType, the code's type is ExampleType"},
      {"integer enumeration for a text",
       [&](auto& d) { words(fn(d, "explain"), "Params", 0) = boost::json::array{"Flags"}; },
       "function \"explain\": parameter 1 (status): documented as Flags, the code's type is string"},
      {"a field's type",
       [&](auto& d) {
         // Field 1 of NestedType is Name. No function in the expected text takes NestedType
         // directly; the path leads through identity's ExampleType and its field Nested.
         structType(d, "NestedType").at("Fields").as_array().at(1).at("Typewords") = boost::json::array{"bool"};
       },
       "function \"identity\": parameter 1 (t), struct ExampleType, field Nested, struct NestedType, field Name: "
       "documented as bool, the code's type is string"},
      {"a field the record lacks",
       [&](auto& d) {
         structType(d, "ExampleType")
             .at("Fields")
             .as_array()
             .push_back(boost::json::parse(R"({"Name": "Extra", "Typewords": ["int32"]})"));
       },
       "function \"identity\": parameter 1 (t), struct ExampleType: field Extra is documented, but the record has no "
       "such field"},
  };
  const fs::path program = fs::path(ZZ_SERVER).parent_path() / "zedorazed-bin";
  // Read once but parsed anew for each case, so one case's edit does not carry over into the next.
  const std::string original = support::ReadFile(ZZ_SOURCE_DIR "/assets/example.json");
  for (const auto& c : cases) {
    TempDir dir;
    // Creates both levels; opening the output file below would fail without the assets directory.
    fs::create_directories(dir.path / "assets/web");
    auto doc = boost::json::parse(original).as_object();
    c.edit(doc);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the program starts.
    std::ofstream(dir.path / "assets/example.json") << boost::json::serialize(doc);
    // The case's directory is passed to the run so that the edited document is the one read, and
    // free ports keep a port in use from being the reason for the exit.
    auto run = support::RunProcess({program.string(), "-addr", "127.0.0.1:" + std::to_string(support::FreePort()),
                                    "-admin-addr", "127.0.0.1:" + std::to_string(support::FreePort())},
                                   std::chrono::seconds(10), dir.path.string());
    EXPECT_EQ(run.status, 1) << c.name;
    // The last line of the log, after the asset store's fallback line.
    std::string last = run.err.substr(run.err.find('\n') + 1);
    // Everything after the first line feed is compared, so an extra line fails too. With no line
    // feed at all, npos + 1 wraps to 0 and the whole log is compared.
    EXPECT_EQ(last, "zedorazed: checking dazevo docs: " + c.line + "\n") << c.name;
  }
}

}  // namespace
