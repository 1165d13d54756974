/*
 * Turns a protocol handler's reports into metric updates: a plain report raises one counter, while
 * a function call raises the request counter, perhaps the error counter, and feeds the latency
 * histogram. The constructor only builds the metrics; the factory function also registers them, so
 * a collector constructed directly counts without having been registered anywhere.
 */
#include "dazevoprom/dazevoprom.h"

namespace dazevoprom {

using metrics::CounterOpts;
using metrics::HistogramOpts;

// apiLabel is declared first in the class, so it is initialised before the metrics whose options
// copy it. Moving its declaration below them would hand them an unconstructed label set.
Collector::Collector(std::string api)
    : apiLabel{{"api", std::move(api)}},
      requests(std::make_shared<metrics::CounterVec>(
          CounterOpts{"dazevo_requests_total", "Total dazevo requests.", apiLabel},
          std::vector<std::string>{"function"})),
      errors(std::make_shared<metrics::CounterVec>(
          CounterOpts{"dazevo_errors_total", "Total dazevo error responses.", apiLabel},
          std::vector<std::string>{"function", "code"})),
      protocolErrors(std::make_shared<metrics::Counter>(
          CounterOpts{"dazevo_protocol_errors_total", "Total dazevo protocol errors.", apiLabel})),
      badFunction(std::make_shared<metrics::Counter>(
          CounterOpts{"dazevo_bad_function_total", "Total dazevo bad function calls.", apiLabel})),
      javascript(std::make_shared<metrics::Counter>(
          CounterOpts{"dazevo_javascript_request_total", "Total dazevo.js requests.", apiLabel})),
      json(std::make_shared<metrics::Counter>(
          CounterOpts{"dazevo_json_requests_total", "Total dazevo.json requests.", apiLabel})),
      requestDuration(
          std::make_shared<metrics::HistogramVec>(HistogramOpts{"dazevo_requests_duration_seconds",
                                                                "Dazevo request duration in seconds.",
                                                                apiLabel,
                                                                {0.01, 0.05, 0.1, 0.2, 0.5, 1, 2, 4, 8, 16}},
                                                  std::vector<std::string>{"function"})) {}

void Collector::BadFunction() { badFunction->Inc(); }

void Collector::FunctionCall(std::string_view name, double durationSec, std::string_view errorCode) {
  requests->WithLabelValues({name}).Inc();
  // An empty code means success: ("add", 0.03, "") raises the request count and lands in the
  // histogram bucket up to 0.05, but adds no error series.
  if (!errorCode.empty()) errors->WithLabelValues({name, errorCode}).Inc();
  requestDuration->WithLabelValues({name}).Observe(durationSec);
}

void Collector::JSON() { json->Inc(); }

void Collector::JavaScript() { javascript->Inc(); }

void Collector::ProtocolError() { protocolErrors->Inc(); }

std::pair<std::unique_ptr<Collector>, base::Err> NewCollector(std::string api, metrics::Registry* reg) {
  if (!reg) reg = &metrics::DefaultRegistry();
  auto c = std::make_unique<Collector>(std::move(api));
  base::Err first;
  // Converting to the base pointer type shares ownership, so the registry is handed the same
  // metric objects that the collector's methods later update.
  for (std::shared_ptr<metrics::Collector> m : std::initializer_list<std::shared_ptr<metrics::Collector>>{
           c->requests, c->errors, c->protocolErrors, c->badFunction, c->javascript, c->json, c->requestDuration}) {
    auto err = reg->Register(std::move(m));
    if (err && !first) first = err;
  }
  return {std::move(c), first};
}

}  // namespace dazevoprom
