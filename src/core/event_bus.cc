#include "core/event_bus.h"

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
    if (it->second->TrySend(shared)) {
      ++it;
      continue;
    }
    it->second->Close();
    it = state_->subs.erase(it);
    ++state_->drops;
  }
}

Subscription Bus::Subscribe(int64_t buffer) {
  auto queue = std::make_shared<EventQueue>(SubscriberCapacity(buffer));
  std::lock_guard lock(state_->mu);
  if (state_->closed) {
    queue->Close();
    return {std::move(queue), [] {}};
  }
  uint64_t id = state_->next_id++;
  state_->subs.emplace(id, queue);
  std::weak_ptr<State> weak = state_;
  return {std::move(queue), [weak, id] {
            auto state = weak.lock();
            if (!state) return;
            std::lock_guard lock(state->mu);
            auto it = state->subs.find(id);
            if (it == state->subs.end()) return;
            it->second->Close();
            state->subs.erase(it);
          }};
}

void Bus::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  for (auto& [id, queue] : state_->subs) queue->Close();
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
