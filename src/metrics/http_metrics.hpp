// The request pipeline's step that counts every answer for the metrics.
#pragma once

#include "http/router.hpp"
#include "metrics/metrics.hpp"

namespace stowly::metrics {

http::Middleware RequestMetrics(Metrics& metrics);

}  // namespace stowly::metrics
