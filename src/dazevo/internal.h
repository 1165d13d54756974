// Pieces of the protocol handler that the tests reach directly.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/err.h"
#include "http/http.h"
#include "zedorazed/dazevo.h"

namespace dazevo::detail {

// "scheme://host" of the request: X-Forwarded-Proto and X-Forwarded-Host when present and not
// empty, else "http" and the Host header; with room for that many more bytes.
std::string getBaseURL(const http::Request& r, size_t room = 0);
// A JSONP callback name: not empty, only ASCII letters, digits, "_", "$" and ".".
bool validCallback(std::string_view name);

struct PageFields {
  std::string_view title, version, id, docURL, jsURL;
  std::span<const Link> footer;
};
// The API home page with every value escaped for its place.
std::string FillPage(const PageFields& f);
// The client script with the descriptor's JSON text in place of its placeholder.
std::string FillScript(std::string_view descriptorJSON);

// A URL for an href or src attribute: percent-encoded where a URL needs it, and "#" in place of a
// URL whose scheme is not http, https or mailto.
std::string safeURL(std::string_view url);

}  // namespace dazevo::detail
