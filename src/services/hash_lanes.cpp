/*
 * Runs SHA-256 on helper threads fed through a ring of fixed pieces. The feeder calls start(),
 * feed() as often as needed, then wait() or settle(), while run() empties the ring. The mutex
 * guards the counters, but piece contents are touched without it, as a piece belongs to one side
 * at a time or is only read. HashLanes decides whether an upload gets a lane and keeps returned
 * lanes for reuse.
 */
#include "services/hash_lanes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace stowly::services {

HashLanes::Lane::Lane() {
  for (auto& p : piece_) p = std::make_unique<char[]>(kPiece);
  thread_ = std::thread([this] { run(); });
}

HashLanes::Lane::~Lane() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  // run() hashes what is still queued before it ends, so the streams must live until this join
  // returns.
  thread_.join();
}

void HashLanes::Lane::start(utils::Sha256Stream& a, utils::Sha256Stream* b) {
  std::lock_guard lock(mu_);
  a_ = &a;
  b_ = b;
  failure_ = nullptr;
}

// The lock parameter shows that mu_ must be held: queued_ and length_ are shared with the hashing
// thread.
void HashLanes::Lane::submit(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  length_[static_cast<size_t>(open_)] = openFill_;
  ++queued_;
  open_ = -1;
  openFill_ = 0;
  work_.notify_one();
}

void HashLanes::Lane::feed(const char* data, std::size_t n) {
  while (n > 0) {
    if (open_ < 0) {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return queued_ < kPieces; });
      // The slot behind the last queued piece, wrapping round: head 6 with 3 queued gives 9 % 8 =
      // 1.
      open_ = (head_ + queued_) % kPieces;
      openFill_ = 0;
    }
    // The open piece is the feeder's alone until it is handed over.
    const std::size_t take = std::min(n, kPiece - openFill_);
    std::memcpy(piece_[static_cast<size_t>(open_)].get() + openFill_, data, take);
    openFill_ += take;
    data += take;
    n -= take;
    if (openFill_ == kPiece) {
      std::unique_lock lock(mu_);
      submit(lock);
    }
  }
}

void HashLanes::Lane::wait() {
  std::unique_lock lock(mu_);
  if (open_ >= 0 && openFill_ > 0) submit(lock);
  open_ = -1;
  openFill_ = 0;
  const int current = hashing_ ? 1 : 0;
  if (b_ && !failure_ && queued_ > current) {
    // The piece being hashed now feeds b as well: b is ours once it is done.
    split_ = true;
    const int first = (head_ + current) % kPieces;
    const int count = queued_ - current;
    // With head 6, 3 queued and one being hashed, the caller takes b over pieces 7 and 0 once
    // done_ has grown by one.
    const std::uint64_t ours = done_ + static_cast<std::uint64_t>(current);
    room_.wait(lock, [&] { return done_ >= ours; });
    utils::Sha256Stream* b = b_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      for (int k = 0; k < count; ++k) {
        const auto i = static_cast<size_t>((first + k) % kPieces);
        // No lock needed: both threads only read the pieces, and the sole feeder is here, so none
        // is refilled.
        b->update(piece_[i].get(), length_[i]);
      }
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    if (failed && !failure_) failure_ = failed;
  }
  room_.wait(lock, [&] { return queued_ == 0 && !hashing_; });
  split_ = false;
  a_ = nullptr;
  b_ = nullptr;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

bool HashLanes::Lane::settle() noexcept {
  try {
    wait();
    return true;
  } catch (...) {
    return false;
  }
}

void HashLanes::Lane::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return queued_ > 0 || stopping_; });
    if (queued_ == 0) return;
    const auto i = static_cast<size_t>(head_);
    utils::Sha256Stream* a = a_;
    utils::Sha256Stream* b = split_ ? nullptr : b_;
    // After a failure pieces are still taken off the queue unhashed, or feed() and wait() would
    // block forever.
    const bool skip = failure_ != nullptr;
    hashing_ = true;
    lock.unlock();
    std::exception_ptr failed;
    if (!skip) {
      try {
        if (b)
          utils::Sha256Stream::updateBoth(*a, *b, piece_[i].get(), length_[i]);
        else
          a->update(piece_[i].get(), length_[i]);
      } catch (...) {
        failed = std::current_exception();
      }
    }
    lock.lock();
    if (failed) failure_ = failed;
    hashing_ = false;
    ++done_;
    head_ = (head_ + 1) % kPieces;
    --queued_;
    room_.notify_one();
  }
}

HashLanes::Lane* HashLanes::enter() {
  std::lock_guard lock(mu_);
  // Counted even when no lane is given, so every enter() needs its leave(). With 4 cores, the
  // first two uploads get lanes (2 and 4 threads); a third would make 6 and gets none.
  ++receiving_;
  // Each upload receiving and each lane lent keeps a thread busy; this one
  // would add two.
  if (receiving_ - 1 + lent_ + 2 > cores_) return nullptr;
  Lane* l = nullptr;
  if (!free_.empty()) {
    l = free_.back();
    free_.pop_back();
  } else {
    try {
      lanes_.push_back(std::make_unique<Lane>());
      l = lanes_.back().get();
    } catch (...) {
      // No thread or no memory for one: the upload digests on its own.
      return nullptr;
    }
  }
  ++lent_;
  return l;
}

void HashLanes::leave(Lane* lane) {
  std::lock_guard lock(mu_);
  --receiving_;
  if (!lane) return;
  --lent_;
  // free_ only borrows the pointer; lanes_ owns the lane and its thread until the end.
  free_.push_back(lane);
}

}  // namespace stowly::services
