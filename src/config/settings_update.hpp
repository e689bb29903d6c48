// An administrator's settings update, checked and put into stored form
// before it reaches the store: integers read and bounded, the password
// hashed (or kept when left empty), secrets kept when their mask comes back,
// paths that would leave the data root refused.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "config/app_settings.hpp"
#include "json/value.hpp"

namespace stowly::config {

// What the settings answer shows in place of a stored secret; sending it
// back keeps the secret, an empty text clears it.
inline constexpr std::string_view kSecretMask = "••••••••";

// The settings as the administrator may see them: the password hash never,
// secrets masked.
json::Object visibleSettings(const AppSettings& settings);

// The changes to store, or Invalid with the reason.
Result<json::Object> prepareUpdate(json::Object changes, const AppSettings& settings);

// Settings update coercions: a JSON number becomes its integer part; a text
// holding a decimal integer becomes that integer; anything else stays as it
// is. "opacity" takes a number from a decimal text.
json::Value coerceInteger(const json::Value& v);
json::Value coerceOpacity(const json::Value& v);

}  // namespace stowly::config
