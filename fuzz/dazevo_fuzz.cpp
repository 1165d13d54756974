// Request decoding: arbitrary bytes as the body of calls to functions with every kind of
// parameter, on a strict and a lax handler. The handler must answer every input with a response
// record, never crash, hang or leak.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dazevo/dazevo.h"
#include "example/example.h"

namespace {

struct Leaf {
  int8_t Small = 0;
  uint16_t Port = 0;
  float Ratio = 0;
  dazevo::Int64s Big;
  base::Time When;
};
BOOST_DESCRIBE_STRUCT(Leaf, (), (Small, Port, Ratio, Big, When))

struct Tree {
  std::string Name;
  dazevo::List<Leaf> Leaves;
  dazevo::Map<std::optional<Leaf>> ByName;
  std::vector<std::shared_ptr<Tree>> Children;
  std::array<uint64_t, 2> Pair{};
  boost::json::value Any;
};
BOOST_DESCRIBE_STRUCT(Tree, (), (Name, Leaves, ByName, Children, Pair, Any))

struct FuzzAPI {
  example::Example Example;
  Tree Grow(dazevo::Context&, Tree t, std::optional<double> d, dazevo::Variadic<dazevo::Int64s> rest) {
    (void)d, (void)rest;
    return t;
  }
  std::tuple<bool, std::vector<base::Time>, dazevo::Failure> Mixed(bool b, std::vector<base::Time> ts) {
    return {b, ts, {}};
  }
};
BOOST_DESCRIBE_STRUCT(FuzzAPI, (), (Example, Grow, Mixed))

struct Writer : http::ResponseWriter {
  http::Header h;
  int status = 0;
  std::string body;
  http::Header& header() override { return h; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  base::Err Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
    return {};
  }
  bool Closed() const override { return false; }
};

http::Handler make(bool lax) {
  auto doc = std::make_shared<vovovovar::Section>();
  dazevo::HandlerOpts opts{.LaxParameterParsing = lax};
  auto [h, err] = dazevo::NewHandler("/f/", "fuzz", FuzzAPI{}, doc, &opts);
  if (err) std::abort();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const http::Handler strict = make(false);
  static const http::Handler lax = make(true);
  static const char* const functions[] = {"grow", "mixed", "identity", "add", "sub", "explain", "sum", "echo"};
  if (size == 0) return 0;
  // The first byte picks the function and the handler; the rest is the body.
  uint8_t pick = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  http::Request r;
  r.method = "POST";
  r.path = std::string("/f/") + functions[pick % 8];
  r.host = "fuzz";
  r.header.Add("Content-Type", "application/json");
  r.body = body;
  Writer w;
  (pick & 8 ? lax : strict)(w, r);
  // Every answer is one response record: JSON, an object with "result".
  if (w.body.empty()) {
    // Only a result JSON cannot express (a float32 overflow is refused on input) leaves it empty.
    if (w.status != 200) std::abort();
    return 0;
  }
  boost::json::parse_options po;
  po.max_depth = 4096;
  boost::system::error_code ec;
  auto v = boost::json::parse(w.body, ec, {}, po);
  if (ec || !v.is_object() || !v.as_object().contains("result")) std::abort();
  return 0;
}
