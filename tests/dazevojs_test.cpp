// The client script, run by Node.js against a fake XMLHttpRequest that answers like a server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dazevo/internal.h"
#include "support.h"

namespace {

// Answers by the function name at the end of the URL, records each request, then runs the checks
// and prints one line per check: its name, a tab, and what it observed as JSON.
constexpr std::string_view harness = R"js(
const requests = [];
globalThis.XMLHttpRequest = class {
  open(method, url, async) { this.method = method; this.url = url; this.async = async; this.headers = {}; }
  setRequestHeader(k, v) { this.headers[k] = v; }
  send(body) {
    requests.push({method: this.method, url: this.url, async: this.async, headers: this.headers, body});
    const name = this.url.slice(this.url.lastIndexOf('/') + 1);
    const params = JSON.parse(body).params;
    const answers = {
      echo: [200, JSON.stringify({result: params[0]})],
      sum: [200, JSON.stringify({result: params[0] + params[1]})],
      gone: [404, 'not json'],
      ise: [500, JSON.stringify({result: null, error: {code: 'internalServerError', message: 'x'}})],
      fail: [200, JSON.stringify({result: 1, error: {code: 'user:error', message: 'no'}})],
      falsyError: [200, JSON.stringify({result: 5, error: null})],
      nullResult: [200, JSON.stringify({result: null})],
      noResult: [200, JSON.stringify({other: 1})],
      notJSON: [302, '<html>'],
    };
    setTimeout(() => {
      if (name === 'down') { this.onerror(); return; }
      const [status, text] = answers[name] || [404, ''];
      this.status = status;
      this.responseText = text;
      this.onload();
    }, 1);
  }
};
globalThis.window = globalThis;
const before = new Set(Object.keys(globalThis));
SCRIPT
const added = Object.keys(globalThis).filter((k) => !before.has(k));
const out = (name, v) => console.log(name + '\t' + JSON.stringify(v));
const settle = (t) => new Promise((resolve) => t((v) => resolve({ok: v}), (e) => resolve({err: e})));

(async () => {
  out('globals', added);
  out('api', Object.keys(example).sort());
  out('echo', await settle(example.echo('hi')));
  out('request', requests[0]);
  out('sum', await settle(example.sum(1, 2)));
  out('call sum', await settle(example._call('sum', 1, 2)));
  out('call unknown', await settle(example._call('missing')));
  out('gone', await settle(example.gone()));
  out('ise', await settle(example.ise()));
  out('fail', await settle(example.fail()));
  out('falsy error', await settle(example.falsyError()));
  out('null result', await settle(example.nullResult()));
  out('no result', await settle(example.noResult()));
  out('not json', await settle(example.notJSON()));
  out('down', await settle(example.down()));
  out('adopted by a promise', await example.echo('p'));

  // Callbacks registered before settlement run once each, in order; a later then runs at once.
  const t = example.echo('q');
  const seen = [];
  t((v) => seen.push('a' + v));
  t.then((v) => seen.push('b' + v), () => seen.push('never'));
  await settle(t);
  let ranBeforeReturn = false;
  t((v) => { ranBeforeReturn = v === 'q'; });
  out('queue', seen);
  out('then after settlement', ranBeforeReturn);
  out('then returns', t(() => {}));

  // The hook is looked up at every call.
  example._wrapThenable = (th) => ({wrapped: th});
  const w = example.echo('w');
  out('wrapped', typeof w.wrapped === 'function' ? await settle(w.wrapped) : w);
})();
)js";

// Builds one complete script from the harness and the generated client, runs it in a single
// Node.js process, then compares the printed observations by name. The server side is faked inside
// the script, so no network is used and the result depends only on what FillScript returned and on
// how Node.js runs it.
TEST(ClientScript, BehavesInNode) {
  const std::string desc =
      R"({"id":"example","title":"Example","functions":["_docs","echo","sum","gone","ise","fail","falsyError",)"
      R"("nullResult","noResult","notJSON","down"],"baseurl":"http://h.test/1/example/","version":"v",)"
      R"("dazevoVersion":1,"vovovovarVersion":1})";
  std::string js(harness);
  // The 6 is the length of the placeholder, whose first occurrence is replaced. Its position
  // matters: it stands after the snapshot of the global names and before the comparison with it,
  // which is how the harness sees what the client script adds.
  js.replace(js.find("SCRIPT"), 6, dazevo::detail::FillScript(desc));
  // The process id keeps test processes that run at the same time from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("dazevojs_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "harness.js";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Node.js reads it.
  std::ofstream(file) << js;
  auto run = support::RunProcess({"/usr/bin/env", "node", file.string()}, std::chrono::seconds(20));
  // Removed before the first assertion, so a failing run leaves no directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(run.status, 0) << run.err;

  std::map<std::string, std::string> got;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // The first tab ends the name. Tabs inside a value can't be confused with it, because
    // JSON.stringify writes them as \t. A line without a tab is skipped.
    auto tab = line.find('\t');
    if (tab != std::string::npos) got[line.substr(0, tab)] = line.substr(tab + 1);
  }
  // Both ways of missing a function, a 404 with a junk body and an unlisted name, give the same
  // error. The 302 answer fails on its body rather than its status, and an error of null counts as
  // success. The bare undefined arises because JSON.stringify(undefined) is no string and is then
  // appended to the name as text.
  const std::map<std::string, std::string> want = {
      {"globals", R"(["example"])"},
      {"api",
       R"(["_call","_dazevo","_docs","_wrapThenable","down","echo","fail","falsyError","gone","ise","noResult","notJSON","nullResult","sum"])"},
      {"echo", R"({"ok":"hi"})"},
      {"request",
       R"({"method":"POST","url":"http://h.test/1/example/echo","async":true,"headers":{"Content-Type":"application/json"},"body":"{\"params\":[\"hi\"]}"})"},
      {"sum", R"({"ok":3})"},
      {"call sum", R"({"ok":3})"},
      {"call unknown", R"({"err":{"code":"dazevoBadFunction","message":"function does not exist"}})"},
      {"gone", R"({"err":{"code":"dazevoBadFunction","message":"function does not exist"}})"},
      {"ise", R"({"err":{"code":"dazevoHttpError","message":"error calling function, HTTP status: 500"}})"},
      {"fail", R"({"err":{"code":"user:error","message":"no"}})"},
      {"falsy error", R"({"ok":5})"},
      {"null result", R"({"ok":null})"},
      {"no result",
       R"({"err":{"code":"dazevoBadResponse","message":"invalid dazevo response object, missing 'result'"}})"},
      {"not json", R"({"err":{"code":"dazevoBadResponse","message":"invalid JSON in dazevo response"}})"},
      {"down", R"({"err":{"code":"dazevoClientError","message":"connection failed"}})"},
      {"adopted by a promise", R"("p")"},
      {"queue", R"(["aq","bq"])"},
      {"then after settlement", "true"},
      {"then returns", "undefined"},
      {"wrapped", R"({"ok":"w"})"},
  };
  // Walks the expected names, so a check that printed nothing stops the test with the whole
  // output, while wrong values are reported one by one.
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    ASSERT_NE(it, got.end()) << k << "\n" << run.out << run.err;
    EXPECT_EQ(it->second, v) << k;
  }
}

}  // namespace
