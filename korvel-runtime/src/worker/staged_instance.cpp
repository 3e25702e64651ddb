#include "worker/staged_instance.hpp"

namespace korvel_runtime::worker_detail {

using korvel_core::Bytes;
using korvel_core::SignalKind;
using korvel_core::SignalRequest;
using korvel_core::WorkflowSnapshot;
using korvel_persistence::BackendResult;

asio::awaitable<BackendResult<void>> StagedInstance::save_snapshot(
    const WorkflowSnapshot& snapshot) const {
  if (!is_staged(snapshot.instance_id)) co_return co_await real_->save_snapshot(snapshot);
  staged_ = snapshot;
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<void>> StagedInstance::save_task_result(
    const std::string& instance_id, const std::string& task_id, Bytes output) const {
  if (!is_staged(instance_id)) {
    co_return co_await real_->save_task_result(instance_id, task_id, std::move(output));
  }
  staged_.mark_task_completed(task_id, std::move(output));
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<WorkflowSnapshot>> StagedInstance::load_snapshot(
    const std::string& instance_id) const {
  if (!is_staged(instance_id)) co_return co_await real_->load_snapshot(instance_id);
  co_return staged_;
}

asio::awaitable<BackendResult<void>> StagedInstance::store_signal(const std::string& instance_id,
                                                                  SignalKind kind,
                                                                  SignalRequest request) const {
  co_return co_await real_->store_signal(instance_id, kind, std::move(request));
}

asio::awaitable<BackendResult<std::optional<SignalRequest>>> StagedInstance::get_signal(
    const std::string& instance_id, SignalKind kind) const {
  co_return co_await real_->get_signal(instance_id, kind);
}

asio::awaitable<BackendResult<void>> StagedInstance::clear_signal(const std::string& instance_id,
                                                                  SignalKind kind) const {
  co_return co_await real_->clear_signal(instance_id, kind);
}

asio::awaitable<BackendResult<void>> StagedInstance::send_event(const std::string& instance_id,
                                                                const std::string& signal_name,
                                                                Bytes payload) const {
  co_return co_await real_->send_event(instance_id, signal_name, std::move(payload));
}

asio::awaitable<BackendResult<std::optional<Bytes>>> StagedInstance::consume_event(
    const std::string& instance_id, const std::string& signal_name) const {
  // Nothing is ever buffered for the staged instance (see the header).
  if (is_staged(instance_id)) co_return std::optional<Bytes>();
  co_return co_await real_->consume_event(instance_id, signal_name);
}

asio::awaitable<BackendResult<bool>> StagedInstance::check_and_cancel(
    const std::string& instance_id, std::optional<std::string> interrupted_at_task) const {
  co_return co_await real_->check_and_cancel(instance_id, std::move(interrupted_at_task));
}

asio::awaitable<BackendResult<bool>> StagedInstance::check_and_pause(
    const std::string& instance_id) const {
  co_return co_await real_->check_and_pause(instance_id);
}

asio::awaitable<BackendResult<WorkflowSnapshot>> StagedInstance::unpause(
    const std::string& instance_id) const {
  co_return co_await real_->unpause(instance_id);
}

}  // namespace korvel_runtime::worker_detail
