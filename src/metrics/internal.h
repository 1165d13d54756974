// Pieces shared by the metrics module's own files.
#pragma once

#include "metrics/metrics.h"

namespace metrics {

// The default registry's scrape counter "promhttp_metric_handler_requests_total" (label `code`).
CounterVec& defaultScrapes();

}  // namespace metrics
