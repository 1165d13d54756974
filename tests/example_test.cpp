// The example API: every function through the protocol handler, then over loopback against the
// real executable (request numbering, the JSON parsing corpus).
#include "example/example.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "dazevo/dazevo.h"
#include "recorder.h"
#include "support.h"
#include "test_paths.h"

namespace {

// The names of the example's functions, from its table of functions (its operations and those of
// its sections), as the protocol handler builds it: a function added to example.h is in it.
std::set<std::string> functionNames() {
  // The names are copied into the set, so the result does not depend on the table or on e, which
  // both end with this function. A set also hides a name that occurs twice; the descriptor test
  // counts its entries for that reason.
  dazevo::detail::FunctionTable table;
  example::Example e;
  EXPECT_FALSE(dazevo::detail::gatherFunctions(table, nullptr, &e));
  std::set<std::string> names;
  for (const auto& [name, fn] : table) names.insert(name);
  return names;
}

// The names of the functions a documentation tree documents, its sections' included.
void documented(const vovovovar::Section& s, std::set<std::string>& names) {
  // Both lists may be absent and their entries may be null, so each is tested before use. Names
  // are added to what the set already holds, which lets the recursion gather sections of any depth
  // into one set.
  if (s.Functions)
    for (const auto& f : *s.Functions)
      if (f) names.insert(f->Name);
  if (s.Sections)
    for (const auto& sub : *s.Sections)
      if (sub) documented(*sub, names);
}

// The example API as the server builds it, called in process.
struct Example {
  http::Handler h;
  // Builds the handler from the same document file that the check tests use. EXPECT stands here
  // because ASSERT does not compile in a constructor. The path given to NewHandler has to match
  // the prefix that call() puts before the function name.
  Example() {
    auto doc = std::make_shared<vovovovar::Section>();
    EXPECT_FALSE(vovovovar::Decode(support::ReadFile(ZZ_SOURCE_DIR "/assets/example.json"), *doc));
    auto [handler, err] = dazevo::NewHandler("/1/example/", "0.0.11", example::Example{}, doc, nullptr);
    EXPECT_FALSE(err);
    h = handler;
  }
  // Runs one request in process and returns the body; the status is not looked at. params is JSON
  // text put into the body as it stands, so a case can pass malformed or oversized values. Request
  // and recorder are local, which lets several threads call one Example. The default stop token
  // has no stop state and so cannot end a call.
  std::string call(const std::string& fn, const std::string& params, std::stop_token stop = {}) {
    auto r = support::MakeRequest("POST", "/1/example/" + fn);
    r.header.Add("Content-Type", "application/json");
    r.body = R"({"params":)" + params + "}";
    r.stop = stop;
    support::Recorder w;
    h(w, r);
    return w.body;
  }
};

// The full error body, line feed included, with code and message quoted as JSON strings.
std::string err(std::string_view code, std::string_view message) {
  return R"({"result":null,"error":{"code":)" + json::Quote(code) + R"(,"message":)" + json::Quote(message) + "}}\n";
}

struct Case {
  std::string fn, params, want;  // want: the whole body without its line feed; "badParams" for any such fault
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// A failing case is then shown as its function and parameters, for example: sum [1,2].
void PrintTo(const Case& c, std::ostream* os) { *os << c.fn << " " << c.params; }

// Has no members; it ties the parameter type Case to the tests below.
class ExampleTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExampleTest, Answers) {
  const auto& c = GetParam();
  // Built at the first case and shared by the later ones, which works because no row depends on
  // what an earlier call left behind.
  static Example ex;
  std::string got = ex.call(c.fn, c.params);
  // For these rows the code is fixed and the rest of the message is left open.
  if (c.want == "badParams") {
    EXPECT_TRUE(got.starts_with(R"({"result":null,"error":{"code":"dazevo:badParams")")) << got;
  } else {
    // Rows written by hand omit the line feed, while those from err() have it, so it is added just
    // where it is missing.
    EXPECT_EQ(got, c.want + (c.want.ends_with("\n") ? "" : "\n"));
  }
}

// Two parameters without the brackets, so that a row can either close the list for hmacSign or
// append the signature for hmacVerify.
const std::string key = R"("key","The quick brown fox jumps over the lazy dog")";

// sum wraps round: 9223372036854775807 plus 1 gives -9223372036854775808, while a parameter that
// does not itself fit 64 bits is badParams. sub stops at the ends of the range instead, since
// thousands of years in nanoseconds do not fit. Numbers in the free-form map go through a double,
// so 9007199254740993 returns as 9007199254740992. Map keys come back sorted with the last
// duplicate kept, "id" fills the field ID, and null gives a record or text its empty value. A
// signature must match to the last character, its "=" included.
INSTANTIATE_TEST_SUITE_P(
    Functions, ExampleTest,
    ::testing::Values(
        Case{"echo", R"(["hi"])", R"({"result":"hi"})"}, Case{"echo", R"([""])", R"({"result":""})"},
        Case{"echo", R"([1])", "badParams"}, Case{"sum", "[1,2]", R"({"result":3})"},
        Case{"sum", "[9223372036854775807,1]", R"({"result":-9223372036854775808})"},
        Case{"sum", "[-9223372036854775808,-1]", R"({"result":9223372036854775807})"},
        Case{"sum", "[4294967296,1]", R"({"result":4294967297})"},
        Case{"sum", "[1,2,3]", err("dazevo:badParams", R"(function "sum": bad number of parameters: got 3, want 2)")},
        Case{"sum", "[9223372036854775808,0]", "badParams"}, Case{"sleep", "[0]", R"({"result":null})"},
        Case{"sleep", "[-5]", R"({"result":null})"},
        Case{
            "identity",
            R"([{"ID":1,"Nested":{"ID":2,"Name":"n"},"Array":["a"],"Map":{"b":1,"a":{"d":1,"c":1.5}},"Any":[1e21,1]},5,["x"]])",
            R"({"result":[{"ID":1,"Nested":{"ID":2,"Name":"n"},"Array":["a"],"Map":{"a":{"c":1.5,"d":1},"b":1},)"
            R"("Any":[1e+21,1]},5,["x"]]})"},
        Case{"identity", "[{},null,null]",
             R"({"result":[{"ID":0,"Nested":{"ID":0,"Name":""},"Array":null,"Map":null,"Any":null},null,null]})"},
        Case{"identity", "[null,0,[]]",
             R"({"result":[{"ID":0,"Nested":{"ID":0,"Name":""},"Array":null,"Map":null,"Any":null},0,[]]})"},
        Case{"identity", R"([{"Map":{"k":9007199254740993,"d":1,"d":2},"Any":{"z":{"b":0,"a":0}}},null,null])",
             R"({"result":[{"ID":0,"Nested":{"ID":0,"Name":""},"Array":null,"Map":{"d":2,"k":9007199254740992},)"
             R"("Any":{"z":{"a":0,"b":0}}},null,null]})"},
        Case{
            "identity", R"([{"id":99999999999,"nested":{"name":"x"}},null,null])",
            R"({"result":[{"ID":99999999999,"Nested":{"ID":0,"Name":"x"},"Array":null,"Map":null,"Any":null},null,null]})"},
        Case{"identity", R"([{"Extra":1},null,null])", "badParams"},
        Case{"identity", R"([{"Nested":{"Extra":1}},null,null])", "badParams"},
        Case{"identity", R"([{"Array":[1]},null,null])", "badParams"},
        Case{"identity", R"([{},1.5,null])", "badParams"}, Case{"identity", R"([{},null])", "badParams"},
        Case{"explain", R"(["new",2])", R"({"result":["new","write"]})"},
        Case{"explain", R"(["active",1])", R"({"result":["active","read"]})"},
        Case{"explain", R"(["New",1])", err("user:error", "unknown status value")},
        Case{"explain", R"(["failed",3])", err("user:error", "unknown flag value")},
        Case{"explain", R"(["x",3])", err("user:error", "unknown status value")},
        Case{"explain", R"([null,null])", err("user:error", "unknown status value")},
        Case{"add", R"(["2021-01-01T00:00:00+01:00","1500000000"])", R"({"result":"2021-01-01T00:00:01.5+01:00"})"},
        Case{"add", R"(["2021-01-01T00:00:00Z",1])", R"({"result":"2021-01-01T00:00:00.000000001Z"})"},
        Case{"add", R"(["2021-01-01T00:00:00-07:30","-1"])", R"({"result":"2020-12-31T23:59:59.999999999-07:30"})"},
        Case{"add", R"(["2021-01-01T00:00:00Z","1.5"])", "badParams"},
        Case{"add", R"(["2021-01-01T00:00:00Z"," 1"])", "badParams"}, Case{"add", R"(["2021-01-01","1"])", "badParams"},
        Case{"sub", R"(["2021-01-01T00:00:01Z","2021-01-01T00:00:00Z"])", R"({"result":"1000000000"})"},
        Case{"sub", R"(["2021-01-01T00:00:00Z","2021-01-01T01:00:00+01:00"])", R"({"result":"0"})"},
        Case{"sub", R"(["2021-01-01T00:00:00Z","2021-01-01T00:00:00.5Z"])", R"({"result":"-500000000"})"},
        Case{"sub", R"(["9999-01-01T00:00:00Z","0001-01-01T00:00:00Z"])", R"({"result":"9223372036854775807"})"},
        Case{"sub", R"(["0001-01-01T00:00:00Z","9999-01-01T00:00:00Z"])", R"({"result":"-9223372036854775808"})"},
        Case{"sub", R"([null,null])", R"({"result":"0"})"},
        Case{"hmacSign", "[" + key + "]", R"({"result":"97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg="})"},
        Case{"hmacSign", R"(["",""])", R"({"result":"thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0="})"},
        Case{"hmacSign", R"(["ключ","сообщение"])", R"({"result":"/9UCMywSbAzncDBKZ+VgJ1MLE+XwLx0+h2d4Zesl638="})"},
        Case{"hmacVerify", "[" + key + R"(,"97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg="])", R"({"result":null})"},
        Case{"hmacVerify", "[" + key + R"(,"97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNh="])",
             err("badSig", "signature mismatch")},
        Case{"hmacVerify", "[" + key + R"(,"97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg"])",
             err("badSig", "signature mismatch")},
        Case{"hmacVerify", "[" + key + R"(,"97yD9DBThCSxMpjmqm-xQ-9NWaFJRhdZl0edvC0aPNg="])",
             err("badSig", "signature mismatch")},
        Case{"hmacVerify", "[" + key + "]",
             err("dazevo:badParams", R"(function "hmacVerify": bad number of parameters: got 2, want 3)")}));

// assets/example.json documents each function of the table, and nothing else: a function without
// its entry would be missing from the documentation app, and an entry without its function would
// describe a call that fails.
TEST(Example, EveryFunctionIsDocumentedAndNoOther) {
  vovovovar::Section doc;
  ASSERT_FALSE(vovovovar::Decode(support::ReadFile(ZZ_SOURCE_DIR "/assets/example.json"), doc));
  std::set<std::string> names;
  documented(doc, names);
  // Comparing whole sets catches both a function without an entry and an entry without a function,
  // and a failure prints both sets.
  EXPECT_EQ(names, functionNames());
  // If both gatherers missed the sections, the sets would still be equal; hmacSign comes from a
  // section and shows that they were visited.
  EXPECT_TRUE(names.contains("echo") && names.contains("hmacSign")) << "a section's functions count too";
}

TEST(Example, NowIsTheCurrentTime) {
  Example ex;
  auto v = boost::json::parse(ex.call("now", "[]"));
  auto t = base::ParseRFC3339(v.at("result").as_string());
  // The parse gives an empty value for text that is not a time, so this has to come before t is
  // dereferenced.
  ASSERT_TRUE(t);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Whole seconds are compared, with a margin of five for a slow machine.
  EXPECT_LT(std::abs(t->sec - now.count()), 5);
}

TEST(Example, RequestCountNumbersParallelCallsWithoutGaps) {
  Example ex;
  constexpr int kThreads = 8, kCalls = 200;
  // One list per thread, made before the threads start. Each thread appends to its own list and
  // the outer vector does not grow meanwhile, so no lock is needed.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kCalls; j++) {
        auto v = boost::json::parse(ex.call("requestCount", "[]"));
        got[i].push_back(v.at("result").as_int64());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int64_t> all;
  for (auto& g : got) {
    // One thread makes its calls one after another, so its own numbers must rise even though other
    // threads take numbers in between.
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kCalls});
  // With 1600 sorted values, a step of exactly one rules out both a gap and a number given twice.
  // The first value is left open here; the server test below pins it to 1.
  for (size_t i = 1; i < all.size(); i++) EXPECT_EQ(all[i], all[i - 1] + 1) << i;
}

TEST(Example, SleepWaitsAndEndsWhenTheContextStops) {
  Example ex;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ex.call("sleep", "[1]"), "{\"result\":null}\n");
  auto took = std::chrono::steady_clock::now() - start;
  // Ten milliseconds under the second asked for, as a margin for timer rounding; the upper limit
  // shows that the unit is seconds and leaves room for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(990));
  EXPECT_LT(took, std::chrono::seconds(3));

  std::stop_source stop;
  // Asks for the stop about 300 ms into the 30-second call below. The thread refers to stop, so it
  // is joined before the test leaves this scope.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  start = std::chrono::steady_clock::now();
  // A stopped sleep is answered like a finished one, with a null result and no error, so the
  // elapsed time alone shows that it ended early.
  EXPECT_EQ(ex.call("sleep", "[30]", stop.get_token()), "{\"result\":null}\n");
  // Taken before the join, so that waiting for the other thread is not counted.
  took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(3));

  // A product beyond 64 bits of nanoseconds is a very long wait, still ended by the context.
  std::stop_source early;
  // Stopped before the call starts, so the call must return at once; 9223372036854775807 seconds
  // times a thousand million would overflow 64 bits.
  early.request_stop();
  EXPECT_EQ(ex.call("sleep", "[9223372036854775807]", early.get_token()), "{\"result\":null}\n");
}

// ---- Over loopback against the executable --------------------------------------------------

std::string post(int port, const std::string& path, const std::string& body) {
  // Status and body are joined into one string, so that a single comparison covers both and shows
  // both on failure.
  auto r = support::Request(port, "POST", path, "Content-Type: application/json\r\n", body);
  return std::to_string(r.status) + " " + r.body;
}

TEST(ExampleServer, CountsFromOneAndNumbersParallelCalls) {
  support::Server s;
  // The first call to a new server gets 1, so the parallel calls below must share out 2 to 201.
  EXPECT_EQ(post(s.port, "/1/example/requestCount", R"({"params":[]})"), "200 {\"result\":1}\n");
  constexpr int kThreads = 8, kCalls = 25;
  // Sized in advance so that each call has a slot of its own: thread 2, call 3 writes index 2 * 25
  // + 3 = 53. No two threads touch the same element.
  std::vector<int64_t> all(kThreads * kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kCalls; j++) {
        auto r = support::Request(s.port, "POST", "/1/example/requestCount", "Content-Type: application/json\r\n",
                                  R"({"params":[]})");
        // A failed request is stored as -1, which sorts to the front and shifts the rest, so the
        // comparison below fails without the worker thread having to assert.
        all[i * kCalls + j] = r.status == 200 ? boost::json::parse(r.body).at("result").as_int64() : -1;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(all.begin(), all.end());
  // Sorted, index 0 must hold 2 and index 199 must hold 201; the added 2 allows for the call made
  // before the threads.
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i], static_cast<int64_t>(i) + 2);
}

TEST(ExampleServer, DescriptorScriptAndPage) {
  support::Server s;
  // The listener speaks plain HTTP. The forwarded header alone turns the base URL below into
  // https, while host and port stay those of the request.
  auto d = support::Get(s.port, "/1/example/dazevo.json", "X-Forwarded-Proto: https\r\n");
  EXPECT_EQ(d.status, 200);
  auto v = boost::json::parse(d.body);
  EXPECT_EQ(v.at("id"), "example");
  EXPECT_EQ(v.at("title"), "Example");
  EXPECT_EQ(v.at("dazevoVersion"), 1);
  EXPECT_EQ(v.at("vovovovarVersion"), 1);
  EXPECT_EQ(v.at("baseurl").as_string(), "https://127.0.0.1:" + std::to_string(s.port) + "/1/example/");
  std::set<std::string> names;
  for (auto& f : v.at("functions").as_array()) names.emplace(f.as_string());
  std::set<std::string> want = functionNames();
  // The handler answers "_docs" itself, so it is in the descriptor but not in the table of
  // functions.
  want.insert("_docs");
  EXPECT_EQ(names, want);
  EXPECT_EQ(v.at("functions").as_array().size(), want.size()) << "each function once";
  auto js = support::Get(s.port, "/1/example/dazevo.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("Access-Control-Allow-Origin"), "*");
  // The script carries the descriptor as an object literal, with the id as its first member.
  EXPECT_NE(js.body.find("var _dazevo = {\"id\":\"example\""), std::string::npos);
  auto page = support::Get(s.port, "/1/example/");
  EXPECT_EQ(page.status, 200);
  // The page requests send no forwarded header, so their links are expected to begin with http.
  const std::string origin = "http://127.0.0.1:" + std::to_string(s.port);
  // The link leads to the documentation page at /1/ and names this API's URL after the "#", so the
  // browser keeps that part to itself and the page's script has to read it.
  EXPECT_NE(page.body.find("<a href=\"" + origin + "/1/#" + origin + "/1/example/\">read documentation</a>"),
            std::string::npos)
      << page.body;
  // The page's end, byte for byte: the program's footer links, then the client script.
  EXPECT_TRUE(page.body.ends_with(
      "\t\t\t<p style=\"text-align: center; font-size: smaller; margin-top: 8ex\"><a href=\"/1/example/\">zedorazed "
      "dazevo code</a> | <a href=\"/1/example/\">dazevo api's</a> | <a href=\"/\">zedorazed code</a></p>\n\t\t</div>\n"
      "\t\t<script src=\"" +
      origin + "/1/example/dazevo.js\"></script>\n\t</body>\n</html>\n"))
      << page.body;
  auto docs = support::Get(s.port, "/1/example/_docs");
  EXPECT_EQ(boost::json::parse(docs.body).at("result").at("Version"), "0.0.11");
}

// The dispatch rules as a client sees them through the real listener.
TEST(ExampleServer, RepliesOverTheWire) {
  support::Server s;
  // Local to this test, where it hides the Case of the table above.
  struct Case {
    // extra holds raw header lines, each with its own CR LF, and target is sent as written, so its
    // query must already be percent-encoded.
    std::string method, target, extra, body;
    int status;
    std::string contentType, want;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // In the first row the query decodes to {"params":[1,2]} and the reply is wrapped in cb(...). An
  // unknown function gets plain JSON with 404 even when a callback is named. Errors in the
  // request's content type or from the function itself keep status 200 and are told by the body.
  // OPTIONS gets 204 even for a function that does not exist, with no body and no content type.
  for (const auto& c : std::vector<Case>{
           {"GET", "/1/example/sum?callback=cb&body=%7B%22params%22%3A%5B1%2C2%5D%7D", "", "", 200,
            "text/javascript; charset=utf-8", "cb(\n\t{\"result\":3}\n);"},
           {"GET", "/1/example/nope?callback=cb", "", "", 404, "application/json; charset=utf-8",
            "{\"result\":null,\"error\":{\"code\":\"dazevo:badFunction\",\"message\":\"function \\\"nope\\\" does not "
            "exist\"}}\n"},
           {"POST", "/1/example/echo", "Content-Type: text/plain\r\n", "{}", 200, "application/json; charset=utf-8",
            "{\"result\":null,\"error\":{\"code\":\"dazevo:badRequest\",\"message\":\"unrecognized content-type "
            "\\\"text/plain\\\", expecting \\\"application/json\\\"\"}}\n"},
           {"POST", "/1/example/hmacVerify", json, R"({"params":["k","m","x"]})", 200,
            "application/json; charset=utf-8",
            "{\"result\":null,\"error\":{\"code\":\"badSig\",\"message\":\"signature mismatch\"}}\n"},
           {"PUT", "/1/example/sum", "", "", 405, "text/plain; charset=utf-8", "method not allowed\n"},
           {"OPTIONS", "/1/example/nope", "", "", 204, "", ""},
       }) {
    auto r = support::Request(s.port, c.method, c.target, c.extra, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Content-Type"), c.contentType) << c.target;
    EXPECT_EQ(r.body, c.want) << c.target;
    // The three cross-origin headers are expected on the error replies as well; without them a
    // browser would keep a page of another origin from reading why its call failed.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << c.target;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST") << c.target;
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type") << c.target;
  }
}

// A client that goes away ends its sleep: the call's duration, as the metrics record it, is the
// time until the disconnect, not the 30 seconds asked for.
TEST(ExampleServer, SleepEndsWhenTheClientDisconnects) {
  support::Server s;
  auto start = std::chrono::steady_clock::now();
  std::string body = R"({"params":[30]})";
  // The length is computed from the body, because a wrong one would leave the server waiting for
  // more or cutting the JSON short. The client gives the reply 500 ms, far less than the 30
  // seconds asked for.
  auto r = support::Send(s.port,
                         "POST /1/example/sleep HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body,
                         std::chrono::milliseconds(500));
  EXPECT_EQ(r.status, 0);  // nothing came back before the client left
  std::string sum;
  // The duration is recorded some time after the client has gone, so the metrics are polled, with
  // 50 pauses of 100 ms at most, until the line turns up.
  for (int i = 0; i < 50 && sum.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto m = support::Get(s.adminPort, "/metrics");
    std::istringstream lines(m.body);
    for (std::string line; std::getline(lines, line);) {
      // A metrics line ends in a space and its value, so the text after the last space is the sum
      // in seconds. Finding "sleep" in quotes picks the line labelled with that function.
      if (line.starts_with("dazevo_requests_duration_seconds_sum") && line.find("\"sleep\"") != std::string::npos) {
        sum = line.substr(line.rfind(' ') + 1);
      }
    }
  }
  ASSERT_FALSE(sum.empty()) << "no sleep call recorded";
  // This server has had one sleep call, so the sum is that call's duration: about the 0.5 seconds
  // the client stayed, with room below for timing and above for noticing the disconnect.
  EXPECT_LT(std::stod(sum), 3.0);
  EXPECT_GE(std::stod(sum), 0.4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(post(s.port, "/1/example/echo", R"({"params":["x"]})"), "200 {\"result\":\"x\"}\n");
}

// A field of /proc/<pid>/status ("Threads"), or -1.
long procStatus(int pid, const std::string& field) {
  // If the process is gone the file does not open, the loop reads nothing and the result is -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a field whose name merely begins the same from matching. stol skips the tab
    // after it and stops at the first character that is not a digit: "Threads:\t12" gives 12.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Ten thousand pending sleep calls hold no thread each and little memory, the server keeps
// answering meanwhile, and every one of them is answered when its time is up.
TEST(ExampleServer, TenThousandPendingSleepsHoldFewThreads) {
  constexpr int kCalls = 10000;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // This process needs a descriptor for each connection besides its own files. The hard limit
  // cannot be relied on to be raised, so a machine below 10200 skips the test.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kCalls + 200) GTEST_SKIP() << "descriptor limit too low";
  // Raises the soft limit to the hard one, or to 11000 where there is no hard limit. This has to
  // happen before the server starts, as a child process takes over the limits it finds.
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? kCalls + 1000 : lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

  support::Server s;  // inherits the raised limit
  // Four seconds outlast the setup: connecting may take up to three, checked below, and the pause
  // adds half a second, so the sleeps are still pending when threads are counted.
  std::string body = R"({"params":[4]})";
  // With "Connection: close" the server ends the connection after its reply, and that end is what
  // stops the reading loop below.
  std::string req = "POST /1/example/sleep HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::vector<int> fds;
  // Closes the sockets however the test is left, also when an ASSERT returns early. It is declared
  // after fds and so destroyed before it, while the list it refers to still exists.
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{fds};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; i++) {
    int fd = support::Connect(s.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
    // could end the whole test program.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "too slow to measure while pending";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server reads what was sent

  // Memory is measured by bench/run.sh on the release build; the sanitizers' allocator inflates it.
  EXPECT_LT(procStatus(s.Pid(), "Threads"), 40);
  // A new request has to be answered while the sleeps are pending.
  EXPECT_EQ(post(s.port, "/1/example/echo", R"({"params":["x"]})"), "200 {\"result\":\"x\"}\n");

  int answered = 0;
  for (int fd : fds) {
    // Bounds each wait for data to ten seconds, so a reply that does not come ends the loop below
    // with an error from recv and is left uncounted, where the test would otherwise hang.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string raw;
    char buf[1024];
    // Reads until the peer closes, which gives 0, or an error or the time limit, which gives -1. A
    // reply may arrive in several pieces, so it is parsed after the loop.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    support::Response r;
    if (support::ParseResponse(raw, r) && r.status == 200 && r.body == "{\"result\":null}\n") answered++;
  }
  EXPECT_EQ(answered, kCalls);
  // Measured from before the first connection, the answers cannot be complete before four seconds
  // have passed; less would mean that the calls did not really wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// Compares a value that came back with the one the file holds: numbers as doubles (to the last
// bit, except where the reference parser itself rounds), keys sorted, duplicate keys kept last.
void expectSame(const boost::json::value& got, const boost::json::value& want, const std::string& file,
                const std::string& at) {
  // Numbers come before the comparison of kinds because one value may be an integer on one side
  // and a double on the other, such as 1 and 1.0.
  if (want.is_number()) {
    ASSERT_TRUE(got.is_number()) << file << at;
    double w = want.to_number<double>(), g = got.to_number<double>();
    // The margin is relative to the wanted value, about one unit in the fifteenth digit. For a
    // wanted 0 it is zero, so just an equal value passes.
    EXPECT_TRUE(g == w || std::fabs(g - w) <= std::fabs(w) * 1e-15) << file << at << ": " << g << " vs " << w;
    return;
  }
  // An ASSERT here leaves this call alone; the callers go on with their next element and can
  // report further differences.
  ASSERT_EQ(got.kind(), want.kind()) << file << at;
  if (want.is_array()) {
    ASSERT_EQ(got.as_array().size(), want.as_array().size()) << file << at;
    for (size_t i = 0; i < want.as_array().size(); i++)
      expectSame(got.as_array()[i], want.as_array()[i], file, at + "[" + std::to_string(i) + "]");
  } else if (want.is_object()) {
    const auto& g = got.as_object();
    const auto& w = want.as_object();
    // Equal sizes, together with the test below that each key received is also wanted, make the
    // two sets of keys the same.
    ASSERT_EQ(g.size(), w.size()) << file << at;
    std::string last;
    // An empty key is not greater than the empty starting value of last, so the first key is
    // exempt from the order test.
    bool first = true;
    for (const auto& kv : g) {
      std::string k(kv.key());
      EXPECT_TRUE(first || last < k) << file << at << ": keys not sorted";
      first = false;
      last = k;
      ASSERT_TRUE(w.contains(kv.key())) << file << at << " " << k;
      expectSame(kv.value(), w.at(kv.key()), file, at + "." + k);
    }
  } else {
    EXPECT_EQ(got, want) << file << at;
  }
}

// Each file of the parsing corpus as the "any" member of identity's first parameter. Accepted
// files come back as the same value; refused ones are invalid request bodies; the undecided ones
// get an answer and leave the server serving.
TEST(ExampleServer, JSONParsingCorpus) {
  support::Server s;
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(ZZ_TESTDATA "/JSONTestSuite/test_parsing")) files.push_back(e.path());
  // Directory iteration has no fixed order; sorting makes the runs repeatable.
  std::sort(files.begin(), files.end());
  // Guards against an incomplete corpus, with which the loop would pass having tested little.
  ASSERT_GT(files.size(), 300u);
  int accepted = 0, refused = 0;
  for (const auto& p : files) {
    std::string name = p.filename().string();
    std::string text = support::ReadFile(p.string());
    // The file's bytes are put in unparsed, so a malformed file makes the whole request body
    // malformed in just that way.
    std::string body = R"({"params":[{"Any":)" + text + "},null,null]}";
    auto r = support::Request(s.port, "POST", "/1/example/identity", "Content-Type: application/json\r\n", body);
    // Refused bodies are also answered with 200, so accepted and refused files are told apart by
    // the "error" member.
    ASSERT_EQ(r.status, 200) << name;
    boost::json::parse_options po;
    // Boost.JSON's default nesting limit is 32, too low for deeply nested files, and both the
    // reply and the wanted value are parsed here.
    po.max_depth = 1000;
    auto v = boost::json::parse(r.body, {}, po);
    // The corpus marks by prefix what a parser must accept, y_, and must refuse, n_. Other files
    // fall through both branches, having been checked for a 200 reply that parses.
    if (name.starts_with("y_")) {
      ASSERT_FALSE(v.as_object().contains("error")) << name << ": " << r.body;
      auto want = boost::json::parse(text, {}, po);
      expectSame(v.at("result").at(0).at("Any"), want, name, "");
      accepted++;
    } else if (name.starts_with("n_")) {
      ASSERT_TRUE(v.as_object().contains("error")) << name << ": " << r.body;
      // badRequest, not badParams: the fault has to be found in the JSON itself, before the
      // parameters are matched to the function's types.
      EXPECT_EQ(v.at("error").at("code"), "dazevo:badRequest") << name << ": " << r.body;
      EXPECT_TRUE(std::string(v.at("error").at("message").as_string())
                      .starts_with(R"(function "identity": invalid JSON request body: )"))
          << name;
      refused++;
    }
  }
  // Lower limits on both counts show that the prefixes were recognised and both branches really
  // ran.
  EXPECT_GT(accepted, 90);
  EXPECT_GT(refused, 180);
  // After the whole corpus the same process must still be running and answering, which a crash on
  // one of the undecided files would prevent.
  EXPECT_TRUE(s.Running());
  EXPECT_EQ(post(s.port, "/1/example/echo", R"({"params":["still here"]})"), "200 {\"result\":\"still here\"}\n");
}

}  // namespace
