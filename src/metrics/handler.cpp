// The metrics endpoint.
#include "metrics/handler.h"

#include "base/log.h"
#include "metrics/internal.h"

namespace metrics {
namespace {

void serve(Registry& reg, CounterVec* scrapes, http::ResponseWriter& w) {
  // A scrape counts itself: its own exposition already shows it.
  if (scrapes) scrapes->WithLabelValues({"200"}).Inc();
  // The whole body is built before the status goes out.
  std::string body = WriteText(reg.Gather());
  w.header().Set("Content-Type", kContentType);
  w.WriteHeader(200);
  // The status is already set, so a failed write can just be logged; it is not logged when the
  // response is closed.
  if (auto err = w.Write(body); err && !w.Closed()) base::Log("writing metrics: " + err.Text());
}

}  // namespace

http::Handler Handler() {
  Registry& reg = DefaultRegistry();
  CounterVec& scrapes = defaultScrapes();
  return [&reg, &scrapes](http::ResponseWriter& w, http::Request&) { serve(reg, &scrapes, w); };
}

http::Handler HandlerFor(Registry& reg) {
  // Holds a reference, so reg must outlive the handler.
  return [&reg](http::ResponseWriter& w, http::Request&) { serve(reg, nullptr, w); };
}

}  // namespace metrics
