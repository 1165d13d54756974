// The protocol handler: construction, invocation and dispatch, called as an http::Handler with a
// recording response writer.
#include "dazevo/dazevo.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "dazevo/internal.h"
#include "http/async.h"
#include "recorder.h"
#include "support.h"

namespace tapi {

// Both coordinates start at 0, so a key the JSON leaves out comes back as zero: {"X":3} decodes
// and is answered as {"X":3,"Y":0}.
struct Point {
  int64_t X = 0, Y = 0;
};
// Boost.Describe can only list members at compile time if they are named here, in the type's own
// namespace. A member added to the struct but not to this list stays invisible to code that walks
// the description. The listed order is also the order of keys in the JSON replies below.
BOOST_DESCRIBE_STRUCT(Point, (), (X, Y))

struct Shape {
  // The three members cover a plain value, a nested record and a list of records, so unknown keys
  // can be tried at several depths.
  std::string Name;
  Point At;
  // A Path that the caller leaves out is answered as null, while a list with one empty record
  // comes back as [{"X":0,"Y":0}].
  dazevo::List<Point> Path;
};
BOOST_DESCRIBE_STRUCT(Shape, (), (Name, At, Path))

inline int runs = 0;  // how often Raise got to run

// Sits two levels down, as API holds Tools and Tools holds Deeper. Its single function "depth"
// must therefore come last in the gathered list.
struct Deeper {
  int64_t Depth() { return 2; }
};
BOOST_DESCRIBE_STRUCT(Deeper, (), (Depth))

struct Tools {
  // The type is written with its namespace because the member has the same name. Plain "Deeper
  // Deeper" would change what the name means inside the class, which C++ does not allow.
  tapi::Deeper Deeper;
  std::string Upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and a plain char holding a byte above 127 may be negative.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};
BOOST_DESCRIBE_STRUCT(Tools, (), (Deeper, Upper))

struct API {
  // A described member that is itself a record acts as a section. Its functions are called by
  // their bare name, "upper", and the path "tools/upper" is answered as a missing function.
  tapi::Tools Tools;

  // The leading context is supplied by the handler and does not count as a parameter: callers pass
  // two values, and three are refused with "got 3, want 2".
  int64_t Sum(dazevo::Context&, int64_t a, int64_t b) { return a + b; }
  // Takes the context as a const reference, where Sum takes a mutable one, so both forms must be
  // accepted. With no other parameter, both [] and null are valid lists.
  bool Stopped(const dazevo::Context& c) { return c.Done(); }
  // The variable-length parameter arrives as one optional JSON array, not as loose values:
  // ["-",["a","b"]] gives "a-b|2", while ["-"] and ["-",null] both give "|0". The count at the end
  // tells an empty list from a list with one empty string.
  std::string Join(std::string sep, dazevo::Variadic<std::string> parts) {
    std::string out;
    for (size_t i = 0; i < parts.items.size(); i++) out += (i ? sep : "") + parts.items[i];
    return out + "|" + std::to_string(parts.items.size());
  }
  // One branch for each way to fail. "error" keeps its own code in the reply. "internal" answers
  // with status 500 and the general code "internalServerError", while the collector sees
  // "db:down". "plain" has no code, so the reply carries an empty one. Any other word means
  // success, and with the failure taken off nothing is left, so the result is null.
  dazevo::Failure Fail(std::string kind) {
    if (kind == "error") return dazevo::Error{"my:code", "it failed"};
    if (kind == "internal") return dazevo::InternalServerError{"db:down", "no database"};
    if (kind == "plain") return base::Err::New("plain failure");
    return {};
  }
  // Returns a value together with the outcome of Fail. When the failure is set the value must not
  // reach the caller; when it is empty the reply holds just "value", not a list of one.
  std::tuple<std::string, dazevo::Failure> Half(std::string kind) { return {"value", Fail(kind)}; }
  // Several results are answered as a JSON array in tuple order: [1,"two",true].
  std::tuple<int64_t, std::string, bool> Three() { return {1, "two", true}; }
  // Two things are checked at once: the empty failure at the end is taken off, leaving two
  // results, and Int64s is written as a JSON string, so the reply is [5,"-12"].
  std::tuple<int64_t, dazevo::Int64s, dazevo::Failure> Pair() { return {5, {-12}, {}}; }
  void Nothing() {}
  std::string Raise(std::string kind) {
    // Counted before any throw, so a call that ran and failed can be told from one that was
    // refused before the function was entered.
    runs++;
    if (kind == "error") throw dazevo::Error{"raised", "raised error"};
    if (kind == "internal") throw dazevo::InternalServerError{"boom", "raised internal"};
    // This type is neither of the two protocol records, so the handler does not turn it into a
    // reply; it leaves the handler as an exception.
    if (kind == "other") throw std::runtime_error("not a protocol record");
    return "ran";
  }
  // Adding 1 to X shows that the function worked on the decoded record and that its result, not
  // the input, was sent back. A null argument decodes to an empty Shape, which returns with X
  // equal to 1.
  Shape Move(Shape s) {
    s.At.X += 1;
    return s;
  }
  // With 1 and 0 this gives infinity, which JSON has no number for. That makes a function that
  // succeeds but whose result cannot be written.
  double Ratio(double a, double b) { return a / b; }
  // Passes a time through decoding and encoding: "2020-01-02T03:04:05.100+02:00" comes back with
  // the same offset but the fraction shortened to ".1".
  base::Time When(base::Time t) { return t; }
  std::string Echo(std::string s) { return s; }
};
// The order here does not decide the order in the descriptor. Tools is named first, yet its
// functions follow those of API, which are sorted by their bytes.
BOOST_DESCRIBE_STRUCT(API, (),
                      (Tools, Sum, Stopped, Join, Fail, Half, Three, Pair, Nothing, Raise, Move, Ratio, When, Echo))

// Coroutine functions; each waits once before it answers, so that arguments and results must
// survive a suspension.
boost::asio::awaitable<void> pause() {
  // Posting never runs the continuation inside the call, so the waiting coroutine really is
  // suspended and later resumed by its executor. A dispatch could continue at once and leave the
  // suspension untested.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Function names match those of API where the behaviour should match, so the same request bodies
// and replies can be used for both kinds.
struct Waits {
  // The two numbers are copied into the coroutine frame, but the context is held by reference, so
  // whoever starts the call must keep it alive until the coroutine ends.
  boost::asio::awaitable<int64_t> Sum(dazevo::Context&, int64_t a, int64_t b) {
    co_await pause();
    co_return a + b;
  }
  // A reference parameter refers to the call's own copy, alive across the wait.
  boost::asio::awaitable<std::string> Join(const std::string& sep, dazevo::Variadic<std::string> parts) {
    // The separator is read only after this wait. A copy that ended with the starting call would
    // leave the reference dangling by the time the loop uses it.
    co_await pause();
    std::string out;
    for (size_t i = 0; i < parts.items.size(); i++) out += (i ? sep : "") + parts.items[i];
    co_return out;
  }
  boost::asio::awaitable<void> Nothing() { co_await pause(); }
  // Carries the same kinds of failure as Fail, but as the last element of an awaited tuple. In the
  // "error" case "value" is set as well, to show that a failure drops the other results.
  boost::asio::awaitable<std::tuple<std::string, dazevo::Failure>> Half(std::string kind) {
    co_await pause();
    if (kind == "error") co_return std::tuple<std::string, dazevo::Failure>{"value", dazevo::Error{"my:code", "no"}};
    if (kind == "internal")
      co_return std::tuple<std::string, dazevo::Failure>{"", dazevo::InternalServerError{"db", "x"}};
    if (kind == "plain") co_return std::tuple<std::string, dazevo::Failure>{"", base::Err::New("plain failure")};
    co_return std::tuple<std::string, dazevo::Failure>{"value", {}};
  }
  // A tuple without a failure at its end keeps every element, so the reply is [1,"two"].
  boost::asio::awaitable<std::tuple<int64_t, std::string>> Two() {
    co_await pause();
    co_return std::tuple<int64_t, std::string>{1, "two"};
  }
  // Throws after the wait, so the exception comes out of a resumed coroutine and has to travel
  // through the awaiting side, not out of the call that created it.
  boost::asio::awaitable<std::string> Raise(std::string kind) {
    co_await pause();
    if (kind == "error") throw dazevo::Error{"raised", "raised error"};
    if (kind == "internal") throw dazevo::InternalServerError{"boom", "raised internal"};
    if (kind == "other") throw std::runtime_error("not a protocol record");
    co_return "ran";
  }
  // Blocking work handed to the pool from a coroutine.
  boost::asio::awaitable<std::string> Offloaded(std::string s) {
    // Named: g++ 12 copies a temporary closure that spans a co_await bytewise.
    auto twice = [s] { return s + s; };
    // The closure owns its copy of the string and stays in this coroutine's frame until the
    // awaited work has finished, so the work on the pool does not depend on the caller's argument.
    co_return co_await http::Offload(twice);
  }
  // Changes its own copy after the wait, so the decoded record must still be whole when the
  // coroutine resumes.
  boost::asio::awaitable<Shape> Move(Shape s) {
    co_await pause();
    s.At.X += 1;
    co_return s;
  }
  // Waits until the context stops, at most ten seconds; answers whether it stopped.
  boost::asio::awaitable<bool> UntilStopped(dazevo::Context& ctx) {
    // Shared ownership matters because the stop callback posts a handler that holds the timer.
    // That handler may run after this coroutine has ended, when a timer in the frame would be
    // gone.
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                             std::chrono::seconds(10));
    // A stop callback runs on the thread that asks for the stop, and a timer must not be used from
    // two threads at once, so the cancel is posted to the timer's own executor. If the stop was
    // already requested, the callback runs inside this constructor; a direct cancel would then
    // come before the wait and cancel nothing.
    std::stop_callback cancel(ctx.stop,
                              [timer] { boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
    // With as_tuple a cancelled wait returns its error code as a value and does not throw. The
    // code is ignored, because expiry and cancel both just end the wait.
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // The context is asked, not the timer: after ten seconds without a stop this answers false.
    co_return ctx.Done();
  }
};
BOOST_DESCRIBE_STRUCT(Waits, (), (Sum, Join, Nothing, Half, Two, Raise, Offloaded, Move, UntilStopped))

// Immediate functions: run where the request is read.
struct Now {
  // The plain, coroutine and immediate versions of Sum take the same arguments, so a difference in
  // their replies comes from how the function is run.
  dazevo::Immediate<int64_t> Sum(dazevo::Context&, int64_t a, int64_t b) { return {a + b}; }
  // An Immediate without a type argument stands for no result and is answered with null.
  dazevo::Immediate<> Nothing() { return {}; }
  dazevo::Immediate<std::tuple<std::string, dazevo::Failure>> Half(std::string kind) {
    // The outer braces build the Immediate and the inner ones the tuple, whose failure is again
    // the last element and hides "value".
    if (kind == "error") return {{"value", dazevo::Error{"my:code", "no"}}};
    return {{"value", {}}};
  }
  // Exceptions thrown while the request is still being read must become the same error replies as
  // elsewhere: here status 500 with the code "internalServerError".
  dazevo::Immediate<std::string> Raise(std::string kind) {
    if (kind == "internal") throw dazevo::InternalServerError{"boom", "raised internal"};
    return {"ran"};
  }
  // A plain function beside them, which the handler leaves to the pool.
  int64_t Plain() { return 1; }
};
BOOST_DESCRIBE_STRUCT(Now, (), (Sum, Nothing, Half, Raise, Plain))

// Each kind of function reads the request's "Authorization" field through its context.
struct Headers {
  // The field is copied into a string of its own before returning, so the result does not depend
  // on the context or the request.
  dazevo::Immediate<std::string> Now(dazevo::Context& ctx) { return {std::string(ctx.Header("Authorization"))}; }
  std::string Plain(dazevo::Context& ctx) { return std::string(ctx.Header("Authorization")); }
  boost::asio::awaitable<std::string> Later(dazevo::Context& ctx) {
    // The header is read after this wait, so the context must still lead to the request's fields
    // once the coroutine is resumed.
    co_await pause();
    co_return std::string(ctx.Header("Authorization"));
  }
  // Fails with a protocol error record without the right credentials.
  dazevo::Failure Guarded(dazevo::Context& ctx) {
    // Compares the whole field value exactly. A request without the field reads as an empty string
    // and so takes the same branch as one with wrong credentials.
    if (ctx.Header("Authorization") != "Bearer open") return dazevo::Error{"user:unauthorized", "no entry"};
    return {};
  }
};
BOOST_DESCRIBE_STRUCT(Headers, (), (Now, Plain, Later, Guarded))

struct Empty {};
// The lists are empty, but the description still marks the type as a described record. That sets
// it apart from a type without one, such as int, which NewHandler refuses.
BOOST_DESCRIBE_STRUCT(Empty, (), ())

struct WithInt {
  // A described data member that is not a record makes the whole API unacceptable, even though the
  // function beside it would be fine on its own.
  int64_t Count = 0;
  int64_t Get() { return Count; }
};
BOOST_DESCRIBE_STRUCT(WithInt, (), (Count, Get))

struct WithPtr {
  // Sections must be held by value. A pointer is refused because of its type, whatever it points
  // to; here it is null.
  tapi::Tools* Tools = nullptr;
};
BOOST_DESCRIBE_STRUCT(WithPtr, (), (Tools))

struct EchoSection {
  // Shares its name with the function in Dup. Since section names are not part of a function's
  // name, both become "echo".
  std::string Echo(std::string s) { return s; }
};
BOOST_DESCRIBE_STRUCT(EchoSection, (), (Echo))

struct Dup {
  // The clash lies between a section and the record that holds it, so names must be unique over
  // the whole tree and not just within one section.
  EchoSection Inner;
  std::string Echo(std::string s) { return s; }
};
BOOST_DESCRIBE_STRUCT(Dup, (), (Inner, Echo))

struct NamesAPI {
  // Only the first letter is lowered, so this becomes "uRL" and not "url". The three functions are
  // declared out of order so that the sorting shows: "alpha", "uRL", "zed".
  std::string URL() { return "u"; }
  std::string Zed() { return "z"; }
  std::string Alpha() { return "a"; }
};
BOOST_DESCRIBE_STRUCT(NamesAPI, (), (URL, Zed, Alpha))

}  // namespace tapi

namespace {

using support::MakeRequest;
using support::Recorder;

// Keeps the events as text in the order they arrive, so a test can compare the whole list.
// Durations are stored apart because their values differ from run to run.
struct Events : dazevo::Collector {
  std::vector<std::string> log;
  std::vector<double> durations;
  void BadFunction() override { log.push_back("BadFunction"); }
  void FunctionCall(std::string_view name, double d, std::string_view code) override {
    // The code always follows a space, so a call without a code is logged with a trailing space,
    // as in "FunctionCall sum ". Expected values have to include it.
    log.push_back("FunctionCall " + std::string(name) + " " + std::string(code));
    durations.push_back(d);
  }
  void JSON() override { log.push_back("JSON"); }
  void JavaScript() override { log.push_back("JavaScript"); }
  void ProtocolError() override { log.push_back("ProtocolError"); }
};

// Version and DazevoVersion get values that NewHandler must replace, "from file" and 7, so a
// missed stamp would show. The tree is shared, which lets a test look at it or change it after the
// handler is built.
std::shared_ptr<vovovovar::Section> docFor(std::string name) {
  auto doc = std::make_shared<vovovovar::Section>();
  doc->Name = std::move(name);
  doc->Version = "from file";
  doc->DazevoVersion = 7;
  doc->VovovovarVersion = 1;
  return doc;
}

// A handler over tapi::API (or another test API) at "/1/test/" with a recording collector.
struct Fixture {
  // The options hold a pointer to this member, and the handler reports through it, so a Fixture
  // must stay where it was built while its handler is in use. Being declared before the handler,
  // it is also destroyed after it.
  Events events;
  dazevo::HandlerOpts opts;
  std::shared_ptr<vovovovar::Section> doc = docFor("Test <API>");
  http::Handler h;

  // The default argument lets "Fixture f" test tapi::API, while passing for example tapi::Waits{}
  // deduces another type. The API object is moved into the handler, so the Fixture keeps none.
  template <class API = tapi::API>
  explicit Fixture(bool lax = false, API api = {}) {
    opts.Collector = &events;
    opts.LaxParameterParsing = lax;
    auto [handler, err] = dazevo::NewHandler("/1/test/", "1.2.3", std::move(api), doc, &opts);
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
    // refused API is recorded as a failure and construction goes on.
    EXPECT_FALSE(err) << err.Text();
    h = handler;
  }

  // Makes one request, runs the handler on it and returns what was written. The bodyTooLarge flag
  // only marks the request as over the limit, so no large body is needed to test that case.
  Recorder serve(const std::string& method, const std::string& target, const std::string& body = "",
                 std::vector<std::pair<std::string, std::string>> headers = {}, bool bodyTooLarge = false) {
    auto r = MakeRequest(method, target);
    r.body = body;
    r.bodyTooLarge = bodyTooLarge;
    // Fields are added, not replaced, so a test can send the same field twice and check which one
    // counts.
    for (auto& [k, v] : headers) r.header.Add(k, v);
    Recorder w;
    h(w, r);
    return w;
  }
  // Shortcut for the common case. The content type can be changed but is always sent; a test for a
  // missing one has to call serve.
  Recorder post(const std::string& fn, const std::string& body, const std::string& ct = "application/json") {
    return serve("POST", "/1/test/" + fn, body, {{"Content-Type", ct}});
  }
};

// Builds the exact bytes of an error reply: null result first, then code and message, then a
// newline. Quoting both parts lets messages hold quotation marks, as in function "sum".
std::string errorBody(std::string_view code, std::string_view message) {
  return R"({"result":null,"error":{"code":)" + json::Quote(code) + R"(,"message":)" + json::Quote(message) + "}}\n";
}

// ---- Construction --------------------------------------------------------------------------

std::vector<std::string> functionsOf(const http::Handler& h) {
  // The path is fixed, so the handler passed in must have been built at "/x/". Names are read from
  // the served descriptor, which tests the list as a client would see it.
  auto r = MakeRequest("GET", "/x/dazevo.json");
  Recorder w;
  h(w, r);
  auto v = boost::json::parse(w.body);
  std::vector<std::string> names;
  for (auto& f : v.at("functions").as_array()) names.emplace_back(f.as_string());
  return names;
}

TEST(NewHandler, GathersOperationsInByteOrderThenSectionsDepthFirst) {
  auto [h, err] = dazevo::NewHandler("/x/", "v", tapi::API{}, docFor("T"), nullptr);
  ASSERT_FALSE(err);
  // "upper" and "depth" come after "when", which shows that sections are added behind the API's
  // own functions and not sorted in among them. "_docs" is there although no test API declares it.
  EXPECT_EQ(functionsOf(h),
            (std::vector<std::string>{"_docs", "echo", "fail", "half", "join", "move", "nothing", "pair", "raise",
                                      "ratio", "stopped", "sum", "three", "when", "upper", "depth"}));
  auto [n, nerr] = dazevo::NewHandler("/x/", "v", tapi::NamesAPI{}, docFor("T"), nullptr);
  ASSERT_FALSE(nerr);
  // By bytes, a small "u" lies between "a" and "z"; the capitals behind it play no part, as the
  // first letters already differ.
  EXPECT_EQ(functionsOf(n), (std::vector<std::string>{"_docs", "alpha", "uRL", "zed"}));
}

// "_docs" belongs to the handler and not to the API, so it remains when the API has no members at
// all.
TEST(NewHandler, EmptyAPIHasOnlyDocs) {
  auto [h, err] = dazevo::NewHandler("/x/", "v", tapi::Empty{}, docFor("T"), nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(functionsOf(h), std::vector<std::string>{"_docs"});
}

TEST(NewHandler, RefusesNonRecordSectionsAndDuplicates) {
  const std::string notStruct = "dazevo sections must be a struct (not a ptr)";
  tapi::API api;
  // A pointer to a valid API is refused with the same message as a pointer member, a number member
  // or a bare number. The four cases cover both the top level and the sections.
  EXPECT_EQ(dazevo::NewHandler("/x/", "v", &api, docFor("T"), nullptr).second.Text(), notStruct);
  EXPECT_EQ(dazevo::NewHandler("/x/", "v", tapi::WithInt{}, docFor("T"), nullptr).second.Text(), notStruct);
  EXPECT_EQ(dazevo::NewHandler("/x/", "v", tapi::WithPtr{}, docFor("T"), nullptr).second.Text(), notStruct);
  EXPECT_EQ(dazevo::NewHandler("/x/", "v", 5, docFor("T"), nullptr).second.Text(), notStruct);
  auto [h, err] = dazevo::NewHandler("/x/", "v", tapi::Dup{}, docFor("T"), nullptr);
  // On refusal the handler is empty, so callers have to look at the error before using it. The
  // message gives the name as clients would write it, with a small first letter.
  EXPECT_FALSE(h);
  EXPECT_EQ(err.Text(), "duplicate function echo");
}

TEST(NewHandler, DescriptorAndStampedDocs) {
  Fixture f;
  // The version given to NewHandler is written into the caller's own tree, replacing "from file",
  // and the protocol version 7 becomes 1.
  EXPECT_EQ(f.doc->Version, "1.2.3");
  EXPECT_EQ(f.doc->DazevoVersion, 1);
  auto w = f.serve("GET", "/1/test/dazevo.json");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.h.Get("Cache-Control"), "no-cache");
  EXPECT_TRUE(w.body.starts_with(
      R"({"id":"test","title":"Test \u003cAPI\u003e","functions":["_docs","echo","fail","half","join",)"))
      << w.body;
  EXPECT_TRUE(w.body.ends_with(
      R"(],"baseurl":"http://example.test/1/test/","version":"1.2.3","dazevoVersion":1,"vovovovarVersion":1})"
      "\n"))
      << w.body;
  // Serving the descriptor is reported as one "JSON" event, not as a function call.
  EXPECT_EQ(f.events.log, std::vector<std::string>{"JSON"});

  // A GET without a body parameter counts as a call with an empty parameter list, which is just
  // what "_docs" wants.
  auto docs = f.serve("GET", "/1/test/_docs");
  EXPECT_EQ(docs.body,
            R"({"result":{"Name":"Test \u003cAPI\u003e","Docs":"","Functions":null,"Sections":null,"Structs":null,)"
            R"("Ints":null,"Strings":null,"Version":"1.2.3","DazevoVersion":1,"VovovovarVersion":1}})"
            "\n");
  // The built-in function checks its parameter count like the others; it takes none, so one value
  // is too many.
  auto one = f.post("_docs", R"({"params":[1]})");
  EXPECT_EQ(one.body, errorBody("dazevo:badParams", R"(function "_docs": bad number of parameters: got 1, want 0)"));
}

// "_docs" answers with the tree as it was when the handler was built, by every form of call, and
// reports each call as before.
TEST(NewHandler, DocsEncodedOnce) {
  Fixture f;
  const std::string want =
      R"({"result":{"Name":"Test \u003cAPI\u003e","Docs":"","Functions":null,"Sections":null,"Structs":null,)"
      R"("Ints":null,"Strings":null,"Version":"1.2.3","DazevoVersion":1,"VovovovarVersion":1}})"
      "\n";
  // Changes the shared tree after construction. If the reply were encoded again for a call, the
  // new name would appear in the bodies compared below.
  f.doc->Name = "changed afterwards";
  EXPECT_EQ(f.serve("GET", "/1/test/_docs").body, want);
  EXPECT_EQ(f.post("_docs", R"({"params":[]})").body, want);
  EXPECT_EQ(f.post("_docs", "{\"params\":null}").body, want);
  auto jsonp = f.serve("GET", "/1/test/_docs?callback=cb");
  EXPECT_EQ(jsonp.h.Get("Content-Type"), "text/javascript; charset=utf-8");
  // The wrapper goes around the complete ordinary reply, whose final newline therefore stands
  // before the closing ");".
  EXPECT_EQ(jsonp.body, "cb(\n\t" + want + ");");
  // Four requests give four events, so a reply encoded in advance must not bypass the collector.
  // The expected text ends in a space because there is no error code.
  EXPECT_EQ(f.events.log.size(), 4u);
  for (const auto& e : f.events.log) EXPECT_EQ(e, "FunctionCall _docs ");
}

// Empty segments are skipped, so "//x//" gives "x", and a path without any segment, "/", gives an
// empty id.
TEST(NewHandler, APIIdIsLastSegmentOfPath) {
  for (auto [path, id] : std::vector<std::pair<std::string, std::string>>{
           {"/1/example/", "example"}, {"/", ""}, {"/a/b/c/", "c"}, {"//x//", "x"}}) {
    auto [h, err] = dazevo::NewHandler(path, "v", tapi::Empty{}, docFor("T"), nullptr);
    ASSERT_FALSE(err);
    auto r = MakeRequest("GET", path + "dazevo.json");
    Recorder w;
    h(w, r);
    EXPECT_EQ(boost::json::parse(w.body).at("id").as_string(), id) << path;
  }
}

// A path outside the base path gets a plain text 404 and no event. A missing function below the
// base path differs: it gets a JSON error and a "BadFunction" event.
TEST(NewHandler, PathsOutsideBasePathAre404) {
  Fixture f;
  auto w = f.serve("GET", "/1/other/sum");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_TRUE(f.events.log.empty());
}

// ---- Invocation ----------------------------------------------------------------------------

struct CallCase {
  // The body is sent as it stands, so cases can hold broken JSON or bytes that are not valid
  // UTF-8.
  std::string fn, body;
  std::string want;  // the whole reply body; a want ending in "…" is a prefix
  // Protocol errors and errors returned by functions are still answered with 200; the internal
  // error cases set 500.
  int status = 200;
  bool lax = false;
};
// gtest finds this function through the argument's namespace and uses it to describe a case.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.fn << " " << c.body; }

class CallTest : public ::testing::TestWithParam<CallCase> {};

// Builds a new handler for each case, so events, options and the document tree are not shared
// between cases.
TEST_P(CallTest, Answers) {
  const auto& c = GetParam();
  Fixture f(c.lax);
  auto w = f.post(c.fn, c.body);
  EXPECT_EQ(w.status, c.status);
  if (c.want.ends_with("…")) {
    // The ellipsis takes more than one byte in UTF-8, so its length is measured from the literal
    // and not taken as 1.
    std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
    EXPECT_TRUE(w.body.starts_with(prefix)) << w.body;
  } else {
    EXPECT_EQ(w.body, c.want);
  }
}

// Both prefixes stop inside the message, before the decoder's own detail, so the cases do not
// depend on its wording. They are not complete JSON and are of use only as prefixes.
const std::string badReq =
    R"({"result":null,"error":{"code":"dazevo:badRequest","message":"function \"sum\": invalid JSON request body: …)";
const std::string badParams =
    R"({"result":null,"error":{"code":"dazevo:badParams","message":"function \"move\": parsing parameters: …)";

// Some outcomes are easy to miss. A null element decodes to zero, so [null,2] sums to 2, while 1e2
// is refused as an integer although its value is whole. A record without "params" is a bad
// request, but {"params":null} is an empty list. The key matches in any letter case, and text
// after the record is not read. Lax parsing forgives unknown keys inside parameters, yet not
// beside "params" in the request record itself.
INSTANTIATE_TEST_SUITE_P(
    Calls, CallTest,
    ::testing::Values(
        CallCase{"sum", R"({"params":[1,2]})", "{\"result\":3}\n"},
        CallCase{"sum", R"({"PARAMS":[1,2]} trailing text is not read)", "{\"result\":3}\n"},
        CallCase{"sum", R"({"params":[1,2,3]})",
                 errorBody("dazevo:badParams", R"(function "sum": bad number of parameters: got 3, want 2)")},
        CallCase{"sum", R"({"params":null})",
                 errorBody("dazevo:badParams", R"(function "sum": bad number of parameters: got 0, want 2)")},
        CallCase{"sum", R"({"params":[null,2]})", "{\"result\":2}\n"},
        CallCase{
            "sum", R"({"params":[1.5,2]})",
            R"({"result":null,"error":{"code":"dazevo:badParams","message":"function \"sum\": parsing parameters: …)"},
        CallCase{"sum", R"({"params":[1e2,2]})", R"({"result":null,"error":{"code":"dazevo:badParams",…)"},
        CallCase{"sum", R"({"params":["1",2]})", R"({"result":null,"error":{"code":"dazevo:badParams",…)"},
        CallCase{"sum", R"({"params":[1e400,2]})", R"({"result":null,"error":{"code":"dazevo:badParams",…)"},
        CallCase{"sum", R"({"params":[123456789012345678901234567890,2]})",
                 R"({"result":null,"error":{"code":"dazevo:badParams",…)"},
        // Invalid request records.
        CallCase{"sum", "", badReq}, CallCase{"sum", "   ", badReq}, CallCase{"sum", "{}", badReq},
        CallCase{"sum", "[1,2]", badReq}, CallCase{"sum", R"({"params":[1,2],"x":1})", badReq},
        CallCase{"sum", R"({"params":{}})", badReq}, CallCase{"sum", R"({"params":5})", badReq},
        CallCase{"sum", R"({"params":[1,2)", badReq}, CallCase{"sum", "not json", badReq},
        CallCase{"sum", std::string(100000, '['), badReq},
        CallCase{"sum", R"({"params":)" + std::string(600, '[') + std::string(600, ']') + "}", badReq},
        // A context-only function takes an empty list.
        CallCase{"stopped", R"({"params":[]})", "{\"result\":false}\n"},
        CallCase{"stopped", R"({"params":null})", "{\"result\":false}\n"},
        // Variable-length last parameter.
        CallCase{"join", R"({"params":["-"]})", "{\"result\":\"|0\"}\n"},
        CallCase{"join", R"({"params":["-",["a","b"]]})", "{\"result\":\"a-b|2\"}\n"},
        CallCase{"join", R"({"params":["-",null]})", "{\"result\":\"|0\"}\n"},
        CallCase{"join", R"({"params":["-",["a"],["b"]]})",
                 errorBody("dazevo:badParams", R"(function "join": bad number of parameters: got 3, want 1 or 2)")},
        CallCase{"join", R"({"params":[]})",
                 errorBody("dazevo:badParams", R"(function "join": bad number of parameters: got 0, want 1 or 2)")},
        CallCase{"join", R"({"params":["-","a"]})", R"({"result":null,"error":{"code":"dazevo:badParams",…)"},
        // Results: none, one, several; a trailing error taken off.
        CallCase{"nothing", R"({"params":[]})", "{\"result\":null}\n"},
        CallCase{"three", R"({"params":[]})", "{\"result\":[1,\"two\",true]}\n"},
        CallCase{"pair", R"({"params":[]})", "{\"result\":[5,\"-12\"]}\n"},
        CallCase{"half", R"({"params":["none"]})", "{\"result\":\"value\"}\n"},
        CallCase{"half", R"({"params":["error"]})", errorBody("my:code", "it failed")},
        CallCase{"fail", R"({"params":["none"]})", "{\"result\":null}\n"},
        CallCase{"fail", R"({"params":["error"]})", errorBody("my:code", "it failed")},
        CallCase{"fail", R"({"params":["plain"]})", errorBody("", "plain failure")},
        CallCase{"fail", R"({"params":["internal"]})", errorBody("internalServerError", "no database"), 500},
        CallCase{"raise", R"({"params":["error"]})", errorBody("raised", "raised error")},
        CallCase{"raise", R"({"params":["internal"]})", errorBody("internalServerError", "raised internal"), 500},
        // Records: unknown keys refused at any depth unless lax; the request record stays strict.
        CallCase{"move", R"({"params":[{"name":"a","At":{"x":1,"Y":2},"Path":[{"X":3}]}]})",
                 "{\"result\":{\"Name\":\"a\",\"At\":{\"X\":2,\"Y\":2},\"Path\":[{\"X\":3,\"Y\":0}]}}\n"},
        CallCase{"move", R"({"params":[{"Extra":1}]})", badParams},
        CallCase{"move", R"({"params":[{"Path":[{"Z":1}]}]})", badParams},
        CallCase{"move", R"({"params":[{"Extra":1,"Path":[{"Z":1}]}]})",
                 "{\"result\":{\"Name\":\"\",\"At\":{\"X\":1,\"Y\":0},\"Path\":[{\"X\":0,\"Y\":0}]}}\n", 200, true},
        CallCase{"move", R"({"params":[{}],"extra":1})", R"({"result":null,"error":{"code":"dazevo:badRequest",…)", 200,
                 true},
        CallCase{"move", R"({"params":[null]})",
                 "{\"result\":{\"Name\":\"\",\"At\":{\"X\":1,\"Y\":0},\"Path\":null}}\n"},
        // Strings keep their escapes safe for scripts; invalid UTF-8 comes back as U+FFFD.
        CallCase{"echo", R"({"params":["</script>&\u2028"]})",
                 "{\"result\":\"\\u003c/script\\u003e\\u0026\\u2028\"}\n"},
        CallCase{"echo", "{\"params\":[\"a\xff\"]}", "{\"result\":\"a\\ufffd\"}\n"},
        CallCase{"when", R"({"params":["2020-01-02T03:04:05.100+02:00"]})",
                 "{\"result\":\"2020-01-02T03:04:05.1+02:00\"}\n"},
        CallCase{"when", R"({"params":["2020-01-02"]})", R"({"result":null,"error":{"code":"dazevo:badParams",…)"}));

// Coroutine functions answer as plain ones do: the same counts, decoding, results and failures.
class CoroutineCallTest : public ::testing::TestWithParam<CallCase> {};

// The reply is compared as soon as the handler returns, so with this recorder the coroutine has to
// be run to its end before that, waits included.
TEST_P(CoroutineCallTest, Answers) {
  const auto& c = GetParam();
  Fixture f(c.lax, tapi::Waits{});
  auto w = f.post(c.fn, c.body);
  EXPECT_EQ(w.status, c.status);
  if (c.want.ends_with("…")) {
    std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
    EXPECT_TRUE(w.body.starts_with(prefix)) << w.body;
  } else {
    EXPECT_EQ(w.body, c.want);
  }
}

// The rows repeat what matters from the plain calls: counts, decoding faults, all kinds of
// failure, and lax parsing. "offloaded" adds a wait on the pool, and "two" a tuple without a
// failure.
INSTANTIATE_TEST_SUITE_P(
    Calls, CoroutineCallTest,
    ::testing::Values(
        CallCase{"sum", R"({"params":[1,2]})", "{\"result\":3}\n"},
        CallCase{"sum", R"({"params":[1,2,3]})",
                 errorBody("dazevo:badParams", R"(function "sum": bad number of parameters: got 3, want 2)")},
        CallCase{
            "sum", R"({"params":[1.5,2]})",
            R"({"result":null,"error":{"code":"dazevo:badParams","message":"function \"sum\": parsing parameters: …)"},
        CallCase{
            "sum", "not json",
            R"({"result":null,"error":{"code":"dazevo:badRequest","message":"function \"sum\": invalid JSON request body: …)"},
        CallCase{"join", R"({"params":["-",["a","b","c"]]})", "{\"result\":\"a-b-c\"}\n"},
        CallCase{"join", R"({"params":["-"]})", "{\"result\":\"\"}\n"},
        CallCase{"join", R"({"params":[]})",
                 errorBody("dazevo:badParams", R"(function "join": bad number of parameters: got 0, want 1 or 2)")},
        CallCase{"nothing", R"({"params":[]})", "{\"result\":null}\n"},
        CallCase{"two", R"({"params":null})", "{\"result\":[1,\"two\"]}\n"},
        CallCase{"half", R"({"params":["none"]})", "{\"result\":\"value\"}\n"},
        CallCase{"half", R"({"params":["error"]})", errorBody("my:code", "no")},
        CallCase{"half", R"({"params":["plain"]})", errorBody("", "plain failure")},
        CallCase{"half", R"({"params":["internal"]})", errorBody("internalServerError", "x"), 500},
        CallCase{"raise", R"({"params":["none"]})", "{\"result\":\"ran\"}\n"},
        CallCase{"raise", R"({"params":["error"]})", errorBody("raised", "raised error")},
        CallCase{"raise", R"({"params":["internal"]})", errorBody("internalServerError", "raised internal"), 500},
        CallCase{"offloaded", R"({"params":["ab"]})", "{\"result\":\"abab\"}\n"},
        CallCase{"move", R"({"params":[{"Name":"a","At":{"X":1}}]})",
                 "{\"result\":{\"Name\":\"a\",\"At\":{\"X\":2,\"Y\":0},\"Path\":null}}\n"},
        CallCase{
            "move", R"({"params":[{"Extra":1}]})",
            R"({"result":null,"error":{"code":"dazevo:badParams","message":"function \"move\": parsing parameters: …)"},
        CallCase{"move", R"({"params":[{"Extra":1}]})",
                 "{\"result\":{\"Name\":\"\",\"At\":{\"X\":1,\"Y\":0},\"Path\":null}}\n", 200, true}));

TEST(CoroutineCall, ReportsAndAnswersLikePlainCalls) {
  Fixture f(false, tapi::Waits{});
  // The body parameter is the percent-encoded form of {"params":[1,2]}, so this is the usual sum
  // wrapped in the callback.
  auto j = f.serve("GET", "/1/test/sum?callback=cb&body=%7B%22params%22%3A%5B1%2C2%5D%7D");
  EXPECT_EQ(j.body, "cb(\n\t{\"result\":3}\n);");
  f.post("raise", R"({"params":["internal"]})");
  // The collector gets the function's own code, "boom", whereas the client is told only
  // "internalServerError".
  EXPECT_EQ(f.events.log, (std::vector<std::string>{"FunctionCall sum ", "FunctionCall raise boom"}));
  // An exception that is no protocol record must pass from the resumed coroutine through the
  // handler to its caller.
  EXPECT_THROW(f.post("raise", R"({"params":["other"]})"), std::runtime_error);
  // Still two events: a call that ends in a foreign exception is not reported as a function call.
  EXPECT_EQ(f.events.log.size(), 2u);
}

// A stop of the request context, from another thread, ends a coroutine's wait.
TEST(CoroutineCall, StopEndsTheWait) {
  Fixture f(false, tapi::Waits{});
  std::stop_source stop;
  std::thread stopper([&] {
    // The pause gives the coroutine time to start waiting, so the stop arrives during the wait and
    // not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto r = MakeRequest("POST", "/1/test/untilStopped");
  r.header.Add("Content-Type", "application/json");
  r.body = R"({"params":[]})";
  r.stop = stop.get_token();
  Recorder w;
  auto start = std::chrono::steady_clock::now();
  f.h(w, r);
  // The thread must be joined before its object is destroyed, as destroying a joinable std::thread
  // ends the program.
  stopper.join();
  EXPECT_EQ(w.body, "{\"result\":true}\n");
  // The function's own timer runs for ten seconds, so an answer within five must have been caused
  // by the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A writer that takes what a handler leaves to run later, and does not run it.
class DeferringRecorder : public Recorder {
 public:
  // Takes ownership by moving the work out of the caller's pointer; returning true says that it
  // was accepted. The work is kept and destroyed with the recorder without being run, so a reply
  // can only come from what the handler did itself.
  bool Defer(std::unique_ptr<http::Deferred>& rest) override {
    deferred = std::move(rest);
    return true;
  }
  std::unique_ptr<http::Deferred> deferred;
};

// An immediate function is answered before the handler returns, with nothing left to run later;
// a plain function is not.
TEST(ImmediateCall, AnswersBeforeTheHandlerReturns) {
  Fixture f(false, tapi::Now{});
  struct Case {
    std::string fn, body, want;
    int status = 200;
  };
  for (const Case& c : {
           Case{"sum", R"({"params":[1,2]})", "{\"result\":3}\n"},
           Case{"sum", R"({"params":[1]})",
                errorBody("dazevo:badParams", R"(function "sum": bad number of parameters: got 1, want 2)")},
           Case{"sum", R"({"params":["x",2]})",
                errorBody("dazevo:badParams",
                          R"(function "sum": parsing parameters: cannot decode string as number (at params[0]))")},
           Case{"nothing", R"({"params":[]})", "{\"result\":null}\n"},
           Case{"half", R"({"params":["none"]})", "{\"result\":\"value\"}\n"},
           Case{"half", R"({"params":["error"]})", errorBody("my:code", "no")},
           Case{"raise", R"({"params":["internal"]})", errorBody("internalServerError", "raised internal"), 500},
       }) {
    auto r = MakeRequest("POST", "/1/test/" + c.fn);
    r.header.Add("Content-Type", "application/json");
    r.body = c.body;
    DeferringRecorder w;
    f.h(w, r);
    // Nothing may be left over, even for a wrong count or a value that cannot be decoded: those
    // refusals are also written at once.
    EXPECT_FALSE(w.deferred) << c.fn << " " << c.body;
    EXPECT_EQ(w.status, c.status) << c.fn << " " << c.body;
    EXPECT_EQ(w.body, c.want) << c.fn << " " << c.body;
  }
  // One event for each of the seven cases, so refused calls to immediate functions are counted as
  // well.
  EXPECT_EQ(f.events.log.size(), 7u);
  auto r = MakeRequest("POST", "/1/test/plain");
  r.header.Add("Content-Type", "application/json");
  r.body = R"({"params":[]})";
  DeferringRecorder w;
  f.h(w, r);
  // The counterpart: the plain function was handed over, and since this writer does not run it,
  // the body stays empty.
  EXPECT_TRUE(w.deferred);
  EXPECT_EQ(w.body, "");
}

TEST(Call, RaisedErrorDropsResults) {
  Fixture f;
  // The counter is shared by the whole program and other tests also call "raise", so it is reset
  // first.
  tapi::runs = 0;
  auto w = f.post("raise", R"({"params":["error"]})");
  EXPECT_EQ(tapi::runs, 1);
  EXPECT_EQ(w.body, errorBody("raised", "raised error"));
  // A fault before the function runs does not run it.
  f.post("raise", R"({"params":[1]})");
  // The number 1 cannot be decoded as the string parameter, so the call ends before the function
  // is entered and the count stays at 1.
  EXPECT_EQ(tapi::runs, 1);
}

TEST(Call, OtherExceptionsPropagate) {
  Fixture f;
  // The handler answers for the protocol's own records only; other exceptions reach whoever called
  // it, and no event is logged for the call.
  EXPECT_THROW(f.post("raise", R"({"params":["other"]})"), std::runtime_error);
  EXPECT_TRUE(f.events.log.empty());
}

TEST(Call, PassesTheRequestContext) {
  Fixture f;
  std::stop_source stop;
  // The stop is requested before the call, so the function sees it at once and the test needs
  // neither a thread nor a wait.
  stop.request_stop();
  auto r = MakeRequest("POST", "/1/test/stopped");
  r.header.Add("Content-Type", "application/json");
  r.body = R"({"params":[]})";
  r.stop = stop.get_token();
  Recorder w;
  f.h(w, r);
  EXPECT_EQ(w.body, "{\"result\":true}\n");
}

TEST(Call, ContextGivesTheRequestHeaders) {
  Fixture f(false, tapi::Headers{});
  struct Case {
    std::string fn;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // Field names match in any letter case, and when a field is sent twice the first one counts, so
  // "second" is ignored. A missing field reads as an empty string. A refusal by the function
  // itself is an ordinary error reply with status 200.
  for (const auto& c : std::vector<Case>{
           {"now", {{"authorization", "Bearer a"}}, R"({"result":"Bearer a"})"},
           {"plain", {{"AUTHORIZATION", "Bearer b"}, {"Authorization", "second"}}, R"({"result":"Bearer b"})"},
           {"later", {{"Authorization", "Bearer c"}}, R"({"result":"Bearer c"})"},
           {"later", {}, R"({"result":""})"},
           {"guarded", {{"Authorization", "Bearer open"}}, R"({"result":null})"},
           {"guarded",
            {{"Authorization", "Bearer shut"}},
            R"({"result":null,"error":{"code":"user:unauthorized","message":"no entry"}})"},
           {"guarded", {}, R"({"result":null,"error":{"code":"user:unauthorized","message":"no entry"}})"},
       }) {
    auto headers = c.headers;
    headers.emplace_back("Content-Type", "application/json");
    auto w = f.serve("POST", "/1/test/" + c.fn, R"({"params": []})", headers);
    EXPECT_EQ(w.status, 200) << c.fn;
    EXPECT_EQ(w.body, c.want + "\n") << c.fn;
  }
}

TEST(Call, UnwritableResultSendsStatusWithEmptyBody) {
  Fixture f;
  testing::internal::CaptureStderr();
  // Dividing 1 by 0 gives infinity, so the function succeeds and only the writing of its result
  // fails.
  auto w = f.post("ratio", R"({"params":[1,0]})");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 200);
  // The reply has been started even though its body is empty, so the status stays 200 and the
  // fault can be seen only in the log.
  EXPECT_TRUE(w.wrote);
  EXPECT_EQ(w.body, "");
  EXPECT_NE(log.find("writing json response: "), std::string::npos) << log;
  // The event has no error code, because the function itself did not fail.
  EXPECT_EQ(f.events.log, std::vector<std::string>{"FunctionCall ratio "});

  testing::internal::CaptureStderr();
  auto j = f.serve("GET", "/1/test/ratio?callback=cb&body=%7B%22params%22%3A%5B1%2C0%5D%7D");
  log = testing::internal::GetCapturedStderr();
  // In a callback reply the opening is written before the result is encoded, so the client gets
  // the start of the call but neither a result nor the closing bracket.
  EXPECT_EQ(j.body, "cb(\n\t");
  EXPECT_NE(log.find("error writing json response: "), std::string::npos) << log;
}

// ---- Dispatch ------------------------------------------------------------------------------

struct DispatchCase {
  std::string name, method, target;
  // Kept as a list of pairs and not a map, in the order in which the fields are added to the
  // request.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status;
  std::string want;  // the reply body
  // The complete list of expected events; an empty one means that the collector must not be called
  // at all.
  std::vector<std::string> events;
  bool bodyTooLarge = false;  // the listener did not read the body: it was over its limit
};
// Shows the case's name in gtest's output, as the raw struct would tell the reader nothing.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, Replies) {
  const auto& c = GetParam();
  Fixture f;
  auto w = f.serve(c.method, c.target, c.body, c.headers, c.bodyTooLarge);
  EXPECT_EQ(w.status, c.status);
  EXPECT_EQ(w.body, c.want);
  // The three cross-origin fields must be on every reply, errors and refused methods included;
  // without them a browser would hide the reply from a page on another origin.
  EXPECT_EQ(w.h.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.h.Get("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(w.h.Get("Access-Control-Allow-Headers"), "Content-Type");
  if (c.method == "GET" || c.method == "POST") {
    // Replies below a function name must not be stored, even for a function that does not exist.
    // The home page and the two generated files have cache rules of their own and are left out
    // here.
    if (c.target != "/1/test/" && !c.target.starts_with("/1/test/dazevo.")) {
      EXPECT_EQ(w.h.Get("Cache-Control"), "no-store");
    }
  }
  std::vector<std::string> kinds;
  for (auto& e : f.events.log) kinds.push_back(e);
  EXPECT_EQ(kinds, c.events);
}

// For cases in which the content type must pass so that a later check is reached.
const std::vector<std::pair<std::string, std::string>> jsonCT = {{"Content-Type", "application/json"}};
const std::string notAllowed = "method not allowed\n";
const std::string tooLargePlain = "413 Request Entity Too Large\n";

// The rows fix the order of the checks. A missing function is reported before the query or content
// type is looked at, and without the callback wrapper. Then come query and callback name for GET,
// or content type and charset for POST; faults there are "ProtocolError" events. From the request
// record on, faults count as a "FunctionCall" with a code. An oversized body follows this order
// for calls, so a wrong content type is still reported first.
INSTANTIATE_TEST_SUITE_P(
    Rows, DispatchTest,
    ::testing::Values(
        DispatchCase{"missing function GET",
                     "GET",
                     "/1/test/nope",
                     {},
                     "",
                     404,
                     errorBody("dazevo:badFunction", R"(function "nope" does not exist)"),
                     {"BadFunction"}},
        DispatchCase{"missing function before content type",
                     "POST",
                     "/1/test/nope",
                     {{"Content-Type", "text/plain"}},
                     "",
                     404,
                     errorBody("dazevo:badFunction", R"(function "nope" does not exist)"),
                     {"BadFunction"}},
        DispatchCase{"missing function with callback is plain JSON",
                     "GET",
                     "/1/test/nope?callback=cb",
                     {},
                     "",
                     404,
                     errorBody("dazevo:badFunction", R"(function "nope" does not exist)"),
                     {"BadFunction"}},
        DispatchCase{"name with a slash",
                     "GET",
                     "/1/test/tools/upper",
                     {},
                     "",
                     404,
                     errorBody("dazevo:badFunction", R"(function "tools/upper" does not exist)"),
                     {"BadFunction"}},
        DispatchCase{"names are case-sensitive",
                     "GET",
                     "/1/test/Sum",
                     {},
                     "",
                     404,
                     errorBody("dazevo:badFunction", R"(function "Sum" does not exist)"),
                     {"BadFunction"}},
        DispatchCase{"bad query",
                     "GET",
                     "/1/test/sum?body=%7B%7D&callback=cb&x=%zz",
                     {},
                     "",
                     200,
                     errorBody("dazevo:badRequest", "could not parse query string"),
                     {"ProtocolError"}},
        DispatchCase{"empty callback",
                     "GET",
                     "/1/test/sum?callback=",
                     {},
                     "",
                     200,
                     errorBody("dazevo:badRequest", R"(invalid callback name "")"),
                     {"ProtocolError"}},
        DispatchCase{"bad callback",
                     "GET",
                     "/1/test/sum?callback=a%28b",
                     {},
                     "",
                     200,
                     errorBody("dazevo:badRequest", R"(invalid callback name "a(b")"),
                     {"ProtocolError"}},
        DispatchCase{"non-ASCII callback",
                     "GET",
                     "/1/test/sum?callback=%C3%A9",
                     {},
                     "",
                     200,
                     errorBody("dazevo:badRequest", "invalid callback name \"\xC3\xA9\""),
                     {"ProtocolError"}},
        DispatchCase{"GET without query",
                     "GET",
                     "/1/test/sum",
                     {},
                     "",
                     200,
                     errorBody("dazevo:badParams", R"(function "sum": bad number of parameters: got 0, want 2)"),
                     {"FunctionCall sum dazevo:badParams"}},
        DispatchCase{"GET with body",
                     "GET",
                     "/1/test/sum?body=%7B%22params%22%3A%5B1%2C2%5D%7D&body=x",
                     {},
                     "",
                     200,
                     "{\"result\":3}\n",
                     {"FunctionCall sum "}},
        DispatchCase{"GET with form-encoded body",
                     "GET",
                     "/1/test/echo?body={\"params\":[\"a+b\"]};x=1",
                     {},
                     "",
                     200,
                     "{\"result\":\"a b\"}\n",
                     {"FunctionCall echo "}},
        DispatchCase{"GET with empty body",
                     "GET",
                     "/1/test/sum?body=",
                     {},
                     "",
                     200,
                     errorBody("dazevo:badRequest",
                               R"(function "sum": invalid JSON request body: unexpected end of JSON input)"),
                     {"FunctionCall sum dazevo:badRequest"}},
        DispatchCase{"JSONP",
                     "GET",
                     "/1/test/sum?callback=cb&body=%7B%22params%22%3A%5B1%2C2%5D%7D",
                     {},
                     "",
                     200,
                     "cb(\n\t{\"result\":3}\n);",
                     {"FunctionCall sum "}},
        DispatchCase{"JSONP callback characters",
                     "GET",
                     "/1/test/nothing?callback=1a.b$_1",
                     {},
                     "",
                     200,
                     "1a.b$_1(\n\t{\"result\":null}\n);",
                     {"FunctionCall nothing "}},
        DispatchCase{"JSONP internal error",
                     "GET",
                     "/1/test/fail?callback=cb&body=%7B%22params%22%3A%5B%22internal%22%5D%7D",
                     {},
                     "",
                     500,
                     "cb(\n\t" + errorBody("internalServerError", "no database") + ");",
                     {"FunctionCall fail db:down"}},
        DispatchCase{"missing content type",
                     "POST",
                     "/1/test/sum",
                     {},
                     "{}",
                     200,
                     errorBody("dazevo:badRequest", "missing content-type"),
                     {"ProtocolError"}},
        DispatchCase{"empty content type",
                     "POST",
                     "/1/test/sum",
                     {{"Content-Type", ""}},
                     "{}",
                     200,
                     errorBody("dazevo:badRequest", "missing content-type"),
                     {"ProtocolError"}},
        DispatchCase{"malformed content type",
                     "POST",
                     "/1/test/sum",
                     {{"Content-Type", "application/json; ="}},
                     "",
                     200,
                     errorBody("dazevo:badRequest", R"(invalid content-type "application/json; =")"),
                     {"ProtocolError"}},
        DispatchCase{
            "wrong content type",
            "POST",
            "/1/test/sum",
            {{"Content-Type", "Text/Plain; charset=utf-8"}},
            "",
            200,
            errorBody("dazevo:badRequest", R"(unrecognized content-type "text/plain", expecting "application/json")"),
            {"ProtocolError"}},
        DispatchCase{"wrong charset",
                     "POST",
                     "/1/test/sum",
                     {{"Content-Type", "application/json; charset=utf8"}},
                     "",
                     200,
                     errorBody("dazevo:badRequest", R"(unexpected charset "utf8", expecting "utf-8")"),
                     {"ProtocolError"}},
        DispatchCase{"charset in any case",
                     "POST",
                     "/1/test/sum",
                     {{"Content-Type", "Application/JSON; CHARSET=UTF-8; q=1"}},
                     R"({"params":[1,2]})",
                     200,
                     "{\"result\":3}\n",
                     {"FunctionCall sum "}},
        DispatchCase{
            "invalid request is a function call",
            "POST",
            "/1/test/sum",
            jsonCT,
            "nope",
            200,
            errorBody("dazevo:badRequest", R"(function "sum": invalid JSON request body: syntax error at offset 0)"),
            {"FunctionCall sum dazevo:badRequest"}},
        DispatchCase{"function error",
                     "POST",
                     "/1/test/fail",
                     jsonCT,
                     R"({"params":["error"]})",
                     200,
                     errorBody("my:code", "it failed"),
                     {"FunctionCall fail my:code"}},
        DispatchCase{"plain failure",
                     "POST",
                     "/1/test/fail",
                     jsonCT,
                     R"({"params":["plain"]})",
                     200,
                     errorBody("", "plain failure"),
                     {"FunctionCall fail "}},
        DispatchCase{"internal error counted under its own code",
                     "POST",
                     "/1/test/fail",
                     jsonCT,
                     R"({"params":["internal"]})",
                     500,
                     errorBody("internalServerError", "no database"),
                     {"FunctionCall fail db:down"}},
        // Methods.
        DispatchCase{"OPTIONS function", "OPTIONS", "/1/test/sum", {}, "", 204, "", {}},
        DispatchCase{"OPTIONS missing function", "OPTIONS", "/1/test/nope", {}, "", 204, "", {}},
        DispatchCase{"HEAD function", "HEAD", "/1/test/sum", {}, "", 405, notAllowed, {}},
        DispatchCase{"lower-case get", "get", "/1/test/sum", {}, "", 405, notAllowed, {}},
        DispatchCase{"PUT function", "PUT", "/1/test/sum", {}, "", 405, notAllowed, {}},
        DispatchCase{"OPTIONS descriptor", "OPTIONS", "/1/test/dazevo.json", {}, "", 204, "", {}},
        DispatchCase{"POST descriptor", "POST", "/1/test/dazevo.json", {}, "", 405, notAllowed, {}},
        DispatchCase{"HEAD descriptor", "HEAD", "/1/test/dazevo.json", {}, "", 405, notAllowed, {}},
        DispatchCase{"OPTIONS script", "OPTIONS", "/1/test/dazevo.js", {}, "", 405, notAllowed, {}},
        DispatchCase{"POST script", "POST", "/1/test/dazevo.js", {}, "", 405, notAllowed, {}},
        // A body over the listener's limit: an unreadable request record for a call, checked where
        // the record is read; a plain 413 for the other items.
        DispatchCase{"body too large",
                     "POST",
                     "/1/test/sum",
                     jsonCT,
                     "",
                     200,
                     errorBody("dazevo:badRequest",
                               R"(function "sum": invalid JSON request body: http: request body too large)"),
                     {"FunctionCall sum dazevo:badRequest"},
                     true},
        DispatchCase{"body too large GET",
                     "GET",
                     "/1/test/sum?callback=cb&body=%7B%22params%22%3A%5B1%2C2%5D%7D",
                     {},
                     "",
                     200,
                     "cb(\n\t" +
                         errorBody("dazevo:badRequest",
                                   R"(function "sum": invalid JSON request body: http: request body too large)") +
                         ");",
                     {"FunctionCall sum dazevo:badRequest"},
                     true},
        DispatchCase{
            "body too large, content type checked first",
            "POST",
            "/1/test/sum",
            {{"Content-Type", "text/plain"}},
            "",
            200,
            errorBody("dazevo:badRequest", R"(unrecognized content-type "text/plain", expecting "application/json")"),
            {"ProtocolError"},
            true},
        DispatchCase{"body too large, missing function",
                     "POST",
                     "/1/test/nope",
                     jsonCT,
                     "",
                     404,
                     errorBody("dazevo:badFunction", R"(function "nope" does not exist)"),
                     {"BadFunction"},
                     true},
        DispatchCase{"body too large descriptor", "GET", "/1/test/dazevo.json", {}, "", 413, tooLargePlain, {}, true},
        DispatchCase{"body too large home page", "POST", "/1/test/", {}, "", 413, tooLargePlain, {}, true},
        DispatchCase{"body too large OPTIONS", "OPTIONS", "/1/test/sum", {}, "", 413, tooLargePlain, {}, true}));

// A refused method is answered in plain text, unlike protocol errors, and "nosniff" tells browsers
// not to guess another type.
TEST(Dispatch, WrongMethodReplyIsPlainText) {
  Fixture f;
  auto w = f.serve("DELETE", "/1/test/sum");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
}

// "Access-Control-Allow-Headers" on every kind of answer: "Content-Type", then the handler's
// further fields in order.
TEST(Dispatch, AllowedHeadersNameTheHandlersFields) {
  struct Case {
    std::vector<std::string> allowed;
    std::string want;
  };
  // An empty list, one field and two fields show that the separator appears only between names and
  // that "Content-Type" stays in front.
  for (const auto& c : std::vector<Case>{
           {{}, "Content-Type"},
           {{"Authorization"}, "Content-Type, Authorization"},
           {{"Authorization", "X-Api-Key"}, "Content-Type, Authorization, X-Api-Key"},
       }) {
    Events events;
    dazevo::HandlerOpts opts;
    opts.AllowedHeaders = c.allowed;
    auto [h, err] = dazevo::NewHandler("/1/test/", "v", tapi::API{}, docFor("T"), &opts);
    ASSERT_FALSE(err);
    struct Req {
      std::string method, target, contentType;
      int status;
    };
    // One request for each kind of answer: success, missing function, wrong content type,
    // preflight, descriptor, home page and refused method.
    for (const auto& q : std::vector<Req>{
             {"POST", "/1/test/sum", "application/json", 200},
             {"POST", "/1/test/missing", "application/json", 404},
             {"POST", "/1/test/sum", "text/plain", 200},
             {"OPTIONS", "/1/test/sum", "", 204},
             {"GET", "/1/test/dazevo.json", "", 200},
             {"GET", "/1/test/", "", 200},
             {"PUT", "/1/test/dazevo.json", "", 405},
         }) {
      auto r = MakeRequest(q.method, q.target);
      r.body = R"({"params": [1, 2]})";
      if (!q.contentType.empty()) r.header.Add("Content-Type", q.contentType);
      Recorder w;
      h(w, r);
      EXPECT_EQ(w.status, q.status) << q.method << " " << q.target;
      // Compares all values of the field, so a reply that sent it twice would fail here, which a
      // look at one value might not show.
      EXPECT_EQ(w.h.Values("Access-Control-Allow-Headers"), std::vector<std::string_view>{c.want})
          << q.method << " " << q.target;
    }
  }
}

TEST(Dispatch, ReplyHeadersByKind) {
  Fixture f;
  auto call = f.post("sum", R"({"params":[1,2]})");
  EXPECT_EQ(call.h.Get("Content-Type"), "application/json; charset=utf-8");
  // Three rules apply: call replies must not be stored, the descriptor and script may be stored
  // but must be checked again before use, and the home page says nothing about caching.
  EXPECT_EQ(call.h.Get("Cache-Control"), "no-store");
  auto jsonp = f.serve("GET", "/1/test/nothing?callback=cb");
  EXPECT_EQ(jsonp.h.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(jsonp.h.Get("Cache-Control"), "no-store");
  auto js = f.serve("GET", "/1/test/dazevo.js");
  EXPECT_EQ(js.h.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.h.Get("Cache-Control"), "no-cache");
  // The home page does not depend on the method; even DELETE gets 200, where a function or
  // descriptor would answer 405.
  for (std::string method : {"GET", "POST", "HEAD", "DELETE"}) {
    auto page = f.serve(method, "/1/test/");
    EXPECT_EQ(page.status, 200) << method;
    EXPECT_EQ(page.h.Get("Content-Type"), "text/html; charset=utf-8") << method;
    EXPECT_FALSE(page.h.Has("Cache-Control")) << method;
    EXPECT_EQ(page.h.Get("Access-Control-Allow-Origin"), "*") << method;
  }
}

TEST(Dispatch, DurationsAreMeasured) {
  Fixture f;
  f.post("sum", R"({"params":[1,2]})");
  ASSERT_EQ(f.events.durations.size(), 1u);
  // The value depends on the machine, so only loose bounds are checked: a measured time is above
  // zero, and a sum stays far below the upper limit.
  EXPECT_GT(f.events.durations[0], 0);
  EXPECT_LT(f.events.durations[0], 5);
}

TEST(Dispatch, GetBaseURL) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // Host and scheme are taken from the forwarded fields separately, so either can be given alone.
  // An empty field counts as absent, and the first of two hosts is used.
  for (const auto& c : std::vector<Case>{
           {{}, "http://example.test"},
           {{{"X-Forwarded-Host", "api.test:8443"}, {"X-Forwarded-Proto", "https"}}, "https://api.test:8443"},
           {{{"X-Forwarded-Host", ""}, {"X-Forwarded-Proto", ""}}, "http://example.test"},
           {{{"X-Forwarded-Host", "first.test"}, {"X-Forwarded-Host", "second.test"}}, "http://first.test"},
           {{{"X-Forwarded-Proto", "https"}}, "https://example.test"},
       }) {
    auto r = MakeRequest("GET", "/");
    for (auto& [k, v] : c.headers) r.header.Add(k, v);
    // The result ends after the host, without a slash; the base path, which starts with one, is
    // added by the code that uses it.
    EXPECT_EQ(dazevo::detail::getBaseURL(r), c.want);
  }
}

TEST(Dispatch, ForwardedHostInDescriptorAndScript) {
  Fixture f;
  auto d =
      f.serve("GET", "/1/test/dazevo.json", "", {{"X-Forwarded-Host", "far.test"}, {"X-Forwarded-Proto", "https"}});
  EXPECT_NE(d.body.find(R"("baseurl":"https://far.test/1/test/")"), std::string::npos) << d.body;
  // The script contains the descriptor, so the forwarded host has to reach that copy as well.
  auto js = f.serve("GET", "/1/test/dazevo.js", "", {{"X-Forwarded-Host", "far.test"}, {"X-Forwarded-Proto", "https"}});
  EXPECT_NE(js.body.find(R"("baseurl":"https://far.test/1/test/")"), std::string::npos);
  // Another host right after gets its own base URL: nothing is stored in the shared descriptor.
  auto plain = f.serve("GET", "/1/test/dazevo.json");
  // The request without forwarded fields follows the forwarded ones on the same handler. A base
  // URL kept from before would show up as "far.test".
  EXPECT_NE(plain.body.find(R"("baseurl":"http://example.test/1/test/")"), std::string::npos) << plain.body;
  // A host that JSON must escape is escaped, and the rest of the descriptor stays as it is.
  auto odd = f.serve("GET", "/1/test/dazevo.json", "", {{"X-Forwarded-Host", "a\"b<c"}});
  // The quotation mark and the angle bracket in the host are escaped, so they cannot end the JSON
  // string early. The members after "baseurl" are compared too, to show that the text behind it is
  // untouched.
  EXPECT_TRUE(odd.body.ends_with(
      R"(],"baseurl":"http://a\"b\u003cc/1/test/","version":"1.2.3","dazevoVersion":1,"vovovovarVersion":1})"
      "\n"))
      << odd.body;
  // The script is reported once, as "JavaScript", although it holds the descriptor; embedding it
  // adds no "JSON" event.
  EXPECT_EQ(f.events.log, (std::vector<std::string>{"JSON", "JavaScript", "JSON", "JSON"}));
}

TEST(Dispatch, ValidCallback) {
  // Looser than a JavaScript identifier: a leading digit and dots are allowed, and 10000
  // characters are accepted.
  for (const std::string& ok : std::vector<std::string>{"cb", "a.b$_1", "1cb", "$", "_", std::string(10000, 'x')}) {
    EXPECT_TRUE(dazevo::detail::validCallback(ok)) << ok;
  }
  // The empty name is refused, as are brackets, separators, line breaks and letters outside ASCII,
  // which could make the reply more than a single function call.
  for (std::string bad : std::vector<std::string>{"", "a b", "a-b", "a(b)", "\xC3\xA9", "a;b", "a\nb", "a/b"}) {
    EXPECT_FALSE(dazevo::detail::validCallback(bad)) << bad;
  }
}

// A writer whose writes fail with a given error, to check what is logged; closed when the peer
// went away.
class FailingWriter : public Recorder {
 public:
  // The last argument says how many writes succeed before the first failure. With 0 the first one
  // fails; with 1 the opening of a callback reply gets through and the result after it fails.
  FailingWriter(std::string err, bool closed, int okWrites = 0)
      : err_(std::move(err)), closed_(closed), okWrites_(okWrites) {}
  // Reports the peer as gone only once a write has failed, which is when the counter has dropped
  // below zero. From 1, the first write leaves 0 and Closed is still false; the second leaves -1,
  // and Closed then answers with the given flag.
  bool Closed() const override { return closed_ && okWrites_ < 0; }
  base::Err Write(std::string_view data) override {
    // Sending a body without a status implies 200, so the status is recorded even if the write
    // then fails.
    WriteHeader(200);
    // The counter is lowered by each call, also by one that fails, and Closed relies on that.
    if (okWrites_-- > 0) {
      body.append(data);
      return {};
    }
    return base::Err::New(err_);
  }

 private:
  std::string err_;
  bool closed_;
  int okWrites_;
};

TEST(Dispatch, WriteFailuresAreLoggedUnlessTheClientWentAway) {
  struct Case {
    std::string target, err;
    bool closed;  // the writer says the peer went away
    int okWrites;
    std::string wantLog;
  };
  const std::string query = "body=%7B%22params%22%3A%5B1%2C2%5D%7D";
  // For function replies a failed write is logged only if the peer is still there; the writer's
  // Closed decides, not the error text. The descriptor, the script and the home page log the
  // failure even when the peer is gone.
  for (const auto& c : std::vector<Case>{
           {"/1/test/sum?" + query, "write: broken pipe", true, 0, ""},
           {"/1/test/sum?" + query, "write: connection reset by peer", true, 0, ""},
           // Whatever its text says, a failure of a writer whose peer is there is logged.
           {"/1/test/sum?" + query, "write: broken pipe", false, 0, "writing json response: write: broken pipe\n"},
           {"/1/test/sum?" + query, "write: disk on fire", false, 0, "writing json response: write: disk on fire\n"},
           {"/1/test/sum?callback=cb&" + query, "write: broken pipe", true, 1, ""},
           {"/1/test/sum?callback=cb&" + query, "write: disk on fire", false, 1,
            "error writing json response: write: disk on fire\n"},
           {"/1/test/dazevo.json", "write: broken pipe", true, 0, "writing dazevo.json response: write: broken pipe\n"},
           {"/1/test/dazevo.js", "write: broken pipe", true, 0, "writing dazevo.js response: write: broken pipe\n"},
           {"/1/test/", "write: broken pipe", true, 0, "write: broken pipe\n"},
       }) {
    Fixture f;
    FailingWriter w(c.err, c.closed, c.okWrites);
    auto r = MakeRequest("GET", c.target);
    testing::internal::CaptureStderr();
    f.h(w, r);
    std::string log = testing::internal::GetCapturedStderr();
    if (c.wantLog.empty()) {
      EXPECT_EQ(log, "") << c.target;
    } else {
      // Only the end of the log is compared, so text that the logger puts in front of the message
      // does not matter.
      EXPECT_TRUE(log.ends_with(c.wantLog)) << c.target << ": " << log;
    }
  }
}

// ---- Client script and home page -----------------------------------------------------------

TEST(Page, ScriptEmbedsTheDescriptor) {
  Fixture f;
  auto js = f.serve("GET", "/1/test/dazevo.js");
  // The placeholder in the script template must have been replaced and not sent to the client.
  EXPECT_EQ(js.body.find("{{.dazevoJSON}}"), std::string::npos);
  auto d = f.serve("GET", "/1/test/dazevo.json");
  // Cuts off the newline that ends the descriptor reply, because in the script a semicolon follows
  // the JSON directly.
  std::string desc = d.body.substr(0, d.body.size() - 1);
  EXPECT_NE(js.body.find("var _dazevo = " + desc + ";\n"), std::string::npos);
  // The client object is stored under the API's id, so a page reaches this API as "test".
  EXPECT_NE(js.body.find("window[_dazevo.id] = dazevo.init(_dazevo);"), std::string::npos);
  // The title "Test <API>" cannot end a script element.
  EXPECT_EQ(js.body.find("<API>"), std::string::npos);
}

TEST(Page, FillsAndEscapesTheHomePage) {
  Fixture f;
  // The forwarded host and scheme let the checks below tell links built from the request from
  // fixed ones.
  auto w = f.serve("GET", "/1/test/", "", {{"X-Forwarded-Host", "far.test"}, {"X-Forwarded-Proto", "https"}});
  const std::string& p = w.body;
  EXPECT_NE(p.find("<title>Test &lt;API&gt;</title>"), std::string::npos) << p;
  EXPECT_NE(
      p.find("<h1>Test &lt;API&gt; <span style=\"font-weight: normal; font-size: 0.7em\">- version 1.2.3</span></h1>"),
      std::string::npos);
  EXPECT_NE(p.find("This is the base URL for Test &lt;API&gt;. The API has been loaded on this page, under variable "
                   "<span class=\"code\">test</span>. So open your browser's developer console and start calling "
                   "functions!"),
            std::string::npos);
  // Without a documentation site in the options, the link goes to the base path less its last
  // segment, "/1/", with the API's base URL behind the "#".
  EXPECT_NE(p.find("You can also the <a href=\"https://far.test/1/#https://far.test/1/test/\">read documentation</a>"
                   " for this API."),
            std::string::npos)
      << p;
  EXPECT_NE(p.find("<script src=\"https://far.test/1/test/dazevo.js\"></script>"), std::string::npos);
  // No footer unless the handler names its links.
  EXPECT_EQ(p.find("<p style=\"text-align: center"), std::string::npos) << p;
}

TEST(Page, LinksAreTheHandlersOptions) {
  dazevo::HandlerOpts opts;
  opts.DocSite = "https://docs.test/app/";
  // The first link tests escaping in the text and in the address; the second has a scheme that
  // must not be kept.
  opts.FooterLinks = {{"our <code> 'n' \"more\"", "https://code.test/?a=1&b=2"},
                      {"the protocol", "javascript:alert(1)"}};
  auto [h, err] = dazevo::NewHandler("/v2/things/", "v", tapi::API{}, docFor("T"), &opts);
  ASSERT_FALSE(err);
  auto r = MakeRequest("GET", "/v2/things/");
  Recorder w;
  h(w, r);
  EXPECT_NE(w.body.find("<a href=\"https://docs.test/app/#http://example.test/v2/things/\">read documentation</a>"),
            std::string::npos)
      << w.body;
  // In the address "&" becomes "&amp;", while in the link text the angle brackets are escaped and
  // the quotation marks stay. The refused address turns into "#" but its text is still shown, and
  // the links are joined by " | ".
  EXPECT_NE(w.body.find("<p style=\"text-align: center; font-size: smaller; margin-top: 8ex\">"
                        "<a href=\"https://code.test/?a=1&amp;b=2\">our &lt;code&gt; 'n' \"more\"</a> | "
                        "<a href=\"#\">the protocol</a></p>\n\t\t</div>"),
            std::string::npos)
      << w.body;
}

TEST(Page, EscapesByContext) {
  using dazevo::detail::FillPage;
  // Calls the template directly, so each field can hold text that could not come from an ordinary
  // base path or request.
  std::string p = FillPage({.title = "a&b\"c'",
                            .version = "<v>",
                            .id = "x<y",
                            .docURL = "javascript:alert(1)",
                            .jsURL = "https://h/x\"><script>"});
  // Quotation marks in the title are escaped as well, unlike in the footer's link text, so the two
  // places follow different rules.
  EXPECT_NE(p.find("<title>a&amp;b&#34;c&#39;</title>"), std::string::npos);
  EXPECT_NE(p.find("- version &lt;v&gt;</span>"), std::string::npos);
  EXPECT_NE(p.find("<span class=\"code\">x&lt;y</span>"), std::string::npos);
  EXPECT_EQ(p.find("javascript"), std::string::npos);
  EXPECT_NE(p.find("<a href=\"#\">read documentation</a>"), std::string::npos);
  // In an address the quotation mark and angle brackets are percent-encoded, so they cannot close
  // the attribute and the value remains one URL.
  EXPECT_NE(p.find("<script src=\"https://h/x%22%3E%3Cscript%3E\"></script>"), std::string::npos) << p;

  struct Case {
    std::string in, want;
  };
  // Addresses with http, https or mailto in any letter case pass, and other schemes become "#". A
  // colon after a slash does not make a scheme, so "rel/path:with-colon" is kept. A valid escape
  // such as %41 is left alone, while the percent sign in "%zz" is itself encoded as %25; spaces
  // and bytes outside ASCII are encoded too.
  for (const auto& c : std::vector<Case>{
           {"http://a/b?c=d#e", "http://a/b?c=d#e"},
           {"HTTPS://a/", "HTTPS://a/"},
           {"mailto:x@y", "mailto:x@y"},
           {"/1/#http://h/", "/1/#http://h/"},
           {"JavaScript:x", "#"},
           {"data:text/html,x", "#"},
           {"vbscript:x", "#"},
           {"a b%zz%41\xC3\xA9", "a%20b%25zz%41%C3%A9"},
           {"rel/path:with-colon", "rel/path:with-colon"},
       }) {
    EXPECT_EQ(dazevo::detail::safeURL(c.in), c.want) << c.in;
  }
}

}  // namespace
