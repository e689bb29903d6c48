// The command line and its environment twins: where the service listens,
// where it keeps its data, the free space it leaves there, and the
// connection limits of its HTTP server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "http/server_options.hpp"
#include "services/upload_budget.hpp"
#include "utils/redis_client.hpp"

namespace stowly::app {

inline constexpr std::uint16_t kPort = 29344;

struct ListenAddress {
  std::string host;  // an IP literal; "::" means every IPv4 and IPv6 address
  std::uint16_t port = kPort;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

struct Options {
  std::vector<ListenAddress> listen{{"::", kPort}};
  // Everything the service writes lives below the data root; the themes
  // folder stays beside it in the working directory unless --data or
  // --themes says otherwise.
  std::string dataDir = "./data";
  std::string themesDir = "themes";
  // The signing secret's file; empty: "secret.key" in the data root.
  std::string secretFile;
  // The rate limiters' shared counts; none: each instance counts alone.
  std::optional<utils::RedisAddress> redis;
  // A PostgreSQL database for the records (postgresql://…); empty: the
  // SQLite file in the data root.
  std::string databaseUrl;
  // The free space on the data root's file system below which uploads are
  // refused; by default the larger of 10 % of it and 1 GiB.
  services::SpaceFloor minFreeSpace;
  http::ServerOptions server;
  bool help = false;
  bool version = false;
};

bool isPostgresUrl(std::string_view url);

// "ADDR:PORT", "[V6]:PORT", ":PORT" (every address) or "PORT".
Result<ListenAddress> parseListenAddress(std::string_view text);

// Reads argv, then STOWLY_* variables for what argv left unset. A failure
// carries the one-line reason; the caller exits 2.
Result<Options> parseOptions(int argc, const char* const argv[], const std::vector<std::string>& environment);

std::string usageText();
std::string versionText();

}  // namespace stowly::app
