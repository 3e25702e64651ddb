/*
 * Holds one instance's snapshot in memory. Loads of that instance read staged_, and its snapshot
 * and task-result writes test their condition against staged_ and change only staged_. Calls for
 * any other instance id go to the real store. take_event runs the provided multi-step form on this
 * object, so its steps reach these overrides.
 */
#include "worker/staged_instance.hpp"

namespace korvel_runtime::worker_detail {

using korvel_core::Bytes;
using korvel_core::WorkflowSnapshot;
using korvel_persistence::BackendResult;

asio::awaitable<BackendResult<bool>> StagedInstance::save_snapshot(
    const WorkflowSnapshot& snapshot, const korvel_persistence::WhereLeft* condition) const {
  if (!is_staged(snapshot.instance_id)) {
    co_return co_await real_->save_snapshot(snapshot, condition);
  }
  // If the staged snapshot does not meet the condition, it is left untouched and the caller sees
  // false.
  if (!staged_meets(condition)) co_return false;
  staged_ = snapshot;
  co_return true;
}

asio::awaitable<BackendResult<bool>> StagedInstance::save_task_result(
    const std::string& instance_id, const std::string& task_id, Bytes output,
    const korvel_persistence::WhereLeft* condition) const {
  if (!is_staged(instance_id)) {
    co_return co_await real_->save_task_result(instance_id, task_id, std::move(output), condition);
  }
  if (!staged_meets(condition)) co_return false;
  staged_.mark_task_completed(task_id, std::move(output));
  co_return true;
}

asio::awaitable<BackendResult<WorkflowSnapshot>> StagedInstance::load_snapshot(
    const std::string& instance_id) const {
  if (!is_staged(instance_id)) co_return co_await real_->load_snapshot(instance_id);
  co_return staged_;
}

asio::awaitable<BackendResult<std::optional<Bytes>>> StagedInstance::consume_event(
    const std::string& instance_id, const std::string& signal_name) const {
  // Nothing is ever buffered for the staged instance (see the header).
  if (is_staged(instance_id)) co_return std::optional<Bytes>();
  co_return co_await real_->consume_event(instance_id, signal_name);
}

asio::awaitable<BackendResult<std::optional<Bytes>>> StagedInstance::take_event(
    const std::string& instance_id, const std::string& signal_name,
    const korvel_persistence::EventUse& use) const {
  // provided_take_event runs its steps through *this, so a save of the staged instance lands in
  // staged_ rather than in the real store.
  co_return co_await provided_take_event(*this, instance_id, signal_name, use);
}

}  // namespace korvel_runtime::worker_detail
