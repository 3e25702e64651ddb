#include "korvel/runtime/error.hpp"

#include <cxxabi.h>

#include <asio/error.hpp>
#include <string>
#include <system_error>
#include <type_traits>

namespace korvel_runtime {

std::optional<std::string> exception_text(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

JoinError JoinError::from_exception(std::uint64_t spawn_id, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& error) {
    if (error.code() == asio::error::operation_aborted) return cancelled(spawn_id);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  return panicked(spawn_id, std::move(e));
}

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
