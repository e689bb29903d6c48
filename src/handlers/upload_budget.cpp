/*
 * Puts uploads to the storage budget and, on refusal, answers 507 with the budget's own message,
 * so a caller given none or false must stop without answering again.
 */
#include "handlers/upload_budget.hpp"

#include "common/numbers.hpp"
#include "handlers/common.hpp"
#include "http/pipeline.hpp"

namespace stowly::handlers {

services::Uploader uploaderOf(const http::Request& req, const utils::JWTUtil& jwt) {
  // Any outcome other than Pass leaves the client counted against its budget.
  return services::Uploader{http::resolveIP(req),
                            utils::checkAdminToken(jwt, req.header("Authorization")) == utils::AuthOutcome::Pass};
}

std::optional<std::int64_t> announcedLength(const http::Request& req) {
  auto length = req.header("Content-Length");
  // A chunked body has no Content-Length, so the budget is asked without a length.
  if (!length) return std::nullopt;
  return parseInt(*length, 0, INT64_MAX);
}

std::optional<services::UploadMeter> admitUpload(app::Services& s, http::Request& req, http::Response& res,
                                                 bool asText) {
  auto meter = s.budget.admit(uploaderOf(req, s.jwt), announcedLength(req));
  if (meter) return std::move(meter.value());
  if (asText)
    answerErrorText(res, meter.error(), 507);
  else
    answerError(res, meter.error(), 507);
  return std::nullopt;
}

bool checkFreeSpace(app::Services& s, http::Response& res) {
  auto r = s.budget.checkSpace();
  if (r) return true;
  answerError(res, r.error(), 507);
  return false;
}

}  // namespace stowly::handlers
