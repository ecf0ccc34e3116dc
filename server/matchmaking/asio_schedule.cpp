#include "qv/server/matchmaking/asio_schedule.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace qv::server {

ScheduleFn AsioSchedule(boost::asio::io_context& io) {
  return [&io](int64_t delayMs, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(
        io, std::chrono::milliseconds(delayMs < 0 ? 0 : delayMs));
    // The timer keeps itself alive until it fires or the io_context stops.
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec)
        fn();
    });
  };
}

}  // namespace qv::server
