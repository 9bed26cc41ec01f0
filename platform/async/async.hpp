// The async layer: the Runtime (io_context threads plus a blocking pool) and the small
// coroutine primitives every module waits with. Include the piece you need rather than this
// whole header where build time matters; cancel.hpp is the only one free of Asio.
//
//   cancel.hpp      CancellationToken, CancelRegistration
//   task.hpp        Task<T> (boost::asio::awaitable) and Executor
//   runtime.hpp     Runtime: spawn, spawn_blocking, block_on, shutdown; TaskHandle
//   timer.hpp       sleep, sleep_until, Deadline
//   cancelled.hpp   cancelled(token): waits for a token inside a coroutine
//   select.hpp      select(token, work, deadline): biased race, Selected<T>
//   oneshot.hpp     oneshot<T>(): one value, reports a dropped sender
//   watch.hpp       Watch<T> / WatchReceiver<T>: latest value, changed()
//   channel.hpp     channel<T>(capacity): bounded mpsc Sender / Receiver
//   broadcast.hpp   broadcast<T>(capacity): every receiver gets every value, Lagged(n)
//   join_set.hpp    JoinSet<T>: spawn many, join_next, abort_all
//   mutex.hpp       Mutex, MutexGuard (FIFO)
//   semaphore.hpp   Semaphore, Permit (FIFO)
#pragma once

#include "platform/async/broadcast.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/cancelled.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"
#include "platform/async/watch.hpp"
