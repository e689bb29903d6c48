// Digests computed beside the thread that receives and writes the bytes: a
// chunk's bytes are copied into one of a few rotating pieces and handed to
// a hashing thread, so hashing a piece overlaps writing it and receiving the
// next one, instead of the three taking turns on the request thread. A few
// lanes (a thread and its pieces each) serve the chunks arriving while cores
// are free; the others digest on their own thread as before.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/crypto.hpp"

namespace stowly::services {

class HashLanes {
 public:
  static constexpr std::size_t kPiece = 256 * 1024;
  // Room for two of the request's largest reads, so that the next read can
  // begin while the last one is still being hashed.
  static constexpr int kPieces = 8;

  class Lane {
   public:
    Lane();
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    // The bytes fed from now on go to a, and to b as well when given (in one
    // pass). Both must stay in place until wait() or settle() returned.
    void start(utils::Sha256Stream& a, utils::Sha256Stream* b);
    // Copies the bytes; waits while every piece is taken.
    void feed(const char* data, std::size_t n);
    // Returns once every byte fed is in the digests; throws what the hashing
    // threw (the digests then hold an unknown part of the bytes). The
    // caller's thread, with nothing more to feed, hashes b over the pieces
    // still queued while the lane hashes a: the tail of the bytes takes
    // two cores instead of one.
    void wait();
    // wait() that never throws: whether the digests are whole.
    bool settle() noexcept;

   private:
    void submit(std::unique_lock<std::mutex>& lock);
    void run();

    std::mutex mu_;
    std::condition_variable work_;  // the hashing thread waits for pieces
    std::condition_variable room_;  // the feeder waits for a free piece or the end
    std::array<std::unique_ptr<char[]>, kPieces> piece_;
    std::array<std::size_t, kPieces> length_{};
    int head_ = 0;    // the next piece to hash
    int queued_ = 0;  // pieces handed over, from head_ on
    int open_ = -1;   // the piece being filled by the feeder, not yet handed over
    std::size_t openFill_ = 0;
    bool hashing_ = false;
    bool stopping_ = false;
    bool split_ = false;      // the lane hashes a alone; wait() has taken b
    std::uint64_t done_ = 0;  // pieces hashed so far
    std::exception_ptr failure_;
    utils::Sha256Stream* a_ = nullptr;
    utils::Sha256Stream* b_ = nullptr;
    std::thread thread_;
  };

  explicit HashLanes(unsigned cores = std::thread::hardware_concurrency()) : cores_(cores) {}
  HashLanes(const HashLanes&) = delete;
  HashLanes& operator=(const HashLanes&) = delete;

  // An upload begins to receive. A lane for it (made on first need) while
  // the cores have room for its thread besides those of the uploads
  // receiving already: several uploads at once keep the cores busy on
  // their own, and a lane would only add its copying and hand-overs.
  Lane* enter();
  // The upload is done; its lane, if any, must be settled.
  void leave(Lane* lane);

 private:
  unsigned cores_;
  std::mutex mu_;
  unsigned receiving_ = 0;  // uploads between enter() and leave()
  unsigned lent_ = 0;       // lanes in use
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<Lane*> free_;
};

}  // namespace stowly::services
