// Test support for handlers called directly: a response writer that records what was written, and a
// request as the listener builds it.
#pragma once

#include <string>

#include "http/http.h"

namespace support {

// A response writer that records what a handler wrote.
class Recorder : public http::ResponseWriter {
 public:
  http::Header& header() override { return h; }
  void WriteHeader(int s) override {
    if (!wrote) status = s;
    wrote = true;
  }
  base::Err Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
    return {};
  }
  bool Closed() const override { return false; }

  http::Header h;
  int status = 200;
  bool wrote = false;
  std::string body;
};

// A request as the listener would build it from a target such as "/a%20b?x=1".
inline http::Request MakeRequest(const std::string& method, const std::string& target) {
  http::Request r;
  r.method = method;
  r.target = target;
  auto q = target.find('?');
  r.rawPath = target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  r.path = http::PathUnescape(r.rawPath).value_or(r.rawPath);
  r.host = "example.test";
  r.header.Add("Host", r.host);
  return r;
}

}  // namespace support
