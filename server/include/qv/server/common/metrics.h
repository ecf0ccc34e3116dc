#pragma once
// The figures every process serves on /metrics, in the Prometheus text
// format (version 0.0.4). Each part of the server that has figures adds a
// collector; a scrape runs them all and writes what they report at that
// moment, so nothing is kept twice.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qv::server {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// Counts of observations per upper bound, cumulative when written. Not
// thread-safe: keep it on one thread or behind the owner's lock.
class Histogram {
 public:
  // Seconds, from a tenth of a millisecond to ten seconds.
  static std::vector<double> LatencyBounds();
  explicit Histogram(std::vector<double> bounds = LatencyBounds());
  void Observe(double value);
  const std::vector<double>& Bounds() const { return bounds_; }
  const std::vector<uint64_t>& Counts() const { return counts_; }  // per bucket, +Inf last
  double Sum() const { return sum_; }
  uint64_t Count() const { return count_; }

 private:
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_;
  double sum_ = 0;
  uint64_t count_ = 0;
};

// Writes one scrape. A family's HELP and TYPE lines come once, before its
// first sample; label values are escaped as the format wants.
class MetricsText {
 public:
  void Counter(const std::string& name, const std::string& help, const MetricLabels& labels,
               double value);
  void Gauge(const std::string& name, const std::string& help, const MetricLabels& labels,
             double value);
  void Histo(const std::string& name, const std::string& help, const MetricLabels& labels,
             const Histogram& h);
  std::string Take() { return std::move(out_); }

 private:
  void Family(const std::string& name, const char* type, const std::string& help);
  void Sample(const std::string& name, const MetricLabels& labels, double value);
  std::map<std::string, bool> seen_;
  std::string out_;
};

class MetricsRegistry {
 public:
  using Collector = std::function<void(MetricsText&)>;
  void Add(Collector collector);
  std::string Render() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Collector> collectors_;
};

}  // namespace qv::server
