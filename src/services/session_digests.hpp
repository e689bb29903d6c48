// The running SHA-256 of each chunked upload's file while its chunks arrive,
// so that the completion need not read the whole file again. It covers the
// chunks from the first up to the first one not yet here. The writer of
// that next chunk feeds it as the bytes arrive (see Lease); a chunk that
// came early is read back (from the page cache, just written) by a thread
// of its own once everything before it is in, beside the requests that
// bring the next ones. Whatever could make the digest differ from the file (two writers of
// one chunk at once, a chunk written again after it was digested) drops the
// session's digest, and the completion reads the file from its start as
// before. Kept in memory only: after a restart the chunks already there are
// read back when the next one arrives; chunks another instance took are
// read back as they show up in the records.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {

class SessionDigests {
 public:
  // Sessions followed at once; beyond, the least recently used idle one is
  // dropped.
  explicit SessionDigests(size_t capacity = 4096) : capacity_(capacity) {}
  ~SessionDigests();
  SessionDigests(const SessionDigests&) = delete;
  SessionDigests& operator=(const SessionDigests&) = delete;

  // The digest of every chunk before `chunks`.
  struct Prefix {
    utils::Sha256Stream digest;
    std::int64_t chunks = 0;
  };
  // Adds stored chunk `index` to the digest.
  using ChunkReader = std::function<Result<void>(std::int64_t index, utils::Sha256Stream& digest)>;

  // The running digest handed to the writer of the chunk it needs next, to
  // be fed with the chunk's bytes as they arrive: no read-back, and the
  // bytes are digested while they are still in the processor's cache.
  struct Lease {
    utils::Sha256Stream digest;
    std::uint64_t serial = 0;
  };
  // A writer of chunk `index` begins. A lease when the chunk is the next one
  // the running digest needs and nothing else is at it.
  std::optional<Lease> begin(const std::string& id, std::int64_t index);
  // The writer of chunk `index` is done. firstCopy: its bytes are now the
  // chunk's record; otherwise it may have written bytes over the chunk's
  // place and been refused, or written a chunk recorded before. stored: the
  // chunks recorded so far; they are read back with `read`, in order, on
  // the digest's own thread. fed: the writer's lease, fed with exactly the
  // bytes it recorded; taken as the running digest when nothing came between.
  void finished(const std::string& id, std::int64_t index, bool firstCopy, const std::vector<std::int64_t>& stored = {},
                ChunkReader read = {}, std::optional<Lease> fed = std::nullopt);
  // For the completion (no chunk is recorded meanwhile): waits for the
  // reads under way, then answers the digest so far when nothing stands
  // against it. The session is forgotten.
  std::optional<Prefix> take(const std::string& id);
  void forget(const std::string& id);

 private:
  struct Entry {
    utils::Sha256Stream digest;
    std::int64_t next = 0;                // chunks [0, next) are in digest
    std::map<std::int64_t, int> writers;  // writers at work, by chunk
    std::set<std::int64_t> waiting;       // recorded chunks from next on, not yet digested
    int queued = 0;                       // read-backs asked for and not yet done
    bool reading = false;                 // digest is out, being fed from the file
    bool broken = false;                  // the file may differ from what was digested
    std::uint64_t used = 0;
    std::uint64_t serial = 0;  // tells an entry made again under the same id
  };
  struct Job {
    std::string id;
    std::uint64_t serial;
    ChunkReader read;
  };
  Entry* find(const std::string& id, std::uint64_t serial = 0);
  Entry* make(const std::string& id);
  void run();
  void catchUp(const Job& job, std::unique_lock<std::mutex>& lock);

  size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<Job> jobs_;
  std::thread thread_;
  bool stopping_ = false;
  std::uint64_t clock_ = 0;
  std::uint64_t serials_ = 0;
};

}  // namespace stowly::services
