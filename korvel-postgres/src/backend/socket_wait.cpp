/*
 * Waits for a libpq socket to become readable or writable, or for a deadline to pass, on the
 * awaiting coroutine's executor. BorrowedDescriptor wraps the raw descriptor in an Asio
 * stream_descriptor for one wait_socket call and releases it on every exit, so libpq keeps
 * ownership. A one-direction wait without a deadline is awaited alone. Otherwise the socket waits
 * and a steady timer race in a parallel group, and the first to finish picks the result.
 */
#include "backend/socket_wait.hpp"

#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <tuple>

namespace korvel_postgres::backend::detail {

namespace {

// Lends libpq's descriptor to Asio for one wait; the destructor hands it back unclosed.
class BorrowedDescriptor {
 public:
  explicit BorrowedDescriptor(const asio::any_io_executor& ex) : descriptor_(ex) {}
  ~BorrowedDescriptor() {
    // release() detaches without closing. After a failed assign the descriptor is not open, and
    // nothing is detached.
    if (descriptor_.is_open()) descriptor_.release();
  }
  BorrowedDescriptor(const BorrowedDescriptor&) = delete;
  BorrowedDescriptor& operator=(const BorrowedDescriptor&) = delete;

  std::error_code assign(int fd) {
    std::error_code ec;
    descriptor_.assign(fd, ec);
    return ec;
  }
  asio::posix::stream_descriptor& get() { return descriptor_; }

 private:
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace

asio::awaitable<std::expected<SocketEvent, std::error_code>> wait_socket(
    int fd, bool read, bool write, std::optional<Deadline> deadline) {
  using asio::experimental::deferred;
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  using Wait = asio::posix::descriptor_base::wait_type;

  auto ex = co_await asio::this_coro::executor;
  BorrowedDescriptor descriptor(ex);
  if (auto ec = descriptor.assign(fd)) co_return std::unexpected(ec);
  if (!deadline && read != write) {
    // Nothing to race: the one wait alone, which the coroutine's cancellation still reaches.
    const Wait wait = read ? Wait::wait_read : Wait::wait_write;
    std::error_code ec;
    co_await descriptor.get().async_wait(wait, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    co_return read ? SocketEvent::Readable : SocketEvent::Writable;
  }
  // Without a deadline the timer runs to Deadline::max(), so in practice only a socket wait or a
  // cancellation ends the race.
  asio::steady_timer timer(ex, deadline.value_or(Deadline::max()));

  // The first operation to complete decides; the others are cancelled and awaited by the group.
  if (read && write) {
    auto [order, read_ec, write_ec, timer_ec] =
        co_await make_parallel_group(descriptor.get().async_wait(Wait::wait_read, deferred),
                                     descriptor.get().async_wait(Wait::wait_write, deferred),
                                     timer.async_wait(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // order[0] is the index of the first operation to complete: 0 read, 1 write, 2 timer. The
    // error codes of the cancelled others are ignored.
    switch (order[0]) {
      case 0:
        if (read_ec) co_return std::unexpected(read_ec);
        co_return SocketEvent::Readable;
      case 1:
        if (write_ec) co_return std::unexpected(write_ec);
        co_return SocketEvent::Writable;
      default:
        if (timer_ec) co_return std::unexpected(timer_ec);
        co_return SocketEvent::TimedOut;
    }
  }
  const Wait wait = read ? Wait::wait_read : Wait::wait_write;
  auto [order, socket_ec, timer_ec] =
      co_await make_parallel_group(descriptor.get().async_wait(wait, deferred),
                                   timer.async_wait(deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  // Index 1 is the timer. A timer error such as cancellation is returned as an error rather than
  // as TimedOut.
  if (order[0] == 0) {
    if (socket_ec) co_return std::unexpected(socket_ec);
    co_return read ? SocketEvent::Readable : SocketEvent::Writable;
  }
  if (timer_ec) co_return std::unexpected(timer_ec);
  co_return SocketEvent::TimedOut;
}

}  // namespace korvel_postgres::backend::detail
