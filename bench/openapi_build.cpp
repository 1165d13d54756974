// The cost of the OpenAPI document at start-up: builds it for a generated API of N functions (each
// with a sentence of docs, a text, a list of records and a nullable record, over N/10 record types
// of three fields) RUNS times, and prints the document's size and the median build time.
//
//   openapi_build N [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dazevo/openapi.h"
#include "vovovovar/vovovovar.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s N [RUNS]\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  vovovovar::Section doc;
  doc.Name = "Big";
  doc.Version = "1.0.0";
  doc.Docs = "A generated API with many functions, for the benchmarks.";
  doc.Functions.emplace();
  doc.Structs.emplace();
  std::vector<dazevo::detail::Signature> sigs;
  const int types = std::max(1, n / 10);
  for (int t = 0; t < types; t++) {
    vovovovar::Struct s;
    s.Name = "Record" + std::to_string(t);
    s.Docs = "A record of the generated API.";
    s.Fields = std::vector<vovovovar::Field>{{"ID", "Its number.", std::vector<std::string>{"int64"}},
                                             {"Name", "", std::vector<std::string>{"string"}},
                                             {"Tags", "", std::vector<std::string>{"{}", "string"}}};
    doc.Structs->push_back(std::move(s));
  }
  for (int i = 0; i < n; i++) {
    auto f = std::make_shared<vovovovar::Function>();
    f->Name = "function" + std::to_string(i);
    f->Docs = "Function" + std::to_string(i) + " looks its records up by name and returns the first that matches.";
    std::string rec = "Record" + std::to_string(i % types);
    f->Params = std::vector<vovovovar::Arg>{{"name", std::vector<std::string>{"string"}},
                                            {"records", std::vector<std::string>{"[]", rec}}};
    f->Returns = std::vector<vovovovar::Arg>{{"r0", std::vector<std::string>{"nullable", rec}}};
    doc.Functions->push_back(f);
    sigs.push_back({f->Name, 2, false});
  }
  std::vector<double> ms;
  size_t size = 0;
  for (int r = 0; r < runs; r++) {
    auto start = std::chrono::steady_clock::now();
    auto text = dazevo::detail::BuildOpenAPI(doc, sigs, false, base::Now());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    size = text.head.size() + text.tail.size() + 2;
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "functions %d  document %zu bytes (empty server URL)  build median %.1f ms  min %.1f ms  max %.1f ms  (%d "
      "runs)\n",
      n, size, ms[ms.size() / 2], ms.front(), ms.back(), runs);
}
