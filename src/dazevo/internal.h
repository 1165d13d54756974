// Pieces of the protocol handler that the tests reach directly.
#pragma once

#include <string>
#include <string_view>

#include "base/err.h"
#include "http/http.h"

namespace dazevo::detail {

// "scheme://host" of the request: X-Forwarded-Proto and X-Forwarded-Host when present and not
// empty, else "http" and the Host header; with room for that many more bytes.
std::string getBaseURL(const http::Request& r, size_t room = 0);
// A JSONP callback name: not empty, only ASCII letters, digits, "_", "$" and ".".
bool validCallback(std::string_view name);
// True when a write failure is a broken pipe or a connection reset.
bool isConnectionClosed(const base::Err& err);

// Where the links of the API home page point, in one place.
struct Links {
  // The documentation app; empty means the app page "/1/" of the origin the request came to.
  std::string docSite;
  // The footer: the protocol library's code (its text begins with libraryWord), the protocol's
  // page, and this program's code.
  std::string libraryWord = "zedorazed";
  std::string libraryCode = "/1/example/";
  std::string protocolPage = "/1/example/";
  std::string programCode = "/";
};
const Links& PageLinks();

// The documentation site address for a request that came to origin ("scheme://host").
std::string DocSite(std::string_view origin);

struct PageFields {
  std::string_view title, version, id, docURL, jsURL;
};
// The API home page with every value escaped for its place.
std::string FillPage(const PageFields& f);
// The client script with the descriptor's JSON text in place of its placeholder.
std::string FillScript(std::string_view descriptorJSON);

// HTML escaping of text and attribute values.
std::string htmlEscape(std::string_view s);
// A URL for an href or src attribute: percent-encoded where a URL needs it, and "#" in place of a
// URL whose scheme is not http, https or mailto.
std::string safeURL(std::string_view url);

}  // namespace dazevo::detail
