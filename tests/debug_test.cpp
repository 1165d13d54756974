/*
 * Checks the debug HTTP endpoints: the profile index, command line, CPU profile, symbol lookup,
 * trace and process variables. Many tests call a handler in-process with a built request and
 * inspect what the recorder caught; others start the real server and ask its admin port. The CPU
 * profiler is a single process-wide resource, so tests that use it wait for their profile to end
 * before they return, and some then ask the profiler itself whether it is off. What the heap
 * endpoints answer depends on whether tcmalloc is in the process, so the test binary and the
 * server are expected to differ there.
 */
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <sstream>
#include <thread>

#include "debug/pprof.h"
#include "recorder.h"
#include "support.h"

// Burns CPU on this thread until stop is set; a name to look for in the CPU profile.
__attribute__((noinline)) void debugTestSpin(const std::atomic<bool>& stop) {
  // Volatile forces the load and store on each pass, so the arithmetic can't be optimised away and
  // the loop keeps using CPU.
  volatile uint64_t x = 0;
  while (!stop.load(std::memory_order_relaxed)) x = x * 31 + 7;
}

namespace {

namespace bj = boost::json;

// Runs one handler directly, without a mux, so routing plays no part in the result. The handler
// has returned before the recorder is handed back, so a call for a profile blocks for as long as
// that profile runs.
support::Recorder call(void (*h)(http::ResponseWriter&, http::Request&), const std::string& method,
                       const std::string& target, const std::string& body = "") {
  support::Recorder w;
  auto r = support::MakeRequest(method, target);
  r.body = body;
  h(w, r);
  return w;
}

// Puts a NUL between arguments and none after the last: "a" and "b" give the three bytes a, NUL,
// b. The separator is appended as a char, because a "\0" string literal would append nothing.
std::string joinedArgs() {
  std::string s;
  for (auto& a : ::testing::internal::GetArgvs()) {
    if (!s.empty()) s += '\0';
    s += a;
  }
  return s;
}

// Looks up the mangled name of MallocExtension::instance() among the symbols loaded at run time,
// so it needs no tcmalloc header and no link dependency.
bool haveTcmalloc() { return dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv") != nullptr; }

TEST(Index, ListsTheProfiles) {
  auto w = call(debug::Index, "GET", "/debug/pprof/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/html; charset=utf-8");
  for (const char* p : {"cmdline", "growth", "heap", "profile", "symbol", "trace"})
    EXPECT_NE(w.body.find(std::string("<a href=\"") + p + "\">" + p + "</a>"), std::string::npos) << p;
  EXPECT_NE(w.body.find("<a href=\"/debug/vars\">"), std::string::npos);
}

TEST(Index, UnknownProfilesAreNotFound) {
  // The name must match as a whole and in its exact case: "heap/x" and "Heap" are refused although
  // "heap" is known.
  for (const char* path : {"/debug/pprof/goroutine", "/debug/pprof/nope", "/debug/pprof/heap/x", "/debug/pprof/Heap"}) {
    auto w = call(debug::Index, "GET", path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "Unknown profile\n") << path;
    EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

// The tests are not linked with tcmalloc: the heap profiles say why they are missing.
TEST(Index, HeapProfilesWithoutTcmallocExplainThemselves) {
  // Guards the premise of the test: if tcmalloc were loaded, the 501 answers expected below would
  // not be the right ones.
  ASSERT_FALSE(haveTcmalloc());
  for (const char* path : {"/debug/pprof/heap", "/debug/pprof/growth"}) {
    auto w = call(debug::Index, "GET", path);
    EXPECT_EQ(w.status, 501) << path;
    EXPECT_EQ(w.body, "heap profile not available: the server does not run with tcmalloc\n") << path;
  }
}

TEST(Cmdline, IsTheCommandLineSeparatedByNULs) {
  auto w = call(debug::Cmdline, "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, joinedArgs());
}

TEST(Profile, RecordsACPUProfile) {
  std::atomic<bool> stop{false};
  // The profile call blocks this thread, and a CPU profile only samples threads that use CPU time,
  // so the work has to happen on another one.
  std::thread spinner([&] { debugTestSpin(stop); });
  auto w = call(debug::Profile, "GET", "/debug/pprof/profile?seconds=1");
  // Stop and join come before the first ASSERT. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  stop = true;
  spinner.join();
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.h.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.h.Get("Content-Disposition"), "attachment; filename=\"profile\"");
  // The header of the legacy CPU profile format: words 0, 3 (header size), 0 (version), the
  // sampling period in microseconds, 0.
  ASSERT_GT(w.body.size(), 5 * sizeof(uintptr_t));
  // The header is made of native pointer-sized words, 40 bytes on a 64-bit machine. Copying them
  // out avoids reading the string's bytes through a pointer of another type.
  uintptr_t hdr[5];
  std::memcpy(hdr, w.body.data(), sizeof hdr);
  EXPECT_EQ(hdr[0], 0u);
  EXPECT_EQ(hdr[1], 3u);
  EXPECT_EQ(hdr[2], 0u);
  EXPECT_GT(hdr[3], 0u);
  EXPECT_LE(hdr[3], 1000000u);
  EXPECT_EQ(hdr[4], 0u);
  // google-pprof reads it and finds the spinning function.
  char path[] = "/tmp/debug-test-profile-XXXXXX";
  // mkstemp writes the chosen name over the X characters, which is why path is a writable array
  // and not a pointer to a literal.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, w.body.data(), w.body.size()), static_cast<ssize_t>(w.body.size()));
  close(fd);
  // The profile holds raw addresses, so the tool also gets this test's own executable, argv[0], to
  // turn them into function names.
  auto run = support::RunProcess({"/usr/bin/google-pprof", "--text", ::testing::internal::GetArgvs()[0], path},
                                 std::chrono::seconds(120));
  unlink(path);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("debugTestSpin"), std::string::npos) << run.out << run.err;
}

// The process log holds only lines of its own format: the profiler's report on a stopped profile
// does not reach it.
TEST(Profile, WritesNothingButLogLinesToTheProcessLog) {
  support::Server s;
  auto r = support::Get(s.adminPort, "/debug/pprof/profile?seconds=1");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(support::Get(s.adminPort, "/info").status, 200);  // served after the profile: the log is back
  std::string log = s.Log();
  // Also proves the log is not empty; with no lines the loop below would pass without checking
  // anything.
  ASSERT_TRUE(log.starts_with("zedorazed: zedorazed, version ")) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("zedorazed: ")) << line;
}

TEST(Profile, TakesOneProfileAtATime) {
  // Written by the thread below, so it is declared before it and read only after the join.
  support::Recorder first;
  std::thread t([&] {
    auto r = support::MakeRequest("GET", "/debug/pprof/profile?seconds=2");
    debug::Profile(first, r);
  });
  // Wait until the first profile runs.
  for (int i = 0; i < 200; i++) {
    // Polls up to 200 times, 10 ms apart, so about two seconds at most. Without this wait the
    // second request could win the race and start its own profile, and the first would be the one
    // refused.
    ProfilerState st{};
    ProfilerGetCurrentState(&st);
    if (st.enabled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Has to arrive while the two-second profile is still running.
  auto second = call(debug::Profile, "GET", "/debug/pprof/profile?seconds=1");
  t.join();
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body, "Could not enable CPU profiling: a CPU profile is already running\n");
  EXPECT_EQ(second.h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(first.status, 200);
  // Once it is done, the next one may start.
  auto third = call(debug::Profile, "GET", "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(third.status, 200) << third.body;
}

TEST(Profile, RefusesABadLength) {
  struct Case {
    const char* query;
    const char* body;
  };
  // The long number exceeds the largest unsigned 64-bit value, 18446744073709551615, so it must be
  // refused and not wrapped or clamped. The last case fails earlier, when the query is decoded,
  // because %zz is no valid escape; hence its different message.
  const Case cases[] = {
      {"seconds=0", "invalid seconds value: 0 (want a positive whole number)\n"},
      {"seconds=-3", "invalid seconds value: -3 (want a positive whole number)\n"},
      {"seconds=abc", "invalid seconds value: abc (want a positive whole number)\n"},
      {"seconds=1.5", "invalid seconds value: 1.5 (want a positive whole number)\n"},
      {"seconds=99999999999999999999", "invalid seconds value: 99999999999999999999 (want a positive whole number)\n"},
      {"seconds=%zz", "invalid query string\n"},
  };
  for (const auto& c : cases) {
    auto w = call(debug::Profile, "GET", std::string("/debug/pprof/profile?") + c.query);
    EXPECT_EQ(w.status, 400) << c.query;
    EXPECT_EQ(w.body, c.body) << c.query;
  }
  // A refused request must not leave the profiler running, which would also block later profiles.
  ProfilerState st{};
  ProfilerGetCurrentState(&st);
  EXPECT_FALSE(st.enabled);
}

TEST(Profile, StopsWhenTheClientGoesAway) {
  std::stop_source gone;
  support::Recorder w;
  auto r = support::MakeRequest("GET", "/debug/pprof/profile?seconds=60");
  // The stop token stands for the client's connection: requesting a stop on its source plays the
  // part of the client leaving.
  r.stop = gone.get_token();
  std::thread leave([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gone.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  debug::Profile(w, r);
  leave.join();
  // The request asks for 60 seconds and the client leaves after 0.3, so anything under 30 shows
  // that the wait was cut short, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(w.body.empty());
  ProfilerState st{};
  ProfilerGetCurrentState(&st);
  EXPECT_FALSE(st.enabled);
}

// Formats an address in lower-case hex with a 0x prefix, as the expected replies spell it: 255
// becomes 0xff. A 64-bit address needs at most 19 bytes with its NUL, so the buffer has room.
std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

TEST(Symbol, AnswersTheProtocolProbe) {
  auto w = call(debug::Symbol, "GET", "/debug/pprof/symbol");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "num_symbols: 1\n");
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Symbol, NamesTheFunctionsAtAddresses) {
  auto* start = reinterpret_cast<const char*>(&ProfilerStart);  // exported by a shared library
  auto* terminate = reinterpret_cast<const char*>(static_cast<void (*)()>(&std::terminate));  // C++, mangled
  auto* internal = reinterpret_cast<const char*>(&debug::Cmdline);  // only in the program's full symbol table
  struct Case {
    std::string input;
    std::string want;  // after the "num_symbols" line
  };
  // Addresses are separated by "+", and the reply repeats the address asked for, not the
  // function's start: start + 1 comes back as itself beside ProfilerStart. The "num_symbols" line
  // stays 1 even when two addresses are resolved, so it is not a count of the results.
  const Case cases[] = {
      {hex(start), hex(start) + " ProfilerStart\n"},
      {hex(start + 1), hex(start + 1) + " ProfilerStart\n"},
      {hex(terminate), hex(terminate) + " std::terminate()\n"},
      {hex(internal), hex(internal) + " debug::Cmdline(http::ResponseWriter&, http::Request&)\n"},
      {hex(start) + "+" + hex(internal),
       hex(start) + " ProfilerStart\n" + hex(internal) + " debug::Cmdline(http::ResponseWriter&, http::Request&)\n"},
      {hex(start).substr(2), hex(start) + " ProfilerStart\n"},           // without 0x
      {"0x10+zz+" + hex(start) + "+", hex(start) + " ProfilerStart\n"},  // unknown and malformed ones left out
  };
  for (const auto& c : cases) {
    auto get = call(debug::Symbol, "GET", "/debug/pprof/symbol?" + c.input);
    EXPECT_EQ(get.body, "num_symbols: 1\n" + c.want) << c.input;
    // The same list must work as a POST body, where the trailing newline must not spoil the last
    // address.
    auto post = call(debug::Symbol, "POST", "/debug/pprof/symbol", c.input + "\n");
    EXPECT_EQ(post.body, "num_symbols: 1\n" + c.want) << c.input;
  }
}

TEST(Trace, ExplainsThatThereIsNoTracer) {
  auto w = call(debug::Trace, "GET", "/debug/pprof/trace?seconds=1");
  EXPECT_EQ(w.status, 501);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(w.body.find("no execution tracer"), std::string::npos) << w.body;
}

TEST(Vars, PublishesCmdlineAndMemstats) {
  auto w = call(debug::Vars, "GET", "/debug/vars");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json; charset=utf-8");
  auto v = bj::parse(w.body).as_object();
  ASSERT_EQ(v.size(), 2u);
  std::string args;
  for (auto& a : v.at("cmdline").as_array()) {
    // Rebuilds the NUL-joined form from the JSON array so that both endpoints are held to the same
    // expected string.
    if (!args.empty()) args += '\0';
    args += a.as_string();
  }
  EXPECT_EQ(args, joinedArgs());
  const auto& m = v.at("memstats").as_object();
  EXPECT_EQ(m.at("Allocator"), "system");
  for (const char* k : {"VirtualBytes", "ResidentBytes", "SharedBytes", "TextBytes", "DataBytes", "MaxResidentBytes"})
    EXPECT_TRUE(m.contains(k)) << k;
  // 1 << 20 is one MiB, a low bar that still catches a figure reported in pages or KiB where bytes
  // are meant.
  EXPECT_GT(m.at("ResidentBytes").to_number<double>(), 1 << 20);
  EXPECT_GE(m.at("VirtualBytes").to_number<double>(), m.at("ResidentBytes").to_number<double>());
  // Compares with only half the resident size, which leaves slack for two figures that need not
  // agree exactly.
  EXPECT_GE(m.at("MaxResidentBytes").to_number<double>(), m.at("ResidentBytes").to_number<double>() / 2);
  EXPECT_FALSE(m.contains("AllocatedBytes"));  // tcmalloc's figures only with tcmalloc
}

TEST(Register, RoutesEveryEndpoint) {
  http::ServeMux mux;
  debug::Register(mux);
  struct Case {
    const char* target;
    int status;
    const char* contentType;
  };
  // A null contentType skips the header check, as for the redirect. The bad seconds value proves
  // that the profile route reaches its handler without spending time on a profile. "/debug/vars"
  // matches exactly, so the same path with a trailing slash is not found.
  const Case cases[] = {
      {"/debug/pprof/", 200, "text/html; charset=utf-8"},
      {"/debug/pprof", 301, nullptr},
      {"/debug/pprof/cmdline", 200, "text/plain; charset=utf-8"},
      {"/debug/pprof/symbol", 200, "text/plain; charset=utf-8"},
      {"/debug/pprof/trace", 501, "text/plain; charset=utf-8"},
      {"/debug/pprof/heap", 501, "text/plain; charset=utf-8"},
      {"/debug/pprof/profile?seconds=x", 400, "text/plain; charset=utf-8"},
      {"/debug/pprof/other", 404, "text/plain; charset=utf-8"},
      {"/debug/vars", 200, "application/json; charset=utf-8"},
      {"/debug/vars/", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    support::Recorder w;
    auto r = support::MakeRequest("GET", c.target);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.target;
    if (c.contentType) {
      EXPECT_EQ(w.h.Get("Content-Type"), c.contentType) << c.target;
    }
  }
}

// The server executable links tcmalloc except in sanitizer builds: there the heap profiles and the
// allocator's figures are served, the heap sample at the default rate unless the variable chose
// another or switched it off.
TEST(Server, HeapProfilesAndAllocatorFigures) {
  struct Case {
    const char* sampling;  // TCMALLOC_SAMPLE_PARAMETER, or null for none
    const char* path;
    int status;
    const char* bodyStart;
    const char* firstLineEnd = nullptr;  // how the profile's first line ends: its sampling rate
  };
#if defined(__SANITIZE_ADDRESS__)
  const char* kNoTcmalloc = "heap profile not available: the server does not run with tcmalloc\n";
  const Case cases[] = {
      {"65536", "/debug/pprof/heap", 501, kNoTcmalloc},
      {nullptr, "/debug/pprof/growth", 501, kNoTcmalloc},
  };
#else
  // With the variable unset, the first line must show the default rate of 524288, which is 512
  // KiB. Both 0 and -1 count as sampling switched off. The growth profile is expected with no
  // sampling rate set.
  const Case cases[] = {
      {"65536", "/debug/pprof/heap", 200, "heap profile: ", "@ heap_v2/65536\n"},
      {nullptr, "/debug/pprof/heap", 200, "heap profile: ", "@ heap_v2/524288\n"},
      {"0", "/debug/pprof/heap", 501, "heap profile not available: heap sampling is off; start the server with "},
      {"-1", "/debug/pprof/heap", 501, "heap profile not available: heap sampling is off; "},
      {nullptr, "/debug/pprof/growth", 200, "heap profile: "},
  };
#endif
  for (const auto& c : cases) {
    if (c.sampling) {
      // The environment has to be in place before the server is constructed, since that is when it
      // starts.
      setenv("TCMALLOC_SAMPLE_PARAMETER", c.sampling, 1);
    } else {
      // Also clears a value the test run itself may have been started with, which would otherwise
      // replace the default under test.
      unsetenv("TCMALLOC_SAMPLE_PARAMETER");
    }
    support::Server s;
    // Cleared again once the server is up, so that the setting does not leak into whatever runs
    // next in this process.
    unsetenv("TCMALLOC_SAMPLE_PARAMETER");
    auto r = support::Get(s.adminPort, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << (c.sampling ? c.sampling : "unset");
    EXPECT_TRUE(r.body.starts_with(c.bodyStart)) << r.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_NE(r.body.find("\nMAPPED_LIBRARIES:\n"), std::string::npos);
    }
    if (c.firstLineEnd) {
      // Takes the first line with its newline. If there is no newline, npos + 1 wraps to 0, the
      // piece is empty and the check fails as it should.
      EXPECT_TRUE(r.body.substr(0, r.body.find('\n') + 1).ends_with(c.firstLineEnd)) << r.body.substr(0, 200);
    }

    // Asked in the cases where the heap profile is refused too: switching sampling off must not
    // remove the allocator's figures.
    auto vars = support::Get(s.adminPort, "/debug/vars");
    ASSERT_EQ(vars.status, 200);
    auto m = bj::parse(vars.body).at("memstats").as_object();
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(m.at("Allocator"), "system");
#else
    EXPECT_EQ(m.at("Allocator"), "tcmalloc");
    EXPECT_GT(m.at("AllocatedBytes").to_number<double>(), 0);
    // The heap includes the memory handed out to the program, so it can't be smaller than the
    // allocated bytes.
    EXPECT_GE(m.at("HeapBytes").to_number<double>(), m.at("AllocatedBytes").to_number<double>());
#endif
  }
}

}  // namespace
