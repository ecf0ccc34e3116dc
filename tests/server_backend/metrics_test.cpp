// The /metrics text: what a Prometheus scraper parses, written exactly.
#include "qv/server/common/metrics.h"

#include <gtest/gtest.h>

namespace qv::server {
namespace {

// Builds one page from two counters, a gauge and a histogram and compares it whole, so order,
// spacing and number format all count. Samples of one family share a single header, and a newline
// becomes a space in help text but an escape in a label value.
TEST(MetricsText, FamiliesOnceBucketsCumulativeAndLabelValuesEscaped) {
  // Bounds are inclusive and buckets cumulative: 0.005 and 0.01 give 2, 0.05 makes 3, and 3.0
  // shows only in +Inf, making 4.
  Histogram h({0.01, 0.1});
  for (double v : {0.005, 0.01, 0.05, 3.0})
    h.Observe(v);
  MetricsText out;
  out.Counter("qv_x_total", "things\nthat happened", {{"op", "a\"b\\c\nd"}}, 3);
  out.Counter("qv_x_total", "things\nthat happened", {{"op", "e"}}, 1.5);
  out.Gauge("qv_g", "a gauge", {}, -2);
  out.Histo("qv_h_seconds", "a histogram", {{"op", "f"}}, h);
  EXPECT_EQ(out.Take(),
            "# HELP qv_x_total things that happened\n"
            "# TYPE qv_x_total counter\n"
            "qv_x_total{op=\"a\\\"b\\\\c\\nd\"} 3\n"
            "qv_x_total{op=\"e\"} 1.5\n"
            "# HELP qv_g a gauge\n"
            "# TYPE qv_g gauge\n"
            "qv_g -2\n"
            "# HELP qv_h_seconds a histogram\n"
            "# TYPE qv_h_seconds histogram\n"
            "qv_h_seconds_bucket{op=\"f\",le=\"0.01\"} 2\n"
            "qv_h_seconds_bucket{op=\"f\",le=\"0.1\"} 3\n"
            "qv_h_seconds_bucket{op=\"f\",le=\"+Inf\"} 4\n"
            "qv_h_seconds_sum{op=\"f\"} 3.065\n"
            "qv_h_seconds_count{op=\"f\"} 4\n");
}

}  // namespace
}  // namespace qv::server
