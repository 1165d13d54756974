/*
 * Checks the Prometheus collector by reporting events to it and reading the resulting text
 * exposition back. Most tests build a fresh registry and collector, call the report methods,
 * gather the registry into text and compare selected sample lines or whole snapshots. The
 * NewCollector tests look instead at what happens when collectors share a registry, clash with
 * metrics already there or fall back to the default registry. Since values are compared as text, a
 * change in number formatting or label order fails these tests as surely as a wrong count.
 */
#include "dazevoprom/dazevoprom.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "metrics/handler.h"
#include "recorder.h"
#include "support.h"

namespace {

// A collector on a registry of its own, and its exposition.
struct Fixture {
  // Declared before the collector and therefore destroyed after it. A registry per fixture lets
  // every test use the same api name and start from zero.
  metrics::Registry reg;
  std::unique_ptr<dazevoprom::Collector> c;
  // Uses EXPECT because the ASSERT macros contain a return statement, which a constructor can't
  // use. A failure here is recorded but doesn't stop the test that owns the fixture.
  Fixture() {
    auto [col, err] = dazevoprom::NewCollector("zedorazed", &reg);
    EXPECT_FALSE(err) << err.Text();
    c = std::move(col);
  }
  // Gathers anew on each call, so two calls around a report give a before and an after.
  std::string Text() const { return metrics::WriteText(reg.Gather()); }
};

// The exposition lines of one metric name (samples only, in order).
std::vector<std::string> lines(const std::string& text, const std::string& prefix) {
  // A name matches only when a brace or a space follows it. Asking for
  // dazevo_requests_duration_seconds therefore doesn't return its _bucket, _sum or _count lines,
  // and comment lines drop out because they start with a hash sign.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    // Without a final newline this is npos, and the substr below then takes the rest of the text.
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    if (line.starts_with(prefix + "{") || line.starts_with(prefix + " ")) out.push_back(line);
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// These carry no label besides api, so their single series exists from the start with the value 0.
const char* const kCounters[] = {"dazevo_protocol_errors_total", "dazevo_bad_function_total",
                                 "dazevo_javascript_request_total", "dazevo_json_requests_total"};
// These have a function label as well, so they have no series until a call is reported.
const char* const kFamilies[] = {"dazevo_requests_total", "dazevo_errors_total", "dazevo_requests_duration_seconds"};

TEST(Collector, StartsWithFourZeroCountersAndEmptyFamilies) {
  Fixture f;
  std::string text = f.Text();
  for (const char* name : kCounters)
    EXPECT_EQ(lines(text, name), std::vector<std::string>{std::string(name) + "{api=\"zedorazed\"} 0"}) << name;
  // An empty family still shows its TYPE line but no samples. The histogram's bucket samples have
  // a suffix on the name, hence the separate search for them.
  for (const char* name : kFamilies) {
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
    EXPECT_EQ(text.find(std::string(name) + "{"), std::string::npos) << name;
    EXPECT_EQ(text.find(std::string(name) + "_bucket{"), std::string::npos) << name;
  }
}

TEST(Collector, DescribesItsSevenMetrics) {
  Fixture f;
  std::string text = f.Text();
  const std::pair<const char*, const char*> help[] = {
      {"dazevo_requests_total", "Total dazevo requests."},
      {"dazevo_errors_total", "Total dazevo error responses."},
      {"dazevo_protocol_errors_total", "Total dazevo protocol errors."},
      {"dazevo_bad_function_total", "Total dazevo bad function calls."},
      {"dazevo_javascript_request_total", "Total dazevo.js requests."},
      {"dazevo_json_requests_total", "Total dazevo.json requests."},
      {"dazevo_requests_duration_seconds", "Dazevo request duration in seconds."},
  };
  // Searches for both lines as one string, which also requires TYPE to follow HELP directly.
  for (auto [name, h] : help) {
    std::string type = std::string(name) == "dazevo_requests_duration_seconds" ? "histogram" : "counter";
    EXPECT_NE(text.find(std::string("# HELP ") + name + " " + h + "\n# TYPE " + name + " " + type + "\n"),
              std::string::npos)
        << name;
  }
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
  // inside the braces.
  EXPECT_EQ(f.c->apiLabel, (metrics::Labels{{"api", "zedorazed"}}));
}

// The histogram's upper bounds as the exposition writes them, in ascending order. Buckets are
// cumulative, so the tests walk this list and expect 0 up to the first bound that holds the
// observation and 1 from there on.
const std::vector<std::string> kLes = {"0.01", "0.05", "0.1", "0.2", "0.5", "1", "2", "4", "8", "16", "+Inf"};

// The exposition's samples: series (name and labels) to value text.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // Splits at the last space, because a label value may contain spaces while the number after it
    // doesn't.
    if (!l.starts_with("#")) m[l.substr(0, l.rfind(' '))] = l.substr(l.rfind(' ') + 1);
  }
  return m;
}

// Each report changes exactly the series listed and nothing else.
TEST(Collector, ReportsUpdateOnlyTheirMetrics) {
  // One report and the full difference it should make to the exposition.
  struct Case {
    const char* what;
    std::function<void(dazevo::Collector&)> report;
    std::map<std::string, std::string> changed;  // series other than histogram buckets, with their new values
    // Left empty for reports that touch no histogram; the expected bucket map then stays empty
    // too.
    std::string function;                        // the histogram series observed, if any
    std::string firstLe;                         // and the smallest bucket that counts the observation
  };
  // Together the calls show that the error counter depends on the code alone: an empty code adds
  // no error series, even for the case described as a failure. Every call counts as a request and
  // is timed, including the one with an undecodable body.
  const Case cases[] = {
      {"BadFunction", [](auto& c) { c.BadFunction(); }, {{"dazevo_bad_function_total{api=\"zedorazed\"}", "1"}}},
      {"ProtocolError", [](auto& c) { c.ProtocolError(); }, {{"dazevo_protocol_errors_total{api=\"zedorazed\"}", "1"}}},
      {"JSON", [](auto& c) { c.JSON(); }, {{"dazevo_json_requests_total{api=\"zedorazed\"}", "1"}}},
      {"JavaScript", [](auto& c) { c.JavaScript(); }, {{"dazevo_javascript_request_total{api=\"zedorazed\"}", "1"}}},
      {"successful call",
       [](auto& c) { c.FunctionCall("echo", 0.003, ""); },
       {{"dazevo_requests_total{api=\"zedorazed\",function=\"echo\"}", "1"},
        {"dazevo_requests_duration_seconds_sum{api=\"zedorazed\",function=\"echo\"}", "0.003"},
        {"dazevo_requests_duration_seconds_count{api=\"zedorazed\",function=\"echo\"}", "1"}},
       "echo",
       "0.01"},
      {"failed call",
       [](auto& c) { c.FunctionCall("explain", 0.3, "user:error"); },
       {{"dazevo_requests_total{api=\"zedorazed\",function=\"explain\"}", "1"},
        {"dazevo_errors_total{api=\"zedorazed\",code=\"user:error\",function=\"explain\"}", "1"},
        {"dazevo_requests_duration_seconds_sum{api=\"zedorazed\",function=\"explain\"}", "0.3"},
        {"dazevo_requests_duration_seconds_count{api=\"zedorazed\",function=\"explain\"}", "1"}},
       "explain",
       "0.5"},
      {"failure without a code",
       [](auto& c) { c.FunctionCall("sum", 2, ""); },
       {{"dazevo_requests_total{api=\"zedorazed\",function=\"sum\"}", "1"},
        {"dazevo_requests_duration_seconds_sum{api=\"zedorazed\",function=\"sum\"}", "2"},
        {"dazevo_requests_duration_seconds_count{api=\"zedorazed\",function=\"sum\"}", "1"}},
       "sum",
       "2"},
      {"undecodable body",
       [](auto& c) { c.FunctionCall("echo", 0.0001, "dazevo:badRequest"); },
       {{"dazevo_requests_total{api=\"zedorazed\",function=\"echo\"}", "1"},
        {"dazevo_errors_total{api=\"zedorazed\",code=\"dazevo:badRequest\",function=\"echo\"}", "1"},
        {"dazevo_requests_duration_seconds_sum{api=\"zedorazed\",function=\"echo\"}", "0.0001"},
        {"dazevo_requests_duration_seconds_count{api=\"zedorazed\",function=\"echo\"}", "1"}},
       "echo",
       "0.01"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto before = samples(f.Text());
    // The report goes through the dazevo::Collector interface rather than the concrete type.
    c.report(*f.c);
    auto after = samples(f.Text());
    std::map<std::string, std::string> changed, buckets;
    for (auto& [series, value] : after) {
      auto it = before.find(series);
      // Keeps series that are new or have another value. A labelled series first appears with its
      // first report, so its zero buckets are new as well and must be expected below.
      if (it != before.end() && it->second == value) continue;
      (series.find("_bucket{") != std::string::npos ? buckets : changed)[series] = value;
    }
    // A series that vanished would escape the loop above, which only walks the later snapshot.
    for (auto& [series, value] : before) EXPECT_TRUE(after.count(series)) << c.what << ": " << series << " gone";
    EXPECT_EQ(changed, c.changed) << c.what;
    std::map<std::string, std::string> wantBuckets;
    if (!c.function.empty()) {
      bool reached = false;
      // For 0.3 seconds with a first bound of 0.5, the buckets 0.01 to 0.2 are expected to be 0,
      // and 0.5 to +Inf to be 1.
      for (auto& le : kLes) {
        reached = reached || le == c.firstLe;
        wantBuckets["dazevo_requests_duration_seconds_bucket{api=\"zedorazed\",function=\"" + c.function + "\",le=\"" +
                    le + "\"}"] = reached ? "1" : "0";
      }
    }
    EXPECT_EQ(buckets, wantBuckets) << c.what;
  }
}

TEST(Collector, HistogramBoundariesAreInclusive) {
  struct Case {
    double seconds;
    const char* firstBucket;  // the smallest le that counts it
  };
  // A value equal to a bound belongs to that bound's bucket: 0.01 counts in 0.01, while 0.0100001
  // first counts in 0.05. Anything above 16 is counted by +Inf alone.
  const Case cases[] = {
      {0, "0.01"},    {0.01, "0.01"}, {0.0100001, "0.05"},
      {0.05, "0.05"}, {0.1, "0.1"},   {0.2, "0.2"},
      {0.5, "0.5"},   {1, "1"},       {2, "2"},
      {4, "4"},       {8, "8"},       {16, "16"},
      {16.5, "+Inf"}, {20, "+Inf"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.c->FunctionCall("sleep", c.seconds, "");
    auto got = lines(f.Text(), "dazevo_requests_duration_seconds_bucket");
    // Stops here on a wrong count, since the loop below indexes the result by position in the
    // bounds list.
    ASSERT_EQ(got.size(), kLes.size()) << c.seconds;
    bool reached = false;
    for (size_t i = 0; i < kLes.size(); i++) {
      reached = reached || kLes[i] == c.firstBucket;
      std::string want = "dazevo_requests_duration_seconds_bucket{api=\"zedorazed\",function=\"sleep\",le=\"" +
                         kLes[i] + "\"} " + (reached ? "1" : "0");
      EXPECT_EQ(got[i], want) << c.seconds;
    }
  }
}

// BadFunction takes no name, so calls to unknown functions raise one counter and can't create a
// new series for each name a client sends.
TEST(Collector, UnknownFunctionsNeverBecomeLabels) {
  Fixture f;
  for (int i = 0; i < 3; i++) f.c->BadFunction();
  std::string text = f.Text();
  EXPECT_EQ(lines(text, "dazevo_bad_function_total"),
            std::vector<std::string>{"dazevo_bad_function_total{api=\"zedorazed\"} 3"});
  // Searches the whole exposition, so a function label on any metric would fail the test.
  EXPECT_EQ(text.find("function=\""), std::string::npos);
}

// A clash is reported through the error, and the collector is still usable. Its counters are live
// objects that the registry doesn't know.
TEST(NewCollector, ASecondCollectorForTheSameAPIFailsButIsReturned) {
  metrics::Registry reg;
  auto [first, err1] = dazevoprom::NewCollector("zedorazed", &reg);
  ASSERT_FALSE(err1);
  auto [second, err2] = dazevoprom::NewCollector("zedorazed", &reg);
  ASSERT_TRUE(err2);
  // Every metric of the second collector clashes; the error names one of them.
  EXPECT_EQ(err2.Text(),
            "duplicate registration of metric \"dazevo_requests_total\" with constant labels {api=\"zedorazed\"}");
  ASSERT_NE(second, nullptr);
  // The second collector still works, but only the first one's metrics are exposed.
  second->BadFunction();
  first->JSON();
  std::string text = metrics::WriteText(reg.Gather());
  EXPECT_EQ(lines(text, "dazevo_bad_function_total"),
            std::vector<std::string>{"dazevo_bad_function_total{api=\"zedorazed\"} 0"});
  EXPECT_EQ(lines(text, "dazevo_json_requests_total"),
            std::vector<std::string>{"dazevo_json_requests_total{api=\"zedorazed\"} 1"});
  // The count did reach the second collector, although the exposition above shows 0 from the first
  // one's counter.
  EXPECT_EQ(second->badFunction->Value(), 1);
}

// The constant api label keeps the two apart: the metric names are equal, but the label sets
// differ, so both register.
TEST(NewCollector, CollectorsForOtherAPIsShareARegistry) {
  metrics::Registry reg;
  auto [a, errA] = dazevoprom::NewCollector("alpha", &reg);
  auto [b, errB] = dazevoprom::NewCollector("beta", &reg);
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  a->FunctionCall("echo", 0.02, "");
  // Reported twice for beta and once for alpha, so that swapped or merged series would show in the
  // values.
  b->FunctionCall("echo", 0.02, "");
  b->FunctionCall("echo", 0.02, "");
  std::string text = metrics::WriteText(reg.Gather());
  EXPECT_EQ(lines(text, "dazevo_requests_total"),
            (std::vector<std::string>{"dazevo_requests_total{api=\"alpha\",function=\"echo\"} 1",
                                      "dazevo_requests_total{api=\"beta\",function=\"echo\"} 2"}));
  // One HELP and TYPE per name however many collectors share it.
  size_t n = 0;
  // The increment moves past the start of the last match; without it, find would return the same
  // position forever.
  for (size_t p = 0; (p = text.find("# TYPE dazevo_requests_total ", p)) != std::string::npos; p++) n++;
  EXPECT_EQ(n, 1u);
}

// A metric already registered under one of the collector's names, with another help text, fails the
// registrations of that name only; the others still go in.
TEST(NewCollector, AttemptsEveryRegistrationAndReturnsTheFirstFailure) {
  metrics::Registry reg;
  // Even with a different api label, the same name with another help text conflicts with the
  // collector's own metric.
  ASSERT_FALSE(reg.Register(std::make_shared<metrics::Counter>(
      metrics::CounterOpts{"dazevo_bad_function_total", "Something else.", {{"api", "other"}}})));
  ASSERT_FALSE(reg.Register(std::make_shared<metrics::Counter>(
      metrics::CounterOpts{"dazevo_json_requests_total", "Other help.", {{"api", "other"}}})));
  auto [c, err] = dazevoprom::NewCollector("zedorazed", &reg);
  ASSERT_TRUE(err);
  // Two names are blocked, and the error must mention this one, whose registration is attempted
  // before that of the JSON counter.
  EXPECT_NE(err.Text().find("dazevo_bad_function_total"), std::string::npos) << err.Text();
  ASSERT_NE(c, nullptr);
  std::string text = metrics::WriteText(reg.Gather());
  // These are exposed although other registrations failed, so a failure doesn't end the attempts.
  for (const char* registered : {"dazevo_requests_total", "dazevo_errors_total", "dazevo_protocol_errors_total",
                                 "dazevo_javascript_request_total", "dazevo_requests_duration_seconds"})
    EXPECT_NE(text.find(std::string("# TYPE ") + registered + " "), std::string::npos) << registered;
  EXPECT_EQ(text.find("dazevo_bad_function_total{api=\"zedorazed\"}"), std::string::npos);
  EXPECT_EQ(text.find("dazevo_json_requests_total{api=\"zedorazed\"}"), std::string::npos);
}

// The default registry outlives the test, so the api name is one that no other test in this file
// registers there.
TEST(NewCollector, WithoutARegistryUsesTheDefaultOne) {
  auto [c, err] = dazevoprom::NewCollector("default-test", nullptr);
  ASSERT_FALSE(err) << err.Text();
  c->FunctionCall("echo", 0.05, "");
  support::Recorder w;
  auto r = support::MakeRequest("GET", "/metrics");
  // Reads the metrics through the HTTP handler, which shows that the null registry above and the
  // handler refer to the same one.
  metrics::Handler()(w, r);
  EXPECT_NE(w.body.find("dazevo_requests_total{api=\"default-test\",function=\"echo\"} 1\n"), std::string::npos);
  EXPECT_NE(
      w.body.find("dazevo_requests_duration_seconds_bucket{api=\"default-test\",function=\"echo\",le=\"0.05\"} 1\n"),
      std::string::npos);
  // The failure confirms that the first collector is still registered in the default registry.
  auto [again, err2] = dazevoprom::NewCollector("default-test", nullptr);
  EXPECT_TRUE(err2);
}

TEST(Collector, TakesConcurrentReports) {
  Fixture f;
  // That makes 8 × 5000 = 40000 calls. Half of them go to each function, 20000, and the four
  // odd-numbered threads report an error, 4 × 2500 = 10000 for each function.
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value because the loop goes on changing its variable while
    // the thread runs.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        f.c->FunctionCall(i % 2 ? "echo" : "sum", 0.001, t % 2 ? "user:error" : "");
        f.c->JSON();
      }
    });
  }
  // All reports must be finished before the text is gathered, or the exact totals below would not
  // hold.
  for (auto& t : ts) t.join();
  std::string text = f.Text();
  EXPECT_EQ(lines(text, "dazevo_requests_total"),
            (std::vector<std::string>{"dazevo_requests_total{api=\"zedorazed\",function=\"echo\"} 20000",
                                      "dazevo_requests_total{api=\"zedorazed\",function=\"sum\"} 20000"}));
  EXPECT_EQ(
      lines(text, "dazevo_errors_total"),
      (std::vector<std::string>{"dazevo_errors_total{api=\"zedorazed\",code=\"user:error\",function=\"echo\"} 10000",
                                "dazevo_errors_total{api=\"zedorazed\",code=\"user:error\",function=\"sum\"} 10000"}));
  EXPECT_EQ(lines(text, "dazevo_json_requests_total"),
            std::vector<std::string>{"dazevo_json_requests_total{api=\"zedorazed\"} 40000"});
}

TEST(Collector, ExpositionPassesPromtool) {
  Fixture f;
  f.c->FunctionCall("echo", 0.05, "");
  f.c->FunctionCall("explain", 20, "user:error");
  // Quotes, a backslash and a newline in label values must be escaped in the exposition, or
  // promtool could not parse it.
  f.c->FunctionCall("weird \"name\"\\", 1, "code\nwith newline");
  f.c->ProtocolError();
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/dazevoprom-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = f.Text();
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The shell is there for the redirection, since promtool reads the metrics from standard input.
  auto run = support::RunProcess({"/bin/sh", "-c", std::string("/usr/bin/promtool check metrics < ") + path});
  unlink(path);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Requires silence as well as a zero status, so a mere remark from promtool fails the test.
  EXPECT_EQ(run.out + run.err, "") << text;
}

}  // namespace
