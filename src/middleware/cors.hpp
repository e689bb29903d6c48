// The cross-origin step: five headers on every answer; OPTIONS ends at 204.
#pragma once

#include "http/router.hpp"

namespace stowly::middleware {

http::Middleware CORS();

}  // namespace stowly::middleware
