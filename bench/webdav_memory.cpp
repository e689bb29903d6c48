// Puts and gets one large file through the WebDAV client against local
// WebDAV servers (rclone, Apache mod_dav) and reports throughput and the
// process's peak resident memory, which must stay flat whatever the size.
//   stowly_webdav_bench [--mib N] [--server rclone|apache]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "storage/webdav/client.hpp"
#include "storage/webdav_backend.hpp"
#include "support/webdav_server.hpp"
#include "utils/crypto.hpp"

using namespace stowly;
using namespace stowly::storage::webdav;
using test::WebdavServer;

namespace {

// A high-water mark, in KiB on Linux: it never falls, so a later line can only show the same
// figure or a higher one.
long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double mibPerSecond(std::uint64_t bytes, std::chrono::steady_clock::time_point since) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  return static_cast<double>(bytes) / (1 << 20) / s;
}

// Bytes made on the fly (the same for the same offset) and digested as they go.
class Generator {
 public:
  explicit Generator(std::uint64_t total) : left_(total) {}
  // Returns 0 when nothing is left. The object carries its position and digest from call to call,
  // so it is handed on by reference, never by copy.
  std::size_t operator()(char* buf, std::size_t cap) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_));
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((made_ + i) * 2654435761u >> 13);
    digest_.update(buf, n);
    made_ += n;
    left_ -= n;
    return n;
  }
  std::string hexDigest() { return digest_.hexDigest(); }

 private:
  std::uint64_t left_;
  std::uint64_t made_ = 0;
  utils::Sha256Stream digest_;
};

// Digests and counts the download without storing it; a sink that kept the bytes would itself
// raise the peak being measured.
class DigestSink : public ByteSink {
 public:
  bool write(std::string_view d) override {
    digest.update(d.data(), d.size());
    bytes += d.size();
    return true;
  }
  utils::Sha256Stream digest;
  std::uint64_t bytes = 0;
};

// Always returns false, so a bool function can report an error and give up in a single return
// statement. The overload below does the same for the backend's error type.
bool fail(const DavError& e) {
  std::fprintf(stderr, "%s\n", e.logText.c_str());
  return false;
}

bool fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message.c_str());
  return false;
}

// Feeds a writer the generator's bytes in 1 MiB pieces, as an upload arrives.
bool feed(storage::Writer& w, Generator& source, std::uint64_t bytes) {
  std::vector<char> buf(1 << 20);
  while (bytes > 0) {
    // The generator must have at least this many bytes left. Once it runs dry it returns 0, and
    // the loop would never reach its end.
    const std::size_t n = source(buf.data(), std::min<std::uint64_t>(buf.size(), bytes));
    // A refused write stops the feed at once; the caller then takes the reason from the writer's
    // failure().
    if (!w.write(std::string_view(buf.data(), n))) return false;
    bytes -= n;
  }
  return true;
}

// The backend: an upload of unknown length, a chunked session of 5 MiB
// chunks put together on the server, a download of the result.
bool measureBackend(const ClientConfig& config, std::uint64_t mib) {
  const std::uint64_t size = mib << 20;
  auto backend = std::make_shared<storage::WebDavBackend>(config);
  auto start = std::chrono::steady_clock::now();
  {
    // The block destroys the writer and the generator before the figures are printed, so the time
    // includes closing the upload.
    Generator source(size);
    // No length is given, so the backend has to take the upload without knowing its size
    // beforehand.
    auto w = backend->create("upload", std::nullopt);
    if (!feed(*w, source, size)) return fail(*w->failure());
    if (auto r = w->commit(); !r) return fail(r.error());
  }
  std::printf("  backend upload %llu MiB: %.1f MiB/s; peak RSS %ld KiB\n", static_cast<unsigned long long>(mib),
              mibPerSecond(size, start), peakRssKiB());
  (void)backend->remove("upload");

  storage::Session s;
  s.key = "chunked";
  s.fileSize = static_cast<std::int64_t>(size);
  s.chunkSize = 5 << 20;
  // Rounds up, so a remainder gets a chunk of its own: 12 MiB in chunks of 5 MiB makes 3 chunks,
  // and a size of zero makes none.
  s.totalChunks = (s.fileSize + s.chunkSize - 1) / s.chunkSize;
  // Shared by all the chunks, which makes its digest that of the whole file, the one the completed
  // session is compared with.
  Generator source(size);
  start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < s.totalChunks; ++i) {
    auto w = backend->writeChunk(s, i);
    // The last chunk may be shorter. With 12 MiB, chunk 2 starts at 10 MiB and gets min(5, 2) = 2
    // MiB.
    if (!feed(*w, source, static_cast<std::uint64_t>(std::min(s.chunkSize, s.fileSize - i * s.chunkSize))))
      return fail(*w->failure());
    if (auto r = w->commit(); !r) return fail(r.error());
  }
  std::printf("  backend chunks %llu MiB: %.1f MiB/s; peak RSS %ld KiB\n", static_cast<unsigned long long>(mib),
              mibPerSecond(size, start), peakRssKiB());
  // The clock starts again so that the completion is timed apart from the sending of the chunks.
  start = std::chrono::steady_clock::now();
  auto done = backend->completeSession(s, {});
  if (!done) return fail(done.error());
  // The digest returned by the completion is compared with the one taken while the chunks were
  // made.
  const bool same = done->digest == source.hexDigest();
  std::printf("  backend completion %llu MiB: %.1f MiB/s, %s; peak RSS %ld KiB\n", static_cast<unsigned long long>(mib),
              mibPerSecond(size, start), same ? "same digest" : "DIFFERENT DIGEST", peakRssKiB());
  backend->discardSession(s);
  (void)backend->remove("chunked");
  return same;
}

// Known-length put, get, chunked put, get; false when a step fails or the
// bytes come back different.
bool measure(WebdavServer::Kind kind, std::uint64_t mib) {
  const std::uint64_t size = mib << 20;
  // The server belongs to this call and goes away when it returns, so the kinds are measured one
  // after another and never side by side.
  WebdavServer server({kind, false});
  std::printf("%s up; peak RSS %ld KiB\n", WebdavServer::name(kind).c_str(), peakRssKiB());
  ClientConfig config;
  config.url = server.url();
  config.username = server.username();
  config.password = server.password();
  config.rootPath = "bench";
  auto client = Client::open(config);
  if (!client) return fail(client.error());

  bool same = true;
  // Both passes use the name "big", so each removes the file before the next one starts. The first
  // put states its size, the second does not.
  for (const bool chunked : {false, true}) {
    const char* how = chunked ? "chunked put" : "put";
    auto start = std::chrono::steady_clock::now();
    Generator source(size);
    // putStream wants a source that returns an optional count, so the lambda wraps the generator;
    // it captures by reference to keep the digest in this source.
    auto put = chunked ? (*client)->putStream(
                             "big", [&](char* b, std::size_t c) -> std::optional<std::size_t> { return source(b, c); })
                       : (*client)->put("big", size, std::ref(source));
    if (!put) return fail(put.error());
    std::printf("  %s %llu MiB: %.1f MiB/s; peak RSS %ld KiB\n", how, static_cast<unsigned long long>(mib),
                mibPerSecond(size, start), peakRssKiB());

    start = std::chrono::steady_clock::now();
    DigestSink sink;
    auto got = (*client)->get("big", std::nullopt, sink);
    if (!got) return fail(got.error());
    const bool ok = sink.bytes == size && sink.digest.hexDigest() == source.hexDigest();
    // Differing bytes are remembered but do not stop the run, so the remaining figures are still
    // printed; a failed request does end it.
    same = same && ok;
    std::printf("  get %llu MiB: %.1f MiB/s, %s; peak RSS %ld KiB\n", static_cast<unsigned long long>(mib),
                mibPerSecond(size, start), ok ? "same bytes" : "DIFFERENT BYTES", peakRssKiB());
    if (auto removed = (*client)->remove("big"); !removed) return fail(removed.error());
  }
  // The backend is measured first in the expression, so it runs even when the comparison above has
  // already failed.
  return measureBackend(config, mib) && same;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::vector<WebdavServer::Kind> kinds = {WebdavServer::Kind::Rclone, WebdavServer::Kind::Apache};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) mib = std::stoull(argv[++i]);
    if (!std::strcmp(argv[i], "--server") && i + 1 < argc) {
      const std::string name = argv[++i];
      // Replaces the default pair with one server. A name other than "apache" selects rclone.
      kinds = {name == "apache" ? WebdavServer::Kind::Apache : WebdavServer::Kind::Rclone};
    }
  }
  // All the chosen servers are checked before the first measurement, so a missing one ends the run
  // with 2 at the start and not halfway through.
  for (auto kind : kinds) {
    if (auto reason = WebdavServer::unavailableReason(kind)) {
      std::fprintf(stderr, "cannot start %s: %s\n", WebdavServer::name(kind).c_str(), reason->c_str());
      return 2;
    }
  }
  std::printf("before any server; peak RSS %ld KiB\n", peakRssKiB());
  bool ok = true;
  // measure() stands before ok, so a failure with one server does not keep the next from being
  // measured.
  for (auto kind : kinds) ok = measure(kind, mib) && ok;
  return ok ? 0 : 1;
}
