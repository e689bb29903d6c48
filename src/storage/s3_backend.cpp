#include "storage/s3_backend.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/log.hpp"
#include "common/messages.hpp"
#include "utils/crypto.hpp"

namespace stowly::storage {

namespace {

// Parts of a single upload; the store's smallest part is 5 MiB.
constexpr std::size_t kPartBytes = 8 << 20;
constexpr std::int64_t kMinPartBytes = 5 << 20;
constexpr std::string_view kObjectsMode = "objects";
constexpr std::chrono::seconds kMaxLink{7 * 24 * 3600};

s3::ByteSource sourceOf(std::string_view data) {
  return [data, pos = std::size_t{0}](char* out, std::size_t cap) mutable {
    const std::size_t n = std::min(cap, data.size() - pos);
    std::memcpy(out, data.data() + pos, n);
    pos += n;
    return n;
  };
}

// A local file of bytes on their way to the store, removed when done.
class Spool {
 public:
  explicit Spool(const std::string& dir) {
    ::mkdir(dir.c_str(), 0700);
    path_ = dir + "/stowly-spool-XXXXXX";
    fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
    if (fd_) ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  }
  ~Spool() {
    if (fd_) ::unlink(path_.c_str());
  }
  bool ok() const { return static_cast<bool>(fd_); }
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
      size_ += n;
    }
    return true;
  }
  std::int64_t size() const { return size_; }
  s3::ByteSource source(std::int64_t from = 0) {
    return [this, off = static_cast<off_t>(from)](char* out, std::size_t cap) mutable -> std::size_t {
      for (;;) {
        ssize_t n = ::pread(fd_.get(), out, cap, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        off += n;
        return static_cast<std::size_t>(n);
      }
    };
  }

 private:
  std::string path_;
  UniqueFd fd_;
  std::int64_t size_ = 0;
};

class DigestSink final : public ByteSink {
 public:
  explicit DigestSink(ByteSink* next = nullptr) : next_(next) {}
  bool write(std::string_view d) override {
    digest.update(d.data(), d.size());
    size += static_cast<std::int64_t>(d.size());
    return !next_ || next_->write(d);
  }
  utils::Sha256Stream digest;
  std::int64_t size = 0;

 private:
  ByteSink* next_;
};

class SpoolSink final : public ByteSink {
 public:
  explicit SpoolSink(Spool& s) : s_(s) {}
  bool write(std::string_view d) override { return s_.write(d); }

 private:
  Spool& s_;
};

std::string chunkKey(const Session& s, std::int64_t index) { return fmt::format("{}.chunks/{}", s.key, index); }

// Puts a spooled file as the object at key: one request when small, 8 MiB
// parts otherwise.
Result<std::string> putSpool(S3Backend& b, const std::string& key, Spool& spool) {
  auto c = b.lease();
  if (!c) return c.error();
  auto& client = *c;
  if (spool.size() <= static_cast<std::int64_t>(kPartBytes)) {
    auto r = client->putObject(key, static_cast<std::uint64_t>(spool.size()), spool.source());
    if (!r) return fromS3(r.error());
    return *r;
  }
  auto id = client->createMultipartUpload(key);
  if (!id) return fromS3(id.error());
  std::vector<s3::CompletedPart> parts;
  for (std::int64_t off = 0; off < spool.size(); off += static_cast<std::int64_t>(kPartBytes)) {
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(kPartBytes), spool.size() - off);
    auto tag = client->uploadPart(key, *id, static_cast<int>(parts.size() + 1), static_cast<std::uint64_t>(n),
                                  spool.source(off));
    if (!tag) {
      (void)client->abortMultipartUpload(key, *id);
      return fromS3(tag.error());
    }
    parts.push_back({static_cast<int>(parts.size() + 1), *tag});
  }
  auto done = client->completeMultipartUpload(key, *id, parts);
  if (!done) {
    (void)client->abortMultipartUpload(key, *id);
    return fromS3(done.error());
  }
  return *done;
}

// A single upload: up as it arrives, in parts once it outgrows one.
class S3Writer final : public Writer {
 public:
  S3Writer(S3Backend& b, std::string key) : b_(b), key_(std::move(key)) {}
  ~S3Writer() override {
    if (!committed_) abort();
  }
  bool write(std::string_view data) override {
    written_ += static_cast<std::int64_t>(data.size());
    if (failure_) return false;
    buf_.append(data);
    if (buf_.size() >= kPartBytes) return flush();
    return true;
  }
  std::int64_t written() const override { return written_; }
  const std::optional<Error>& failure() const override { return failure_; }
  Result<std::string> commit() override {
    if (failure_) return *failure_;
    auto c = b_.lease();
    if (!c) return fail(c.error());
    if (uploadId_.empty()) {
      auto r = (*c)->putObject(key_, buf_.size(), sourceOf(buf_));
      if (!r) return fail(fromS3(r.error()));
      committed_ = true;
      return *r;
    }
    if (!buf_.empty() && !flush()) return *failure_;
    auto r = (*c)->completeMultipartUpload(key_, uploadId_, parts_);
    if (!r) return fail(fromS3(r.error()));
    committed_ = true;
    return *r;
  }
  void abort() override {
    if (uploadId_.empty() || committed_) return;
    if (auto c = b_.lease()) (void)(*c)->abortMultipartUpload(key_, uploadId_);
    uploadId_.clear();
  }

 private:
  bool flush() {
    auto c = b_.lease();
    if (!c) return fail(c.error()), false;
    if (uploadId_.empty()) {
      auto id = (*c)->createMultipartUpload(key_);
      if (!id) return fail(fromS3(id.error())), false;
      uploadId_ = *id;
    }
    const int number = static_cast<int>(parts_.size() + 1);
    auto tag = (*c)->uploadPart(key_, uploadId_, number, buf_.size(), sourceOf(buf_));
    if (!tag) return fail(fromS3(tag.error())), false;
    parts_.push_back({number, *tag});
    buf_.clear();
    return true;
  }
  Error fail(Error e) {
    failure_ = e;
    return e;
  }

  S3Backend& b_;
  std::string key_;
  std::string buf_;
  std::string uploadId_;
  std::vector<s3::CompletedPart> parts_;
  std::int64_t written_ = 0;
  std::optional<Error> failure_;
  bool committed_ = false;
};

// One chunk, spooled then sent as a part of the session's multipart upload,
// or as an object of its own.
class S3ChunkWriter final : public Writer {
 public:
  S3ChunkWriter(S3Backend& b, Session s, std::int64_t index, std::string spoolDir)
      : b_(b), s_(std::move(s)), index_(index), spool_(spoolDir) {
    if (!spool_.ok()) failure_ = makeError(ErrorKind::StorageFull, "spool file: " + std::string(std::strerror(errno)));
  }
  bool write(std::string_view data) override {
    written_ += static_cast<std::int64_t>(data.size());
    if (failure_) return false;
    if (!spool_.write(data)) {
      failure_ = makeError(errno == ENOSPC ? ErrorKind::StorageFull : ErrorKind::Internal,
                           "spool file: " + std::string(std::strerror(errno)));
      return false;
    }
    return true;
  }
  std::int64_t written() const override { return written_; }
  const std::optional<Error>& failure() const override { return failure_; }
  Result<std::string> commit() override {
    if (failure_) return *failure_;
    auto c = b_.lease();
    if (!c) return c.error();
    const auto size = static_cast<std::uint64_t>(spool_.size());
    if (s_.state == kObjectsMode) {
      auto r = (*c)->putObject(chunkKey(s_, index_), size, spool_.source());
      if (!r) return fromS3(r.error());
      return *r;
    }
    auto r = (*c)->uploadPart(s_.key, s_.state, static_cast<int>(index_ + 1), size, spool_.source());
    if (!r) return fromS3(r.error());
    return *r;
  }
  void abort() override {}

 private:
  S3Backend& b_;
  Session s_;
  std::int64_t index_;
  Spool spool_;
  std::int64_t written_ = 0;
  std::optional<Error> failure_;
};

}  // namespace

Error fromS3(const s3::S3Error& e) {
  logLine("对象存储: " + e.logText);
  switch (e.kind) {
    case s3::ErrorKind::NotFound:
      return makeError(ErrorKind::NotFound, std::string(msg::kFileNotFound));
    case s3::ErrorKind::Aborted:
      return makeError(ErrorKind::Internal, e.logText);
    default:
      // Down, refusing, or misconfigured: the store cannot be used now.
      return makeError(ErrorKind::Unavailable, std::string(msg::kStorageUnavailable));
  }
}

S3Backend::S3Backend(S3Settings settings, const Clock& clock) : settings_(std::move(settings)), clock_(clock) {}

S3Backend::~S3Backend() = default;

Result<S3Backend::Lease> S3Backend::lease() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  auto c = s3::Client::open(settings_.client, clock_);
  if (!c) return fromS3(c.error());
  return Lease(this, std::move(*c));
}

void S3Backend::giveBack(std::unique_ptr<s3::Client> c) {
  std::lock_guard lock(mu_);
  if (idle_.size() < 16) idle_.push_back(std::move(c));
}

std::unique_ptr<Writer> S3Backend::create(const std::string& key, std::optional<std::int64_t>) {
  return std::make_unique<S3Writer>(*this, key);
}

Result<Readable> S3Backend::open(const std::string& key) {
  auto c = lease();
  if (!c) return c.error();
  auto info = (*c)->headObject(key);
  if (!info) return fromS3(info.error());
  Readable r;
  r.size = static_cast<std::int64_t>(info->size);
  r.stream = [this, key](std::int64_t offset, std::int64_t length, ByteSink& out) -> Result<void> {
    if (length <= 0) return {};
    auto c = lease();
    if (!c) return c.error();
    s3::ByteRange range{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(offset + length - 1)};
    auto got = (*c)->getObject(key, range, out);
    if (!got) return fromS3(got.error());
    return {};
  };
  return r;
}

Result<void> S3Backend::remove(const std::string& key) {
  auto c = lease();
  if (!c) return c.error();
  auto r = (*c)->deleteObject(key);
  if (!r && r.error().kind != s3::ErrorKind::NotFound) return fromS3(r.error());
  return {};
}

Result<std::optional<std::string>> S3Backend::link(const std::string& key, const std::string& contentDisposition,
                                                   std::chrono::seconds validFor) {
  if (settings_.proxyDownloads) return std::optional<std::string>();
  auto c = lease();
  if (!c) return c.error();
  // The store refuses links longer than seven days.
  const auto seconds = std::clamp<std::int64_t>(std::min(validFor, kMaxLink).count(), 1, kMaxLink.count());
  auto url = (*c)->presignGet(key, seconds, contentDisposition);
  if (!url) return fromS3(url.error());
  return std::optional<std::string>(*url);
}

Result<void> S3Backend::probe() {
  const std::string key = ".stowly-probe/" + utils::UUID();
  auto c = lease();
  if (!c) return c.error();
  // The administrator checking a configuration needs the store's own
  // answer (it never carries a secret).
  auto failed = [](const s3::S3Error& e) { return makeError(ErrorKind::Unavailable, e.logText); };
  if (auto r = (*c)->putObject(key, 5, sourceOf("probe")); !r) return failed(r.error());
  DigestSink got;
  auto r = (*c)->getObject(key, std::nullopt, got);
  (void)(*c)->deleteObject(key);
  if (!r) return failed(r.error());
  if (got.size != 5) return makeError(ErrorKind::Unavailable, "the object read back differs from the one written");
  return {};
}

Result<std::string> S3Backend::beginSession(const Session& s) {
  if (s.chunkSize < kMinPartBytes || s.totalChunks == 0) return std::string(kObjectsMode);
  auto c = lease();
  if (!c) return c.error();
  auto id = (*c)->createMultipartUpload(s.key);
  if (!id) return fromS3(id.error());
  return *id;
}

std::unique_ptr<Writer> S3Backend::writeChunk(const Session& s, std::int64_t index) {
  return std::make_unique<S3ChunkWriter>(*this, s, index, settings_.spoolDir);
}

Result<Assembled> S3Backend::completeSession(const Session& s, const std::vector<std::string>& tags) {
  if (s.state != kObjectsMode) {
    std::vector<s3::CompletedPart> parts;
    for (std::int64_t i = 0; i < s.totalChunks; ++i)
      parts.push_back({static_cast<int>(i + 1), i < static_cast<std::int64_t>(tags.size()) ? tags[i] : ""});
    auto c = lease();
    if (!c) return c.error();
    auto done = (*c)->completeMultipartUpload(s.key, s.state, parts);
    if (!done) return fromS3(done.error());
    // The digest needs the bytes: read back once from the store.
    DigestSink digest;
    auto read = (*c)->getObject(s.key, std::nullopt, digest);
    if (!read) return fromS3(read.error());
    return Assembled{digest.digest.hexDigest(), digest.size};
  }
  // Small chunks: put together here, digested on the way, then sent up.
  Spool spool(settings_.spoolDir);
  if (!spool.ok()) return makeError(ErrorKind::StorageFull, "spool file");
  SpoolSink toSpool(spool);
  DigestSink digest(&toSpool);
  {
    auto c = lease();
    if (!c) return c.error();
    for (std::int64_t i = 0; i < s.totalChunks; ++i) {
      auto r = (*c)->getObject(chunkKey(s, i), std::nullopt, digest);
      if (!r) return fromS3(r.error());
    }
  }
  if (auto r = putSpool(*this, s.key, spool); !r) return r.error();
  discardSession(s);
  return Assembled{digest.digest.hexDigest(), digest.size};
}

void S3Backend::discardSession(const Session& s) {
  auto c = lease();
  if (!c) return;
  if (s.state == kObjectsMode) {
    for (std::int64_t i = 0; i < s.totalChunks; ++i) (void)(*c)->deleteObject(chunkKey(s, i));
    return;
  }
  if (!s.state.empty()) (void)(*c)->abortMultipartUpload(s.key, s.state);
}

}  // namespace stowly::storage
