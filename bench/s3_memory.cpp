// Puts and gets one large object through the S3 client against a local Swift
// store and reports throughput and the process's peak resident memory, which
// must stay flat whatever the object's size.
//   stowly_s3_bench [--mib N] [--v4] [--part-mib N]
// With --serve it only starts the store for the service's benchmarks: one
// line of JSON (endpoint, bucket, keys) on stdout, then the store runs until
// stdin closes.
//   stowly_s3_bench --serve
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "storage/s3/client.hpp"
#include "support/swift_store.hpp"
#include "utils/crypto.hpp"

using namespace stowly;
using namespace stowly::storage::s3;

namespace {

// On Linux ru_maxrss is in KiB. It is a high-water mark that never falls, so each printed figure
// covers everything the process has done up to then.
long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The same bytes for the same offset, made on the fly.
class Generator {
 public:
  explicit Generator(std::uint64_t total) : total_(total) {}
  // Fills at most cap bytes and returns 0 once the total has been made. Offset and digest advance
  // with each call, so callers pass the object through std::ref; a copy would leave this one's
  // digest empty.
  std::size_t operator()(char* buf, std::size_t cap) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, total_ - offset_));
    // The byte depends on its offset alone, not on how the reads are cut. Offset 1 gives
    // 2654435761 >> 13 = 324027, whose low byte is 187.
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((offset_ + i) * 2654435761u >> 13);
    digest_.update(buf, n);
    offset_ += n;
    return n;
  }
  std::string hexDigest() { return digest_.hexDigest(); }

 private:
  std::uint64_t total_;
  std::uint64_t offset_ = 0;
  utils::Sha256Stream digest_;
};

// Hashes and counts what arrives and keeps none of it, so a downloaded object adds nothing to the
// memory being measured.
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

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024, partMib = 16;
  SignatureVersion version = SignatureVersion::V2;
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--serve")) serve = true;
    if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) mib = std::stoull(argv[++i]);
    if (!std::strcmp(argv[i], "--part-mib") && i + 1 < argc) partMib = std::stoull(argv[++i]);
    if (!std::strcmp(argv[i], "--v4")) version = SignatureVersion::V4;
  }
  // Checked before the store is constructed; the exit code 2 sets a machine without Swift apart
  // from a failed run, which returns 1.
  if (auto reason = test::SwiftStore::unavailableReason()) {
    std::fprintf(stderr, "cannot start Swift: %s\n", reason->c_str());
    return 2;
  }
  const std::uint64_t size = mib << 20;
  test::SwiftStore store;
  store.createBucket("bench");
  if (serve) {
    std::printf(R"({"endpoint":"%s","bucket":"bench","access_key":"%s","secret_key":"%s","region":"%s"})"
                "\n",
                store.endpoint().c_str(), store.accessKey().c_str(), store.secretKey().c_str(), store.region().c_str());
    // Output to a pipe is buffered in full, so without the flush the reader would wait for the
    // line while this process waits on stdin.
    std::fflush(stdout);
    char buf[256];
    // Input is read and dropped until end of file; the return then destroys the store.
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    return 0;
  }
  // The baseline that the later peaks are compared with, taken before the client exists.
  std::printf("store up; peak RSS %ld KiB\n", peakRssKiB());

  ClientConfig config;
  config.endpointUrl = store.endpoint();
  config.bucket = "bench";
  config.credentials = {store.accessKey(), store.secretKey(), ""};
  config.signatureVersion = version;
  auto client = Client::open(config);
  // The comma operator prints the message and then yields 1 as the exit code; the steps below fail
  // in the same way.
  if (!client) return std::fprintf(stderr, "%s\n", client.error().logText.c_str()), 1;

  auto start = std::chrono::steady_clock::now();
  Generator source(size);
  auto put = (*client)->putObject("big", size, std::ref(source));
  if (!put) return std::fprintf(stderr, "%s\n", put.error().logText.c_str()), 1;
  std::printf("put %llu MiB: %.1f MiB/s; peak RSS %ld KiB\n", static_cast<unsigned long long>(mib),
              mib / seconds(start), peakRssKiB());

  start = std::chrono::steady_clock::now();
  DigestSink sink;
  auto got = (*client)->getObject("big", std::nullopt, sink);
  if (!got) return std::fprintf(stderr, "%s\n", got.error().logText.c_str()), 1;
  // The source's digest is complete only after the put has drawn all its bytes, so it is read here
  // and not earlier. The byte count is compared as well as the digest.
  const bool same = sink.bytes == size && sink.digest.hexDigest() == source.hexDigest();
  std::printf("get %llu MiB: %.1f MiB/s, %s; peak RSS %ld KiB\n", static_cast<unsigned long long>(mib),
              mib / seconds(start), same ? "same bytes" : "DIFFERENT BYTES", peakRssKiB());
  (void)(*client)->deleteObject("big");

  start = std::chrono::steady_clock::now();
  auto upload = (*client)->createMultipartUpload("parts");
  if (!upload) return std::fprintf(stderr, "%s\n", upload.error().logText.c_str()), 1;
  // One generator serves all the parts, so each part carries on where the one before stopped and
  // together they form one stream of bytes.
  Generator parted(size);
  std::vector<CompletedPart> parts;
  // Part numbers start at 1 and the last part takes what is left: 40 MiB in parts of 16 makes
  // offsets 0, 16 and 32 MiB with lengths 16, 16 and 8.
  for (std::uint64_t offset = 0, n = 1; offset < size; offset += partMib << 20, ++n) {
    const std::uint64_t length = std::min<std::uint64_t>(partMib << 20, size - offset);
    auto etag = (*client)->uploadPart("parts", *upload, static_cast<int>(n), length, std::ref(parted));
    if (!etag) return std::fprintf(stderr, "%s\n", etag.error().logText.c_str()), 1;
    // Completing the upload needs each part's number together with the etag its upload returned,
    // in ascending order.
    parts.push_back({static_cast<int>(n), *etag});
  }
  auto done = (*client)->completeMultipartUpload("parts", *upload, parts);
  if (!done) return std::fprintf(stderr, "%s\n", done.error().logText.c_str()), 1;
  std::printf("multipart put %llu MiB in %zu parts: %.1f MiB/s; peak RSS %ld KiB\n",
              static_cast<unsigned long long>(mib), parts.size(), mib / seconds(start), peakRssKiB());
  (void)(*client)->deleteObject("parts");
  // Failed requests have already returned 1, so what remains to decide here is whether the
  // downloaded object matched.
  return same ? 0 : 1;
}
