// Request heads: arbitrary bytes read as a request that arrived whole. Whatever the quick reading
// of plain requests accepts, Beast's parser must read the same way: the request line, the fields in
// order, the first Host, the body, the bytes taken, the version and whether the connection stays.
// What it does not accept it must leave untouched. Any difference aborts.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request_head.h"

namespace {

std::string fieldsText(const http::Header& h) {
  std::string s;
  for (const auto& [k, v] : h.All()) s += k + '\0' + v + '\0';
  return s;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Limits l;
  l.headerBytes = 2048;  // small enough for the fuzzer to reach the limits
  l.bodyBytes = 256;

  http::Request req;
  http::detail::PlainRequest plain;
  if (!http::detail::ReadPlain(in, l, req, plain)) {
    check(req.method.empty() && req.target.empty() && req.host.empty() && req.body.empty() &&
          req.header.All().empty());
    return 0;
  }

  http::Request b;
  http::detail::Parser p(b, l);
  boost::system::error_code ec;
  size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
  check(!ec && p.is_header_done());
  if (!p.is_done()) {
    p.eager(true);
    used += p.put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    check(!ec && p.is_done());
  }
  check(req.method == b.method && req.target == b.target && req.host == b.host && req.body == b.body);
  check(fieldsText(req.header) == fieldsText(b.header));
  check(plain.used == used && plain.keepAlive == p.keep_alive());
  check(plain.facts.version == p.facts.version && plain.facts.hosts == p.facts.hosts &&
        plain.facts.hasLength == p.facts.hasLength && !p.facts.hasCodings && !p.facts.expects);
  return 0;
}
