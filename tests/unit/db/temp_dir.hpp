// A fresh directory per test, removed with everything in it afterwards.
#pragma once

#include "support/http_client.hpp"

namespace stowly::testing {

using TempDir = test::TempDir;

}  // namespace stowly::testing
