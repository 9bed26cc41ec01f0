// The coroutine type of this layer, without the rest of Asio.
//
// Two g++ 12 coroutine miscompilations every coroutine in the project must steer clear of:
//  - A co_await that is itself the condition of if, while, do, for or switch crashes at run
//    time (`while (co_await f())`). Bind the result first: `if (auto v = co_await f())`,
//    `bool more = co_await f(); if (!more) break;`.
//  - A lambda with captures created as a temporary in the same full-expression as a
//    co_await has its captures destroyed twice (`co_await rt.spawn_blocking([p] {...})`
//    double-frees p). Name the lambda first (`auto job = [p] {...};
//    co_await rt.spawn_blocking(std::move(job));`) or pass the function and its arguments
//    separately (`co_await rt.spawn_blocking(&load, path)`).
#pragma once

#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tovira::platform::async {

template <typename T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

namespace detail {
// A task's result as a value that can be stored, void included.
template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
}  // namespace detail

}  // namespace tovira::platform::async
