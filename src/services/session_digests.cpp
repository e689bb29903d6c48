#include "services/session_digests.hpp"

#include <utility>

namespace stowly::services {

SessionDigests::~SessionDigests() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

SessionDigests::Entry* SessionDigests::find(const std::string& id, std::uint64_t serial) {
  auto it = entries_.find(id);
  if (it == entries_.end() || (serial && it->second.serial != serial)) return nullptr;
  it->second.used = ++clock_;
  return &it->second;
}

SessionDigests::Entry* SessionDigests::make(const std::string& id) {
  if (entries_.size() >= capacity_) {
    // An idle session makes room; one with writers or reads under way is
    // kept, since a new entry would not know them.
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.writers.empty() && !it->second.reading && it->second.queued == 0 &&
          (victim == entries_.end() || it->second.used < victim->second.used))
        victim = it;
    if (victim == entries_.end()) return nullptr;
    entries_.erase(victim);
  }
  Entry& e = entries_[id];
  e.used = ++clock_;
  e.serial = ++serials_;
  return &e;
}

std::optional<SessionDigests::Lease> SessionDigests::begin(const std::string& id, std::int64_t index) {
  std::lock_guard lock(mu_);
  Entry* e = find(id);
  if (!e) e = make(id);
  if (!e) return std::nullopt;
  int& writers = e->writers[index];
  // A second writer of one chunk: their bytes may mix in the file. A chunk
  // before next was recorded and digested: it must not change.
  if (writers > 0 || index < e->next) e->broken = true;
  ++writers;
  if (e->broken || e->reading || index != e->next) return std::nullopt;
  return Lease{e->digest.clone(), e->serial};
}

void SessionDigests::finished(const std::string& id, std::int64_t index, bool firstCopy,
                              const std::vector<std::int64_t>& stored, ChunkReader read, std::optional<Lease> fed) {
  std::lock_guard lock(mu_);
  Entry* e = find(id);
  if (!e) return;
  if (auto w = e->writers.find(index); w != e->writers.end() && --w->second == 0) e->writers.erase(w);
  if (e->broken) return;
  if (!firstCopy) {
    // Its bytes may have gone over a chunk already digested, or the one
    // being read right now; a later chunk is read only once recorded.
    if (index < e->next || (e->reading && index == e->next)) e->broken = true;
    return;
  }
  if (fed && fed->serial == e->serial && index == e->next && !e->reading) {
    // A second writer of the chunk would have broken the session above.
    e->digest = std::move(fed->digest);
    e->waiting.erase(index);
    ++e->next;
  }
  for (auto i : stored)
    if (i >= e->next) e->waiting.insert(i);
  if (index >= e->next) e->waiting.insert(index);
  if (!read || !e->waiting.count(e->next)) return;
  ++e->queued;
  jobs_.push_back(Job{id, e->serial, std::move(read)});
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notify_all();
}

void SessionDigests::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    catchUp(job, lock);
    if (Entry* e = find(job.id, job.serial)) --e->queued;
    changed_.notify_all();
  }
}

void SessionDigests::catchUp(const Job& job, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    Entry* e = find(job.id, job.serial);
    if (!e || e->broken || e->reading || !e->waiting.count(e->next)) return;
    e->reading = true;
    const std::int64_t index = e->next;
    utils::Sha256Stream digest = std::move(e->digest);
    lock.unlock();
    Result<void> r = makeError("not read");
    try {
      r = job.read(index, digest);
    } catch (const std::exception& ex) {
      r = makeError(ex.what());
    }
    lock.lock();
    e = find(job.id, job.serial);
    if (!e) return;  // forgotten meanwhile
    e->reading = false;
    if (!r) {
      e->broken = true;
      return;
    }
    e->digest = std::move(digest);
    e->waiting.erase(index);
    ++e->next;
  }
}

std::optional<SessionDigests::Prefix> SessionDigests::take(const std::string& id) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    auto it = entries_.find(id);
    return it == entries_.end() || (!it->second.reading && it->second.queued == 0);
  });
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  std::optional<Prefix> out;
  if (!it->second.broken && it->second.writers.empty()) out = Prefix{std::move(it->second.digest), it->second.next};
  entries_.erase(it);
  return out;
}

void SessionDigests::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  // A read under way finds it gone when it comes back.
  entries_.erase(id);
  changed_.notify_all();
}

}  // namespace stowly::services
