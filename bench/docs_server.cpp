// A server for the benchmarks of a large API: N generated functions below /1/big/, each documented
// with a sentence, two parameters and a result, as a real API's documentation would hold them.
//
//   docs_server ADDR N
//
// "dazevo.json" then lists the N functions and "_docs" returns the whole documentation tree.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dazevo/dazevo.h"
#include "http/http.h"
#include "vovovovar/vovovovar.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDR N\n", argv[0]);
    return 2;
  }
  const std::string addr = argv[1];
  const int n = std::atoi(argv[2]);

  auto doc = std::make_shared<vovovovar::Section>();
  doc->Name = "Big";
  doc->Docs = "A generated API with many functions, for the benchmarks.";
  doc->VovovovarVersion = 1;
  doc->Functions.emplace();
  dazevo::detail::FunctionTable table;
  for (int i = 0; i < n; i++) {
    std::string name = "function" + std::to_string(i);
    auto f = std::make_shared<vovovovar::Function>();
    f->Name = name;
    f->Docs = "Function" + std::to_string(i) +
              " joins its two texts with the separator given at start-up and returns the result.";
    f->Params = std::vector<vovovovar::Arg>{{"a", std::vector<std::string>{"string"}},
                                            {"b", std::vector<std::string>{"string"}}};
    f->Returns = std::vector<vovovovar::Arg>{{"r0", std::vector<std::string>{"string"}}};
    doc->Functions->push_back(std::move(f));

    dazevo::detail::Function fn;
    fn.inlined = true;
    fn.wireCount = 2;
    fn.invoke = [](dazevo::Context&, const boost::json::array&, const dazevo::DecodeOpts&, dazevo::detail::Outcome&) {};
    table.emplace_back(std::move(name), std::move(fn));
  }
  auto [h, err] = dazevo::detail::newHandler("/1/big/", "1.0.0", std::move(table), doc, nullptr);
  if (err) {
    std::fprintf(stderr, "docs_server: %s\n", err.Text().c_str());
    return 1;
  }
  http::ServeMux mux;
  mux.Handle("/1/big/", h);
  auto lerr = http::ListenAndServe(addr, mux.AsHandler());
  std::fprintf(stderr, "docs_server: %s\n", lerr.Text().c_str());
  return 1;
}
