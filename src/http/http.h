// The platform HTTP layer: our own request and response types (Beast and Asio stay in the .cpp files),
// the route table, plain-text error replies, the content server, form and media-type decoding, and
// the listener.
//
// Some names keep the Go style on purpose (ServeHTTP, ServeMux, StripPrefix, ReadSeeker; Readdir in
// the asset store): the behaviour follows Go's net/http and io, so their documentation describes
// ours too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/io.h"
#include "http/limits.h"

namespace http {

using base::Err;

// Header fields in arrival order; names compare without regard to letter case. An empty header
// holds no memory until Clear has emptied it: a request waiting for its function keeps no room
// for the answer's fields.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // Room for n fields in all.
  void Reserve(size_t n) { fields_.reserve(n); }
  // The first value of the field, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  std::span<const Field> All() const { return {fields_.data(), used_}; }
  // Removes every field, keeping their room for the fields added next.
  void Clear() { used_ = 0; }

 private:
  // Moves the fields in use after `from` named name to the unused end, keeping the others' order.
  void dropFrom(size_t from, std::string_view name);

  std::vector<Field> fields_;  // the first used_ are the header; the rest keep their strings' room
  size_t used_ = 0;
};

struct Request {
  std::string method;    // exactly as sent ("GET", "get" stays "get")
  std::string target;    // the request target as sent
  std::string path;      // percent-decoded path
  std::string rawPath;   // path as sent (before decoding)
  std::string rawQuery;  // the text after "?", without it
  Header header;
  std::string host;        // the Host header
  std::string body;        // the whole request body
  std::string remoteAddr;  // "ip:port" of the peer
  int versionMinor = 1;    // HTTP/1.x
  // Stopped when the client's connection goes away while the request is being handled.
  std::stop_token stop;
  // The body went over the listener's limit and was not read (body is empty); the connection
  // closes after the answer. ServeMux answers such a request with a plain 413 unless its route
  // was registered with HandleOversized.
  bool bodyTooLarge = false;
};

// The rest of a request, left by its handler to finish after the handler has returned; made and
// run through http/async.h.
class Deferred {
 public:
  virtual ~Deferred() = default;
};

// What a handler writes to. The status and headers go out with the first body bytes (or when the
// handler returns); headers set after that are ignored.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sends the status; a second call is ignored. Without a call, the status is 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; fails when the connection is gone (the text names the system error,
  // as in "write: broken pipe" or "write: connection reset by peer").
  virtual Err Write(std::string_view data) = 0;
  // True when a Write failed because the peer closed the connection.
  virtual bool Closed() const = 0;
  // Sends n bytes of the open file fd from offset as the body, without copying them through the
  // program; mapped, when not null, holds the same n bytes in memory. False when this writer
  // cannot, or not now (the caller then writes the bytes itself). The bytes are read after the
  // handler returns: the descriptor and the mapping must stay until then.
  virtual bool SendFile(int fd, int64_t offset, int64_t n, const char* mapped) {
    (void)fd, (void)offset, (void)n, (void)mapped;
    return false;
  }
  // Takes over rest, which the listener then runs after the handler returns, keeping the request
  // and this writer alive and watching the client meanwhile; the response goes out once rest ends.
  // False when this writer cannot (rest is left to the caller, which runs it at once).
  virtual bool Defer(std::unique_ptr<Deferred>& rest) {
    (void)rest;
    return false;
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error reply: the status, "text/plain; charset=utf-8", "X-Content-Type-Options"
// "nosniff" and the message followed by a newline.
void Error(ResponseWriter& w, std::string_view message, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// The reason phrase of a status ("Not Found").
std::string_view StatusText(int status);

// A route table. A pattern ending in "/" covers its subtree; any other pattern only that path.
// The longest matching pattern wins; a subtree's root without its slash is redirected (301) to it,
// unclean paths to their clean form; no match gives 404 "404 page not found".
class ServeMux {
 public:
  void Handle(std::string pattern, Handler h);
  // As Handle, for a handler that answers requests whose body was too large itself.
  void HandleOversized(std::string pattern, Handler h);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // As a handler value (the mux must outlive it).
  Handler AsHandler() const;

 private:
  std::map<std::string, Handler> exact_;
  std::vector<std::pair<std::string, Handler>> subtrees_;  // longest first
};

// The process-wide route table that the admin listener serves.
ServeMux& DefaultServeMux();

// A handler that removes the prefix from the request path before calling h, or answers 404 when the
// path does not begin with it.
Handler StripPrefix(std::string prefix, Handler h);

// Cleans a slash path: "." and ".." segments resolved, doubled slashes collapsed, rooted at "/";
// a trailing slash is kept.
std::string CleanPath(std::string_view p);

// Percent-decoding of a path; nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// The same into out, which it replaces; false on a malformed escape.
bool PathUnescape(std::string_view s, std::string& out);

// Form values of a query string, in order; pairs split at "&" and ";", "+" is a space.
// A malformed %-escape fails the whole decoding.
using Values = std::vector<std::pair<std::string, std::string>>;
std::optional<Values> ParseQuery(std::string_view query);
// The first value of key, if present.
std::optional<std::string_view> FirstValue(const Values& v, std::string_view key);

// A media type with parameters ("application/json; charset=utf-8"); the type and the parameter
// names come out in lower case. Fails on a malformed value.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
std::optional<MediaType> ParseMediaType(std::string_view v);

// The content type for a file name's extension (".html" gives "text/html; charset=utf-8"), or empty.
std::string TypeByExtension(std::string_view name);
// Sniffs the content type of the first bytes of a body.
std::string DetectContentType(std::string_view data);

// A readable, seekable body for the content server.
using base::ReadSeeker;

// Serves a body with Last-Modified (unless modTime is zero or the epoch), conditional requests,
// byte ranges and a content type from the name, like a platform file server.
// modUnix is seconds since the epoch; none means no modification time.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::optional<int64_t> modUnix,
                  ReadSeeker& content);

// Runs fn, which may block for a while, from a plain handler: meanwhile another thread (of a
// bounded number) serves the handler's other connections, and the request's stop token stops when
// the client goes away. A handler that waits long, or often, defers the rest of the request to a
// coroutine instead (http/async.h), which holds no thread while it waits.
void Blocking(const std::function<void()>& fn);

// Listens on addr ("host:port"; an empty host listens on all interfaces) and serves each connection
// in a task of its own, within limits. Returns only with an error (its text as the platform prints
// it, for example "listen tcp 127.0.0.1:8080: bind: address already in use"), or with
// ErrServerClosed once Shutdown has begun.
Err ListenAndServe(const std::string& addr, Handler h, const Limits& limits = {});

// What ListenAndServe returns when Shutdown closed its listener.
extern const Err ErrServerClosed;

// Drains every listener of the process: they stop accepting (connections already made are still
// served), idle keep-alive connections close a second later (a request arriving on one before
// that is served) and busy ones after their answer, which says "Connection: close". Returns once
// every connection has ended (0), or when period has passed with how many requests were still
// being handled then. Connections stay as they are after that.
int Shutdown(std::chrono::milliseconds period);
// Requests being handled on every listener right now.
int RequestsInFlight();

// Threads that run I/O: the process's CPU affinity, at least 1. Set before the first listener.
void SetIOThreads(int n);

}  // namespace http
