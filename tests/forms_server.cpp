// Serves the forms test API (forms_api.h) at "/1/forms/" on the address given with -addr, for the
// tests that run OpenAPI tools against a real listener.
#include <iostream>
#include <string>

#include "dazevo/dazevo.h"
#include "forms_api.h"
#include "http/http.h"
#include "vovovovar/vovovovar.h"

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:8090";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-addr") addr = argv[i + 1];
  }
  auto doc = std::make_shared<vovovovar::Section>();
  if (auto err = vovovovar::Decode(forms::kDocs, *doc)) {
    std::cerr << "parsing forms docs: " << err.Text() << "\n";
    return 1;
  }
  auto [handler, err] = dazevo::NewHandler("/1/forms/", "1.0.0", forms::API{}, doc, nullptr);
  if (err) {
    std::cerr << "making dazevo handler: " << err.Text() << "\n";
    return 1;
  }
  auto served = http::ListenAndServe(addr, handler);
  std::cerr << served.Text() << "\n";
  return 1;
}
