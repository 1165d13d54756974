// The documentation records of a dazevo API and their JSON form. A list that was absent or null in
// the document read stays absent (std::nullopt) and is written back as null, apart from an empty
// list. Sections hold their functions and sub-sections by reference, so a null element there stays
// null; the other lists hold records by value.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zedorazed/err.h"
#include "zedorazed/json.h"

namespace vovovovar {

struct Arg {
  std::string Name;
  std::optional<std::vector<std::string>> Typewords;
};
BOOST_DESCRIBE_STRUCT(Arg, (), (Name, Typewords))

struct Function {
  std::string Name, Docs;
  std::optional<std::vector<Arg>> Params, Returns;
};
BOOST_DESCRIBE_STRUCT(Function, (), (Name, Docs, Params, Returns))

struct Field {
  std::string Name, Docs;
  std::optional<std::vector<std::string>> Typewords;
};
BOOST_DESCRIBE_STRUCT(Field, (), (Name, Docs, Typewords))

struct Struct {
  std::string Name, Docs;
  std::optional<std::vector<Field>> Fields;
};
BOOST_DESCRIBE_STRUCT(Struct, (), (Name, Docs, Fields))

struct IntValue {
  std::string Name;
  int64_t Value = 0;
  std::string Docs;
};
BOOST_DESCRIBE_STRUCT(IntValue, (), (Name, Value, Docs))

struct Ints {
  std::string Name, Docs;
  std::optional<std::vector<IntValue>> Values;
};
BOOST_DESCRIBE_STRUCT(Ints, (), (Name, Docs, Values))

struct StringValue {
  std::string Name, Value, Docs;
};
BOOST_DESCRIBE_STRUCT(StringValue, (), (Name, Value, Docs))

struct Strings {
  std::string Name, Docs;
  std::optional<std::vector<StringValue>> Values;
};
BOOST_DESCRIBE_STRUCT(Strings, (), (Name, Docs, Values))

struct Section {
  std::string Name, Docs;
  std::optional<std::vector<std::shared_ptr<vovovovar::Function>>> Functions;
  std::optional<std::vector<std::shared_ptr<Section>>> Sections;
  std::optional<std::vector<vovovovar::Struct>> Structs;
  std::optional<std::vector<vovovovar::Ints>> Ints;
  std::optional<std::vector<vovovovar::Strings>> Strings;
  std::string Version;  // written only when not empty
  int64_t DazevoVersion = 0;
  int64_t VovovovarVersion = 0;  // written only when not 0
};
BOOST_DESCRIBE_STRUCT(Section, (),
                      (Name, Docs, Functions, Sections, Structs, Ints, Strings, Version, DazevoVersion,
                       VovovovarVersion))

// Fills out from the first JSON value of json: keys match a field by exact name or else without
// regard to case, unknown keys are skipped, null leaves a value empty; a value of the wrong kind, an
// integer with a fraction or exponent or beyond 64 bits, or malformed JSON fails.
base::Err Decode(std::string_view json, Section& out);

// The JSON form: every key of every record in declaration order, except an empty Version and a 0
// VovovovarVersion of a section.
void Encode(json::Writer& w, const Section& s);

}  // namespace vovovovar
