// Taking connections: the listener on 127.0.0.1, and the loop that accepts each connection and places it on
// a worker, where the connection loop (api/connection.h) serves it.
//
// Placement fills one worker after the other until each is busy (ServerOptions::busy_connections); once
// all are, the least loaded one takes the next connection.
//
// The listener and the accept loop live on the acceptor context (the first worker's loop).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

#include "api/server_state.h"
#include "common/io_error.h"

namespace orvik::api {

// A listener on 127.0.0.1:`port` (0: any free port) with the system's largest backlog, on `ctx`. Not
// shared with another server, not inherited by the programs the service starts.
Result<boost::asio::ip::tcp::acceptor> open_listener(boost::asio::io_context& ctx, std::uint16_t port);

// Accepts until the server stops or the listener closes; run() spawns it once on the acceptor context.
// After a failed accept (out of descriptors, say) it pauses briefly, says so once, and tries again.
boost::asio::awaitable<void> accept_loop(State& st);

// At State::connection_limit open connections the accept loop stops accepting; a client waiting in the
// backlog makes it close the connection idle longest (close_longest_idle, api/connection.h). It waits until
// one closes (connection_closed, called by every connection as it ends, from any thread), or goes idle
// (connection_idle), or an idle one turned out busy (wake_acceptor). connection_closed also gives the heap
// back after a flood (kGiveBackPeak).
void connection_closed(State& st);
void connection_idle(State& st);
void wake_acceptor(State& st);

// Closes the listener and ends a pause after a failed accept, which ends the accept loop. On the acceptor
// context once run() has started; before that, from any thread that holds `st.mu`.
void close_listener(State& st);

}  // namespace orvik::api
