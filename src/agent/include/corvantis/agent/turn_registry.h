// The turns running in this process, one per thread at most. A chat or resume takes the thread's
// lease before it touches the thread; while the lease is held, a second turn on the thread is refused
// and the thread's stop route can cancel the running one. The lease frees the thread when released or
// destroyed, so no way out of a turn (an error, an exception, a client that left) leaves it held.
//
// Thread-safety: TurnRegistry is safe for concurrent use. A Lease belongs to the turn that took it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace corvantis::agent {

class TurnRegistry {
  struct Entry {
    std::stop_source stop;
  };

 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // Requested once the thread's stop route asked this turn to stop.
    std::stop_token stop_token() const { return entry_->stop.get_token(); }
    // Frees the thread for its next turn; later calls do nothing.
    void release();

   private:
    friend class TurnRegistry;
    Lease(TurnRegistry* registry, std::string thread_id, std::shared_ptr<Entry> entry)
        : registry_(registry), thread_id_(std::move(thread_id)), entry_(std::move(entry)) {}

    TurnRegistry* registry_;
    std::string thread_id_;
    std::shared_ptr<Entry> entry_;
  };

  TurnRegistry() = default;
  TurnRegistry(const TurnRegistry&) = delete;
  TurnRegistry& operator=(const TurnRegistry&) = delete;

  // The thread's lease, or nullopt while another turn of the thread holds it.
  std::optional<Lease> begin(const std::string& thread_id);
  // Asks the thread's running turn to stop; false when no turn of the thread is running.
  bool stop(const std::string& thread_id);
  bool running(const std::string& thread_id) const;

 private:
  void end(const std::string& thread_id, const std::shared_ptr<Entry>& entry);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> running_;
};

}  // namespace corvantis::agent
