// The connection loop: the requests of one accepted connection, one after the other: the head read and
// checked (api/request_head.h), the route looked up, its body read and decoded, its handler run while the
// client is watched, and the answer written; kept alive, timed out or closed by the rules of ServerOptions.
//
// A connection lives on one worker: its coroutine, socket and deadline are touched on that worker's thread
// only. It is registered in State::connections while it lives, so that a stop can reach it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "api/server_state.h"

namespace orvik::api {

// Serves an accepted socket on `worker` until the connection ends. From the acceptor context.
void start_connection(State& st, Worker& worker, boost::asio::ip::tcp::socket socket);

// For a stop, from any thread, once State::stopping is set: a connection waiting for its next request
// closes; one inside a request closes after its answer.
void close_when_idle(std::shared_ptr<Connection> c);

// At the connection bound, for a client waiting in the backlog: asks the connection idle longest (waiting
// for its next request or its first) to close; if a request of it arrives first, it is served and the
// acceptor is woken to ask another (wake_acceptor). False when no connection is idle. From the acceptor
// context.
bool close_longest_idle(State& st);

}  // namespace orvik::api
