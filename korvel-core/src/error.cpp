/*
 * Turns each kind of WorkflowError into its display text by visiting the error's variant with one
 * lambda per kind. Cancel and pause reasons are joined on only when present.
 */
#include "korvel/core/error.hpp"

#include <string>
#include <variant>

#include "korvel/core/overloaded.hpp"

namespace korvel_core {
namespace {

// "{prefix}" followed by ": " and the reason when one is present (even an empty one).
std::string with_reason(std::string prefix, const std::optional<std::string>& reason) {
  // For example, reason "maintenance" on a cancel gives "Workflow cancelled: maintenance", and no
  // reason gives just "Workflow cancelled".
  if (reason) {
    prefix += ": ";
    prefix += *reason;
  }
  return prefix;
}

}  // namespace

std::string WorkflowError::message() const {
  using std::string;
  // std::visit needs every lambda to return the same type. Lambdas that would return a bare string
  // literal wrap it in std::string. The others already build a std::string by concatenating onto a
  // member.
  return std::visit(
      Overloaded{
          [](const DuplicateTaskId& e) { return "Duplicate task id: '" + e.task_id + "'"; },
          [](const TaskNotFound& e) { return "Task '" + e.task_id + "' not found in registry"; },
          [](const TaskNotImplemented& e) {
            return "Task '" + e.task_id + "' has no implementation";
          },
          [](const DefinitionMismatch& e) {
            // Both hashes are quoted, so an empty or whitespace hash stays visible in the message.
            return "Workflow definition mismatch: expected hash '" + e.expected + "', found '" +
                   e.found + "'";
          },
          [](const Cancelled& e) { return with_reason("Workflow cancelled", e.reason); },
          [](const Paused& e) { return with_reason("Workflow paused", e.reason); },
          [](const EmptyFork&) { return string("Fork has no branches and no join task"); },
          [](const TaskPanicked& e) { return "Task panicked: " + e.message; },
          [](const ResumeError& e) { return "Cannot resume workflow: " + e.message; },
          [](const Deserialization& e) { return "Deserialization error: " + e.message; },
          [](const BranchNotFound& e) { return "Branch '" + e.branch_id + "' not found"; },
          [](const Waiting& e) { return "Workflow waiting until " + e.wake_at.to_display(); },
          [](const TaskTimedOut& e) {
            return "Task '" + e.task_id + "' timed out after " + format_duration(e.timeout);
          },
          [](const AwaitingSignal& e) {
            return "Workflow awaiting signal '" + e.signal_name + "' at node '" + e.signal_id + "'";
          },
          [](const SignalConsumed&) { return string("Signal consumed (internal)"); },
          [](const ClaimedByWorker&) { return string("Claimed by a worker (internal)"); },
      },
      kind);
}

}  // namespace korvel_core
