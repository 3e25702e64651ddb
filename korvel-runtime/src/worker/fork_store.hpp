#pragma once

// The store through which a worker runs a fork's branches: the real store, except that no signal
// event is taken for the worker's instance. The branches' writes (each node result as it
// finishes, the fork parked or moved on to its join) reach the real store under the fork step's
// own conditions, as a durable walk's do, so a worker killed or stopped inside a fork leaves what
// it finished stored, and whoever takes the fork up next runs only what is not. An event must
// leave its queue in the store step that records its use, which a branch records as a node
// result: a worker's branch that reaches a signal wait parks the fork instead, buffered event or
// not, and the durable resume that runs the fork again takes the event in one step with its use.
//
// Used on the worker's runtime only.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvel/core/bytes.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/persistence/forwarding.hpp"

namespace korvel_runtime::worker_detail {

class ForkStore final : public korvel_persistence::ForwardingSignalStore {
 public:
  ForkStore(std::shared_ptr<const korvel_persistence::SignalStore> real, std::string instance_id)
      : real_(std::move(real)), instance_id_(std::move(instance_id)) {}

  // None for the worker's instance, whose events a worker's branch never takes (see above);
  // other instances' reach the real store.
  asio::awaitable<korvel_persistence::BackendResult<std::optional<korvel_core::Bytes>>>
  consume_event(const std::string& instance_id, const std::string& signal_name) const override;
  asio::awaitable<korvel_persistence::BackendResult<std::optional<korvel_core::Bytes>>> take_event(
      const std::string& instance_id, const std::string& signal_name,
      const korvel_persistence::EventUse& use) const override;

 private:
  const korvel_persistence::SignalStore& signal_target() const override { return *real_; }

  std::shared_ptr<const korvel_persistence::SignalStore> real_;
  std::string instance_id_;
};

}  // namespace korvel_runtime::worker_detail
