// Runs a function on the main thread from a task and resumes the task, on
// its own executor, with the function's result.
//
//   auto zoomed = co_await shell::on_main(app, [&app] { return app.backend().set_zoom("main", 1.1); });
//
// The task must not hold anything the main thread may wait for. If the main
// loop has ended, the task is never resumed and goes with the runtime.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "shell/app.h"

namespace brevol::shell {

template <class Fn, class R = std::invoke_result_t<Fn&>>
  requires(!std::is_void_v<R>)
asio::awaitable<R> on_main(App& app, Fn fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&app, fn = std::move(fn)](auto handler) mutable {
        // The main thread's queue takes copyable functions only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        app.run_on_main([fn = std::move(fn), shared]() mutable {
          R result = fn();
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, result = std::move(result)]() mutable { std::move (*shared)(std::move(result)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace brevol::shell
