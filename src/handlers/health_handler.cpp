#include "handlers/health_handler.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "http/pipeline.hpp"
#include "utils/crypto.hpp"

namespace stowly::handlers {

void HealthHandler::Healthz(http::Request&, http::Response& res) {
  if (auto r = s_.store.value("sys_start"); !r) return res.text(503, "database: " + r.message() + "\n");
  const std::string root = s_.env.dataRoot;
  // Writable: a file made and removed again, as an upload would.
  const std::string probe = fmt::format("{}/.healthz-{}", root, utils::UUID());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return res.text(503, fmt::format("data root not writable: {}\n", std::strerror(errno)));
  const bool wrote = ::write(fd, "ok", 2) == 2;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!wrote) return res.text(503, "data root not writable\n");
  if (auto room = s_.budget.room()) {
    if (room->below())
      return res.text(503, fmt::format("data root below its free-space floor: {} bytes free, floor {} bytes\n",
                                       room->space.free, room->floor));
    // Without a floor, uploads fail soon all the same.
    if (room->floor == 0 && room->space.free < kHealthFreeFloor)
      return res.text(503, fmt::format("data root almost full: {} bytes free\n", room->space.free));
  }
  res.text(200, "ok\n");
}

namespace {

// A nearby peer, and nobody it forwards for is farther away: behind a proxy
// on the same machine every client's peer is loopback, so a public client
// named by the proxy's headers is refused. Headers never make a public peer
// nearby.
bool nearby(const http::Request& req) {
  if (!http::isTrustedProxy(req.remoteIp)) return false;
  for (auto name : {"X-Real-IP", "X-Forwarded-For"}) {
    auto v = req.header(name);
    if (!v) continue;
    std::string_view rest = *v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
      while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
      if (entry.empty()) continue;
      const std::string ip = http::canonicalIp(entry);
      if (ip.empty() || !http::isTrustedProxy(ip)) return false;
    }
  }
  return true;
}

}  // namespace

bool metricsAllowed(const http::Request& req, const utils::JWTUtil& jwt) {
  return nearby(req) || utils::checkAdminToken(jwt, req.header("Authorization")) == utils::AuthOutcome::Pass;
}

void HealthHandler::Metrics(http::Request& req, http::Response& res) {
  if (!metricsAllowed(req, s_.jwt)) return res.text(403, "403 Forbidden\n");
  res.data(200, "text/plain; version=0.0.4; charset=utf-8", s_.metrics.scrape());
}

}  // namespace stowly::handlers
