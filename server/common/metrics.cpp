/*
 * Collects figures and renders them in the Prometheus text format. Histograms count observations
 * in buckets, the text builder writes headers and samples, and the registry runs its collectors in
 * the order added against one builder. Only the registry's list is locked here, so collectors must
 * guard the figures they read.
 */
#include "qv/server/common/metrics.h"

#include <cmath>
#include <cstdio>

namespace qv::server {

std::vector<double> Histogram::LatencyBounds() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
          0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
}

// The extra count takes values above the last bound. Bounds must ascend, because Observe stops at
// the first one that fits.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::Observe(double value) {
  size_t i = 0;
  // A value equal to a bound belongs to that bucket, as the "le" label promises: with the latency
  // bounds, 0.0025 lands in slot 4 and 0.003 in slot 5.
  while (i < bounds_.size() && value > bounds_[i])
    ++i;
  ++counts_[i];
  sum_ += value;
  ++count_;
}

namespace {

std::string Number(double v) {
  if (std::isinf(v))
    return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v))
    return "NaN";
  // Whole numbers keep all their digits; "%.9g" would shorten 12345678901 to 1.23456789e+10.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

void Escape(std::string& out, const std::string& value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

void MetricsText::Family(const std::string& name, const char* type, const std::string& help) {
  // The header is written once per name, so the first type and help text win. The format wants a
  // family's samples together, so emit them in a row.
  if (seen_[name])
    return;
  seen_[name] = true;
  out_ += "# HELP " + name + " ";
  for (char c : help)
    out_ += c == '\n' ? ' ' : c;
  out_ += "\n# TYPE " + name + " " + type + "\n";
}

void MetricsText::Sample(const std::string& name, const MetricLabels& labels, double value) {
  out_ += name;
  if (!labels.empty()) {
    out_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i)
        out_ += ',';
      out_ += labels[i].first + "=\"";
      // Only label values are escaped; names must already be valid.
      Escape(out_, labels[i].second);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ' + Number(value) + '\n';
}

void MetricsText::Counter(const std::string& name, const std::string& help,
                          const MetricLabels& labels, double value) {
  Family(name, "counter", help);
  Sample(name, labels, value);
}

void MetricsText::Gauge(const std::string& name, const std::string& help,
                        const MetricLabels& labels, double value) {
  Family(name, "gauge", help);
  Sample(name, labels, value);
}

void MetricsText::Histo(const std::string& name, const std::string& help,
                        const MetricLabels& labels, const Histogram& h) {
  Family(name, "histogram", help);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < h.Counts().size(); ++i) {
    // Buckets are cumulative: counts 2, 3, 1 come out as 2, 5, 6, and the "+Inf" bucket equals the
    // total count.
    cumulative += h.Counts()[i];
    MetricLabels l = labels;
    l.emplace_back("le", i < h.Bounds().size() ? Number(h.Bounds()[i]) : "+Inf");
    Sample(name + "_bucket", l, static_cast<double>(cumulative));
  }
  Sample(name + "_sum", labels, h.Sum());
  Sample(name + "_count", labels, static_cast<double>(h.Count()));
}

void MetricsRegistry::Add(Collector collector) {
  std::lock_guard lock(mutex_);
  collectors_.push_back(std::move(collector));
}

std::string MetricsRegistry::Render() const {
  std::vector<Collector> collectors;
  {
    std::lock_guard lock(mutex_);
    // Copied so that collectors run without the lock: one may call Add without deadlock, and its
    // addition shows in the next render.
    collectors = collectors_;
  }
  MetricsText text;
  for (auto& c : collectors)
    c(text);
  return text.Take();
}

}  // namespace qv::server
