#include "storage/webdav_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "common/messages.hpp"
#include "utils/crypto.hpp"

namespace stowly::storage {

namespace {

// Bytes held between the thread that receives an upload and the one that
// sends it on: enough to keep both busy, never more.
constexpr std::size_t kPipeBytes = 1 << 20;

// Hands bytes from one thread (the upload being received) to another (the
// PUT pulling its body), blocking each while the other catches up.
class Pipe {
 public:
  // False once the reader has stopped taking bytes.
  bool push(std::string_view data) {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      changed_.wait(lock, [&] { return closed_ || buf_.size() - head_ < kPipeBytes; });
      if (closed_) return false;
      if (head_ > 0) {
        buf_.erase(0, head_);
        head_ = 0;
      }
      const std::size_t n = std::min(kPipeBytes - buf_.size(), data.size());
      buf_.append(data.data(), n);
      data.remove_prefix(n);
      changed_.notify_all();
    }
    return true;
  }
  // No more bytes: the body is whole, or the writer gave up on it.
  void end(bool whole) {
    std::lock_guard lock(mu_);
    ended_ = true;
    whole_ = whole;
    changed_.notify_all();
  }
  // Up to cap bytes; 0 once the whole body was read; nothing when the
  // writer gave up.
  std::optional<std::size_t> pull(char* out, std::size_t cap) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ended_ || buf_.size() > head_; });
    if (buf_.size() > head_) {
      const std::size_t n = std::min(cap, buf_.size() - head_);
      std::memcpy(out, buf_.data() + head_, n);
      head_ += n;
      changed_.notify_all();
      return n;
    }
    if (whole_) return 0;
    return std::nullopt;
  }
  // The reader is done, whatever it read.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string buf_;
  std::size_t head_ = 0;
  bool ended_ = false;
  bool whole_ = false;
  bool closed_ = false;
};

// An object sent to the server as its bytes arrive: a PUT on a thread of
// its own pulls them through a pipe, so memory stays bounded whatever the
// size. Without a length the body goes with chunked transfer coding, which
// rclone and Apache both take.
class DavWriter final : public Writer {
 public:
  // With a place, the bytes go to key and are renamed there once whole, so
  // that what is at place is never a part of a file.
  DavWriter(std::shared_ptr<WebDavBackend> b, std::string key, std::optional<std::int64_t> length,
            std::string place = {})
      : b_(std::move(b)), key_(std::move(key)), place_(std::move(place)), length_(length) {}
  ~DavWriter() override {
    if (!committed_) abort();
  }
  bool write(std::string_view data) override {
    written_ += static_cast<std::int64_t>(data.size());
    if (failure_) return false;
    if (length_ && written_ > *length_) {
      abort();
      fail(makeError(ErrorKind::Internal, fmt::format("{}: more than the {} bytes announced", key_, *length_)));
      return false;
    }
    if (!started_ && !start()) return false;
    if (!pipe_.push(data)) {
      // The PUT ended early: its answer says why.
      join();
      if (!failure_) fail(makeError(ErrorKind::Internal, key_ + ": the upload ended early"));
      return false;
    }
    return true;
  }
  std::int64_t written() const override { return written_; }
  const std::optional<Error>& failure() const override { return failure_; }
  Result<std::string> commit() override {
    if (failure_) return *failure_;
    if (committed_) return etag_;
    if (length_ && written_ != *length_) {
      abort();
      return fail(makeError(ErrorKind::Internal, fmt::format("{}: {} of {} bytes", key_, written_, *length_)));
    }
    if (!started_ && !start()) return *failure_;
    pipe_.end(true);
    join();
    if (failure_) return *failure_;
    if (!place_.empty()) {
      auto c = b_->lease();
      if (!c) return fail(c.error());
      if (auto moved = (*c)->move(key_, place_); !moved) {
        (void)(*c)->remove(key_);
        return fail(fromDav(moved.error()));
      }
    }
    committed_ = true;
    return etag_;
  }
  void abort() override {
    if (committed_ || !started_ || aborted_) return;
    aborted_ = true;
    pipe_.end(false);
    // A cut PUT is deleted by the client; one that had all its bytes
    // before the writer gave up is whole on the server and goes here.
    if (joinQuietly()) (void)b_->remove(key_);
  }

 private:
  bool start() {
    started_ = true;
    auto c = b_->lease();
    if (!c) {
      fail(c.error());
      return false;
    }
    lease_.emplace(std::move(*c));
    thread_ = std::thread([this] {
      auto& client = *lease_;
      if (length_) {
        webdav::ByteSource source = [this](char* out, std::size_t cap) { return pipe_.pull(out, cap).value_or(0); };
        result_.emplace(client->put(key_, static_cast<std::uint64_t>(*length_), source));
      } else {
        webdav::StreamSource source = [this](char* out, std::size_t cap) { return pipe_.pull(out, cap); };
        result_.emplace(client->putStream(key_, source));
      }
      pipe_.close();
    });
    return true;
  }
  // Waits for the PUT; true when it succeeded.
  bool joinQuietly() {
    if (thread_.joinable()) thread_.join();
    lease_.reset();
    return result_ && result_->ok();
  }
  void join() {
    if (joinQuietly()) {
      etag_ = **result_;
    } else if (result_ && !failure_) {
      fail(fromDav(result_->error()));
    }
  }
  Error fail(Error e) {
    failure_ = e;
    return e;
  }

  std::shared_ptr<WebDavBackend> b_;
  std::string key_;
  std::string place_;
  std::optional<std::int64_t> length_;
  Pipe pipe_;
  std::optional<WebDavBackend::Lease> lease_;
  std::thread thread_;
  std::optional<webdav::DavResult<std::string>> result_;
  std::string etag_;
  std::int64_t written_ = 0;
  std::optional<Error> failure_;
  bool started_ = false;
  bool committed_ = false;
  bool aborted_ = false;
};

class DigestSink final : public ByteSink {
 public:
  explicit DigestSink(ByteSink& next) : next_(next) {}
  bool write(std::string_view d) override {
    digest.update(d.data(), d.size());
    size += static_cast<std::int64_t>(d.size());
    return next_.write(d);
  }
  utils::Sha256Stream digest;
  std::int64_t size = 0;

 private:
  ByteSink& next_;
};

// Each chunk is a file in a folder beside the final file's place.
std::string chunkFolder(const Session& s) { return s.key + ".chunks"; }
std::string chunkKey(const Session& s, std::int64_t index) { return fmt::format("{}/{}", chunkFolder(s), index); }
// Where a chunk's bytes go while they arrive: the same chunk may be sent
// twice at once, and the copy that fails must not take the other with it.
std::string chunkPartKey(const Session& s, std::int64_t index) {
  return fmt::format("{}/{}.{}.part", chunkFolder(s), index, utils::UUID());
}

std::int64_t chunkBytes(const Session& s, std::int64_t index) {
  return std::clamp<std::int64_t>(s.fileSize - index * s.chunkSize, 0, s.chunkSize);
}

}  // namespace

Error fromDav(const webdav::DavError& e) {
  logLine("WebDAV 存储: " + e.logText);
  switch (e.kind) {
    case webdav::ErrorKind::NotFound:
      return makeError(ErrorKind::NotFound, std::string(msg::kFileNotFound));
    case webdav::ErrorKind::Aborted:
      return makeError(ErrorKind::Internal, e.logText);
    default:
      // Down, refusing, or misconfigured: the server cannot be used now.
      return makeError(ErrorKind::Unavailable, std::string(msg::kStorageUnavailable));
  }
}

WebDavBackend::WebDavBackend(webdav::ClientConfig config) : config_(std::move(config)) {}

WebDavBackend::~WebDavBackend() = default;

Result<WebDavBackend::Lease> WebDavBackend::lease() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  auto c = webdav::Client::open(config_);
  if (!c) return fromDav(c.error());
  return Lease(this, std::move(*c));
}

void WebDavBackend::giveBack(std::unique_ptr<webdav::Client> c) {
  std::lock_guard lock(mu_);
  if (idle_.size() < 16) idle_.push_back(std::move(c));
}

std::unique_ptr<Writer> WebDavBackend::create(const std::string& key, std::optional<std::int64_t> length) {
  return std::make_unique<DavWriter>(shared_from_this(), key, length);
}

Result<Readable> WebDavBackend::open(const std::string& key) {
  auto c = lease();
  if (!c) return c.error();
  auto info = (*c)->stat(key);
  if (!info) return fromDav(info.error());
  if (info->collection) return makeError(ErrorKind::NotFound, std::string(msg::kFileNotFound));
  Readable r;
  r.size = static_cast<std::int64_t>(info->size);
  r.stream = [self = shared_from_this(), key](std::int64_t offset, std::int64_t length, ByteSink& out) -> Result<void> {
    if (length <= 0) return {};
    auto c = self->lease();
    if (!c) return c.error();
    webdav::ByteRange range{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(offset + length - 1)};
    auto got = (*c)->get(key, range, out);
    if (!got) return fromDav(got.error());
    return {};
  };
  return r;
}

Result<void> WebDavBackend::remove(const std::string& key) {
  auto c = lease();
  if (!c) return c.error();
  auto r = (*c)->remove(key);
  if (!r && r.error().kind != webdav::ErrorKind::NotFound) return fromDav(r.error());
  // Each upload has a folder of its own; once empty it goes too, or the
  // server would keep one empty folder for every file ever shared.
  if (const auto slash = key.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string folder = key.substr(0, slash);
    if (auto n = (*c)->countChildren(folder); n && *n == 0) (void)(*c)->removeCollection(folder);
  }
  return {};
}

Result<void> WebDavBackend::probe() {
  auto c = lease();
  if (!c) return c.error();
  // The administrator checking a configuration needs the server's own
  // answer (it never carries the password).
  if (auto r = (*c)->probe(); !r) return makeError(ErrorKind::Unavailable, r.error().logText);
  return {};
}

std::unique_ptr<Writer> WebDavBackend::writeChunk(const Session& s, std::int64_t index) {
  return std::make_unique<DavWriter>(shared_from_this(), chunkPartKey(s, index), chunkBytes(s, index),
                                     chunkKey(s, index));
}

Result<Assembled> WebDavBackend::completeSession(const Session& s, const std::vector<std::string>&) {
  // The chunks come down one after the other and go up as one file, digested
  // on the way. They stay until the service discards the session, so a
  // completion that fails after this can be tried again.
  DavWriter whole(shared_from_this(), s.key, s.fileSize);
  DigestSink digest(whole);
  {
    auto c = lease();
    if (!c) return c.error();
    for (std::int64_t i = 0; i < s.totalChunks; ++i) {
      auto got = (*c)->get(chunkKey(s, i), std::nullopt, digest);
      if (whole.failure()) return *whole.failure();
      if (!got) return fromDav(got.error());
    }
  }
  if (digest.size != s.fileSize)
    return makeError(ErrorKind::Internal,
                     fmt::format("{}: the chunks hold {} of {} bytes", chunkFolder(s), digest.size, s.fileSize));
  auto done = whole.commit();
  if (!done) return done.error();
  return Assembled{digest.digest.hexDigest(), digest.size};
}

std::vector<std::int64_t> WebDavBackend::lostChunks(const Session& s) {
  std::vector<std::int64_t> lost;
  auto c = lease();
  if (!c) return lost;
  for (std::int64_t i = 0; i < s.totalChunks; ++i) {
    auto info = (*c)->stat(chunkKey(s, i));
    // A server that does not answer says nothing about the chunk.
    if (!info) {
      if (info.error().kind == webdav::ErrorKind::NotFound) lost.push_back(i);
      continue;
    }
    if (info->collection || static_cast<std::int64_t>(info->size) != chunkBytes(s, i)) {
      (void)(*c)->remove(chunkKey(s, i));
      lost.push_back(i);
    }
  }
  return lost;
}

void WebDavBackend::discardSession(const Session& s) {
  auto c = lease();
  if (!c) return;
  auto r = (*c)->removeCollection(chunkFolder(s));
  if (!r && r.error().kind != webdav::ErrorKind::NotFound) (void)fromDav(r.error());
}

}  // namespace stowly::storage
