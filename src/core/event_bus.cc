/*
 * Publishes by one pass over the subscriber map, offering the same immutable event to each queue
 * whose filter matches. Subscribing adds a map entry and returns the queue with a cancel function
 * that finds the entry again by its id.
 */
#include "core/event_bus.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace dovrik::core {

Bus::Bus(const Clock& clock) : clock_(clock), state_(std::make_shared<State>()) {}

Bus::~Bus() { Close(); }

void Bus::Publish(Event event) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  event.seq = ++state_->seq;
  if (event.time == Time{}) event.time = clock_.Now();
  auto shared = std::make_shared<const Event>(std::move(event));
  for (auto it = state_->subs.begin(); it != state_->subs.end();) {
    const std::vector<std::string>& types = it->second.types;
    // The filter is tested first, so an unwanted type never costs a subscriber queue space; only a
    // failed send to a matching queue leads to the cut-off.
    if ((!types.empty() && std::find(types.begin(), types.end(), shared->type) == types.end()) ||
        it->second.queue->TrySend(shared)) {
      ++it;
      continue;
    }
    it->second.queue->Close();
    it = state_->subs.erase(it);
    ++state_->drops;
  }
}

Subscription Bus::Subscribe(int64_t buffer) { return SubscribeTo(buffer, {}); }

Subscription Bus::SubscribeTo(int64_t buffer, std::vector<std::string_view> types) {
  auto queue = std::make_shared<EventQueue>(SubscriberCapacity(buffer));
  std::lock_guard lock(state_->mu);
  if (state_->closed) {
    queue->Close();
    return {std::move(queue), [] {}};
  }
  uint64_t id = state_->next_id++;
  state_->subs.emplace(id, Subscriber{queue, std::vector<std::string>(types.begin(), types.end())});
  // A weak pointer, so that a kept cancel function does not keep the state alive; once the state
  // is gone, cancelling does nothing.
  std::weak_ptr<State> weak = state_;
  return {std::move(queue), [weak, id] {
            auto state = weak.lock();
            if (!state) return;
            std::lock_guard lock(state->mu);
            auto it = state->subs.find(id);
            // Already cancelled, cut off or closed; ids are not reused, so a late cancel cannot
            // hit another subscriber.
            if (it == state->subs.end()) return;
            it->second.queue->Close();
            state->subs.erase(it);
          }};
}

void Bus::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  for (auto& [id, sub] : state_->subs) sub.queue->Close();
  state_->subs.clear();
}

uint64_t Bus::LastSeq() const {
  std::lock_guard lock(state_->mu);
  return state_->seq;
}

uint64_t Bus::Drops() const {
  std::lock_guard lock(state_->mu);
  return state_->drops;
}

}  // namespace dovrik::core
