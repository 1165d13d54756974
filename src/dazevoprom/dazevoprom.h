// The call-metrics collector: turns a protocol handler's reports into counters and a latency
// histogram, all labelled with the API's name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/err.h"
#include "dazevo/collector.h"
#include "metrics/metrics.h"

namespace dazevoprom {

class Collector : public dazevo::Collector {
 public:
  explicit Collector(std::string api);

  void BadFunction() override;
  void FunctionCall(std::string_view name, double durationSec, std::string_view errorCode) override;
  void JSON() override;
  void JavaScript() override;
  void ProtocolError() override;

  // {"api": api}, the constant labels of every metric below.
  const metrics::Labels apiLabel;
  const std::shared_ptr<metrics::CounterVec> requests;           // dazevo_requests_total{function}
  const std::shared_ptr<metrics::CounterVec> errors;             // dazevo_errors_total{function,code}
  const std::shared_ptr<metrics::Counter> protocolErrors;        // dazevo_protocol_errors_total
  const std::shared_ptr<metrics::Counter> badFunction;           // dazevo_bad_function_total
  const std::shared_ptr<metrics::Counter> javascript;            // dazevo_javascript_request_total
  const std::shared_ptr<metrics::Counter> json;                  // dazevo_json_requests_total
  const std::shared_ptr<metrics::HistogramVec> requestDuration;  // dazevo_requests_duration_seconds{function}
};

// Creates the collector and registers its seven metrics with reg (null: the default registry).
// Every registration is attempted; the first failure is returned together with the collector.
[[nodiscard]] std::pair<std::unique_ptr<Collector>, base::Err> NewCollector(std::string api, metrics::Registry* reg);

}  // namespace dazevoprom
