// A test API whose documentation uses every form of typewords: the sixteen basic words, nullable,
// lists, maps, nested and recursive records, enumerations of both kinds, a variadic last parameter,
// no results and several results. Its functions answer with what they were given, so that answers
// can be checked against the types of their results. Served by forms_server for the tools' tests.
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "dazevo/dazevo.h"

namespace forms {

// Plain records and functions that hand back their arguments, so that a test can compare what went
// in with what came out. The functions take and return values and keep no state, so calls do not
// affect one another and need no order. Each struct is listed for Boost.Describe just after its
// definition, and kDocs gives the matching names and typewords as JSON. The forms server decodes
// kDocs and passes it with a default API to dazevo::NewHandler, so a change to a signature or
// field belongs in both places.
struct Inner {
  int32_t N = 0;
  std::string Label;
};
// A member left out of this list is invisible to code that works from the description, though the
// struct still compiles. The macro must stay in the namespace of the type it describes.
BOOST_DESCRIBE_STRUCT(Inner, (), (N, Label))

// A record that holds itself through a list.
struct Tree {
  std::string Name;
  // A vector may be declared with the still incomplete Tree, which a direct Tree member could not
  // be. An empty list ends the recursion.
  std::vector<Tree> Children;
};
BOOST_DESCRIBE_STRUCT(Tree, (), (Name, Children))

struct Outer {
  int64_t ID = 0;
  Inner One;
  std::vector<Inner> Many;
  // Iteration is in key order, not in the order of insertion, and a key occurs once.
  std::map<std::string, Inner> ByName;
  // No value is distinct from an Inner with N 0 and an empty Label.
  std::optional<Inner> Maybe;
  std::string Color;  // a string enumeration
  // A plain integer, so the type itself also admits numbers other than the 1 and 2 that kDocs
  // lists.
  int64_t Level = 0;  // an integer enumeration
  Tree Root;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (ID, One, Many, ByName, Maybe, Color, Level, Root))

struct Signs {
  // Several results, the second a variable-length list.
  std::string Join(std::string sep, dazevo::Variadic<std::string> parts) {
    std::string out;
    // The separator goes before every part but the first: sep "," with parts a, b, c appends "a",
    // ",b", ",c" and gives "a,b,c". Without parts the loop does not run and the result is empty; a
    // single part comes back without a separator.
    for (size_t i = 0; i < parts.items.size(); i++) out += (i ? sep : "") + parts.items[i];
    return out;
  }
};
BOOST_DESCRIBE_STRUCT(Signs, (), (Join))

using Scalars = std::tuple<bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t,
                           dazevo::Int64s, dazevo::Int64s, float, double, std::string, base::Time, boost::json::value>;

struct API {
  // The type is qualified because the member has the same name. That name is also the section's
  // name in kDocs.
  forms::Signs Signs;

  Scalars Basics(bool b, int8_t i8, uint8_t u8, int16_t i16, uint16_t u16, int32_t i32, uint32_t u32, int64_t i64,
                 uint64_t u64, dazevo::Int64s i64s, dazevo::Int64s u64s, float f32, double f64, std::string s,
                 base::Time t, boost::json::value any) {
    // The order must follow Scalars. A swap of i64s and u64s, which share one C++ type, or of two
    // numbers would still compile and answer wrong values.
    return {b, i8, u8, i16, u16, i32, u32, i64, u64, i64s, u64s, f32, f64, s, t, any};
  }
  // Null can occur at two levels of l: the list itself may be absent, which differs from an empty
  // list, and so may an entry. For example, a list of "a" and null comes back with two entries,
  // the second without a value.
  std::tuple<std::optional<int32_t>, std::optional<std::vector<std::optional<std::string>>>,
             std::map<std::string, std::vector<int32_t>>, std::optional<dazevo::Int64s>>
  Nullables(std::optional<int32_t> n, std::optional<std::vector<std::optional<std::string>>> l,
            std::map<std::string, std::vector<int32_t>> m, std::optional<dazevo::Int64s> big) {
    return {n, l, m, big};
  }
  // The choice is between whole records, with no merging of fields: o with ID 1 and maybe with ID
  // 2 gives all of maybe, ID 2 included. The Context parameter does not appear among the Params in
  // kDocs.
  Outer Records(dazevo::Context&, Outer o, std::optional<Outer> maybe) { return maybe ? *maybe : o; }
  void Nothing() {}
  // Fails the way kind names: "error" with an error record, "internal" with status 500.
  dazevo::Failure Fail(std::string kind) {
    // The comparison is exact, so "Error" with a capital matches neither kind.
    if (kind == "error") return dazevo::Error{"forms:failed", "failed as asked"};
    if (kind == "internal") return dazevo::InternalServerError{"forms:internal", "failed inside"};
    // Any other kind, the empty string included, gets a default Failure with neither record in it.
    return {};
  }
  // In the function table, not in the documentation.
  int64_t Hidden() { return 7; }
};
// Functions are listed by their C++ names, while kDocs begins them with a small letter: Basics
// here is "basics" there. Struct fields have the same spelling in both.
BOOST_DESCRIBE_STRUCT(API, (), (Signs, Basics, Nullables, Records, Nothing, Fail, Hidden))

// The documentation of API. "stale" is documented but not served.
inline constexpr std::string_view kDocs = R"json({
  "Name": "Forms",
  "Docs": "Every form of typewords.\nSecond line.",
  "Functions": [
    {"Name": "basics", "Docs": "Basics answers its parameters. All sixteen basic words.",
     "Params": [
       {"Name": "b", "Typewords": ["bool"]}, {"Name": "i8", "Typewords": ["int8"]},
       {"Name": "u8", "Typewords": ["uint8"]}, {"Name": "i16", "Typewords": ["int16"]},
       {"Name": "u16", "Typewords": ["uint16"]}, {"Name": "i32", "Typewords": ["int32"]},
       {"Name": "u32", "Typewords": ["uint32"]}, {"Name": "i64", "Typewords": ["int64"]},
       {"Name": "u64", "Typewords": ["uint64"]}, {"Name": "i64s", "Typewords": ["int64s"]},
       {"Name": "u64s", "Typewords": ["uint64s"]}, {"Name": "f32", "Typewords": ["float32"]},
       {"Name": "f64", "Typewords": ["float64"]}, {"Name": "s", "Typewords": ["string"]},
       {"Name": "t", "Typewords": ["timestamp"]}, {"Name": "any", "Typewords": ["any"]}],
     "Returns": [
       {"Name": "b", "Typewords": ["bool"]}, {"Name": "i8", "Typewords": ["int8"]},
       {"Name": "u8", "Typewords": ["uint8"]}, {"Name": "i16", "Typewords": ["int16"]},
       {"Name": "u16", "Typewords": ["uint16"]}, {"Name": "i32", "Typewords": ["int32"]},
       {"Name": "u32", "Typewords": ["uint32"]}, {"Name": "i64", "Typewords": ["int64"]},
       {"Name": "u64", "Typewords": ["uint64"]}, {"Name": "i64s", "Typewords": ["int64s"]},
       {"Name": "u64s", "Typewords": ["uint64s"]}, {"Name": "f32", "Typewords": ["float32"]},
       {"Name": "f64", "Typewords": ["float64"]}, {"Name": "s", "Typewords": ["string"]},
       {"Name": "t", "Typewords": ["timestamp"]}, {"Name": "any", "Typewords": ["any"]}]},
    {"Name": "nullables", "Docs": "Nullables answers its parameters",
     "Params": [
       {"Name": "n", "Typewords": ["nullable", "int32"]},
       {"Name": "l", "Typewords": ["nullable", "[]", "nullable", "string"]},
       {"Name": "m", "Typewords": ["{}", "[]", "int32"]},
       {"Name": "big", "Typewords": ["nullable", "int64s"]}],
     "Returns": [
       {"Name": "n", "Typewords": ["nullable", "int32"]},
       {"Name": "l", "Typewords": ["nullable", "[]", "nullable", "string"]},
       {"Name": "m", "Typewords": ["{}", "[]", "int32"]},
       {"Name": "big", "Typewords": ["nullable", "int64s"]}]},
    {"Name": "records", "Docs": "Records answers maybe when it is given, else o.",
     "Params": [{"Name": "o", "Typewords": ["Outer"]}, {"Name": "maybe", "Typewords": ["nullable", "Outer"]}],
     "Returns": [{"Name": "r0", "Typewords": ["Outer"]}]},
    {"Name": "nothing", "Docs": "", "Params": [], "Returns": []},
    {"Name": "fail", "Docs": "Fail fails as kind says.", "Params": [{"Name": "kind", "Typewords": ["string"]}],
     "Returns": []},
    {"Name": "stale", "Docs": "Not served.", "Params": [], "Returns": []}
  ],
  "Sections": [
    {"Name": "Signs", "Docs": "Functions with signs.",
     "Functions": [
       {"Name": "join", "Docs": "Join joins parts with sep. The parts may be left out.",
        "Params": [{"Name": "sep", "Typewords": ["string"]}, {"Name": "parts", "Typewords": ["[]", "string"]}],
        "Returns": [{"Name": "r0", "Typewords": ["string"]}]}],
     "Sections": [], "Structs": [], "Ints": [], "Strings": []}
  ],
  "Structs": [
    {"Name": "Outer", "Docs": "Outer holds every kind of field.", "Fields": [
      {"Name": "ID", "Docs": "", "Typewords": ["int64"]},
      {"Name": "One", "Docs": "A nested record.", "Typewords": ["Inner"]},
      {"Name": "Many", "Docs": "", "Typewords": ["[]", "Inner"]},
      {"Name": "ByName", "Docs": "", "Typewords": ["{}", "Inner"]},
      {"Name": "Maybe", "Docs": "", "Typewords": ["nullable", "Inner"]},
      {"Name": "Color", "Docs": "", "Typewords": ["Color"]},
      {"Name": "Level", "Docs": "", "Typewords": ["Level"]},
      {"Name": "Root", "Docs": "", "Typewords": ["Tree"]}]},
    {"Name": "Inner", "Docs": "", "Fields": [
      {"Name": "N", "Docs": "", "Typewords": ["int32"]},
      {"Name": "Label", "Docs": "", "Typewords": ["string"]}]},
    {"Name": "Tree", "Docs": "A tree of names.", "Fields": [
      {"Name": "Name", "Docs": "", "Typewords": ["string"]},
      {"Name": "Children", "Docs": "", "Typewords": ["[]", "Tree"]}]}
  ],
  "Ints": [
    {"Name": "Level", "Docs": "How much.", "Values": [
      {"Name": "LevelLow", "Value": 1, "Docs": "Low\n"}, {"Name": "LevelHigh", "Value": 2, "Docs": "High\n"}]}
  ],
  "Strings": [
    {"Name": "Color", "Docs": "", "Values": [
      {"Name": "ColorRed", "Value": "red", "Docs": ""}, {"Name": "ColorGreen", "Value": "green", "Docs": ""}]}
  ],
  "VovovovarVersion": 1
})json";

}  // namespace forms
