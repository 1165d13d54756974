// The metrics endpoint: the text exposition of a registry as an HTTP handler.
#pragma once

#include "http/http.h"
#include "metrics/metrics.h"

namespace metrics {

// Serves the exposition of the default registry and counts its own scrapes.
http::Handler Handler();
// Serves the exposition of reg, without a scrape counter.
http::Handler HandlerFor(Registry& reg);

}  // namespace metrics
