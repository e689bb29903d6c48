// The largest request body of each kind of route, and how each refuses a
// larger one: known from the head, so nothing beyond it is ever read.
#pragma once

#include <cstdint>

#include "config/app_settings.hpp"
#include "http/router.hpp"

namespace stowly::handlers::limits {

// Room for a form's framing and small fields beside the bytes it carries.
inline constexpr std::int64_t kFormOverhead = 64 * 1024;
inline constexpr std::int64_t kSettingsBody = 1024 * 1024;

// (Every other route takes the router's default: 64 KiB, a JSON object or
// a few form fields.)
// The whole settings object: 413 past 1 MiB.
http::BodyLimit settings();
// A text share: the text's limit, percent-encoded (three bytes each) in a
// URL-encoded form or as it is in a multipart one, plus room for the
// fields; refused as a text too long.
http::BodyLimit textShare();
// A file in a form: the upload size plus the form's room; refused with the
// size message, in the envelope or (raw) as text.
http::BodyLimit fileForm(const config::AppSettings& settings);
http::BodyLimit rawFile(const config::AppSettings& settings);
// A chunk in a form: at most a whole upload here; the handler lowers it to
// its session's chunk size once it has looked the session up.
http::BodyLimit chunk(const config::AppSettings& settings);

}  // namespace stowly::handlers::limits
