// The text exposition format 0.0.4 and the default registry.
#include <charconv>
#include <cmath>

#include "base/log.h"
#include "base/utf8.h"
#include "json/json.h"
#include "metrics/internal.h"
#include "metrics/metrics.h"

namespace metrics {
namespace {

// Escapes backslash and newline (and the double quote in label values); bytes that are not UTF-8
// become U+FFFD, since scrapers refuse a body that is not UTF-8.
void appendEscaped(std::string& out, std::string_view s, bool labelValue) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && labelValue) {
      out += "\\\"";
    } else if (auto [r, n] = base::DecodeRune(s, i); r == base::kInvalidRune) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    i++;
  }
}

void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // Plain decimals from 1e-6 to 1e21, exponent form outside.
    out += json::FormatDouble(v);
  }
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// name{labels[,le="bound"]} where the bound, if any, comes last.
void appendSeriesName(std::string& out, std::string_view name, std::string_view suffix, const LabelPairs& labels,
                      const std::string* le) {
  out.append(name);
  out.append(suffix);
  if (labels.empty() && !le) return;
  out += '{';
  bool first = true;
  for (auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    appendEscaped(out, v, true);
    out += '"';
  }
  if (le) {
    if (!first) out += ',';
    out += "le=\"";
    out += *le;
    out += '"';
  }
  out += '}';
}

std::string_view typeText(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
  }
  return "untyped";
}

struct Default {
  Registry reg;
  std::shared_ptr<CounterVec> scrapes;
};

Default& defaultState() {
  // Never destroyed: the registry lives as long as the process.
  static Default* d = [] {
    auto* s = new Default;
    s->scrapes = std::make_shared<CounterVec>(
        CounterOpts{
            "promhttp_metric_handler_requests_total", "Total scrapes of the metrics endpoint, by status code.", {}},
        std::vector<std::string>{"code"});
    s->scrapes->WithLabelValues({"200"});
    // Fixed, valid families under distinct names: a failure would be a fault of this program.
    for (const std::shared_ptr<Collector>& c : {NewProcessCollector(), std::shared_ptr<Collector>(s->scrapes)})
      if (auto err = s->reg.Register(c)) base::Log("metrics: default registry: " + err.Text());
    return s;
  }();
  return *d;
}

// The registry is created during static initialisation, before any listener runs.
[[maybe_unused]] const bool defaultCreated = (defaultState(), true);

}  // namespace

std::string WriteText(const std::vector<Family>& families) {
  std::string out;
  for (auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += typeText(f.type);
    out += '\n';
    for (auto& s : f.series) {
      if (f.type != Type::kHistogram) {
        appendSeriesName(out, f.name, "", s.labels, nullptr);
        out += ' ';
        appendNumber(out, s.value);
        out += '\n';
        continue;
      }
      std::string le;
      for (size_t i = 0; i < s.bounds.size(); i++) {
        le.clear();
        appendNumber(le, s.bounds[i]);
        appendSeriesName(out, f.name, "_bucket", s.labels, &le);
        out += ' ';
        appendUint(out, i < s.cumulative.size() ? s.cumulative[i] : 0);
        out += '\n';
      }
      le = "+Inf";
      appendSeriesName(out, f.name, "_bucket", s.labels, &le);
      out += ' ';
      appendUint(out, s.count);
      out += '\n';
      appendSeriesName(out, f.name, "_sum", s.labels, nullptr);
      out += ' ';
      appendNumber(out, s.sum);
      out += '\n';
      appendSeriesName(out, f.name, "_count", s.labels, nullptr);
      out += ' ';
      appendUint(out, s.count);
      out += '\n';
    }
  }
  return out;
}

Registry& DefaultRegistry() { return defaultState().reg; }

CounterVec& defaultScrapes() { return *defaultState().scrapes; }

}  // namespace metrics
