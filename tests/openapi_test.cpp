// The OpenAPI document of a protocol handler: how "openapi.json" is served, the schema of every
// form of typewords, the request and response records of each function and the example requests.
#include "dazevo/openapi.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <set>

#include "dazevo/dazevo.h"
#include "forms_api.h"
#include "recorder.h"

namespace {

namespace bj = boost::json;
using support::MakeRequest;
using support::Recorder;

// A failed decode is recorded as a test failure but does not stop the test, so the section is
// returned in either case. It is shared and mutable: a test may change it before giving it to
// formsHandler, as the miscounted case below does.
std::shared_ptr<vovovovar::Section> parseDocs(std::string_view text) {
  auto doc = std::make_shared<vovovovar::Section>();
  auto err = vovovovar::Decode(text, *doc);
  EXPECT_FALSE(err) << err.Text();
  return doc;
}

// The forms test API at base, as a handler.
http::Handler formsHandler(std::shared_ptr<vovovovar::Section> doc = parseDocs(forms::kDocs), bool lax = false,
                           std::string base = "/1/forms/") {
  // The default argument for doc is evaluated at each call, so every handler built without an
  // explicit section gets a freshly parsed one, and no test sees another's changes.
  dazevo::HandlerOpts opts;
  opts.LaxParameterParsing = lax;
  // The version given here is what the document must repeat as info.version.
  auto [h, err] = dazevo::NewHandler(base, "1.0.0", forms::API{}, doc, &opts);
  EXPECT_FALSE(err) << err.Text();
  return h;
}

// Runs one request through the handler in the calling thread, with no listener or socket. The host
// is the "example.test" that MakeRequest sets, which is where the expected server URLs come from
// when no forwarded host is given.
Recorder serve(const http::Handler& h, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  auto r = MakeRequest(method, target);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  Recorder w;
  h(w, r);
  return w;
}

// Works only for handlers at the default base "/1/forms/"; one mounted elsewhere has to be asked
// through serve. A wrong status is only recorded, and a body that is not JSON then makes parse
// throw, which fails the test as well.
bj::value document(const http::Handler& h) {
  auto w = serve(h, "GET", "/1/forms/openapi.json");
  EXPECT_EQ(w.status, 200);
  return bj::parse(w.body);
}

// v with every "description" member removed, at any depth.
bj::value withoutDescriptions(bj::value v) {
  // The value is taken by copy, so the caller's document keeps its descriptions. The match is on
  // the exact key at any level: {"type":"array","description":"x","items":{"description":"y"}}
  // becomes {"type":"array","items":{}}, while "x-enum-descriptions" stays.
  if (v.is_object()) {
    v.as_object().erase("description");
    for (auto& kv : v.as_object()) kv.value() = withoutDescriptions(kv.value());
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) e = withoutDescriptions(e);
  }
  return v;
}

// Every "$ref" in v, at any depth.
void refs(const bj::value& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& kv : v.as_object()) {
      // Only a string counts as a reference. The walk goes on into the value in any case, which
      // for a string ends at once.
      if (kv.key() == "$ref" && kv.value().is_string()) out.emplace_back(kv.value().as_string());
      refs(kv.value(), out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) refs(e, out);
  }
}

// Every reference of the document names a component it has.
void expectRefsResolve(const bj::value& doc) {
  std::vector<std::string> all;
  refs(doc, all);
  // Without this check a document with no references at all would pass the loop below unexamined.
  EXPECT_FALSE(all.empty());
  for (const auto& r : all) {
    // A fatal failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(r.starts_with("#/")) << r;
    std::error_code ec;
    // Dropping the "#" turns the reference into a JSON Pointer: "#/components/schemas/Inner" is
    // looked up as "/components/schemas/Inner". The overload with an error code answers a missing
    // target with a null pointer instead of throwing, so each bad reference is reported by name.
    EXPECT_NE(doc.find_pointer(r.substr(1), ec), nullptr) << r;
  }
}

TEST(OpenAPI, ServedBelowTheBasePathWithThisRequestsServer) {
  auto h = formsHandler();
  auto plain = serve(h, "GET", "/1/forms/openapi.json");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.h.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(plain.h.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(plain.h.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(plain.h.Get("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(plain.h.Get("Access-Control-Allow-Headers"), "Content-Type");
  // The text ends with a newline after the closing brace, so it is checked on the raw body;
  // parsing would lose it.
  EXPECT_TRUE(plain.body.ends_with("}\n"));

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url;
  };
  // Forwarded host and protocol replace the request's own, each by itself: the last case gives a
  // host and keeps http. Empty headers count as absent. That last host holds a quote and markup,
  // which must survive the JSON string unchanged once parsed.
  const std::vector<Case> cases = {
      {{}, "http://example.test/1/forms"},
      {{{"X-Forwarded-Host", "api.test:8443"}, {"X-Forwarded-Proto", "https"}}, "https://api.test:8443/1/forms"},
      {{{"X-Forwarded-Host", ""}, {"X-Forwarded-Proto", ""}}, "http://example.test/1/forms"},
      {{{"X-Forwarded-Host", "a\"b</script>"}}, "http://a\"b</script>/1/forms"},
  };
  bj::value first = bj::parse(plain.body);
  // Only "servers" may depend on the request, so it is taken out of both sides before the
  // documents are compared as a whole.
  first.as_object().erase("servers");
  for (const auto& c : cases) {
    auto w = serve(h, "GET", "/1/forms/openapi.json", c.headers);
    bj::value doc = bj::parse(w.body);
    // Both sides are parsed before comparing, so the way a character is escaped in the text does
    // not matter, only the URL that results.
    EXPECT_EQ(doc.at("servers"), bj::parse(R"([{"url":)" + json::Quote(c.url) + "}]")) << c.url;
    // The rest was made once: the same for every request.
    doc.as_object().erase("servers");
    EXPECT_EQ(doc, first) << c.url;
  }

  auto root = formsHandler(parseDocs(forms::kDocs), false, "/");
  auto w = serve(root, "GET", "/openapi.json");
  EXPECT_EQ(bj::parse(w.body).at("servers"), bj::parse(R"([{"url":"http://example.test"}])"));

  // This is the preflight a browser sends before a cross-origin call: it gets the headers and no
  // body.
  auto options = serve(h, "OPTIONS", "/1/forms/openapi.json");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.h.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(options.body, "");
  // POST is among the allowed methods because functions are called with it, yet on the document
  // itself it is refused, and so is HEAD. The refusal still carries the origin header, so a page
  // from another origin can read it.
  for (std::string method : {"POST", "HEAD", "PUT"}) {
    auto bad = serve(h, method, "/1/forms/openapi.json");
    EXPECT_EQ(bad.status, 405) << method;
    EXPECT_EQ(bad.body, "method not allowed\n") << method;
    EXPECT_EQ(bad.h.Get("Access-Control-Allow-Origin"), "*");
  }
  // The name is exact, like the descriptor's.
  EXPECT_EQ(serve(h, "GET", "/1/forms/OpenAPI.json").status, 404);
}

TEST(OpenAPI, InfoTagsAndOneOperationPerServedFunction) {
  bj::value doc = document(formsHandler());
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  // In OpenAPI an empty security list states that no authentication scheme is required, which is
  // different from leaving the member out.
  EXPECT_EQ(doc.at("security"), bj::array{});
  EXPECT_EQ(doc.at("info").at("title"), "Forms");
  EXPECT_EQ(doc.at("info").at("version"), "1.0.0");
  // The documentation's text, then how functions are called.
  std::string about(doc.at("info").at("description").as_string());
  // The section's own text comes first, then a blank line, then the general calling notes. The tag
  // of the same section, checked next, carries the section's text alone.
  EXPECT_TRUE(about.starts_with("Every form of typewords.\nSecond line.\n\nEach function is called by a POST"))
      << about;
  EXPECT_EQ(doc.at("tags"), bj::parse(R"([{"name":"Forms","description":"Every form of typewords.\nSecond line."},
                                          {"name":"Signs","description":"Functions with signs."}])"));
  std::set<std::string> paths;
  for (const auto& kv : doc.at("paths").as_object()) {
    paths.insert(kv.key());
    EXPECT_EQ(kv.value().as_object().size(), 1u) << kv.key();
    // The operation id is the path without its leading slash, so "/join" has the id "join".
    EXPECT_EQ(kv.value().at("post").at("operationId"), kv.key().substr(1));
  }
  // "_docs" is not an operation, "stale" is not served, "hidden" is served without docs.
  EXPECT_EQ(paths,
            (std::set<std::string>{"/basics", "/fail", "/hidden", "/join", "/nothing", "/nullables", "/records"}));

  // An empty description or tag in this table means that the member must be absent, not that it is
  // an empty string.
  struct Case {
    std::string path, summary, description, tag;
  };
  // The summary is the first sentence of the text, or the function's name when there is none, as
  // for "nothing". A description appears only when it says more than the summary: "/nullables" has
  // one sentence and therefore no description. The undocumented "/hidden" says so in its
  // description and belongs to no tag.
  for (const auto& c : std::vector<Case>{
           {"/basics", "Basics answers its parameters.", "Basics answers its parameters. All sixteen basic words.",
            "Forms"},
           {"/nullables", "Nullables answers its parameters", "", "Forms"},
           {"/nothing", "nothing", "", "Forms"},
           {"/join", "Join joins parts with sep.", "Join joins parts with sep. The parts may be left out.", "Signs"},
           {"/hidden", "hidden", "Not documented.", ""},
       }) {
    const bj::object& op = doc.at("paths").at(c.path).at("post").as_object();
    EXPECT_EQ(op.at("summary"), c.summary.c_str()) << c.path;
    if (c.description.empty()) {
      EXPECT_FALSE(op.contains("description")) << c.path;
    } else {
      EXPECT_EQ(op.at("description"), c.description.c_str()) << c.path;
    }
    if (c.tag.empty()) {
      EXPECT_FALSE(op.contains("tags")) << c.path;
    } else {
      EXPECT_EQ(op.at("tags"), bj::array{c.tag.c_str()}) << c.path;
    }
  }
  expectRefsResolve(doc);
}

TEST(OpenAPI, RequestRecordIsAClosedTupleWithTheAppsExampleValues) {
  bj::value doc = document(formsHandler());
  // The return type is spelled out because a plain auto would copy the subtree. The references
  // point into doc and are good only as long as it lives.
  auto body = [&](std::string_view fn) -> const bj::value& {
    return doc.at("paths").at(std::string("/") + std::string(fn)).at("post").at("requestBody");
  };
  auto params = [&](std::string_view fn) -> const bj::value& {
    // In a JSON Pointer "~1" stands for a slash inside a key, so "application~1json" is the single
    // key "application/json" and not two steps.
    return body(fn).at_pointer("/content/application~1json/schema/properties/params");
  };
  auto example = [&](std::string_view fn) -> const bj::value& {
    return body(fn).at_pointer("/content/application~1json/example");
  };
  EXPECT_EQ(body("join").at("required"), true);
  // join takes sep and a variadic list. On the wire the list is one entry, so the tuple has one or
  // two entries however many parts there are: ["-"] and ["-",["a","b"]] both fit, ["-","a","b"]
  // does not. The optional entry is described by "items", since "prefixItems" holds the required
  // ones.
  const bj::value& record = body("join").at_pointer("/content/application~1json/schema");
  EXPECT_EQ(record.at("required"), bj::parse(R"(["params"])"));
  EXPECT_EQ(record.at("additionalProperties"), false);

  // The variadic last parameter, one list, may be left out.
  EXPECT_EQ(withoutDescriptions(params("join")), bj::parse(R"({"type":"array","prefixItems":[
      {"title":"sep","type":"string"}],"minItems":1,"maxItems":2,
      "items":{"title":"parts","type":"array","items":{"type":"string"}}})"));
  EXPECT_NE(std::string(record.at("description").as_string()).find("left out"), std::string::npos);
  // The example fills in the optional list too, with one element, so that a reader sees where the
  // parts go.
  EXPECT_EQ(example("join"), bj::parse(R"({"params":["",[""]]})"));
  // The request context is not a parameter on the wire.
  EXPECT_EQ(params("records").at("prefixItems").as_array().size(), 2u);
  EXPECT_EQ(params("records").at("minItems"), 2);
  // A function without parameters still takes a "params" member, an empty list. With no entries to
  // describe, "prefixItems" is left out altogether.
  EXPECT_EQ(withoutDescriptions(params("nothing")), bj::parse(R"({"type":"array","minItems":0,"maxItems":0,
      "items":false})"));
  EXPECT_EQ(example("nothing"), bj::parse(R"({"params":[]})"));
  // A nullable is shown with a value of the type it wraps rather than null, which tells a reader
  // more. A map gets the one made-up key "key1".
  EXPECT_EQ(example("nullables"), bj::parse(R"({"params":[0,[""],{"key1":[0]},"0"]})"));

  // A record example keeps the documented field order; a record met inside itself is cut at the
  // list that holds it.
  const bj::value& outer = example("records").at("params").at(0);
  // Boost.JSON keeps the order in which members were parsed but ignores it when comparing objects,
  // so the order needs this check of its own beside the comparison of values.
  std::vector<std::string> keys;
  for (const auto& kv : outer.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "One", "Many", "ByName", "Maybe", "Color", "Level", "Root"}));
  // An enumeration shows its first value, "red" of ["red","green"] and 1 of [1,2], because zero or
  // an empty string would not be one of its values.
  EXPECT_EQ(outer, bj::parse(R"({"ID":0,"One":{"N":0,"Label":""},"Many":[{"N":0,"Label":""}],
      "ByName":{"key1":{"N":0,"Label":""}},"Maybe":{"N":0,"Label":""},"Color":"red","Level":1,
      "Root":{"Name":"","Children":[]}})"));

  // Without documentation, or with another number of parameters, the tuple has the function's
  // length and no types.
  EXPECT_EQ(params("hidden"), bj::parse(R"({"type":"array","minItems":0,"maxItems":0,"items":false})"));
  // Repeating the first parameter makes the documentation of "fail" list two where the function
  // takes one. The section is parsed anew for this, as the handler above has its own.
  auto miscounted = parseDocs(forms::kDocs);
  for (auto& f : *miscounted->Functions) {
    if (f->Name == "fail") f->Params->push_back(f->Params->front());
  }
  bj::value other = document(formsHandler(miscounted));
  const bj::value& fail = other.at_pointer("/paths/~1fail/post");
  // The function's own count decides the length, so one entry remains. Neither documented
  // parameter is trusted to describe it: the entry has no title and no type, and its example is
  // null.
  EXPECT_EQ(fail.at_pointer("/requestBody/content/application~1json/schema/properties/params"),
            bj::parse(R"({"type":"array","prefixItems":[{"description":"Not documented."}],"minItems":1,"maxItems":1,
                "items":false})"));
  EXPECT_EQ(fail.at_pointer("/requestBody/content/application~1json/example"), bj::parse(R"({"params":[null]})"));
  // The mismatch is told to the reader in the operation's description, with both numbers, and the
  // document is still served.
  EXPECT_NE(std::string(fail.at("description").as_string()).find("lists 2 parameters; the function takes 1"),
            std::string::npos);
}

TEST(OpenAPI, ResponsesCarryTheResultOrTheErrorRecord) {
  bj::value doc = document(formsHandler());
  auto answer = [&](std::string_view fn) -> const bj::value& {
    return doc.at("paths").at(std::string("/") + std::string(fn)).at_pointer("/post/responses");
  };
  // Checks the frame around each result on the way, then returns a copy without descriptions. An
  // error record can come with status 200 as well, so the schema offers two alternatives, and the
  // order is fixed: the result first, the error second.
  auto result = [&](std::string_view fn) {
    const bj::value& oneOf = answer(fn).at_pointer("/200/content/application~1json/schema/oneOf");
    EXPECT_EQ(oneOf.at(1), bj::parse(R"({"$ref":"#/components/schemas/dazevo.ErrorResponse"})"));
    const bj::value& ok = oneOf.at(0);
    EXPECT_EQ(ok.at("required"), bj::parse(R"(["result"])"));
    EXPECT_EQ(ok.at("additionalProperties"), false);
    return withoutDescriptions(ok.at_pointer("/properties/result"));
  };
  // The number of results decides the form: none gives null, one gives its bare schema, and
  // several give a closed tuple in the order of the results. For "hidden" nothing documents the
  // result, so its schema is empty and accepts any value.
  EXPECT_EQ(result("nothing"), bj::parse(R"({"type":"null"})"));
  EXPECT_EQ(result("join"), bj::parse(R"({"title":"r0","type":"string"})"));
  EXPECT_EQ(result("hidden"), bj::parse("{}"));
  bj::value several = result("basics");
  EXPECT_EQ(several.at("prefixItems").as_array().size(), 16u);
  EXPECT_EQ(several.at("prefixItems").at(15), bj::parse(R"({"title":"any"})"));
  // The sixteen entries were checked above; removing them lets the rest of the tuple be compared
  // whole.
  several.as_object().erase("prefixItems");
  EXPECT_EQ(several, bj::parse(R"({"type":"array","minItems":16,"maxItems":16,"items":false})"));

  EXPECT_EQ(answer("join").at("404"), bj::parse(R"({"$ref":"#/components/responses/dazevo.NotFound"})"));
  EXPECT_EQ(answer("join").at("500"), bj::parse(R"({"$ref":"#/components/responses/dazevo.InternalServerError"})"));
  const bj::value& components = doc.at("components");
  for (auto key : {"dazevo.NotFound", "dazevo.InternalServerError"}) {
    EXPECT_EQ(components.at("responses").at(key).at("content"),
              bj::parse(R"({"application/json":{"schema":{"$ref":"#/components/schemas/dazevo.ErrorResponse"}}})"));
  }
  // The two alternatives of a 200 answer cannot both match, as oneOf demands. {"result":null}
  // lacks the "error" required here, and a record with both members is refused by the result
  // schema, which allows no additional properties. This matters for "nothing", whose proper result
  // is null too.
  EXPECT_EQ(withoutDescriptions(components.at("schemas").at("dazevo.ErrorResponse")),
            bj::parse(R"({"type":"object","required":["result","error"],"properties":{"result":{"type":"null"},
                "error":{"$ref":"#/components/schemas/dazevo.Error"}},"additionalProperties":false})"));
  const bj::value& error = components.at("schemas").at("dazevo.Error");
  EXPECT_EQ(error.at("required"), bj::parse(R"(["code","message"])"));
  // The codes are only listed in the description's prose, so the search is for each code as text.
  for (auto code : {"dazevo:badRequest", "dazevo:badParams", "dazevo:badFunction", "internalServerError"}) {
    EXPECT_NE(std::string(error.at("description").as_string()).find(code), std::string::npos) << code;
  }
}

TEST(OpenAPI, RecordsAndEnumerations) {
  // Strict and lax parsing must differ in two places only: whether unknown keys are closed off in
  // the schema, and the sentence that tells the reader so. The fields and the required list are
  // the same.
  for (bool lax : {false, true}) {
    bj::value doc = document(formsHandler(parseDocs(forms::kDocs), lax));
    const bj::value& outer = doc.at_pointer("/components/schemas/Outer");
    EXPECT_EQ(outer.at("type"), "object");
    EXPECT_EQ(outer.at("required"), bj::parse(R"(["ID","One","Many","ByName","Maybe","Color","Level","Root"])"));
    EXPECT_EQ(outer.as_object().contains("additionalProperties"), !lax);
    std::string docs(outer.at("description").as_string());
    EXPECT_TRUE(docs.starts_with("Outer holds every kind of field.\n\n")) << docs;
    EXPECT_NE(docs.find("without regard to letter case"), std::string::npos) << docs;
    EXPECT_NE(docs.find(lax ? "Other keys are ignored." : "Other keys are refused."), std::string::npos) << docs;
    // OpenAPI 3.1 lets a description stand beside "$ref", so the field keeps its own text without
    // a wrapping schema.
    EXPECT_EQ(outer.at_pointer("/properties/One"),
              bj::parse(R"({"description":"A nested record.","$ref":"#/components/schemas/Inner"})"));
  }
  bj::value doc = document(formsHandler());
  const bj::value& level = doc.at_pointer("/components/schemas/Level");
  // The three lists run in parallel: entry 0 of each belongs to LevelLow, entry 1 to LevelHigh.
  // They have to stay the same length and in the same order.
  EXPECT_EQ(withoutDescriptions(level), bj::parse(R"({"type":"integer","enum":[1,2],
      "x-enum-varnames":["LevelLow","LevelHigh"],"x-enum-descriptions":["Low\n","High\n"]})"));
  // The prose list trims the trailing newline of each text, whereas "x-enum-descriptions" above
  // keeps it, so "Low\n" appears here as "Low".
  EXPECT_EQ(level.at("description"), "How much.\n\nValues:\n- 1 (LevelLow): Low\n- 2 (LevelHigh): High");
  EXPECT_EQ(doc.at_pointer("/components/schemas/Color/enum"), bj::parse(R"(["red","green"])"));
}

// The document of one function "probe" whose parameter has the given typewords, beside the types
// of types (a JSON list of structs, ints and strings of the root section).
bj::value probe(const std::optional<std::vector<std::string>>& typewords, std::string_view types = "") {
  // The text is left open after a comma, so types must be one or more whole members without the
  // outer braces or a trailing comma, in the form of kTypes below. The closing brace is added
  // last.
  std::string text = R"({"Name":"P","Functions":[{"Name":"probe","Params":[{"Name":"x"}],"Returns":[]}],)";
  text += types.empty() ? R"("Structs":[],"Ints":[],"Strings":[])" : types;
  text += "}";
  // The typewords are set on the decoded section and not written into the JSON, so a missing list
  // and an empty one can both be tried.
  auto doc = parseDocs(text);
  (*doc->Functions)[0]->Params->front().Typewords = typewords;
  base::Time now = base::FromUnix(1798920280, 123456789);  // 2027-01-02T20:04:40.123456789Z
  // Building the document directly, without a handler, lets the test fix the time. The timestamp
  // example is then exact: 123456789 nanoseconds are shown as ".123", cut to milliseconds.
  auto t = dazevo::detail::BuildOpenAPI(*doc, {{"probe", 1, false}}, false, now);
  std::string out;
  // The server URL is given only when the text is written out, so one built document can be
  // appended for any number of hosts.
  t.Append(out, "http://h");
  return bj::parse(out);
}

// Beside the ordinary types, Self holds itself through a nullable, Loop holds itself directly, and
// None has no values. These are the cases in which an example has no obvious value.
constexpr std::string_view kTypes = R"("Structs":[
    {"Name":"Inner","Fields":[{"Name":"N","Typewords":["int32"]},{"Name":"Label","Typewords":["string"]}]},
    {"Name":"Self","Fields":[{"Name":"Me","Typewords":["nullable","Self"]}]},
    {"Name":"Loop","Fields":[{"Name":"Me","Typewords":["Loop"]}]}],
  "Ints":[{"Name":"Level","Values":[{"Name":"Low","Value":1},{"Name":"High","Value":2}]},
          {"Name":"None","Values":[]}],
  "Strings":[{"Name":"Color","Values":[{"Name":"Red","Value":"red"}]}])";

TEST(OpenAPI, SchemaAndExampleOfEveryTypewordForm) {
  struct Case {
    std::vector<std::string> words;
    std::string schema;   // without descriptions
    std::string example;  // the app's example value
  };
  const std::string i64 = R"("format":"int64","minimum":-9223372036854775808,"maximum":9223372036854775807)";
  // How null is admitted depends on the schema it is added to: a plain type becomes a list such as
  // ["integer","null"], a oneOf gets one more alternative, a reference is wrapped in anyOf, and
  // the empty schema of "any" stays as it is. The words int64s and uint64s accept a string of
  // digits or an integer, and their example is the string.
  const std::vector<Case> cases = {
      {{"bool"}, R"({"type":"boolean"})", "false"},
      {{"int8"}, R"({"type":"integer","format":"int8","minimum":-128,"maximum":127})", "0"},
      {{"uint8"}, R"({"type":"integer","format":"uint8","minimum":0,"maximum":255})", "0"},
      {{"int16"}, R"({"type":"integer","format":"int16","minimum":-32768,"maximum":32767})", "0"},
      {{"uint16"}, R"({"type":"integer","format":"uint16","minimum":0,"maximum":65535})", "0"},
      {{"int32"}, R"({"type":"integer","format":"int32","minimum":-2147483648,"maximum":2147483647})", "0"},
      {{"uint32"}, R"({"type":"integer","format":"uint32","minimum":0,"maximum":4294967295})", "0"},
      {{"int64"}, R"({"type":"integer",)" + i64 + "}", "0"},
      {{"uint64"}, R"({"type":"integer","format":"uint64","minimum":0,"maximum":18446744073709551615})", "0"},
      {{"int64s"},
       R"({"oneOf":[{"type":"string","pattern":"^[+-]?[0-9]+$"},{"type":"integer",)" + i64 + "}]}",
       R"("0")"},
      {{"uint64s"},
       R"({"oneOf":[{"type":"string","pattern":"^[+]?[0-9]+$"},)"
       R"({"type":"integer","format":"uint64","minimum":0,"maximum":18446744073709551615}]})",
       R"("0")"},
      {{"nullable", "int64s"},
       R"({"oneOf":[{"type":"string","pattern":"^[+-]?[0-9]+$"},{"type":"integer",)" + i64 + R"(},{"type":"null"}]})",
       R"("0")"},
      {{"float32"},
       R"({"type":"number","format":"float","minimum":-3.4028234663852886e38,"maximum":3.4028234663852886e38})",
       "0"},
      {{"float64"}, R"({"type":"number","format":"double"})", "0"},
      {{"string"}, R"({"type":"string"})", R"("")"},
      {{"timestamp"}, R"({"type":"string","format":"date-time"})", R"("2027-01-02T20:04:40.123Z")"},
      {{"any"}, "{}", R"("...")"},
      {{"nullable", "int32"},
       R"({"type":["integer","null"],"format":"int32","minimum":-2147483648,"maximum":2147483647})",
       "0"},
      {{"nullable", "any"}, "{}", R"("...")"},
      {{"[]", "string"}, R"({"type":"array","items":{"type":"string"}})", R"([""])"},
      {{"{}", "any"}, R"({"type":"object","additionalProperties":{}})", R"({"key1":"..."})"},
      {{"[]", "{}", "bool"},
       R"({"type":"array","items":{"type":"object","additionalProperties":{"type":"boolean"}}})",
       R"([{"key1":false}])"},
      {{"nullable", "[]", "nullable", "string"},
       R"({"type":["array","null"],"items":{"type":["string","null"]}})",
       R"([""])"},
      {{"Inner"}, R"({"$ref":"#/components/schemas/Inner"})", R"({"N":0,"Label":""})"},
      {{"nullable", "Inner"},
       R"({"anyOf":[{"$ref":"#/components/schemas/Inner"},{"type":"null"}]})",
       R"({"N":0,"Label":""})"},
      {{"[]", "Color"}, R"({"type":"array","items":{"$ref":"#/components/schemas/Color"}})", R"(["red"])"},
      {{"Level"}, R"({"$ref":"#/components/schemas/Level"})", "1"},
      {{"None"}, R"({"$ref":"#/components/schemas/None"})", "null"},
      // Records that hold themselves: cut at the nearest nullable, list or map, else null.
      {{"Self"}, R"({"$ref":"#/components/schemas/Self"})", R"({"Me":null})"},
      {{"Loop"}, R"({"$ref":"#/components/schemas/Loop"})", "null"},
      {{"[]", "Loop"}, R"({"type":"array","items":{"$ref":"#/components/schemas/Loop"}})", "[]"},
      {{"nullable", "{}", "Loop"},
       R"({"type":["object","null"],"additionalProperties":{"$ref":"#/components/schemas/Loop"}})",
       "null"},
  };
  for (const auto& c : cases) {
    std::string words = bj::serialize(bj::value_from(c.words));
    bj::value doc = probe(c.words, kTypes);
    const bj::value& op = doc.at_pointer("/paths/~1probe/post/requestBody/content/application~1json");
    // The parameter is the first entry of the tuple. Its title is always "x", the name probe gives
    // it, and is removed next so that the table holds the type's schema alone.
    bj::value schema = withoutDescriptions(op.at_pointer("/schema/properties/params/prefixItems/0"));
    schema.as_object().erase("title");
    EXPECT_EQ(schema, bj::parse(c.schema)) << words;
    EXPECT_EQ(op.at_pointer("/example/params/0"), bj::parse(c.example)) << words;
    expectRefsResolve(doc);
  }
}

TEST(OpenAPI, TypewordsThatAreNoTypeGiveAnOpenSchema) {
  // The list covers a missing and an empty list, a prefix with nothing after it, a doubled
  // nullable, a word left over after a complete type, and a name no type has. In the last case the
  // leftover word follows a struct inside a map.
  const std::vector<std::optional<std::vector<std::string>>> cases = {
      std::nullopt,
      std::vector<std::string>{},
      std::vector<std::string>{"nullable"},
      std::vector<std::string>{"nullable", "nullable", "string"},
      std::vector<std::string>{"[]"},
      std::vector<std::string>{"string", "string"},
      std::vector<std::string>{"Unknown"},
      std::vector<std::string>{"{}", "Inner", "int32"},
  };
  for (const auto& words : cases) {
    std::string shown = words ? bj::serialize(bj::value_from(*words)) : "null";
    bj::value doc = probe(words, kTypes);
    const bj::value& op = doc.at_pointer("/paths/~1probe/post/requestBody/content/application~1json");
    // A missing list is described in the document as an empty one, so both show "[]"; only the
    // failure message tells them apart.
    std::string listed = words ? shown : "[]";
    // Descriptions are kept in this comparison because the text is the point: with neither type
    // nor reference the schema accepts any value, and the reader is told which typewords were not
    // understood.
    EXPECT_EQ(op.at_pointer("/schema/properties/params/prefixItems/0"),
              bj::parse(R"({"title":"x","description":)" +
                        json::Quote("Typewords that are not a documented type: " + listed) + "}"))
        << shown;
    EXPECT_EQ(op.at_pointer("/example/params/0"), nullptr) << shown;
  }
}

TEST(OpenAPI, ComponentNamesAreValidAndUnique) {
  // Names that OpenAPI does not allow as component keys, and one that the protocol's records take.
  bj::value doc = probe(std::vector<std::string>{"Bad Name"}, R"("Structs":[
      {"Name":"Bad Name","Fields":[{"Name":"A","Typewords":["Bad_Name"]},{"Name":"B","Typewords":["dazevo.Error"]},
        {"Name":"A","Typewords":["bool"]}]},
      {"Name":"Bad_Name","Fields":[]},
      {"Name":"dazevo.Error","Fields":[]},
      {"Name":"Bad Name","Fields":[]}],"Ints":[],"Strings":[{"Name":"dup","Values":[
      {"Name":"X","Value":"x"},{"Name":"Y","Value":"x"},{"Name":"Z","Value":"z"}]}])");
  const bj::object& schemas = doc.at_pointer("/components/schemas").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : schemas) keys.emplace_back(kv.key());
  // The space in "Bad Name" becomes an underscore. The struct really called "Bad_Name" comes
  // later, finds that key taken and gets "_2". The protocol's own "dazevo.Error" keeps its key
  // although it is written near the end, so the documented struct of that name gives way. The
  // second "Bad Name" adds no component.
  EXPECT_EQ(keys, (std::vector<std::string>{"Bad_Name", "Bad_Name_2", "dazevo.Error_2", "dup", "dazevo.Error",
                                            "dazevo.ErrorResponse"}));
  EXPECT_EQ(doc.at_pointer("/paths/~1probe/post/requestBody/content/application~1json/schema/properties/params/"
                           "prefixItems/0/$ref"),
            "#/components/schemas/Bad_Name");
  // The first of equal field names and of equal enumeration values counts.
  const bj::value& bad = schemas.at("Bad_Name");
  EXPECT_EQ(bad.at("required"), bj::parse(R"(["A","B"])"));
  // A typeword is resolved by the documented name and not by the component key. "Bad_Name"
  // therefore leads to "Bad_Name_2", while the key "Bad_Name" belongs to "Bad Name".
  EXPECT_EQ(bad.at_pointer("/properties/A/$ref"), "#/components/schemas/Bad_Name_2");
  EXPECT_EQ(bad.at_pointer("/properties/B/$ref"), "#/components/schemas/dazevo.Error_2");
  // Y repeats the value "x" and is dropped from the values and the names together, which keeps the
  // two lists in step.
  EXPECT_EQ(schemas.at("dup").at("enum"), bj::parse(R"(["x","z"])"));
  EXPECT_EQ(schemas.at("dup").at("x-enum-varnames"), bj::parse(R"(["X","Z"])"));
  // The empty property list shows that "_2" really holds the struct without fields, and not the
  // first one again.
  EXPECT_EQ(doc.at_pointer("/components/schemas/Bad_Name_2/properties"), bj::object{});
  expectRefsResolve(doc);
}

TEST(OpenAPI, EnumerationWithoutValuesHasNoEnum) {
  bj::value doc = probe(std::vector<std::string>{"None"}, kTypes);
  const bj::value& none = doc.at_pointer("/components/schemas/None");
  // An empty "enum" list would match no value at all, so the member is left out and the base type
  // remains. The whole schema is compared here, description included.
  EXPECT_EQ(none, bj::parse(R"({"type":"integer","description":"The enumeration documents no values."})"));
}

}  // namespace
