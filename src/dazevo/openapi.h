// The OpenAPI 3.1 document of a served API, "openapi.json": one POST operation per function, with
// the request and response records typed from the documentation's typewords, example requests
// holding the documentation app's example values, and the named types under components/schemas.
// It is made once, when the handler is built; a request only puts in its server URL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "vovovovar/vovovovar.h"

namespace dazevo::detail {

// What the document takes from a function table entry.
struct Signature {
  std::string name;
  size_t wireCount = 0;   // parameters on the wire
  bool variadic = false;  // the last one is a variable-length list, which may be left out
};

// The document's text around its one server URL.
struct OpenAPIText {
  std::string head, tail;
  // Appends the document with url (quoted and escaped) as its server.
  void Append(std::string& out, std::string_view url) const;
};

// The document of the functions (in their order, "_docs" not among them) described by doc.
// Record types refuse undocumented keys unless lax. Example timestamps show now, in UTC.
OpenAPIText BuildOpenAPI(const vovovovar::Section& doc, const std::vector<Signature>& functions, bool lax,
                         const base::Time& now);

}  // namespace dazevo::detail
