// Reading a request's head into a Request: Beast's parser, which reads every request the
// listener takes, and ReadPlain, a quicker reading of the plain requests most clients send, which
// leaves anything else to Beast's. Only the listener's own files (and its tests) include this
// header.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string_view>

#include "http/http.h"
#include "http/limits.h"

namespace http::detail {

// What a head says beyond its fields, for the checks before the request is served.
struct HeadFacts {
  int version = 11;            // 10 * major + minor
  size_t hosts = 0;            // Host fields
  bool hasLength = false;      // a Content-Length field
  bool hasCodings = false;     // a Transfer-Encoding field
  bool expects = false;        // an Expect field, the first of which...
  bool wantsContinue = false;  // ...is "100-continue"
};

// Beast's request parser, filling a Request as it parses: the fields go straight into its header
// and the body into its body, with no field container of Beast's own and no copy after.
class Parser final : public boost::beast::http::basic_parser<true> {
 public:
  Parser(Request& r, const Limits& l);

  Request& req;
  HeadFacts facts;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::system::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>& length, boost::system::error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override;
  void on_chunk_header_impl(uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, boost::beast::string_view body, boost::system::error_code&) override;
  void on_finish_impl(boost::system::error_code&) override {}
};

// The longest field name or value, as Beast's own field container takes them.
inline constexpr size_t kFieldMax = 65535 - 2;

// What ReadPlain read besides the request itself.
struct PlainRequest {
  HeadFacts facts;
  bool keepAlive = true;  // as Beast's keep_alive() tells it
  size_t used = 0;        // the bytes of data the request took, head and body
};

// Reads the request at the start of data into req (which must be as a new exchange leaves it),
// when it is plain and all of it is there: a request line of a token method, a target of visible
// ASCII and HTTP/1.0 or 1.1; at most 32 fields, each a token name and a value of visible ASCII,
// spaces and tabs; lines ending in CRLF without obs-fold; within l's limits; a body only by one
// Content-Length of digits; no Transfer-Encoding, Expect, Upgrade or Proxy-Connection field, and
// Connection only as "close" or "keep-alive". Such a request reads as Beast's parser reads it.
// Anything else gives false and leaves req as it was, for Beast's parser to read, accept or refuse.
bool ReadPlain(std::string_view data, const Limits& l, Request& req, PlainRequest& out);

}  // namespace http::detail
