/*
 * Builds the body limits that routes are registered with. Each limit pairs a function giving the
 * largest size for a content type with a refusal that writes the answer; settings() and chunk()
 * leave the refusal empty. The upload limits keep a reference to the settings and read
 * "uploadSize" at each call, so the settings object must outlive the routes.
 */
#include "handlers/body_limits.hpp"

#include <strings.h>

#include <string>

#include "common/messages.hpp"
#include "services/file_service.hpp"

namespace stowly::handlers::limits {

namespace {

bool urlEncoded(std::string_view contentType) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  while (!contentType.empty() && contentType.front() == ' ') contentType.remove_prefix(1);
  // The size test comes first, so the comparison never reads past the view; matching only the
  // start lets "; charset=UTF-8" follow.
  return contentType.size() >= kForm.size() && strncasecmp(contentType.data(), kForm.data(), kForm.size()) == 0;
}

std::int64_t uploadBody(const config::AppSettings& settings) {
  const std::int64_t size = std::max<std::int64_t>(0, settings.GetInt64("uploadSize"));
  // Tested by subtraction because the sum could overflow; an uploadSize of 1000 gives 66536, a
  // negative one 65536.
  return size > INT64_MAX - kFormOverhead ? INT64_MAX : size + kFormOverhead;
}

}  // namespace

http::BodyLimit settings() {
  return {[](std::string_view) { return kSettingsBody; }, {}};
}

http::BodyLimit textShare() {
  return {[](std::string_view contentType) {
            return urlEncoded(contentType) ? 3 * services::kMaxTextBytes + 4096
                                           : services::kMaxTextBytes + kFormOverhead;
          },
          [](http::Request&, http::Response& res) { res.envelope(403, msg::kTextTooLong); }};
}

http::BodyLimit fileForm(const config::AppSettings& settings) {
  return {[&settings](std::string_view) { return uploadBody(settings); },
          [&settings](http::Request&, http::Response& res) {
            res.envelope(403, services::uploadSizeMessage(settings.GetInt64("uploadSize")));
          }};
}

http::BodyLimit rawFile(const config::AppSettings& settings) {
  return {[&settings](std::string_view) { return uploadBody(settings); },
          [&settings](http::Request&, http::Response& res) {
            res.text(403, services::uploadSizeMessage(settings.GetInt64("uploadSize")) + "\n");
          }};
}

http::BodyLimit chunk(const config::AppSettings& settings) {
  return {[&settings](std::string_view) { return uploadBody(settings); }, {}};
}

}  // namespace stowly::handlers::limits
