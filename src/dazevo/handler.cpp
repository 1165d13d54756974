// Request dispatch and function invocation of a protocol handler.
#include <chrono>
#include <optional>

#include "base/log.h"
#include "dazevo/dazevo.h"
#include "dazevo/internal.h"
#include "dazevo/openapi.h"
#include "http/async.h"

namespace dazevo {

std::string_view Context::Header(std::string_view name) const {
  return header_ ? header_->Get(name) : std::string_view();
}

namespace detail {

const base::Err errNotStruct = base::Err::New("dazevo sections must be a struct (not a ptr)");

std::string lowerFirst(std::string_view name) {
  std::string s(name);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + ('a' - 'A'));
  return s;
}

namespace {

namespace bj = boost::json;

// The API descriptor, served as "dazevo.json".
struct descriptor {
  std::string ID, Title;
  std::vector<std::string> Functions;
  std::string BaseURL, Version;
  int64_t DazevoVersion = 1;
  int64_t VovovovarVersion = 0;
};

void writeDescriptor(std::string& out, const descriptor& d, std::string_view baseURL) {
  json::Writer w(out);
  w.BeginObject();
  w.Member("id", d.ID);
  w.Member("title", d.Title);
  w.Key("functions");
  w.BeginArray();
  for (const auto& f : d.Functions) w.String(f);
  w.EndArray();
  w.Member("baseurl", baseURL);
  w.Member("version", d.Version);
  w.Member("dazevoVersion", d.DazevoVersion);
  w.Member("vovovovarVersion", d.VovovovarVersion);
  w.EndObject();
}

// The text of the descriptor around its base URL, which each request fills in: the rest is the
// same for every request.
struct descriptorText {
  std::string head, tail;

  explicit descriptorText(const descriptor& d) {
    std::string out;
    writeDescriptor(out, d, "");
    // The empty URL is the only "" after a key of that name: quotes within strings are escaped.
    constexpr std::string_view key = R"("baseurl":"")";
    size_t at = out.find(key) + key.size() - 2;
    head = out.substr(0, at);
    tail = out.substr(at + 2);
  }
  void Append(std::string& out, std::string_view baseURL) const {
    out += head;
    json::AppendQuoted(out, baseURL);
    out += tail;
  }
};

// Fills the thread's scratch text with fill and writes it as the body: the text's room stays for
// the next answer unless it grew large.
template <class Fill>
base::Err writeScratch(http::ResponseWriter& w, Fill fill) {
  thread_local std::string out;
  constexpr size_t kKept = 64 * 1024;
  out.clear();
  fill(out);
  base::Err err = w.Write(out);
  if (out.capacity() > kKept) std::string().swap(out);
  return err;
}

// The response record: {"result": ...} or {"result": null, "error": {...}}. The result is JSON text.
struct response {
  std::string_view result;  // empty for null
  const Error* error = nullptr;
  std::string_view record;  // when set, the whole record already written, with its line feed
};

void writeResponse(std::string& out, const response& r) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("result");
  if (r.result.empty()) {
    w.Null();
  } else {
    w.Raw(r.result);
  }
  if (r.error) {
    w.Key("error");
    w.BeginObject();
    w.Member("code", r.error->Code);
    w.Member("message", r.error->Message);
    w.EndObject();
  }
  w.EndObject();
}

Error fault(std::string_view name, std::string_view code, std::string_view what, std::string_view detail) {
  return Error{std::string(code),
               "function " + base::Quote(name) + ": " + std::string(what) + ": " + std::string(detail)};
}

// One served API; read-only once built.
class handler {
 public:
  std::string path;
  FunctionTable functions;
  std::map<std::string, size_t, std::less<>> index;  // function name to its entry in functions
  descriptor dazevoJSON;
  std::optional<descriptorText> dazevoJSONText;  // set once dazevoJSON is complete
  OpenAPIText openapi;                           // "openapi.json" around its server URL
  std::shared_ptr<vovovovar::Section> doc;
  const Function* docs = nullptr;  // "_docs" in functions
  std::string docsRecord;          // its answer: {"result": the tree} and a line feed
  Collector* collector = nullptr;
  bool lax = false;
  std::string allowHeaders = "Content-Type";  // "Access-Control-Allow-Headers"
  std::string docSite;                        // HandlerOpts::DocSite
  std::vector<Link> footer;                   // HandlerOpts::FooterLinks

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

 private:
  using responder = void (*)(http::ResponseWriter&, int, const response&, std::string_view callback);

  void serveHome(http::ResponseWriter& w, http::Request& r) const;
  void serveJSON(http::ResponseWriter& w, http::Request& r) const;
  void serveJS(http::ResponseWriter& w, http::Request& r) const;
  void serveOpenAPI(http::ResponseWriter& w, http::Request& r) const;
  void serveCall(http::ResponseWriter& w, http::Request& r, std::string_view name) const;
  void answer(http::ResponseWriter& w, std::string_view name, const Function& fn, std::optional<std::string> queryBody,
              responder respond, std::string callback, http::Request& r) const;
  // record, when set, is the answer of a call that succeeds, in place of its result.
  void reply(http::ResponseWriter& w, std::string_view name, const Outcome& out, double durationSec, responder respond,
             std::string_view callback, std::string_view record = {}) const;
  Outcome call(Context& ctx, std::string_view name, const Function& fn, std::string_view body) const;
  template <class Step>
  bool withParams(std::string_view name, const Function& fn, std::string_view body, Outcome& out, Step step) const;
  boost::asio::awaitable<void> finishCall(http::ResponseWriter& w, const http::Request& r, const Function& fn,
                                          std::string_view name, std::string_view body, responder respond,
                                          std::string_view callback) const;
  bool startCoroutine(Context& ctx, std::string_view name, const Function& fn, std::string_view body,
                      boost::asio::awaitable<void>& run, Outcome& out) const;
  const bj::array& readParams(std::string_view name, const Function& fn, std::string_view body, bj::value& record,
                              bj::monotonic_resource& mr) const;
};

}  // namespace

// The scheme and host the request came to, as "scheme://host".
std::string getBaseURL(const http::Request& r, size_t room) {
  std::string_view host = r.header.Get("X-Forwarded-Host");
  if (host.empty()) host = r.host;
  std::string_view scheme = r.header.Get("X-Forwarded-Proto");
  if (scheme.empty()) scheme = "http";
  std::string s;
  s.reserve(scheme.size() + 3 + host.size() + room);
  s.append(scheme).append("://").append(host);
  return s;
}

bool validCallback(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '.';
    if (!ok) return false;
  }
  return true;
}

namespace {

void badMethod(http::ResponseWriter& w) { http::Error(w, "method not allowed", 405); }

// Writes the response record as JSON and a line feed, after the status.
void respondJSON(http::ResponseWriter& w, int status, const response& resp, std::string_view) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  base::Err err = !resp.record.empty() ? w.Write(resp.record) : writeScratch(w, [&](std::string& out) {
    writeResponse(out, resp);
    out += '\n';
  });
  if (err && !w.Closed()) base::Log("writing json response: " + err.Text());
}

// Writes "callback(\n\t", the response record and a line feed, then ");" after the status; each piece
// only when the one before it was written.
void respondJSONP(http::ResponseWriter& w, int status, const response& resp, std::string_view callback) {
  w.header().Set("Content-Type", "text/javascript; charset=utf-8");
  w.WriteHeader(status);
  std::string head(callback);
  head += "(\n\t";
  std::string out;
  if (resp.record.empty()) {
    writeResponse(out, resp);
    out += '\n';
  }
  base::Err err = w.Write(head);
  if (!err) err = w.Write(resp.record.empty() ? std::string_view(out) : resp.record);
  if (!err) err = w.Write(");");
  if (err && !w.Closed()) base::Log("error writing json response: " + err.Text());
}

// A reply whose result cannot be written: the status goes out, the body stays empty (JSON) or ends
// after the callback prefix (JSONP), and the failure is logged.
void respondUnwritable(http::ResponseWriter& w, int status, std::string_view callback, bool jsonp,
                       const std::string& failure) {
  if (!jsonp) {
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    base::Log("writing json response: " + failure);
    return;
  }
  w.header().Set("Content-Type", "text/javascript; charset=utf-8");
  w.WriteHeader(status);
  std::string head(callback);
  head += "(\n\t";
  base::Err err = w.Write(head);
  if (err && w.Closed()) return;
  base::Log("error writing json response: " + (err ? err.Text() : failure));
}

// Sets a field of distinct name. fresh: the header had no field when its fixed fields began, as an
// answer's header mostly has none, and the field is added without looking for it.
void setField(http::Header& h, bool fresh, std::string_view name, std::string_view value) {
  fresh ? h.Add(name, value) : h.Set(name, value);
}

// The fields every answer of the handler starts with; allowHeaders is the handler's
// "Access-Control-Allow-Headers".
void setCORS(http::Header& h, bool fresh, std::string_view allowHeaders) {
  setField(h, fresh, "Access-Control-Allow-Origin", "*");
  setField(h, fresh, "Access-Control-Allow-Methods", "GET, POST");
  setField(h, fresh, "Access-Control-Allow-Headers", allowHeaders);
}
void setCORS(http::Header& h, std::string_view allowHeaders) { setCORS(h, h.All().empty(), allowHeaders); }

// The fields every answer to a call starts with.
void setCallFields(http::Header& h, std::string_view allowHeaders) {
  bool fresh = h.All().empty();
  setCORS(h, fresh, allowHeaders);
  setField(h, fresh, "Cache-Control", "no-store");
}

void handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  std::string_view rest = std::string_view(r.path).substr(path.size());
  std::string_view method = r.method;
  // A call whose body was too large fails like any unreadable request record; elsewhere it is the
  // listener's plain refusal.
  const bool isCall = !rest.empty() && rest != "dazevo.json" && rest != "dazevo.js" && rest != "openapi.json" &&
                      (method == "GET" || method == "POST");
  // A call's answer gets its fields where it is answered: a call that waits holds none meanwhile.
  if (!isCall) setCORS(w.header(), allowHeaders);
  if (r.bodyTooLarge && !isCall) return http::Error(w, "413 Request Entity Too Large", 413);
  if (rest.empty()) {
    serveHome(w, r);
  } else if (rest == "dazevo.json") {
    if (method == "GET") {
      serveJSON(w, r);
    } else if (method == "OPTIONS") {
      w.WriteHeader(204);
    } else {
      badMethod(w);
    }
  } else if (rest == "dazevo.js") {
    if (method == "GET") {
      serveJS(w, r);
    } else {
      badMethod(w);
    }
  } else if (rest == "openapi.json") {
    if (method == "GET") {
      serveOpenAPI(w, r);
    } else if (method == "OPTIONS") {
      w.WriteHeader(204);
    } else {
      badMethod(w);
    }
  } else if (method == "GET" || method == "POST") {
    serveCall(w, r, rest);
  } else if (method == "OPTIONS") {
    w.WriteHeader(204);
  } else {
    badMethod(w);
  }
}

void handler::serveHome(http::ResponseWriter& w, http::Request& r) const {
  std::string origin = getBaseURL(r);
  std::string baseURL = origin + path;
  std::string page = FillPage(PageFields{
      .title = dazevoJSON.Title,
      .version = dazevoJSON.Version,
      .id = dazevoJSON.ID,
      .docURL = (docSite.empty() ? origin + "/1/" : docSite) + "#" + baseURL,
      .jsURL = baseURL + "dazevo.js",
      .footer = footer,
  });
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  if (auto err = w.Write(page)) base::Log(err.Text());
}

void handler::serveJSON(http::ResponseWriter& w, http::Request& r) const {
  collector->JSON();
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-cache");
  std::string baseURL = getBaseURL(r, path.size());
  baseURL += path;
  w.WriteHeader(200);
  auto err = writeScratch(w, [&](std::string& out) {
    dazevoJSONText->Append(out, baseURL);
    out += '\n';
  });
  if (err) base::Log("writing dazevo.json response: " + err.Text());
}

void handler::serveJS(http::ResponseWriter& w, http::Request& r) const {
  collector->JavaScript();
  w.header().Set("Content-Type", "text/javascript; charset=utf-8");
  w.header().Set("Cache-Control", "no-cache");
  std::string desc;
  dazevoJSONText->Append(desc, getBaseURL(r) + path);
  std::string script = FillScript(desc);
  w.WriteHeader(200);
  if (auto err = w.Write(script)) base::Log("writing dazevo.js response: " + err.Text());
}

// The OpenAPI document, with the base URL of this request less its final "/" as its server: each
// path ("/NAME") is joined to it as it stands.
void handler::serveOpenAPI(http::ResponseWriter& w, http::Request& r) const {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-cache");
  std::string url = getBaseURL(r, path.size());
  url.append(path, 0, path.ends_with('/') ? path.size() - 1 : path.size());
  std::string quoted;
  json::AppendQuoted(quoted, url);
  w.WriteHeader(200);
  // The document's two parts go to the writer as they are, without a copy of the whole.
  base::Err err = w.Write(openapi.head);
  if (!err) err = w.Write(quoted);
  if (!err) err = w.Write(openapi.tail);
  if (err) base::Log("writing openapi.json response: " + err.Text());
}

void handler::serveCall(http::ResponseWriter& w, http::Request& r, std::string_view name) const {
  auto it = index.find(name);
  if (it == index.end()) {
    setCallFields(w.header(), allowHeaders);
    collector->BadFunction();
    Error e{"dazevo:badFunction", "function " + base::Quote(name) + " does not exist"};
    respondJSON(w, 404, response{.error = &e}, {});
    return;
  }
  const Function& fn = functions[it->second].second;
  auto protocolError = [&](std::string message) {
    setCallFields(w.header(), allowHeaders);
    collector->ProtocolError();
    Error e{"dazevo:badRequest", std::move(message)};
    respondJSON(w, 200, response{.error = &e}, {});
  };

  if (std::string_view(r.method) == "GET") {
    auto form = http::ParseQuery(r.rawQuery);
    if (!form) return protocolError("could not parse query string");
    responder respond = respondJSON;
    std::string_view callback;
    if (auto cb = http::FirstValue(*form, "callback")) {
      if (!validCallback(*cb)) return protocolError("invalid callback name " + base::Quote(*cb));
      respond = respondJSONP;
      callback = *cb;
    }
    std::string_view body = R"({"params": []})";
    if (auto b = http::FirstValue(*form, "body")) body = *b;
    answer(w, name, fn, std::string(body), respond, std::string(callback), r);
    return;
  }

  std::string_view ct = r.header.Get("Content-Type");
  if (ct.empty()) return protocolError("missing content-type");
  if (ct != "application/json") {  // the usual value needs no parsing
    auto mt = http::ParseMediaType(ct);
    if (!mt) return protocolError("invalid content-type " + base::Quote(ct));
    if (mt->type != "application/json") {
      return protocolError("unrecognized content-type " + base::Quote(mt->type) + R"(, expecting "application/json")");
    }
    if (auto cs = mt->params.find("charset"); cs != mt->params.end() && !codec::equalFold(cs->second, "utf-8")) {
      return protocolError("unexpected charset " + base::Quote(cs->second) + R"(, expecting "utf-8")");
    }
  }
  answer(w, name, fn, std::nullopt, respondJSON, {}, r);
}

// Called in a catch-all handler: keeps a raised protocol fault or internal error as the whole
// outcome, and lets anything else go on up.
void keepFault(Outcome& out) {
  try {
    throw;
  } catch (const Error& e) {
    out = Outcome{};
    out.error = e;
  } catch (const InternalServerError& e) {
    out = Outcome{};
    out.internal = e;
  }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e9;
}

// Invokes the function, reports the outcome and answers it through respond. The request record is
// queryBody, or the request's body without one. Only immediate functions (and "_docs") run here: a
// plain function runs on the pool of threads for blocking work, a coroutine function on this
// connection's I/O thread, both after the handler has returned, so that no I/O thread waits for a
// call.
void handler::answer(http::ResponseWriter& w, std::string_view name, const Function& fn,
                     std::optional<std::string> queryBody, responder respond, std::string callback,
                     http::Request& r) const {
  if (r.bodyTooLarge) {  // the listener left the body unread: there is no request record to read
    setCallFields(w.header(), allowHeaders);
    Outcome out;
    out.error = fault(name, "dazevo:badRequest", "invalid JSON request body", "http: request body too large");
    reply(w, name, out, 0, respond, callback);
    return;
  }
  if (fn.inlined) {
    setCallFields(w.header(), allowHeaders);
    // The request's stop token moves to the call and back: a copy would count in its state's
    // atomic count of owners twice per call.
    Context ctx(std::move(r.stop), &r.header);
    auto start = std::chrono::steady_clock::now();
    Outcome out = call(ctx, name, fn, queryBody ? std::string_view(*queryBody) : std::string_view(r.body));
    r.stop = std::move(ctx.stop);
    reply(w, name, out, secondsSince(start), respond, callback, &fn == docs ? std::string_view(docsRecord) : "");
    return;
  }
  // The request (which name points into) and the closure, with what it holds, stay until the
  // deferred part has ended. finishCall sets the answer's fields.
  http::Continue(w,
                 [this, &w, &r, &fn, name, queryBody = std::move(queryBody), respond, callback = std::move(callback)] {
                   std::string_view body = queryBody ? std::string_view(*queryBody) : std::string_view(r.body);
                   return finishCall(w, r, fn, name, body, respond, callback);
                 });
}

// The deferred part of answer.
boost::asio::awaitable<void> handler::finishCall(http::ResponseWriter& w, const http::Request& r, const Function& fn,
                                                 std::string_view name, std::string_view body, responder respond,
                                                 std::string_view callback) const {
  Context ctx(r.stop, &r.header);
  auto start = std::chrono::steady_clock::now();
  Outcome out;
  if (fn.start) {
    // The request record is read and the parameters decoded before the function first waits, so
    // that a waiting call holds only its own arguments.
    boost::asio::awaitable<void> run;
    if (startCoroutine(ctx, name, fn, body, run, out)) {
      try {
        co_await std::move(run);
      } catch (...) {
        keepFault(out);
      }
    }
  } else {
    auto run = [&] { out = call(ctx, name, fn, body); };
    co_await http::Offload(run);
  }
  setCallFields(w.header(), allowHeaders);
  reply(w, name, out, secondsSince(start), respond, callback);
}

// Reports the outcome to the collector and writes it.
void handler::reply(http::ResponseWriter& w, std::string_view name, const Outcome& out, double durationSec,
                    responder respond, std::string_view callback, std::string_view record) const {
  if (out.internal) {
    collector->FunctionCall(name, durationSec, out.internal->Code);
    Error e{"internalServerError", out.internal->Message};
    respond(w, 500, response{.error = &e}, callback);
  } else if (out.error) {
    collector->FunctionCall(name, durationSec, out.error->Code);
    respond(w, 200, response{.error = &*out.error}, callback);
  } else {
    collector->FunctionCall(name, durationSec, "");
    if (!out.encodeFailure.empty()) {
      respondUnwritable(w, 200, callback, respond == respondJSONP, out.encodeFailure);
      return;
    }
    respond(w, 200, response{.result = out.result, .record = record}, callback);
  }
}

// Steps up to the parameter count: reads the request record into record and gives its "params",
// checked against the function's signature. Raises Error on a fault.
const bj::array& handler::readParams(std::string_view name, const Function& fn, std::string_view body,
                                     bj::value& record, bj::monotonic_resource& mr) const {
  if (auto err = ParseJSON(body, record, &mr))
    throw fault(name, "dazevo:badRequest", "invalid JSON request body", err.Text());
  if (!record.is_object()) {
    throw fault(name, "dazevo:badRequest", "invalid JSON request body",
                "request record must be an object, not " + std::string(record.is_array()    ? "an array"
                                                                       : record.is_string() ? "a string"
                                                                       : record.is_null()   ? "null"
                                                                                            : "a scalar"));
  }
  // "params", in any letter case; a later spelling overrides an earlier one.
  const bj::value* params = nullptr;
  for (const auto& kv : record.get_object()) {
    if (!codec::equalFold(kv.key(), "params")) {
      throw fault(name, "dazevo:badRequest", "invalid JSON request body", "unknown field " + base::Quote(kv.key()));
    }
    params = &kv.value();
  }
  if (!params) throw fault(name, "dazevo:badRequest", "invalid JSON request body", "missing \"params\"");
  static const bj::array noParams;
  const bj::array* list = &noParams;
  if (params->is_array()) {
    list = &params->get_array();
  } else if (!params->is_null()) {
    throw fault(name, "dazevo:badRequest", "invalid JSON request body", "\"params\" must be an array");
  }

  size_t given = list->size();
  if (fn.variadic) {
    if (given != fn.wireCount && given + 1 != fn.wireCount) {
      throw fault(name, "dazevo:badParams", "bad number of parameters",
                  "got " + std::to_string(given) + ", want " + std::to_string(fn.wireCount - 1) + " or " +
                      std::to_string(fn.wireCount));
    }
  } else if (given != fn.wireCount) {
    throw fault(name, "dazevo:badParams", "bad number of parameters",
                "got " + std::to_string(given) + ", want " + std::to_string(fn.wireCount));
  }
  return *list;
}

// Reads the request record, checks its parameters against the function and hands them to step,
// which decodes them and runs or starts the function. Protocol faults are raised as Error and
// caught at the end into out, like the function's own; false when one was.
template <class Step>
bool handler::withParams(std::string_view name, const Function& fn, std::string_view body, Outcome& out,
                         Step step) const {
  try {
    unsigned char buf[4096];
    bj::monotonic_resource mr(buf, sizeof buf);
    bj::value record(&mr);  // on mr, like what is parsed into it: no copy
    const bj::array& list = readParams(name, fn, body, record, mr);
    try {
      step(list, DecodeOpts{.lax = lax});
    } catch (const DecodeError& e) {
      throw fault(name, "dazevo:badParams", "parsing parameters", e.Text());
    }
    return true;
  } catch (...) {
    keepFault(out);
  }
  return false;
}

// Runs the function and takes its results.
Outcome handler::call(Context& ctx, std::string_view name, const Function& fn, std::string_view body) const {
  Outcome out;
  withParams(name, fn, body, out,
             [&](const bj::array& list, const DecodeOpts& opts) { fn.invoke(ctx, list, opts, out); });
  return out;
}

// Sets run to the decoded call; false with the fault in out when the request cannot be called.
bool handler::startCoroutine(Context& ctx, std::string_view name, const Function& fn, std::string_view body,
                             boost::asio::awaitable<void>& run, Outcome& out) const {
  return withParams(name, fn, body, out,
                    [&](const bj::array& list, const DecodeOpts& opts) { run = fn.start(ctx, list, opts, out); });
}

}  // namespace

std::pair<http::Handler, base::Err> newHandler(std::string path, std::string version, FunctionTable table,
                                               std::shared_ptr<vovovovar::Section> doc, const HandlerOpts* opts) {
  auto h = std::make_shared<handler>();
  if (opts) {
    h->lax = opts->LaxParameterParsing;
    h->collector = opts->Collector;
    for (const auto& name : opts->AllowedHeaders) h->allowHeaders.append(", ").append(name);
    h->docSite = opts->DocSite;
    h->footer = opts->FooterLinks;
  }
  if (!h->collector) h->collector = &IgnoreCollector();

  doc->Version = version;
  doc->DazevoVersion = 1;

  // The tree is read-only from here on, so its answer is encoded once: a large API's documentation
  // costs a copy per call, not an encoding. The function itself only stands for it in the table.
  {
    std::string result;
    json::Writer w(result);
    vovovovar::Encode(w, *doc);
    writeResponse(h->docsRecord, response{.result = result});
    h->docsRecord += '\n';
  }
  Function docs;
  docs.inlined = true;
  docs.invoke = [](Context&, const bj::array&, const DecodeOpts&, Outcome&) {};
  h->functions.emplace_back("_docs", std::move(docs));
  for (auto& e : table) h->functions.push_back(std::move(e));
  h->docs = &h->functions.front().second;  // the table does not change from here on
  for (size_t i = 0; i < h->functions.size(); i++) h->index.emplace(h->functions[i].first, i);

  std::string_view id = path;
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  if (auto slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);

  h->dazevoJSON.ID = std::string(id);
  h->dazevoJSON.Title = doc->Name;
  for (const auto& f : h->functions) h->dazevoJSON.Functions.push_back(f.first);
  h->dazevoJSON.Version = version;
  h->dazevoJSON.DazevoVersion = 1;
  h->dazevoJSON.VovovovarVersion = doc->VovovovarVersion;
  h->dazevoJSONText.emplace(h->dazevoJSON);
  std::vector<Signature> signatures;
  for (const auto& [name, fn] : h->functions) {
    if (name != "_docs") signatures.push_back(Signature{name, fn.wireCount, fn.variadic});
  }
  h->openapi = BuildOpenAPI(*doc, signatures, h->lax, base::Now());
  h->doc = doc;
  h->path = std::move(path);

  http::Handler served = [h](http::ResponseWriter& w, http::Request& r) {
    if (!std::string_view(r.path).starts_with(h->path)) {
      http::Error(w, "404 page not found", 404);
      return;
    }
    h->ServeHTTP(w, r);
  };
  return {std::move(served), {}};
}

}  // namespace detail

namespace {
class ignoreCollector final : public Collector {
 public:
  void BadFunction() override {}
  void FunctionCall(std::string_view, double, std::string_view) override {}
  void JSON() override {}
  void JavaScript() override {}
  void ProtocolError() override {}
};
}  // namespace

Collector& IgnoreCollector() {
  static ignoreCollector c;
  return c;
}

}  // namespace dazevo
