// The in-process event bus: numbers every published event, stamps those without a time, and hands
// each to every subscriber's bounded queue without waiting. A subscriber that falls a full queue
// behind is cut off (its queue closed after the events already in it) rather than slowing the
// publisher or silently losing single events; it must subscribe again and re-read the state it
// needs.
//
// Thread-safe. Numbering and sending happen under one lock, so every subscriber receives events in
// strictly increasing seq order while its queue is open, without gaps unless it asked for some
// types only. Lock order: the bus lock
// before a queue's own lock; a queue never calls back into the bus.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/manager.h"

namespace dovrik::core {

class Bus final : public EventBus {
 public:
  // clock stamps events that carry no time; it must outlive the bus.
  explicit Bus(const Clock& clock = SystemClock());
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Discarded, without using a number, once the bus is closed. The publisher's own seq is ignored.
  void Publish(Event event) override;
  Subscription Subscribe(int64_t buffer) override;
  // Events of other types never reach the queue.
  Subscription SubscribeTo(int64_t buffer, std::vector<std::string_view> types) override;

  // Ends every subscription and closes its queue; later publishes are discarded and later
  // subscriptions get a closed queue. Idempotent.
  void Close();

  // The number of the last published event; 0 before the first.
  uint64_t LastSeq() const;
  // Subscribers cut off so far for falling behind.
  uint64_t Drops() const;

 private:
  struct Subscriber {
    std::shared_ptr<EventQueue> queue;
    std::vector<std::string> types;  // empty for every type
  };
  // Shared with the cancel functions, which may outlive the bus.
  struct State {
    mutable std::mutex mu;  // guards everything below
    uint64_t seq = 0;
    std::map<uint64_t, Subscriber> subs;
    uint64_t next_id = 0;
    bool closed = false;
    uint64_t drops = 0;
  };

  const Clock& clock_;
  const std::shared_ptr<State> state_;
};

}  // namespace dovrik::core
