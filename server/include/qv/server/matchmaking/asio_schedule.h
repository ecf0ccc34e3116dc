#pragma once
// The matchmaker's timers on the backend's own io_context, so they fire on
// the network thread like everything else the backend does.

#include "qv/server/matchmaking/matchmaker.h"

namespace boost::asio {
class io_context;
}

namespace qv::server {

// The io_context must outlive every timer scheduled through the result.
ScheduleFn AsioSchedule(boost::asio::io_context& io);

}  // namespace qv::server
