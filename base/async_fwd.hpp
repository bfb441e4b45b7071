// The names of the asynchronous runtime that headers need, without the rest of
// Asio: a header that only declares coroutines or takes the pool includes this,
// and its source file includes base/async.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick::base::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

class Pool;
class Runtime;
class TaskGroup;

}  // namespace tarnwick::base::async
