/*
 * Turns runtime failures into text. exception_text reads a message out of a captured exception;
 * JoinError::from_exception sorts a spawned task's exception into a cancellation or a panic; the
 * message methods build readable text from these.
 */
#include "korvel/runtime/error.hpp"

#include <asio/error.hpp>
#include <string>
#include <system_error>
#include <type_traits>

#include "korvel/core/catch_all.hpp"

namespace korvel_runtime {

// Rethrows the payload to read its text from a std::exception, a thrown std::string or a non-null
// C string; a null pointer or a payload of any other type gives nothing.
std::optional<std::string> exception_text(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  return korvel_core::catch_all(
      [&]() -> std::optional<std::string> {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          return std::string(ex.what());
        } catch (const std::string& text) {
          return text;
        } catch (const char* text) {
          return text ? std::optional<std::string>(text) : std::nullopt;
        }
      },
      [](const std::exception_ptr&) -> std::optional<std::string> { return std::nullopt; });
}

// Only a system_error carrying Asio's operation_aborted counts as a cancellation; any other
// exception is a panic that keeps its payload.
JoinError JoinError::from_exception(std::uint64_t spawn_id, std::exception_ptr e) {
  const bool aborted = korvel_core::catch_all(
      [&] {
        try {
          std::rethrow_exception(e);
        } catch (const std::system_error& error) {
          return error.code() == asio::error::operation_aborted;
        }
      },
      [](const std::exception_ptr&) { return false; });
  return aborted ? cancelled(spawn_id) : panicked(spawn_id, std::move(e));
}

// For example, spawn id 7 with a std::runtime_error("boom") payload gives "spawned task 7
// panicked: boom".
std::string JoinError::message() const {
  std::string text = "spawned task " + std::to_string(spawn_id);
  if (kind == Kind::Cancelled) return text + " was cancelled";
  text += " panicked";
  if (auto detail = exception_text(payload)) text += ": " + *detail;
  return text;
}

std::string RuntimeError::message() const {
  return std::visit([](const auto& wrapped) { return wrapped.error.message(); }, kind);
}

}  // namespace korvel_runtime
