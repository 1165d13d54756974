/*
 * Turns a documentation tree and the list of served function signatures into one OpenAPI 3.1 JSON
 * text. BuildOpenAPI first walks the sections into a Model, which indexes types and functions by
 * name; Examples and Writer keep references to that Model, so it has to be filled before they are
 * used and outlive them. Writer and BuildOpenAPI share one json::Writer, so the order of calls is
 * the order and nesting of the output. The finished text is cut in two around the server URL, and
 * Append joins the halves with a URL given per call.
 */
#include "dazevo/openapi.h"

#include <algorithm>
#include <boost/json.hpp>
#include <limits>
#include <map>
#include <set>

#include "base/escape.h"
#include "json/json.h"

namespace dazevo::detail {
namespace {

namespace bj = boost::json;
using Words = std::vector<std::string>;

// Typewords that are types by themselves, with no entry in the documentation. A word added here
// also needs a branch in Examples::basic and Writer::basic, whose last lines take whatever is left
// as a number and as an integer.
const std::set<std::string_view> kBasic = {"any",     "bool",    "int8",   "uint8",    "int16",  "uint16",
                                           "int32",   "uint32",  "int64",  "uint64",   "int64s", "uint64s",
                                           "float32", "float64", "string", "timestamp"};

// The protocol's own records, under names that no type of the documentation takes.
constexpr std::string_view kError = "dazevo.Error";
constexpr std::string_view kErrorResponse = "dazevo.ErrorResponse";
// The next two names go under components/responses, not components/schemas, so they cannot collide
// with a type's key and Model::keys does not reserve them.
constexpr std::string_view kNotFound = "dazevo.NotFound";
constexpr std::string_view kInternal = "dazevo.InternalServerError";

// How every function is called, said once.
constexpr std::string_view kCalls =
    "Each function is called by a POST of the request record {\"params\": [...]}, which holds its parameters in "
    "order: the key \"params\" is read without regard to letter case, null counts as no parameters and a null "
    "parameter leaves its zero value. The answer is the response record {\"result\": ...}, or a null result and "
    "the error record {\"code\": ..., \"message\": ...} of a failed call, with status 200 for the protocol's "
    "errors and the function's alike; a function that does not exist is answered with status 404, an internal "
    "error with 500.";

// A documented type. Just one of the three pointers is set, and code that has ruled out the other
// two dereferences the last without a test. The pointers borrow from the documentation tree.
struct Named {
  const vovovovar::Struct* record = nullptr;
  const vovovovar::Ints* ints = nullptr;
  const vovovovar::Strings* strings = nullptr;
  std::string key;  // its name under components/schemas
};

// A function with the section that lists it, kept because the section's name becomes the
// operation's tag. Both pointers borrow from the documentation tree.
struct Documented {
  const vovovovar::Function* fn = nullptr;
  const vovovovar::Section* section = nullptr;
};

// A component name: OpenAPI allows only letters, digits, ".", "-" and "_".
std::string componentKey(std::string_view name, std::set<std::string, std::less<>>& used) {
  std::string key;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    // The replacement works byte by byte, so a character of two UTF-8 bytes becomes two
    // underscores.
    key += ok ? c : '_';
  }
  if (key.empty()) key = "_";
  std::string unique = key;
  // Different names can give the same key: "a b" and "a/b" both become "a_b", and the second is
  // then stored as "a_b_2". The loop goes on counting because "a_b_2" may itself be taken already.
  for (int n = 2; used.count(unique); n++) unique = key + "_" + std::to_string(n);
  used.insert(unique);
  return unique;
}

// The named types and functions of the documentation, the first of each name, in document order.
struct Model {
  // Map nodes do not move when others are inserted, so the pointers in typeOrder stay valid while
  // types grows.
  std::map<std::string, Named, std::less<>> types;
  std::vector<const Named*> typeOrder;
  std::map<std::string, Documented, std::less<>> functions;
  // Starts with the protocol's two schema names taken: a documented type called "dazevo.Error"
  // gets the key "dazevo.Error_2" and the protocol's record keeps its own.
  std::set<std::string, std::less<>> keys{std::string(kError), std::string(kErrorResponse)};

  void add(const std::string& name, Named n) {
    // Tested before componentKey runs, so a repeated name does not use up a key.
    if (types.count(name)) return;
    n.key = componentKey(name, keys);
    auto it = types.emplace(name, std::move(n)).first;
    typeOrder.push_back(&it->second);
  }

  // Takes a section's own entries before its subsections. As the first of a name stays, a type in
  // an outer section wins over one of the same name further in, and within one section a struct
  // wins over an enumeration. Null functions and null subsections are skipped.
  void walk(const vovovovar::Section& s) {
    if (s.Functions) {
      for (const auto& f : *s.Functions) {
        if (f) functions.emplace(f->Name, Documented{f.get(), &s});
      }
    }
    if (s.Structs) {
      for (const auto& t : *s.Structs) add(t.Name, Named{.record = &t});
    }
    if (s.Ints) {
      for (const auto& t : *s.Ints) add(t.Name, Named{.ints = &t});
    }
    if (s.Strings) {
      for (const auto& t : *s.Strings) add(t.Name, Named{.strings = &t});
    }
    if (s.Sections) {
      for (const auto& c : *s.Sections) {
        if (c) walk(*c);
      }
    }
  }

  // Whether words from at on form a type, every name in it documented: "nullable" once, then a
  // basic typeword or a name ending the list, or "[]" or "{}" followed by a type.
  bool valid(const Words& w, size_t at = 0) const {
    // The other methods index typewords without checking bounds, so they depend on this test
    // having passed. For {"nullable", "[]", "nullable", "string"} the first word is skipped, "[]"
    // recurses at 2, where "nullable" is allowed afresh, and "string" ends the list.
    if (at < w.size() && w[at] == "nullable") at++;
    if (at >= w.size()) return false;
    const std::string& word = w[at];
    if (word == "[]" || word == "{}") return valid(w, at + 1);
    // Reached for a second "nullable" in a row, which is refused.
    if (word == "nullable") return false;
    // A name has to be the last word: {"string", "bool"} fails because at + 1 is 1 and the size is
    // 2.
    return at + 1 == w.size() && (kBasic.count(word) || types.count(word));
  }
  bool valid(const std::optional<Words>& w) const { return w && valid(*w); }
};

// Raised while making an example value when a record type recurs inside itself.
struct Repeat {};

// The example values of the documentation app: every basic type's zero (0 as "0" for the text-borne
// integers, "..." for any, the current time for timestamps), one element or one member "key1" for
// lists and maps, every field of a record, the first value of an enumeration. A record met again
// while it is being made is cut at the nearest enclosing nullable, list or map (null, [] or {}), or
// makes the whole value null.
class Examples {
 public:
  // The time is passed in as text, so every timestamp within one document shows the same moment.
  Examples(const Model& m, std::string now) : m_(m), now_(std::move(now)) {}

  // Gives null both for typewords that are not valid and for a record that contains itself with
  // nothing on the way to cut it. For a record Node, a field "next" of type nullable Node gives
  // {"next": null}, a field "kids" of type [] Node gives {"kids": []}, and a plain field of type
  // Node makes the whole value null.
  bj::value Of(const std::optional<Words>& w) const {
    if (!m_.valid(w)) return nullptr;
    std::vector<std::string_view> expanding;
    try {
      size_t at = 0;
      return value(*w, at, expanding);
    } catch (const Repeat&) {
      return nullptr;
    }
  }

 private:
  // Consumes the words of one type, moving at past them; they must have passed Model::valid. The
  // vector expanding holds the names of the records now being made, outermost first, as views of
  // typewords that outlive the call.
  bj::value value(const Words& w, size_t& at, std::vector<std::string_view>& expanding) const {
    bool nullable = w[at] == "nullable";
    if (nullable) at++;
    const std::string& word = w[at++];
    if (word == "[]" || word == "{}") {
      // A list or map is a place where recursion can be cut, so a Repeat from its element stops
      // here. The nullable flag belongs to the list itself: "nullable []" is cut to null, a plain
      // "[]" to an empty array.
      try {
        bj::value e = value(w, at, expanding);
        if (word == "[]") {
          bj::array a;
          a.push_back(std::move(e));
          return a;
        }
        bj::object o;
        o["key1"] = std::move(e);
        return o;
      } catch (const Repeat&) {
        if (nullable) return nullptr;
        return word == "[]" ? bj::value(bj::array()) : bj::value(bj::object());
      }
    }
    // A nullable basic type still shows its zero value: "nullable int32" gives 0, not null.
    if (kBasic.count(word)) return basic(word);
    // The lookup cannot miss, as valid accepts a word that is not basic only when it is in types.
    const Named& t = m_.types.find(word)->second;
    try {
      return named(word, t, expanding);
    } catch (const Repeat&) {
      if (nullable) return nullptr;
      // Without "nullable" there is no value to cut to here, so the search for an enclosing place
      // goes on outwards.
      throw;
    }
  }

  bj::value basic(std::string_view word) const {
    if (word == "bool") return false;
    if (word == "int64s" || word == "uint64s") return "0";
    if (word == "string") return "";
    if (word == "timestamp") return bj::string(now_);
    if (word == "any") return "...";
    // What remains are the integers carried as JSON numbers and the two float types.
    return 0;
  }

  bj::value named(std::string_view name, const Named& t, std::vector<std::string_view>& expanding) const {
    // Enumerations hold no other types, so they return before the recursion check. One without
    // values has no example but null.
    if (t.ints) return t.ints->Values && !t.ints->Values->empty() ? bj::value(t.ints->Values->front().Value) : nullptr;
    if (t.strings) {
      return t.strings->Values && !t.strings->Values->empty() ? bj::value(t.strings->Values->front().Value)
                                                              : bj::value(nullptr);
    }
    // Only enclosing records count as a repeat, not ones already finished: a record with two
    // fields of type Point gets both filled in.
    for (auto n : expanding) {
      if (n == name) throw Repeat{};
    }
    expanding.push_back(name);
    bj::object o;
    try {
      if (t.record->Fields) {
        for (const auto& f : *t.record->Fields) {
          // A field whose typewords are not valid becomes null by itself and does not spoil the
          // rest of the record.
          if (!m_.valid(f.Typewords)) {
            o[f.Name] = nullptr;
            continue;
          }
          size_t at = 0;
          o[f.Name] = value(*f.Typewords, at, expanding);
        }
      }
    } catch (const Repeat&) {
      // The name has to come off on this path too. An enclosing list, map or nullable may catch
      // the Repeat and carry on with further fields, where a name left behind would cut a record
      // that is not recursing.
      expanding.pop_back();
      throw;
    }
    expanding.pop_back();
    return o;
  }

  const Model& m_;
  std::string now_;
};

// JSON text of an example value with its members in the order they were made.
void writeValue(json::Writer& w, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: w.Null(); break;
    case bj::kind::bool_: w.Bool(v.get_bool()); break;
    case bj::kind::int64: w.Int(v.get_int64()); break;
    case bj::kind::uint64: w.Uint(v.get_uint64()); break;
    case bj::kind::double_: w.Double(v.get_double()); break;
    case bj::kind::string: w.String(v.get_string()); break;
    case bj::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) writeValue(w, e);
      w.EndArray();
      break;
    case bj::kind::object:
      w.BeginObject();
      for (const auto& kv : v.get_object()) {
        w.Key(kv.key());
        writeValue(w, kv.value());
      }
      w.EndObject();
      break;
  }
}

// The time as the documentation app shows it: UTC, milliseconds, "Z".
std::string exampleTime(const base::Time& now) {
  // Only whole seconds are formatted, and the milliseconds are put in by hand. With nsec 45600000,
  // ms is 45 and the digits are 0, 4 and 5, so the text ends in ".045Z"; the rest is cut off, not
  // rounded.
  base::Time t = base::FromUnix(now.sec);
  std::string s = base::FormatRFC3339Nano(t).value_or("2000-01-01T00:00:00Z");
  // Takes off the closing "Z", which is put back after the fraction.
  s.pop_back();
  int ms = now.nsec / 1000000;
  s += '.';
  s += static_cast<char>('0' + ms / 100);
  s += static_cast<char>('0' + ms / 10 % 10);
  s += static_cast<char>('0' + ms % 10);
  s += 'Z';
  return s;
}

// The first sentence of a docs text (up to its first line end or ". "), or the fallback.
std::string summaryOf(std::string_view docs, std::string_view fallback) {
  size_t b = docs.find_first_not_of(" \t\r\n");
  // Docs that are empty or all white space give the fallback.
  if (b == std::string_view::npos) return std::string(fallback);
  docs.remove_prefix(b);
  // npos is the largest size_t, so min picks whichever end comes first and gives npos only when
  // neither is found; substr then takes the whole text.
  size_t end = std::min(docs.find('\n'), docs.find(". "));
  // Keeps the full stop but not a line end: for "Adds a. See b", end is 6, moves to 7, and the
  // summary is "Adds a.".
  if (end != std::string_view::npos && docs[end] == '.') end++;
  std::string_view s = docs.substr(0, end);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A path segment: unreserved bytes as they are, others percent-encoded.
std::string pathSegment(std::string_view name) {
  return base::PercentEncode(name, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

// The key goes in without JSON Pointer escaping, since componentKey leaves no "/" or "~" in it.
std::string schemaRef(std::string_view key) { return "#/components/schemas/" + std::string(key); }

// Writes the parts of the document, and its methods differ in what they expect to be open.
// Component, Operation, request, responses and errorAnswer write a key with its value; Type,
// schema, nullSchema and result write one complete value, so a key or an array must come before
// them; typeKey, required, closed, integer, bounds, basic, record and enumeration add members to
// an object that the caller has opened and will close. Mixing these up breaks the JSON.
class Writer {
 public:
  Writer(json::Writer& w, const Model& m, const Examples& ex, bool lax) : w_(w), m_(m), ex_(ex), lax_(lax) {}

  // The schema of a type, or an open one saying that the typewords are not a documented type.
  void Type(const std::optional<Words>& words, std::string_view title = {}, std::string_view description = {}) {
    // Also taken when there are no typewords at all; the list in the description is then "[]".
    if (!m_.valid(words)) {
      w_.BeginObject();
      if (!title.empty()) w_.Member("title", title);
      std::string text = "Typewords that are not a documented type: ";
      // The words are rendered by a second writer into their own string, because they go inside a
      // description as text and not into the document as an array.
      std::string list;
      json::Writer lw(list);
      lw.BeginArray();
      if (words) {
        for (const auto& s : *words) lw.String(s);
      }
      lw.EndArray();
      w_.Member("description", text + list);
      w_.EndObject();
      return;
    }
    schema(*words, 0, title, description);
  }

  void Component(const Named& t) {
    w_.Key(t.key);
    w_.BeginObject();
    if (t.record) {
      record(*t.record);
    } else if (t.ints) {
      enumeration(*t.ints, "integer");
    } else {
      enumeration(*t.strings, "string");
    }
    w_.EndObject();
  }

  // d is null for a served function that the documentation does not have. It still gets a path,
  // with its name as the summary and untyped parameters and result.
  void Operation(const Signature& sig, const Documented* d) {
    const vovovovar::Function* fn = d ? d->fn : nullptr;
    w_.Key("/" + pathSegment(sig.name));
    w_.BeginObject();
    w_.Key("post");
    w_.BeginObject();
    w_.Member("operationId", sig.name);
    std::string summary = summaryOf(fn ? std::string_view(fn->Docs) : "", sig.name);
    w_.Member("summary", summary);
    std::string docs = fn ? fn->Docs : "Not documented.";
    // The documentation types the parameters only where it lists as many as the function takes.
    bool typed = fn && fn->Params && fn->Params->size() == sig.wireCount;
    if (fn && !typed) {
      size_t listed = fn->Params ? fn->Params->size() : 0;
      docs += "\n\nThe documentation lists " + std::to_string(listed) + " parameters; the function takes " +
              std::to_string(sig.wireCount) + ", whose types are not documented.";
    }
    // Docs of one sentence are the summary already.
    if (!docs.empty() && docs != summary) w_.Member("description", docs);
    // The condition is the same as the one in BuildOpenAPI that collects the tags, so each tag
    // used here is also declared at the top level.
    if (d && !d->section->Name.empty()) {
      w_.Key("tags");
      w_.BeginArray();
      w_.String(d->section->Name);
      w_.EndArray();
    }
    // With a null function, request leaves the parameters untyped. Passing fn when the counts
    // differ would let it index Params up to wireCount, beyond its end. The result does not depend
    // on that count, so responses gets fn in either case.
    request(sig, typed ? fn : nullptr);
    responses(fn);
    w_.EndObject();
    w_.EndObject();
  }

  // The protocol's records and answers, after the documentation's types.
  void ProtocolSchemas() {
    w_.Key(kError);
    w_.BeginObject();
    w_.Member("type", "object");
    w_.Member("description",
              "The error record of a failed call: a short machine-readable code and a message for people. The "
              "protocol's codes: \"dazevo:badRequest\" (the request record, its content type or the query string "
              "cannot be read), \"dazevo:badParams\" (a wrong number of parameters, or one that does not fit its "
              "type), \"dazevo:badFunction\" (no such function, status 404) and \"internalServerError\" (status "
              "500). Functions choose their own codes for their own failures; a failure that is neither has an "
              "empty code.");
    required({"code", "message"});
    w_.Key("properties");
    w_.BeginObject();
    w_.Key("code");
    w_.BeginObject();
    w_.Member("type", "string");
    w_.Key("examples");
    w_.BeginArray();
    for (auto c : {"dazevo:badRequest", "dazevo:badParams", "dazevo:badFunction", "internalServerError"}) w_.String(c);
    w_.EndArray();
    w_.EndObject();
    w_.Key("message");
    w_.BeginObject();
    w_.Member("type", "string");
    w_.EndObject();
    w_.EndObject();
    // The protocol's own records are closed whatever lax_ says; that setting applies to documented
    // records.
    closed(true);
    w_.EndObject();

    w_.Key(kErrorResponse);
    w_.BeginObject();
    w_.Member("type", "object");
    w_.Member("description", "The response record of a failed call: a null result and the error record.");
    required({"result", "error"});
    w_.Key("properties");
    w_.BeginObject();
    w_.Key("result");
    w_.BeginObject();
    w_.Member("type", "null");
    w_.EndObject();
    w_.Key("error");
    w_.BeginObject();
    w_.Member("$ref", schemaRef(kError));
    w_.EndObject();
    w_.EndObject();
    closed(true);
    w_.EndObject();
  }

  // The two keys written here are the ones that responses refers to under each operation.
  void ProtocolResponses() {
    errorAnswer(kNotFound, "The function does not exist: the error record with the code \"dazevo:badFunction\".");
    errorAnswer(kInternal,
                "The function failed inside the server: the error record with the code \"internalServerError\".");
  }

 private:
  void typeKey(std::string_view type, bool nullable) {
    w_.Key("type");
    // A nullable type is given as an array of types, such as ["string", "null"].
    if (!nullable) return w_.String(type);
    w_.BeginArray();
    w_.String(type);
    w_.String("null");
    w_.EndArray();
  }

  void required(std::initializer_list<std::string_view> keys) {
    w_.Key("required");
    w_.BeginArray();
    for (auto k : keys) w_.String(k);
    w_.EndArray();
  }

  void closed(bool closed) {
    // Leaving the key out allows further properties, which is the default of JSON Schema.
    if (!closed) return;
    w_.Key("additionalProperties");
    w_.Bool(false);
  }

  // Writes the schema of the type starting at words[at], which must have passed Model::valid.
  // {"nullable", "[]", "int32"} gives an object of type ["array", "null"] whose "items" is the
  // int32 schema, made by the recursion. Title and description belong to the outermost type alone.
  void schema(const Words& words, size_t at, std::string_view title, std::string_view description) {
    bool nullable = words[at] == "nullable";
    if (nullable) at++;
    const std::string& word = words[at];
    w_.BeginObject();
    if (!title.empty()) w_.Member("title", title);
    if (word == "[]" || word == "{}") {
      if (!description.empty()) w_.Member("description", description);
      typeKey(word == "[]" ? "array" : "object", nullable);
      w_.Key(word == "[]" ? "items" : "additionalProperties");
      schema(words, at + 1, {}, {});
    } else if (auto t = m_.types.find(word); t != m_.types.end()) {
      if (!description.empty()) w_.Member("description", description);
      // The referenced schema does not itself allow null, so a nullable use pairs the reference
      // with a null schema.
      if (nullable) {
        w_.Key("anyOf");
        w_.BeginArray();
        w_.BeginObject();
        w_.Member("$ref", schemaRef(t->second.key));
        w_.EndObject();
        nullSchema();
        w_.EndArray();
      } else {
        // OpenAPI 3.1 lets "$ref" stand beside other members, so the title and description written
        // above still count.
        w_.Member("$ref", schemaRef(t->second.key));
      }
    } else {
      basic(word, nullable, description);
    }
    w_.EndObject();
  }

  void nullSchema() {
    w_.BeginObject();
    w_.Member("type", "null");
    w_.EndObject();
  }

  // The two limits have different types because no single one holds them all: the maximum of
  // uint64 does not fit int64_t, and the minimum of int64 does not fit uint64_t.
  void integer(std::string_view format, int64_t min, uint64_t max) {
    w_.Member("format", format);
    w_.Key("minimum");
    w_.Int(min);
    w_.Key("maximum");
    w_.Uint(max);
  }

  void bounds(std::string_view word) {
    constexpr int64_t i64min = std::numeric_limits<int64_t>::min();
    if (word == "int8") return integer(word, -128, 127);
    if (word == "uint8") return integer(word, 0, 255);
    if (word == "int16") return integer(word, -32768, 32767);
    if (word == "uint16") return integer(word, 0, 65535);
    if (word == "int32") return integer(word, -2147483648LL, 2147483647);
    if (word == "uint32") return integer(word, 0, 4294967295ULL);
    if (word == "int64") return integer(word, i64min, std::numeric_limits<int64_t>::max());
    // Any word not matched above would get the limits of uint64, so callers may pass integer
    // typewords only.
    integer("uint64", 0, std::numeric_limits<uint64_t>::max());
  }

  // The members of a basic type's schema.
  void basic(std::string_view word, bool nullable, std::string_view description) {
    if (word == "int64s" || word == "uint64s") {
      bool sign = word == "int64s";
      std::string text(description);
      if (!text.empty()) text += "\n\n";
      text += sign ? "A signed" : "An unsigned";
      text +=
          " 64-bit integer, written as a JSON string of its decimal digits so that values beyond 2^53 survive; "
          "read from such a string or from a JSON integer.";
      w_.Member("description", text);
      w_.Key("oneOf");
      // The branches accept different JSON types, so no value matches two of them, as "oneOf"
      // demands; null is simply a third branch. The pattern checks the form of the digits, not the
      // 64-bit range, while the integer branch has both limits.
      w_.BeginArray();
      w_.BeginObject();
      w_.Member("type", "string");
      w_.Member("pattern", sign ? "^[+-]?[0-9]+$" : "^[+]?[0-9]+$");
      w_.EndObject();
      w_.BeginObject();
      w_.Member("type", "integer");
      bounds(sign ? "int64" : "uint64");
      w_.EndObject();
      if (nullable) nullSchema();
      w_.EndArray();
      return;
    }
    if (!description.empty()) w_.Member("description", description);
    // An empty schema accepts every value, null among them, so nullable changes nothing here.
    if (word == "any") return;
    if (word == "bool") return typeKey("boolean", nullable);
    if (word == "string") return typeKey("string", nullable);
    if (word == "timestamp") {
      typeKey("string", nullable);
      w_.Member("format", "date-time");
      return;
    }
    if (word == "float64") {
      typeKey("number", nullable);
      w_.Member("format", "double");
      return;
    }
    if (word == "float32") {
      typeKey("number", nullable);
      w_.Member("format", "float");
      // Every float converts to double exactly, so the limits written are the true ones of
      // float32.
      constexpr double max = std::numeric_limits<float>::max();
      w_.Key("minimum");
      w_.Double(-max);
      w_.Key("maximum");
      w_.Double(max);
      return;
    }
    // Only the eight integer typewords from int8 to uint64 get this far.
    typeKey("integer", nullable);
    bounds(word);
  }

  void record(const vovovovar::Struct& s) {
    w_.Member("type", "object");
    std::string docs = s.Docs;
    if (!docs.empty()) docs += "\n\n";
    docs +=
        "A key is read by its exact name, or failing that without regard to letter case; a missing key leaves "
        "its zero value. ";
    docs += lax_ ? "Other keys are ignored." : "Other keys are refused.";
    docs += " Answers carry every key.";
    w_.Member("description", docs);
    std::set<std::string_view> seen;
    std::vector<const vovovovar::Field*> fields;
    if (s.Fields) {
      // Keeps the first field of each name. A repeated one would put a duplicate into "required",
      // whose entries have to be unique, and a second key of that name into "properties".
      for (const auto& f : *s.Fields) {
        if (seen.insert(f.Name).second) fields.push_back(&f);
      }
    }
    if (!fields.empty()) {
      w_.Key("required");
      w_.BeginArray();
      // Every field is listed as required, which fits answers; that a missing key is tolerated on
      // reading is said only in the description above.
      for (auto f : fields) w_.String(f->Name);
      w_.EndArray();
    }
    w_.Key("properties");
    w_.BeginObject();
    for (auto f : fields) {
      w_.Key(f->Name);
      // Goes through Type and not schema, because a field's typewords have not been checked yet.
      Type(f->Typewords, {}, f->Docs);
    }
    w_.EndObject();
    closed(!lax_);
  }

  // Serves both Ints and Strings, which differ here in the type of Value. The element type of the
  // vector below comes from a decltype, which is not evaluated, so front() is never called on
  // missing or empty Values.
  template <class Enum>
  void enumeration(const Enum& e, std::string_view type) {
    w_.Member("type", type);
    std::string docs = e.Docs;
    // Each value once, the first of equal ones.
    std::vector<const std::remove_cvref_t<decltype(e.Values->front())>*> values;
    if (e.Values) {
      for (const auto& v : *e.Values) {
        bool again = false;
        // For the values 1 (A), 2 (B) and 1 (C), the list becomes 1 and 2, and the name and docs
        // of C appear nowhere.
        for (auto u : values) again = again || u->Value == v.Value;
        if (!again) values.push_back(&v);
      }
    }
    if (values.empty()) {
      if (!docs.empty()) docs += "\n\n";
      docs += "The enumeration documents no values.";
    } else {
      if (!docs.empty()) docs += "\n\n";
      docs += "Values:";
      for (auto v : values) {
        std::string shown;
        // Shows each value in its JSON form, so that a string appears in quotes and an empty one
        // can still be seen.
        json::Writer sw(shown);
        if constexpr (std::is_same_v<decltype(v->Value), std::string>) {
          sw.String(v->Value);
        } else {
          sw.Int(v->Value);
        }
        docs += "\n- " + shown + " (" + v->Name + ")";
        std::string_view d = v->Docs;
        while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.remove_suffix(1);
        if (!d.empty()) docs += ": " + std::string(d);
      }
    }
    w_.Member("description", docs);
    // An empty "enum" would accept no value, so the schema is left with the type alone.
    if (values.empty()) return;
    w_.Key("enum");
    w_.BeginArray();
    for (auto v : values) {
      if constexpr (std::is_same_v<decltype(v->Value), std::string>) {
        w_.String(v->Value);
      } else {
        w_.Int(v->Value);
      }
    }
    w_.EndArray();
    // This array and the next run parallel to "enum" by index, so each has one entry per value
    // even where the docs are empty.
    w_.Key("x-enum-varnames");
    w_.BeginArray();
    for (auto v : values) w_.String(v->Name);
    w_.EndArray();
    w_.Key("x-enum-descriptions");
    w_.BeginArray();
    for (auto v : values) w_.String(v->Docs);
    w_.EndArray();
  }

  // The request body: the request record with its parameters as a closed tuple, and an example
  // request. fn is set when the documentation types the parameters.
  void request(const Signature& sig, const vovovovar::Function* fn) {
    w_.Key("requestBody");
    w_.BeginObject();
    w_.Key("required");
    w_.Bool(true);
    w_.Key("content");
    w_.BeginObject();
    w_.Key("application/json");
    w_.BeginObject();
    w_.Key("schema");
    w_.BeginObject();
    w_.Member("type", "object");
    if (sig.variadic) w_.Member("description", "The last parameter, a list, may be left out: the list is then empty.");
    required({"params"});
    w_.Key("properties");
    w_.BeginObject();
    w_.Key("params");
    w_.BeginObject();
    w_.Member("type", "array");
    // The fixed parameters; a variadic last one, the list as one array or nothing, is the open
    // "items" of a tuple one longer at most.
    const bool variadic = sig.variadic && sig.wireCount > 0;
    // With wireCount 3, a variadic function has fixed 2: two prefix items, minItems 2, maxItems 3
    // and the third parameter's type as "items". Otherwise fixed is 3, both limits are 3 and
    // "items" is false. The test for wireCount above zero keeps the subtraction from wrapping
    // round.
    const size_t fixed = variadic ? sig.wireCount - 1 : sig.wireCount;
    auto param = [&](size_t i) {
      if (fn) {
        const vovovovar::Arg& a = (*fn->Params)[i];
        return Type(a.Typewords, a.Name);
      }
      w_.BeginObject();
      w_.Member("description", "Not documented.");
      w_.EndObject();
    };
    // JSON Schema does not allow an empty "prefixItems", so a function without fixed parameters
    // omits it.
    if (fixed > 0) {
      w_.Key("prefixItems");
      w_.BeginArray();
      for (size_t i = 0; i < fixed; i++) param(i);
      w_.EndArray();
    }
    w_.Key("minItems");
    w_.Int(static_cast<int64_t>(fixed));
    w_.Key("maxItems");
    w_.Int(static_cast<int64_t>(sig.wireCount));
    w_.Key("items");
    if (variadic) {
      // "items" applies to elements after the prefix, and maxItems lets in just one, so this is
      // the schema of the whole last parameter, not of an element of its list.
      param(fixed);
    } else {
      w_.Bool(false);
    }
    w_.EndObject();
    w_.EndObject();
    closed(true);
    w_.EndObject();
    w_.Key("example");
    w_.BeginObject();
    w_.Key("params");
    w_.BeginArray();
    // The example always shows wireCount parameters, a variadic last one included; without types
    // each is null.
    for (size_t i = 0; i < sig.wireCount; i++) writeValue(w_, fn ? ex_.Of((*fn->Params)[i].Typewords) : nullptr);
    w_.EndArray();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
  }

  // The result of a call as the documentation types it: null without results, the value of one,
  // an array of several.
  void result(const vovovovar::Function* fn) {
    if (!fn) {
      w_.BeginObject();
      w_.Member("description", "Not documented.");
      w_.EndObject();
      return;
    }
    size_t n = fn->Returns ? fn->Returns->size() : 0;
    if (n == 0) return nullSchema();
    // A single result stands bare; only two or more are wrapped in an array of fixed length.
    if (n == 1) return Type(fn->Returns->front().Typewords, fn->Returns->front().Name);
    w_.BeginObject();
    w_.Member("type", "array");
    w_.Key("prefixItems");
    w_.BeginArray();
    for (const auto& r : *fn->Returns) Type(r.Typewords, r.Name);
    w_.EndArray();
    w_.Key("minItems");
    w_.Int(static_cast<int64_t>(n));
    w_.Key("maxItems");
    w_.Int(static_cast<int64_t>(n));
    w_.Key("items");
    w_.Bool(false);
    w_.EndObject();
  }

  // Status 200 carries the result or, for every protocol and function error, the error record.
  void responses(const vovovovar::Function* fn) {
    w_.Key("responses");
    w_.BeginObject();
    w_.Key("200");
    w_.BeginObject();
    w_.Member("description", "The result, or the error record.");
    w_.Key("content");
    w_.BeginObject();
    w_.Key("application/json");
    w_.BeginObject();
    w_.Key("schema");
    w_.BeginObject();
    w_.Key("oneOf");
    w_.BeginArray();
    w_.BeginObject();
    w_.Member("type", "object");
    required({"result"});
    w_.Key("properties");
    w_.BeginObject();
    w_.Key("result");
    result(fn);
    w_.EndObject();
    // Closing this record keeps the two branches apart. {"result": null, "error": {...}} could
    // otherwise match here as well when the result may be null, and "oneOf" accepts a value only
    // if exactly one branch does.
    closed(true);
    w_.EndObject();
    w_.BeginObject();
    w_.Member("$ref", schemaRef(kErrorResponse));
    w_.EndObject();
    w_.EndArray();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
    for (auto [status, key] : {std::pair{"404", kNotFound}, std::pair{"500", kInternal}}) {
      w_.Key(status);
      w_.BeginObject();
      w_.Member("$ref", "#/components/responses/" + std::string(key));
      w_.EndObject();
    }
    w_.EndObject();
  }

  void errorAnswer(std::string_view key, std::string_view description) {
    w_.Key(key);
    w_.BeginObject();
    w_.Member("description", description);
    w_.Key("content");
    w_.BeginObject();
    w_.Key("application/json");
    w_.BeginObject();
    w_.Key("schema");
    w_.BeginObject();
    w_.Member("$ref", schemaRef(kErrorResponse));
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
  }

  json::Writer& w_;
  const Model& m_;
  const Examples& ex_;
  bool lax_;
};

}  // namespace

// Adds to what out already holds. Neither half contains the URL's quotes; AppendQuoted supplies
// them together with the escaping.
void OpenAPIText::Append(std::string& out, std::string_view url) const {
  out += head;
  json::AppendQuoted(out, url);
  out += tail;
}

// The model, the examples and the collected pointers last only for this call, and the returned
// text owns its two strings, so doc need not outlive the call.
OpenAPIText BuildOpenAPI(const vovovovar::Section& doc, const std::vector<Signature>& functions, bool lax,
                         const base::Time& now) {
  Model m;
  m.walk(doc);
  Examples ex(m, exampleTime(now));
  std::string out;
  json::Writer w(out);
  Writer d(w, m, ex, lax);
  w.BeginObject();
  w.Member("openapi", "3.1.0");
  w.Key("info");
  w.BeginObject();
  w.Member("title", doc.Name);
  w.Member("version", doc.Version);
  std::string about = doc.Docs;
  if (!about.empty()) about += "\n\n";
  about += kCalls;
  w.Member("description", about);
  w.EndObject();
  w.Key("servers");
  w.BeginArray();
  w.BeginObject();
  w.Key("url");
  w.String("");
  // Depends on the writer having put the text into out at once. If out ended in {"url":"" with a
  // size of 9, url would be 7, the place of the opening quote. Later writes only append, so the
  // offset stays right until the cut at the end.
  const size_t url = out.size() - 2;  // the empty text's two quotes
  w.EndObject();
  w.EndArray();
  // The protocol has no authentication of its own.
  w.Key("security");
  w.BeginArray();
  w.EndArray();

  // A tag per section that holds a served function, in the order of first use.
  std::vector<const Documented*> docs;
  std::vector<const vovovovar::Section*> tagged;
  std::set<std::string_view> tagNames;
  for (const auto& f : functions) {
    auto it = m.functions.find(f.name);
    const Documented* found = it == m.functions.end() ? nullptr : &it->second;
    // Pushed even when null, so that docs[i] belongs to functions[i] in the loop over the paths.
    docs.push_back(found);
    // The insert comes last in the condition, so only a documented function in a named section
    // claims a tag. Sections that share a name share one tag, with the docs of the first one met.
    if (found && !found->section->Name.empty() && tagNames.insert(found->section->Name).second) {
      tagged.push_back(found->section);
    }
  }
  if (!tagged.empty()) {
    w.Key("tags");
    w.BeginArray();
    for (auto s : tagged) {
      w.BeginObject();
      w.Member("name", s->Name);
      if (!s->Docs.empty()) w.Member("description", s->Docs);
      w.EndObject();
    }
    w.EndArray();
  }

  w.Key("paths");
  w.BeginObject();
  for (size_t i = 0; i < functions.size(); i++) d.Operation(functions[i], docs[i]);
  w.EndObject();

  w.Key("components");
  w.BeginObject();
  w.Key("schemas");
  w.BeginObject();
  // Every documented type is written, whether or not a function uses it, so each reference made by
  // schema has its target.
  for (auto t : m.typeOrder) d.Component(*t);
  d.ProtocolSchemas();
  w.EndObject();
  w.Key("responses");
  w.BeginObject();
  d.ProtocolResponses();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  out += '\n';

  OpenAPIText text;
  text.head = out.substr(0, url);
  // Skips both quotes of the empty URL, so the tail starts with whatever follows the value.
  text.tail = out.substr(url + 2);
  return text;
}

}  // namespace dazevo::detail
