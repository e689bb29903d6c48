// `stowly migrate --from FILE --to URL`: a site's records moved from its
// SQLite file to PostgreSQL. The stored files stay where they are.
#include <fmt/format.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <cstdio>

#include "main/app.hpp"
#include "store/pg_copy.hpp"
#include "store/sqlite_store.hpp"

namespace stowly::app {

namespace po = boost::program_options;

namespace {

constexpr const char* kUsage =
    "Usage: stowly migrate --from FILE --to URL\n\n"
    "Copies every share, upload session and chunk row, and the settings of an SQLite database (FILE, e.g.\n"
    "data/stowly.db) into an empty PostgreSQL database (URL, postgresql://...). Stop the service first; the\n"
    "stored files stay under the data folder.\n";

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "stowly migrate: %s\n", message.c_str());
  return status;
}

}  // namespace

int migrateCommand(int argc, const char* const argv[]) {
  po::options_description desc("Options");
  desc.add_options()("from", po::value<std::string>()->value_name("FILE"), "the SQLite database")(
      "to", po::value<std::string>()->value_name("URL"), "the PostgreSQL database")("help", "print this help");
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(argc, argv).options(desc).run(), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    return fail(2, fmt::format("{} (see stowly migrate --help)", e.what()));
  }
  if (vm.count("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!vm.count("from") || !vm.count("to"))
    return fail(2, "both --from and --to are needed (see stowly migrate --help)");
  const std::string from = vm["from"].as<std::string>();
  const std::string to = vm["to"].as<std::string>();
  // The URL may hold a password: no message repeats it.
  if (!isPostgresUrl(to)) return fail(2, "--to: expected a postgresql:// or postgres:// URL");
  if (::access(from.c_str(), R_OK) != 0) return fail(1, fmt::format("cannot read {}", from));

  auto source = db::Database::open(from, 1);
  if (!source) return fail(1, fmt::format("{}: {}", from, source.message()));
  // An older file gets the columns a current one has, as at a service start.
  if (auto m = store::SqliteStore(**source).migrate(); !m) return fail(1, fmt::format("{}: {}", from, m.message()));
  auto target = store::PgStore::open(to, 1);
  if (!target) return fail(1, target.message());
  auto copied = store::copyIntoPostgres(**source, **target);
  if (!copied) return fail(1, copied.message());
  std::printf("stowly migrate: copied %lld shares, %lld upload rows and %lld key-value rows into %s\n",
              static_cast<long long>(copied->shares), static_cast<long long>(copied->uploadRows),
              static_cast<long long>(copied->values), pg::redactUrl(to).c_str());
  return 0;
}

}  // namespace stowly::app
