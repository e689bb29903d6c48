/*
 * Keeps files as objects in an S3-compatible store. Each operation leases a client from a small
 * pool, and store errors pass through fromS3, which logs the detail and hands callers a general
 * error; probe alone reports the store's own text. Uploads go up through S3Writer in memory-held
 * parts, while chunked sessions spool each chunk to disk and send it either as a multipart part or
 * as an object of its own, depending on the session's state string. Downloads run as one ranged
 * GET or, when long enough and the shared budget allows, through PartedDownload's worker threads.
 */
#include "storage/s3_backend.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "common/messages.hpp"
#include "utils/crypto.hpp"

namespace stowly::storage {

namespace {

// Parts of a single upload; the store's smallest part is 5 MiB.
constexpr std::size_t kPartBytes = 8 << 20;
// A multipart upload accepts a smaller part only as its last one, so beginSession compares the
// session's chunk size with this.
constexpr std::int64_t kMinPartBytes = 5 << 20;
// Stored as a session's state in place of an upload ID. The later steps compare against it to
// learn which way the chunks were kept.
constexpr std::string_view kObjectsMode = "objects";
// 604800 seconds, the same limit that the signer enforces.
constexpr std::chrono::seconds kMaxLink{7 * 24 * 3600};

// Room for one part's bytes, mapped on its own so that it goes back to the
// system when done: the allocator would keep a freed block of this size in
// the arena of every thread that had one. A page costs memory only once
// bytes reach it.
class Room {
 public:
  Room() = default;
  explicit Room(std::size_t capacity) {
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not as null. The Room then stays empty, and owners find
    // out by testing it as a bool.
    if (p == MAP_FAILED) return;
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
  }
  Room(Room&& o) noexcept : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
  // Swaps, so the old mapping passes to the other Room and is unmapped when that one is destroyed.
  Room& operator=(Room&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~Room() {
    if (data_) ::munmap(data_, capacity_);
  }
  explicit operator bool() const { return data_ != nullptr; }
  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// A local file of bytes on their way to the store, removed when done.
class Spool {
 public:
  // A failed mkdir is ignored: the directory usually exists, and if it can't be used, mkostemp
  // fails and ok() says so. mkostemp writes the final name into path_, which the destructor needs
  // for the unlink.
  explicit Spool(const std::string& dir) {
    ::mkdir(dir.c_str(), 0700);
    path_ = dir + "/stowly-spool-XXXXXX";
    fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
    // Held for as long as the descriptor is open and dropped by the system even if the process
    // dies, so a live spool can be told from one left behind.
    if (fd_) ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  }
  ~Spool() {
    if (fd_) ::unlink(path_.c_str());
  }
  bool ok() const { return static_cast<bool>(fd_); }
  bool write(std::string_view data) {
    // A write may take fewer bytes than offered, so it goes on with the rest. size_ counts what
    // really reached the file, also when a later step fails.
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
  // Reads with pread from an offset of its own, so it never moves the position that write uses,
  // and a fresh source can start over. It runs on to the end of the file; where a part stops is
  // set by the length handed over with it. The Spool must outlive the source.
  ByteSource source(std::int64_t from = 0) {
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

// Hashes and counts what passes through, then hands it on if there is a next sink. Bytes are
// counted before the next sink sees them, so after a refusal the digest and size include the
// refused piece.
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

// Chunk 3 of a session with key "a/b" lives at "a/b.chunks/3". Writing, assembling and discarding
// must agree on this name.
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
  // With 20 MiB the parts start at 0, 8 and 16 MiB and hold 8, 8 and 4 MiB. Part numbers begin at
  // 1, hence parts.size() + 1.
  for (std::int64_t off = 0; off < spool.size(); off += static_cast<std::int64_t>(kPartBytes)) {
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(kPartBytes), spool.size() - off);
    auto tag = client->uploadPart(key, *id, static_cast<int>(parts.size() + 1), static_cast<std::uint64_t>(n),
                                  spool.source(off));
    // An unfinished multipart upload keeps its parts in the store until aborted, so the failure
    // paths drop it. The first error is the one reported; a failing abort is ignored.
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
  // A writer dropped without a successful commit must not leave an open multipart upload behind.
  ~S3Writer() override {
    if (!committed_) abort();
  }
  // Fills the room and sends it each time it is full, so memory stays at one part. Once a failure
  // is recorded further data is refused, though written_ still counts it.
  bool write(std::string_view data) override {
    written_ += static_cast<std::int64_t>(data.size());
    if (failure_) return false;
    // Mapped on the first byte, so a writer for an empty file never takes the memory.
    if (!room_ && !data.empty()) {
      room_ = Room(kPartBytes);
      if (!room_) return fail(makeError(ErrorKind::Internal, "no memory for the upload's part")), false;
    }
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kPartBytes - filled_);
      std::memcpy(room_.data() + filled_, data.data(), n);
      filled_ += n;
      data.remove_prefix(n);
      if (filled_ == kPartBytes && !flush()) return false;
    }
    return true;
  }
  std::int64_t written() const override { return written_; }
  const std::optional<Error>& failure() const override { return failure_; }
  // Without an upload ID no part was ever filled, so the bytes, possibly none, go as one plain
  // object. Otherwise the rest goes as the last part, the only one allowed to be short. A file of
  // exactly 8 MiB was already flushed by write, so it completes as an upload of one part.
  Result<std::string> commit() override {
    if (failure_) return *failure_;
    auto c = b_.lease();
    if (!c) return fail(c.error());
    if (uploadId_.empty()) {
      auto r = (*c)->putObject(key_, filled_, sourceOf(filled()));
      if (!r) return fail(fromS3(r.error()));
      committed_ = true;
      return *r;
    }
    if (filled_ > 0 && !flush()) return *failure_;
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
  std::string_view filled() const { return {room_.data(), filled_}; }
  // Sends what the room holds as the next part, opening the multipart upload the first time. The
  // room counts as empty only after the store has taken the part; a failure is recorded and ends
  // the writer.
  bool flush() {
    auto c = b_.lease();
    if (!c) return fail(c.error()), false;
    if (uploadId_.empty()) {
      auto id = (*c)->createMultipartUpload(key_);
      if (!id) return fail(fromS3(id.error())), false;
      uploadId_ = *id;
    }
    const int number = static_cast<int>(parts_.size() + 1);
    auto tag = (*c)->uploadPart(key_, uploadId_, number, filled_, sourceOf(filled()));
    if (!tag) return fail(fromS3(tag.error())), false;
    parts_.push_back({number, *tag});
    filled_ = 0;
    return true;
  }
  // Records the error and returns it too, so commit can return it directly while the bool methods
  // drop it with the comma operator.
  Error fail(Error e) {
    failure_ = e;
    return e;
  }

  S3Backend& b_;
  std::string key_;
  Room room_;  // the part being filled
  std::size_t filled_ = 0;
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
  // Takes its own copy of the session, so the caller's may go away while the chunk is being
  // written. A spool that can't be opened shows up as a failure on the first write or commit.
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
  // The store is contacted only here, when the chunk's length is known. The returned ETag is what
  // completeSession later expects in tags at this chunk's index.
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
    // Chunks count from 0 and parts from 1: chunk 0 is part 1.
    auto r = (*c)->uploadPart(s_.key, s_.state, static_cast<int>(index_ + 1), size, spool_.source());
    if (!r) return fromS3(r.error());
    return *r;
  }
  // Nothing has gone to the store before commit, and the spool file goes with its destructor.
  void abort() override {}

 private:
  S3Backend& b_;
  Session s_;
  std::int64_t index_;
  Spool spool_;
  std::int64_t written_ = 0;
  std::optional<Error> failure_;
};

// Takes one part's bytes into the room kept for it; refuses more than the
// part, an answer found wrong by its head, and anything once the download
// stops.
class PartSink final : public ByteSink {
 public:
  PartSink(char* room, std::int64_t capacity, const std::atomic<bool>& stop)
      : room_(room), capacity_(capacity), stop_(stop) {}
  bool write(std::string_view d) override {
    // Subtracting keeps the test within range: with capacity 8 and size 6, a piece of 3 is refused
    // whole rather than cut. The relaxed load is enough, as the flag passes no other data.
    if (wrong || stop_.load(std::memory_order_relaxed) || static_cast<std::int64_t>(d.size()) > capacity_ - size)
      return false;
    std::memcpy(room_ + size, d.data(), d.size());
    size += static_cast<std::int64_t>(d.size());
    return true;
  }
  std::int64_t size = 0;
  // Set by fetch's look at the answer's head, before the first body byte arrives, so a wrong body
  // never enters the room.
  bool wrong = false;

 private:
  char* room_;
  std::int64_t capacity_;
  const std::atomic<bool>& stop_;
};

}  // namespace

// A streamed range fetched as consecutive ranged GETs, a few at once, and
// handed to the client strictly in order. A part is kept whole until the
// client has taken it, so a slow client never holds a connection to the
// store open, and memory stays at parts in flight x part size. Every GET
// names the ETag the download began with: parts of a replaced object are
// never mixed.
class PartedDownload {
 public:
  // The number of parts is rounded up: length 20 with parts of 8 gives (20 + 7) / 8 = 3, of 8, 8
  // and 4 bytes. length, partBytes and inFlight must be above zero. The rooms are mapped here, but
  // a failed mapping is reported by run.
  PartedDownload(S3Backend& backend, std::string key, std::string etag, std::int64_t offset, std::int64_t length,
                 std::int64_t partBytes, int inFlight)
      : backend_(backend),
        key_(std::move(key)),
        etag_(std::move(etag)),
        offset_(offset),
        length_(length),
        partBytes_(partBytes),
        count_((length + partBytes - 1) / partBytes),
        inFlight_(inFlight),
        slots_(static_cast<std::size_t>(inFlight)) {
    for (auto& slot : slots_) slot.room = Room(static_cast<std::size_t>(partBytes_));
  }

  ~PartedDownload() {
    {
      // The flag changes under the lock so that a worker between testing its condition and going
      // to sleep can't miss the wake-up. Transfers under way end when their sink next refuses
      // bytes.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  // Runs on the caller's thread and is meant to be called once. It waits for each part in turn, so
  // parts that finish early stay in their rooms. An early return leaves the workers running until
  // the destructor stops and joins them.
  Result<void> run(ByteSink& out) {
    for (const auto& slot : slots_)
      if (!slot.room) return makeError(ErrorKind::Internal, "no memory for the download's parts");
    for (int i = 0; i < inFlight_; ++i) workers_.emplace_back([this] { work(); });
    for (std::int64_t part = 0; part < count_; ++part) {
      Slot& slot = slotOf(part);
      {
        std::unique_lock lock(mu_);
        // The part number is checked as well as ready, because the slot may not have been claimed
        // for this part yet.
        cv_.wait(lock, [&] { return slot.part == part && slot.ready; });
        if (slot.error) return *slot.error;
      }
      // Written without the lock, so a slow client doesn't hold up the workers. No worker can
      // reuse this room until delivered_ goes up.
      const bool taken = out.write(std::string_view(slot.room.data(), static_cast<std::size_t>(sizeOf(part))));
      {
        std::lock_guard lock(mu_);
        slot.ready = false;
        ++delivered_;
        if (!taken) stop_ = true;
      }
      cv_.notify_all();
      if (!taken) return makeError(ErrorKind::Internal, "the client stopped taking the download");
    }
    out.finish();
    return {};
  }

 private:
  struct Slot {
    Room room;
    std::int64_t part = -1;  // the part it holds or is being filled with
    bool ready = false;
    std::optional<Error> error;
  };

  // Part p always uses slot p mod inFlight_: with three slots, parts 1, 4 and 7 share slot 1.
  Slot& slotOf(std::int64_t part) { return slots_[static_cast<std::size_t>(part % inFlight_)]; }
  std::int64_t sizeOf(std::int64_t part) const { return std::min(partBytes_, length_ - part * partBytes_); }

  // Takes the next part once its room is free, until every part is taken
  // or the download stops. A worker that fails a part takes no more: the
  // download ends there.
  void work() {
    // Leased once and kept until the worker returns, so its parts go through one client.
    std::optional<S3Backend::Lease> client;
    for (;;) {
      std::int64_t part = 0;
      {
        std::unique_lock lock(mu_);
        // A part may be taken only when the earlier one in its slot was delivered. With three
        // slots and two parts delivered, part 4 may start (4 - 2 = 2) in the slot part 1 has left,
        // but part 5 must wait, as part 2 still owns its slot.
        cv_.wait(lock, [&] { return stop_ || next_ == count_ || next_ - delivered_ < inFlight_; });
        if (stop_ || next_ == count_) return;
        part = next_++;
        Slot& slot = slotOf(part);
        slot.part = part;
        slot.ready = false;
        slot.error.reset();
      }
      std::optional<Error> failed;
      if (!client) {
        auto leased = backend_.lease();
        if (leased)
          client.emplace(std::move(*leased));
        else
          failed = leased.error();
      }
      if (!failed) failed = fetch(**client, part, slotOf(part).room.data());
      {
        std::lock_guard lock(mu_);
        Slot& slot = slotOf(part);
        // Set on failure too; otherwise run would wait forever for this part. The error is set
        // under the same lock, so run never sees ready without it.
        slot.ready = true;
        slot.error = failed;
      }
      cv_.notify_all();
      if (failed) return;
    }
  }

  // One part into its room. A connection that fails is tried once more from
  // where it broke off; an object gone or replaced is not.
  std::optional<Error> fetch(s3::Client& client, std::int64_t part, char* room) {
    const std::int64_t first = offset_ + part * partBytes_;
    const std::int64_t size = sizeOf(part);
    std::int64_t got = 0;
    for (int attempt = 0;; ++attempt) {
      PartSink sink(room + got, size - got, stop_);
      const auto check = [&](const s3::GetInfo& info) {
        // A store that ignores the range answers 200 with the object from its start, which would
        // put the wrong bytes at this place. The ETag is compared here as well as sent with the
        // request, in case the store doesn't honour the condition.
        sink.wrong = info.status != 206 || (!etag_.empty() && info.etag != etag_);
      };
      // Both ends are inclusive. With offset 100, length 20 and parts of 8, part 2 asks for
      // 116-119; if it broke off after 3 bytes, the second try asks for 119-119.
      s3::ByteRange range{static_cast<std::uint64_t>(first + got), static_cast<std::uint64_t>(first + size - 1)};
      auto r = client.getObject(key_, range, sink, check, etag_);
      got += sink.size;
      // Looked at first, since a stop makes the sink refuse bytes, and that must not be logged as
      // a failure of the store.
      if (stop_) return makeError(ErrorKind::Internal, "the download stopped");
      if (r && !sink.wrong && got == size) return std::nullopt;
      if (sink.wrong || (r && got != size)) {
        logLine(fmt::format("对象存储: S3 GET {}: the object changed during the download", key_));
        return makeError(ErrorKind::Unavailable, std::string(msg::kStorageUnavailable));
      }
      // Two tries at most, and the second only when the store gave no usable answer; a refusal or
      // a missing object would come back the same.
      if (attempt == 1 || r.error().kind != s3::ErrorKind::Unavailable) return fromS3(r.error());
    }
  }

  S3Backend& backend_;
  const std::string key_;
  const std::string etag_;
  const std::int64_t offset_;
  const std::int64_t length_;
  const std::int64_t partBytes_;
  const std::int64_t count_;
  const int inFlight_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::int64_t next_ = 0;       // the next part to fetch
  std::int64_t delivered_ = 0;  // parts the client has taken
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
};

// Logs on every call, so call it only for errors that are really reported. NotFound stays distinct
// for callers; a transfer our own side stopped becomes Internal, because the store isn't to blame.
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

// Hands out the client returned last, or opens a new one. Opening happens outside the lock, so
// other threads can lease and give back meanwhile. Leases are not limited in number; only the idle
// clients are.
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
  // Beyond sixteen idle clients the returned one is simply destroyed.
  if (idle_.size() < 16) idle_.push_back(std::move(c));
}

// The second argument isn't used: S3Writer chooses between one request and parts from the bytes
// that arrive.
std::unique_ptr<Writer> S3Backend::create(const std::string& key, std::optional<std::int64_t>) {
  return std::make_unique<S3Writer>(*this, key);
}

// The budget is shared by all downloads of this backend. With a limit of 8 and 6 in use, a wish
// for 4 gets 2; with 7 in use it gets 0, as one part at a time gains nothing over a single stream.
// A result above zero must go back through returnParts.
int S3Backend::takeParts(int wanted) {
  std::lock_guard lock(mu_);
  const int n = std::min(wanted, settings_.downloadPartsInFlight - partsInUse_);
  if (n < 2) return 0;
  partsInUse_ += n;
  return n;
}

void S3Backend::returnParts(int n) {
  std::lock_guard lock(mu_);
  partsInUse_ -= n;
}

// Asks only for the head; bytes are fetched when stream is called. The stream keeps a pointer to
// this backend, so the Readable must not outlive it.
Result<Readable> S3Backend::open(const std::string& key) {
  auto c = lease();
  if (!c) return c.error();
  auto info = (*c)->headObject(key);
  if (!info) return fromS3(info.error());
  Readable r;
  r.size = static_cast<std::int64_t>(info->size);
  // Every read names the object as it was found here.
  r.stream = [this, key, etag = info->etag](std::int64_t offset, std::int64_t length, ByteSink& out) -> Result<void> {
    if (length <= 0) return {};
    const std::int64_t partBytes = settings_.downloadPartBytes;
    // Parts are used from two full ones upwards; a smaller range, a part size of zero or an
    // exhausted budget goes as a single GET below.
    if (partBytes > 0 && length >= 2 * partBytes) {
      const auto parts = std::min<std::int64_t>((length + partBytes - 1) / partBytes, settings_.downloadPartsInFlight);
      if (const int n = takeParts(static_cast<int>(parts)); n > 0) {
        Result<void> done;
        {
          PartedDownload download(*this, key, etag, offset, length, partBytes, n);
          done = download.run(out);
        }
        // Comes after the inner scope has joined the workers and unmapped the rooms, so the budget
        // never counts memory as free while it is still in use.
        returnParts(n);
        return done;
      }
    }
    auto c = lease();
    if (!c) return c.error();
    s3::ByteRange range{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(offset + length - 1)};
    auto got = (*c)->getObject(key, range, out, {}, etag);
    if (!got) return fromS3(got.error());
    return {};
  };
  return r;
}

Result<void> S3Backend::remove(const std::string& key) {
  auto c = lease();
  if (!c) return c.error();
  auto r = (*c)->deleteObject(key);
  // An object that is already gone counts as removed, so a repeated call succeeds, and nothing is
  // logged for it.
  if (!r && r.error().kind != s3::ErrorKind::NotFound) return fromS3(r.error());
  return {};
}

Result<std::optional<std::string>> S3Backend::link(const std::string& key, const std::string& contentDisposition,
                                                   std::chrono::seconds validFor) {
  // An empty optional is a success: it tells the caller that there is no link and the bytes have
  // to go through this server.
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
  // A fresh name per call, so probes running at once don't read or delete each other's object.
  const std::string key = ".stowly-probe/" + utils::UUID();
  auto c = lease();
  if (!c) return c.error();
  // The administrator checking a configuration needs the store's own
  // answer (it never carries a secret).
  auto failed = [](const s3::S3Error& e) { return makeError(ErrorKind::Unavailable, e.logText); };
  if (auto r = (*c)->putObject(key, 5, sourceOf("probe")); !r) return failed(r.error());
  DigestSink got;
  // The result is examined only after the delete, so a failed read doesn't leave the probe object
  // in the bucket.
  auto r = (*c)->getObject(key, std::nullopt, got);
  (void)(*c)->deleteObject(key);
  if (!r) return failed(r.error());
  if (got.size != 5) return makeError(ErrorKind::Unavailable, "the object read back differs from the one written");
  return {};
}

// Returns the session's state: an upload ID, or kObjectsMode when the chunks are too small to be
// parts. A session without chunks takes the second way too, since a multipart upload can't be
// completed without parts; it ends as an empty object put from an empty spool.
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

// Turns the stored chunks into the object at s.key and returns its SHA-256 and size.
Result<Assembled> S3Backend::completeSession(const Session& s, const std::vector<std::string>& tags) {
  if (s.state != kObjectsMode) {
    std::vector<s3::CompletedPart> parts;
    // A tags list shorter than the number of chunks gives empty ETags rather than a read past its
    // end.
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
  // Hashes on the way into the spool, so the chunks are fetched only once. They must come in index
  // order, as both the file and the digest depend on it.
  DigestSink digest(&toSpool);
  {
    // The scope ends this lease before putSpool takes its own, so the same client can serve both.
    auto c = lease();
    if (!c) return c.error();
    for (std::int64_t i = 0; i < s.totalChunks; ++i) {
      auto r = (*c)->getObject(chunkKey(s, i), std::nullopt, digest);
      if (!r) return fromS3(r.error());
    }
  }
  if (auto r = putSpool(*this, s.key, spool); !r) return r.error();
  // Only after the whole object is stored; if something fails earlier, the chunk objects are still
  // there for another attempt.
  discardSession(s);
  return Assembled{digest.digest.hexDigest(), digest.size};
}

// Cleans up as far as it can and reports nothing. Chunk objects are deleted for every index,
// including chunks that never arrived. An empty state means no upload was opened, so there is
// nothing to abort.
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
