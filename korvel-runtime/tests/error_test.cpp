/*
 * Checks that RuntimeError carries backend, workflow, task and join failures with each inner
 * message unchanged, and that JoinError sorts the exception that ended a spawned coroutine into
 * Cancelled or Panicked. The helper functions return `std::unexpected` of the inner error type, so
 * they depend on RuntimeError converting implicitly from each one.
 */
#include "korvel/runtime/error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <expected>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvel_runtime {
namespace {

using korvel_core::WorkflowError;
using korvel_persistence::backend::BackendError;

// Model and store failures pass up through `std::unexpected` without naming RuntimeError.
std::expected<int, RuntimeError> fail_with_store_error() {
  // The BackendError converts into RuntimeError here, and its message passes through word for
  // word.
  return std::unexpected(BackendError::not_found("inst-1"));
}
std::expected<int, RuntimeError> fail_with_model_error() {
  return std::unexpected(WorkflowError{WorkflowError::Cancelled{}});
}

TEST(RuntimeError, ShowsTheWrappedTextUnchanged) {
  auto store = fail_with_store_error();
  // `is<...>` checks which wrapped kind is held; the test stops here if the conversion picked
  // another kind.
  ASSERT_TRUE(store.error().is<RuntimeError::Backend>());
  EXPECT_EQ(store.error().message(), "Snapshot not found: inst-1");

  auto model = fail_with_model_error();
  ASSERT_NE(model.error().workflow_error(), nullptr);
  EXPECT_EQ(model.error().message(), "Workflow cancelled");

  EXPECT_EQ(RuntimeError::task(TaskFailure("ValueError: bad")).message(), "ValueError: bad");
  // Empty task text stays empty, with no placeholder added.
  EXPECT_EQ(RuntimeError::task(TaskFailure("")).message(), "");

  EXPECT_EQ(RuntimeError::join(JoinError::cancelled(7)).message(), "spawned task 7 was cancelled");
}

TEST(JoinError, SortsTheExceptionThatEndedACoroutine) {
  const auto aborted =
      std::make_exception_ptr(std::system_error(make_error_code(asio::error::operation_aborted)));
  // An asio `operation_aborted` system_error counts as cancellation, not as a panic.
  EXPECT_EQ(JoinError::from_exception(3, aborted).kind, JoinError::Kind::Cancelled);

  const auto thrown =
      JoinError::from_exception(4, std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_EQ(thrown.kind, JoinError::Kind::Panicked);
  EXPECT_EQ(thrown.message(), "spawned task 4 panicked: x");
  // A thrown value with no text, such as the int 42, drops the ": text" suffix from the message.
  EXPECT_EQ(JoinError::from_exception(5, std::make_exception_ptr(42)).message(),
            "spawned task 5 panicked");
}

TEST(JoinError, ExceptionText) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::logic_error("what"))), "what");
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::string("owned"))), "owned");
  // A thrown string literal decays to `const char*`, and that text is read as well.
  EXPECT_EQ(exception_text(std::make_exception_ptr("static")), "static");
  // A thrown double and a null exception_ptr both give `nullopt` rather than an empty string.
  EXPECT_EQ(exception_text(std::make_exception_ptr(1.5)), std::nullopt);
  EXPECT_EQ(exception_text(nullptr), std::nullopt);
}

}  // namespace
}  // namespace korvel_runtime
