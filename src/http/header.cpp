#include "http/ascii.h"
#include "http/http.h"

namespace http {
namespace {

// The room a header takes on its first field: as many as most answers have.
constexpr size_t kFirstRoom = 6;

}  // namespace

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [k, v] : All())
    if (ascii::EqualFold(k, name)) return v;
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : All())
    if (ascii::EqualFold(f.first, name)) return true;
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : All())
    if (ascii::EqualFold(k, name)) out.push_back(v);
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < used_; i++) {
    if (ascii::EqualFold(fields_[i].first, name)) {
      fields_[i].second.assign(value);
      dropFrom(i + 1, name);  // any further values of the same field
      return;
    }
  }
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  if (used_ < fields_.size()) {
    fields_[used_].first.assign(name);
    fields_[used_].second.assign(value);
  } else {
    // Applies only while the vector has no memory, so room taken earlier with Reserve stands.
    if (fields_.capacity() == 0) fields_.reserve(kFirstRoom);
    fields_.emplace_back(name, value);
  }
  used_++;
}

void Header::Del(std::string_view name) { dropFrom(0, name); }

void Header::dropFrom(size_t from, std::string_view name) {
  size_t kept = from;
  for (size_t i = from; i < used_; i++)
    if (!ascii::EqualFold(fields_[i].first, name)) std::swap(fields_[kept++], fields_[i]);
  used_ = kept;
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.header();
  h.Del("Content-Length");
  h.Del("Content-Encoding");  // the message is plain text, whatever body the answer was to carry
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  // A failed write has marked the connection for closing; an error reply has nothing left to do.
  static_cast<void>(w.Write(body));
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace http
