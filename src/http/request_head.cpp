// Owns the reading of request heads (see request_head.h).
#include "http/request_head.h"

#include <array>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstring>

#include "http/ascii.h"

namespace http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The parser fills r through a reference, so the Request must outlive it.
Parser::Parser(Request& r, const Limits& l) : req(r) {
  header_limit(static_cast<uint32_t>(l.headerBytes));
  body_limit(l.bodyBytes);
}

void Parser::on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                             boost::system::error_code&) {
  // The views are valid only during the callback, so the text is copied. Taking the method as text
  // rather than as Beast's verb keeps the spelling of methods Beast has no verb for.
  req.method.assign(method.data(), method.size());
  req.target.assign(target.data(), target.size());
  facts.version = v;
}

void Parser::on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                           boost::system::error_code& ec) {
  if (name.size() > kFieldMax || value.size() > kFieldMax) {
    ec = bhttp::error::header_limit;
    return;
  }
  std::string_view v(value.data(), value.size());
  // The count goes up for Host fields alone, since && stops before it for others. The first value
  // is kept, while later ones still count and still reach the header.
  if (f == bhttp::field::host && facts.hosts++ == 0) req.host.assign(v);
  if (f == bhttp::field::content_length) facts.hasLength = true;
  if (f == bhttp::field::transfer_encoding) facts.hasCodings = true;
  if (f == bhttp::field::expect && !facts.expects) {
    facts.expects = true;
    facts.wantsContinue = v == "100-continue";
  }
  req.header.Add(std::string_view(name.data(), name.size()), v);
}

void Parser::on_body_init_impl(const boost::optional<uint64_t>& length, boost::system::error_code& ec) {
  // No length is given for a chunked body, which then grows as its pieces arrive.
  if (!length) return;
  // Checked before reserve, which would throw above max_size, and before the cast to size_t.
  if (*length > req.body.max_size()) {
    ec = bhttp::error::buffer_overflow;
    return;
  }
  req.body.reserve(static_cast<size_t>(*length));
}

size_t Parser::on_body_impl(beast::string_view body, boost::system::error_code&) {
  req.body.append(body.data(), body.size());
  // The return value tells Beast how many bytes were taken; all of them, so none are offered
  // again.
  return body.size();
}

size_t Parser::on_chunk_body_impl(uint64_t, beast::string_view body, boost::system::error_code&) {
  req.body.append(body.data(), body.size());
  return body.size();
}

namespace {

// Fixes the size of the array on ReadPlain's stack; a 33rd field sends the request to Beast's
// parser.
constexpr size_t kPlainFields = 32;

// A field's name and value in the request's bytes. Without default values, so that the array of
// them is not cleared for every request.
struct Field {
  const char* name;
  size_t nameSize;
  const char* value;
  size_t valueSize;
};

// The fields Beast's parser treats beyond storing them; false when one makes the request not plain.
bool noteField(std::string_view name, std::string_view value, PlainRequest& out, std::string_view& host,
               uint64_t& length, bool& close, bool& keep) {
  // Sorting by length first means a name is compared with one candidate at most, and many names
  // with none.
  switch (name.size()) {
    case 4:
      // A second Host does not make the request unplain; it is only counted, and the count is left
      // in the facts for the caller.
      if (ascii::EqualFold(name, "host") && out.facts.hosts++ == 0) host = value;
      return true;
    case 6: return !ascii::EqualFold(name, "expect");
    case 7: return !ascii::EqualFold(name, "upgrade");
    case 10:
      if (!ascii::EqualFold(name, "connection")) return true;
      // The whole value has to match, so a list such as "close, x" is left to Beast's parser.
      if (ascii::EqualFold(value, "close")) {
        close = true;
      } else if (ascii::EqualFold(value, "keep-alive")) {
        keep = true;
      } else {
        return false;
      }
      return true;
    case 14: {
      if (!ascii::EqualFold(name, "content-length")) return true;
      // Eighteen digits stay below 10^18, well within uint64_t, so the sum below can't overflow. A
      // repeated Content-Length is refused even when both agree.
      if (out.facts.hasLength || value.empty() || value.size() > 18) return false;
      uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      out.facts.hasLength = true;
      length = n;
      return true;
    }
    case 16: return !ascii::EqualFold(name, "proxy-connection");
    case 17: return !ascii::EqualFold(name, "transfer-encoding");
    default: return true;
  }
}

}  // namespace

// Works on views into data and touches req only after the last check, which is how a false leaves
// it unchanged. The facts in out are written along the way, so out must come in fresh and means
// nothing after a false.
bool ReadPlain(std::string_view data, const Limits& l, Request& req, PlainRequest& out) {
  const char* p = data.data();
  // The head must end within the header limit; what follows it is the body.
  const char* end = p + std::min(data.size(), l.headerBytes);
  auto left = [&] { return static_cast<size_t>(end - p); };

  // The request line.
  const char* m = p;
  while (p < end && ascii::kToken(*p)) p++;
  if (p == m || left() < 1 || *p != ' ') return false;
  std::string_view method(m, static_cast<size_t>(p - m));
  const char* t = ++p;
  // Nothing looks back over the bytes SkipWords passes, so it must stop before any byte that
  // kVisible refuses; the loop below takes the rest one at a time.
  p = ascii::SkipWords(p, end, 0x21);
  while (p < end && ascii::kVisible(*p)) p++;
  // The eleven bytes are " HTTP/1.", the minor digit and CRLF. Testing left() first keeps memcmp
  // and p[8] to p[10] inside the data.
  if (p == t || left() < 11 || std::memcmp(p, " HTTP/1.", 8) != 0 || (p[8] != '0' && p[8] != '1') || p[9] != '\r' ||
      p[10] != '\n')
    return false;
  std::string_view target(t, static_cast<size_t>(p - t));
  out.facts.version = p[8] == '1' ? 11 : 10;
  p += 11;

  // The fields, up to the empty line.
  std::array<Field, kPlainFields> fields;
  size_t count = 0;
  std::string_view host;  // the first Host field's value
  uint64_t length = 0;
  bool close = false, keep = false;
  for (;;) {
    // Two bytes are needed to tell the final CRLF from another field. A head cut short, by the
    // data or by the header limit, ends here or at a similar test.
    if (left() < 2) return false;
    if (p[0] == '\r') {
      if (p[1] != '\n') return false;
      p += 2;
      break;
    }
    const char* n = p;
    while (p < end && ascii::kToken(*p)) p++;
    if (p == n || left() < 1 || *p != ':') return false;
    std::string_view name(n, static_cast<size_t>(p - n));
    p++;
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    const char* v = p;
    p = ascii::SkipWords(p, end, 0x20);
    while (p < end && ascii::kFieldValue(*p)) p++;
    // The line's CRLF. A line that continues the field (obs-fold) starts with a space or tab, which
    // no name holds.
    if (left() < 2 || p[0] != '\r' || p[1] != '\n') return false;
    // Trailing blanks are not part of the value: "a b \t" is stored as "a b". The ve > v test
    // stops the walk for an empty value.
    const char* ve = p;
    while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) ve--;
    std::string_view value(v, static_cast<size_t>(ve - v));
    p += 2;
    // The count is tested before the store below, which would otherwise write past the array.
    if (count == kPlainFields || name.size() > kFieldMax || value.size() > kFieldMax) return false;
    if (!noteField(name, value, out, host, length, close, keep)) return false;
    fields[count++] = {name.data(), name.size(), value.data(), value.size()};
  }

  // The body, all of it there and within the limit.
  size_t head = static_cast<size_t>(p - data.data());
  // The body is measured against all of data, since the header limit behind end covers the head
  // alone. With a head of 100 bytes, a length of 20 and 110 bytes of data, 20 > 10 gives false
  // until more has arrived.
  if (length > l.bodyBytes || length > data.size() - head) return false;

  // From here on nothing can return false, so req may be changed.
  req.method.assign(method);
  req.target.assign(target);
  req.host.assign(host);
  for (size_t i = 0; i < count; i++) {
    const Field& f = fields[i];
    req.header.Add({f.name, f.nameSize}, {f.value, f.valueSize});
  }
  req.body.assign(data.substr(head, static_cast<size_t>(length)));
  // HTTP/1.1 stays open unless told "close"; HTTP/1.0 closes unless told "keep-alive".
  out.keepAlive = out.facts.version >= 11 ? !close : keep;
  // Bytes past this point, such as a pipelined next request, are left to the caller: a head of 100
  // and a body of 20 give 120.
  out.used = head + static_cast<size_t>(length);
  return true;
}

}  // namespace http::detail
