/*
 * Turns argv and a list of environment entries into one checked Options value, or into a single
 * error line. One flag table feeds the parser's description, the search for environment variables
 * and the help text, so the three agree on names. The command line is stored first; variables it
 * leaves room for are rewritten as flags and go through the same parser. Only then are the stored
 * strings converted field by field, stopping at the first bad one, and a flag nobody gave leaves
 * its field at the default.
 */
#include "main/options.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/program_options.hpp>
#include <sstream>

#include "common/numbers.hpp"

#ifndef STOWLY_VERSION
// Fallback for a build that sets no version itself; a macro given to the compiler wins.
#define STOWLY_VERSION "0.0.0"
#endif

namespace stowly::app {

namespace po = boost::program_options;

namespace {

// One row of the flag table. A row is enough to make a flag parse, show up in the help and, with
// env set, be read from the environment, but parseOptions still needs its own block to carry the
// value into Options.
struct Flag {
  const char* name;
  // nullptr keeps a flag to the command line: the environment loop skips the row, so no variable
  // can switch on help or version.
  const char* env;
  const char* value;  // placeholder in the help text; nullptr for switches
  const char* help;
};

// Every flag, with the variable that may stand in for it.
constexpr Flag kFlags[] = {
    {"listen", "STOWLY_LISTEN", "ADDR:PORT",
     "address and port to listen on; repeatable (default: every IPv4 and IPv6 address on port 29344)"},
    {"data", "STOWLY_DATA", "DIR",
     "data root: database, stored files, local folder and themes (default: ./data, themes in ./themes)"},
    {"themes", "STOWLY_THEMES", "DIR", "themes folder (default: ./themes, or DIR/themes with --data)"},
    {"secret-file", "STOWLY_SECRET_FILE", "FILE",
     "secret that signs tokens and download links, made on first start (default: DATA/secret.key); give every "
     "instance of one site the same file"},
    {"redis-url", "STOWLY_REDIS_URL", "URL",
     "Redis that keeps the rate limiters' counts, shared by every instance of one site: "
     "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] or unix://[[USER]:PASSWORD@]/PATH/TO/SOCKET[?db=DB] "
     "(default: each instance counts alone; while Redis does not answer, it does too)"},
    {"database-url", "STOWLY_DATABASE_URL", "URL",
     "PostgreSQL database for the records (postgresql://...), shared by every instance of one site, instead of "
     "DATA/stowly.db; stored files, secret and themes stay under --data"},
    {"min-free-space", "STOWLY_MIN_FREE_SPACE", "SIZE",
     "free space uploads leave on the data root's file system, in bytes (K, M, G or T for 1024-based units) or as a "
     "share of it (10%); below it every upload is refused with 507 (default: the larger of 10% and 1G; 0: none)"},
    {"header-timeout", "STOWLY_HEADER_TIMEOUT", "SECONDS", "time allowed for a whole request head (default 30)"},
    {"body-timeout", "STOWLY_BODY_TIMEOUT", "SECONDS",
     "longest silence inside a request body (default 60; never a total time)"},
    {"keepalive-timeout", "STOWLY_KEEPALIVE_TIMEOUT", "SECONDS", "idle keep-alive connections end after (default 75)"},
    {"send-timeout", "STOWLY_SEND_TIMEOUT", "SECONDS", "longest stall of a client reading an answer (default 60)"},
    {"max-connections", "STOWLY_MAX_CONNECTIONS", "N",
     "connections served at once (default: derived from the descriptor limit)"},
    {"body-min-rate", "STOWLY_BODY_MIN_RATE", "BYTES",
     "least average rate of a request body in bytes a second once its grace time is over: each byte buys 1/BYTES "
     "seconds, a credit of at most the grace or body timeout (default 1024; 0 turns it off)"},
    {"body-min-rate-grace", "STOWLY_BODY_MIN_RATE_GRACE", "SECONDS",
     "time from a body's start before its minimum rate applies (default 30)"},
    {"max-bodies-per-client", "STOWLY_MAX_BODIES_PER_CLIENT", "N",
     "request bodies one client address may send at once; more are answered 429 (default 8; 0: no limit)"},
    {"help", nullptr, nullptr, "print this help and exit"},
    {"version", nullptr, nullptr, "print the version and exit"},
};

// Builds the parser's view of the table. Values stay strings here, so ranges and formats are
// checked later with messages of our own. A string flag given twice in one source makes Boost
// throw, which parseOptions turns into an error.
po::options_description describe() {
  po::options_description desc("Options");
  for (const Flag& f : kFlags) {
    if (!f.value) {
      desc.add_options()(f.name, f.help);
    } else if (std::string_view(f.name) == "listen") {
      // A vector collects repeated flags. parseOptions must read it back as exactly this type,
      // since as<>() throws on any other.
      desc.add_options()(f.name, po::value<std::vector<std::string>>()->value_name(f.value), f.help);
    } else {
      desc.add_options()(f.name, po::value<std::string>()->value_name(f.value), f.help);
    }
  }
  return desc;
}

// Needs name to be present in vm: as<>() throws on a missing value, and the callers run outside
// parseOptions' try block. "30" becomes 30000 ms; the upper limit is one day, and zero is refused.
Result<std::chrono::milliseconds> seconds(const po::variables_map& vm, const char* name) {
  const auto text = vm[name].as<std::string>();
  auto v = parseInt(text, 1, 86400);
  if (!v) return makeError(fmt::format("--{}: expected whole seconds from 1 to 86400, got \"{}\"", name, text));
  return std::chrono::milliseconds(*v * 1000);
}

// Flags are spelled out: no abbreviations (a guessed "--list" would turn
// into --listen, and a flag added later could change what an abbreviation
// in someone's unit file means) and no stray words.
template <class Parser>
po::parsed_options parseStrictly(Parser parser, const po::options_description& desc) {
  // Allows zero positional words, so a stray one throws. Without it Boost would accept the word
  // and store() would skip it silently.
  static const po::positional_options_description noPositional;
  return parser.options(desc)
      .positional(noPositional)
      .style(po::command_line_style::default_style & ~po::command_line_style::allow_guessing)
      .run();
}

// Runs of separators give no empty items: ":80, [::1]:81," yields ":80" and "[::1]:81". Text made
// of separators alone yields an empty list, which leaves the flag unset.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is emptied before the next item is
      // collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last item has no separator behind it to push it out.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// Compares the scheme only, and in lower case; what follows it is not examined here.
bool isPostgresUrl(std::string_view url) { return url.starts_with("postgresql://") || url.starts_with("postgres://"); }

Result<ListenAddress> parseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return makeError(fmt::format("--listen: {} in \"{}\" (expected ADDR:PORT, [IPv6]:PORT or :PORT)", why, text));
  };
  std::string_view host;
  std::string_view port = text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 address");
    // The size is checked before the index: "[::1]" ends at its bracket and must not be read
    // beyond.
    if (close + 1 >= text.size() || text[close + 1] != ':') return bad("no port after the IPv6 address");
    // In "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // "::1:80" would split into "::1" and "80", but the 80 could as well be the address's last
    // group, so brackets are required.
    if (host.find(':') != std::string_view::npos) return bad("an IPv6 address needs brackets");
  }
  auto p = parseInt(port, 0, 65535);
  if (!p) return bad("port is not a number from 0 to 65535");
  ListenAddress out;
  out.port = static_cast<std::uint16_t>(*p);
  // A bare port also ends here, because host was never set.
  if (host.empty() || host == "*") {
    out.host = "::";
    return out;
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return bad("not an IP address");
  // Taken from the parsed address, so spellings of one address compare equal: "0:0:0:0:0:0:0:1"
  // becomes "::1".
  out.host = addr.to_string();
  return out;
}

// Works in two phases: parsing inside the try block, where Boost's exceptions become an error
// result, then conversion of whatever vm.count() finds. A bad value from a variable is reported
// under its flag's name. Help and version do not cut this short: a bad value beside them still
// fails.
Result<Options> parseOptions(int argc, const char* const argv[], const std::vector<std::string>& environment) {
  const auto desc = describe();
  po::variables_map vm;
  try {
    // Has to run before the loop below, which asks vm.count() what the command line already gave.
    po::store(parseStrictly(po::command_line_parser(argc, argv), desc), vm);
    // The environment fills only what the command line left unset.
    std::vector<std::string> fromEnv;
    for (const std::string& entry : environment) {
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string_view name(entry.data(), eq);
      std::string_view value = std::string_view(entry).substr(eq + 1);
      // An empty variable counts as unset: "STOWLY_DATA=" in an environment
      // file means no choice, not a folder without a name.
      if (value.empty()) continue;
      for (const Flag& f : kFlags) {
        // Precedence is by whole flag: a single --listen on the command line drops the entire
        // STOWLY_LISTEN list instead of adding to it.
        if (!f.env || name != f.env || vm.count(f.name)) continue;
        if (std::string_view(f.name) == "listen") {
          for (auto& item : splitList(value)) fromEnv.push_back(fmt::format("--listen={}", item));
        } else {
          // Name and value form one token, so a value with blanks or a leading dash is not read as
          // another flag.
          fromEnv.push_back(fmt::format("--{}={}", f.name, value));
        }
      }
    }
    // Unlike argc and argv, a vector has no program name in front, so its first entry is parsed
    // too. A variable listed twice gives its flag twice, an error for every flag but listen.
    if (!fromEnv.empty()) po::store(parseStrictly(po::command_line_parser(fromEnv), desc), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    return makeError(e.what());
  }

  Options o;
  o.help = vm.count("help") > 0;
  o.version = vm.count("version") > 0;
  if (vm.count("listen")) {
    // Removes the default "::" entry, so the given addresses replace it rather than join it.
    o.listen.clear();
    for (const auto& text : vm["listen"].as<std::vector<std::string>>()) {
      auto a = parseListenAddress(text);
      if (!a) return a.error();
      o.listen.push_back(*a);
    }
  }
  if (vm.count("data")) {
    o.dataDir = vm["data"].as<std::string>();
    // Empty variables were skipped above, so this catches an empty argument on the command line.
    if (o.dataDir.empty()) return makeError("--data: the folder name is empty");
    // "--data /srv" moves the themes to "/srv/themes". The --themes block comes later so that an
    // explicit folder overrides this one.
    o.themesDir = o.dataDir + "/themes";
  }
  if (vm.count("secret-file")) o.secretFile = vm["secret-file"].as<std::string>();
  if (vm.count("redis-url")) {
    // The message never repeats the URL: it may hold a password.
    auto a = utils::parseRedisUrl(vm["redis-url"].as<std::string>());
    if (!a) return makeError("--redis-url: " + a.message());
    o.redis = std::move(a.value());
  }
  if (vm.count("database-url")) {
    o.databaseUrl = vm["database-url"].as<std::string>();
    // The URL may hold a password: the message never repeats it.
    if (!isPostgresUrl(o.databaseUrl)) return makeError("--database-url: expected a postgresql:// or postgres:// URL");
  }
  if (vm.count("min-free-space")) {
    const auto text = vm["min-free-space"].as<std::string>();
    auto floor = services::SpaceFloor::parse(text);
    if (!floor)
      return makeError(fmt::format(
          "--min-free-space: expected bytes (a number, with K, M, G or T for 1024-based units) or a percentage below "
          "100 (such as 10%), got \"{}\"",
          text));
    o.minFreeSpace = *floor;
  }
  if (vm.count("themes")) {
    o.themesDir = vm["themes"].as<std::string>();
    if (o.themesDir.empty()) return makeError("--themes: the folder name is empty");
  }
  // Ties a flag to the field of the local o that it fills; the pointers are used only while o is
  // alive.
  struct TimeoutFlag {
    const char* name;
    std::chrono::milliseconds* target;
  };
  // Order decides which error is reported: with two bad timeouts, the one listed first wins.
  for (auto [name, target] :
       {TimeoutFlag{"header-timeout", &o.server.headerTimeout}, TimeoutFlag{"body-timeout", &o.server.bodyIdleTimeout},
        TimeoutFlag{"keepalive-timeout", &o.server.keepAliveTimeout},
        TimeoutFlag{"send-timeout", &o.server.sendIdleTimeout}}) {
    if (!vm.count(name)) continue;
    auto v = seconds(vm, name);
    if (!v) return v.error();
    *target = *v;
  }
  if (vm.count("body-min-rate-grace")) {
    auto v = seconds(vm, "body-min-rate-grace");
    if (!v) return v.error();
    o.server.bodyMinRateGrace = *v;
  }
  // Zero is in range here, unlike for the timeouts, because it turns the minimum rate off.
  if (vm.count("body-min-rate")) {
    const auto text = vm["body-min-rate"].as<std::string>();
    auto v = parseInt(text, 0, 1'000'000'000);
    if (!v)
      return makeError(fmt::format("--body-min-rate: expected bytes a second from 0 to 1000000000, got \"{}\"", text));
    o.server.bodyMinRate = *v;
  }
  // Zero means no limit. The range check also keeps a negative number from reaching the unsigned
  // cast.
  if (vm.count("max-bodies-per-client")) {
    const auto text = vm["max-bodies-per-client"].as<std::string>();
    auto v = parseInt(text, 0, 1'000'000);
    if (!v)
      return makeError(fmt::format("--max-bodies-per-client: expected a number from 0 to 1000000, got \"{}\"", text));
    o.server.maxBodiesPerClient = static_cast<std::size_t>(*v);
  }
  // Starts at 1: there is no value for "derive it", which is asked for by leaving the flag out.
  if (vm.count("max-connections")) {
    const auto text = vm["max-connections"].as<std::string>();
    auto v = parseInt(text, 1, 1'000'000);
    if (!v) return makeError(fmt::format("--max-connections: expected a number from 1 to 1000000, got \"{}\"", text));
    o.server.maxConnections = static_cast<std::size_t>(*v);
  }
  return o;
}

// Generated from the same table the parser uses, so a new row needs no second edit here.
std::string usageText() {
  std::ostringstream out;
  out << "Usage: stowly [options]\n"
      << "       stowly migrate --from FILE --to URL   (copy an SQLite database into an empty PostgreSQL one)\n\n"
      << "Shares a text or a file by a five-character pickup code over HTTP.\n"
      << "Each option may also come from the environment variable named beside it.\n\n";
  for (const Flag& f : kFlags) {
    std::string left = fmt::format("  --{}{}", f.name, f.value ? fmt::format(" {}", f.value) : "");
    // Pads to 32 columns but never cuts. The longest entry, "  --body-min-rate-grace SECONDS", has
    // 31 characters and keeps one blank; a longer one would run into its help text.
    out << fmt::format("{:<32}{}", left, f.help);
    if (f.env) out << fmt::format(" [{}]", f.env);
    out << '\n';
  }
  return out.str();
}

std::string versionText() { return fmt::format("stowly {}", STOWLY_VERSION); }

}  // namespace stowly::app
