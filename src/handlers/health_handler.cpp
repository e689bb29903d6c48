#include "handlers/health_handler.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "http/pipeline.hpp"
#include "utils/crypto.hpp"

namespace stowly::handlers {

std::int64_t freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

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
  const std::int64_t free = freeBytes(root);
  if (free >= 0 && free < kHealthFreeFloor)
    return res.text(503, fmt::format("data root almost full: {} bytes free\n", free));
  res.text(200, "ok\n");
}

bool metricsAllowed(const http::Request& req, const utils::JWTUtil& jwt) {
  // The peer itself, never what a forwarding header claims.
  return http::isTrustedProxy(req.remoteIp) ||
         utils::checkAdminToken(jwt, req.header("Authorization")) == utils::AuthOutcome::Pass;
}

void HealthHandler::Metrics(http::Request& req, http::Response& res) {
  if (!metricsAllowed(req, s_.jwt)) return res.text(403, "403 Forbidden\n");
  res.data(200, "text/plain; version=0.0.4; charset=utf-8", s_.metrics.scrape());
}

}  // namespace stowly::handlers
