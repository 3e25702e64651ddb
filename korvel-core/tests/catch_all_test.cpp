#include "korvel/core/catch_all.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace korvel_core {
namespace {

// What the conversion saw, as text: what() of a std::exception, "other" for anything else.
std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (int) {
    return "other";
  }
}

TEST(CatchAll, ReturnsTheBodysValueOrTheConvertedException) {
  const auto convert = [](const std::exception_ptr& e) { return "caught " + describe(e); };
  EXPECT_EQ(catch_all([] { return std::string("value"); }, convert), "value");
  EXPECT_EQ(catch_all([]() -> std::string { throw std::runtime_error("boom"); }, convert),
            "caught boom");
  EXPECT_EQ(catch_all([]() -> std::string { throw 7; }, convert), "caught other");
}

// A thread ended from outside while it runs a guarded body: the unwinding must pass the
// catch-all (the thread ends, destructors run, the conversion is never called) instead of being
// swallowed, which would abort the process.
struct Cancelled {
  std::atomic<bool> cancel_sent{false};
  bool converted = false;
  bool unwound = false;
};

struct SetOnUnwind {
  bool& flag;
  ~SetOnUnwind() { flag = true; }
};

void* run_until_cancelled(void* arg) {
  auto& state = *static_cast<Cancelled*>(arg);
  // No cancellation point is reached before the body runs.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  while (!state.cancel_sent.load()) {
  }
  catch_all(
      [&] {
        SetOnUnwind mark{state.unwound};
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        pthread_testcancel();
      },
      [&](const std::exception_ptr&) { state.converted = true; });
  return nullptr;
}

TEST(CatchAll, LetsTheForcedUnwindingOfACancelledThreadThrough) {
  Cancelled state;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, run_until_cancelled, &state), 0);
  ASSERT_EQ(pthread_cancel(thread), 0);
  state.cancel_sent.store(true);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_TRUE(state.unwound);
  EXPECT_FALSE(state.converted);
}

}  // namespace
}  // namespace korvel_core
