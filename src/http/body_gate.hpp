// Request bodies in flight per client: one client's bodies, however slowly
// they come, can hold only a few of the server's connections and workers.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace stowly::http {

class BodyGate {
 public:
  // perClient 0: no limit.
  explicit BodyGate(std::size_t perClient) : perClient_(perClient) {}
  BodyGate(const BodyGate&) = delete;
  BodyGate& operator=(const BodyGate&) = delete;

  // One body of a client, counted until the slot goes.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : gate_(o.gate_), client_(std::move(o.client_)) { o.gate_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

   private:
    friend class BodyGate;
    Slot(BodyGate* gate, std::string client) : gate_(gate), client_(std::move(client)) {}
    void release();
    BodyGate* gate_;
    std::string client_;
  };

  // A slot for one more body of this client; none when it has its share.
  std::optional<Slot> enter(const std::string& client);
  std::size_t inFlight(const std::string& client) const;

 private:
  void leave(const std::string& client);

  const std::size_t perClient_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> counts_;
};

}  // namespace stowly::http
