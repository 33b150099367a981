// Writes and single-byte reads on a non-blocking stream (a socket or a
// serial port) under a deadline. Each step waits for readiness, which a time
// limit can cancel without losing data, then moves bytes without blocking,
// so the count of bytes that really went out is exact even when the deadline
// ends a write halfway.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "error/print_error.h"
#include "runtime/timers.h"

namespace brevol::printers {

// Why a write or read ended early: a deadline, or the stream's error.
struct IoFailure {
  bool timed_out = false;
  std::error_code error;
};

// Waits until the stream is ready for `what` or the deadline passes.
template <class Stream, class Wait>
asio::awaitable<std::expected<void, IoFailure>> wait_ready(Stream& stream, Wait what,
                                                         std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return std::unexpected(IoFailure{true, {}});
  auto waited = co_await runtime::with_timeout(
      stream.async_wait(what, asio::experimental::as_tuple(asio::use_awaitable)), left);
  if (!waited) co_return std::unexpected(IoFailure{true, {}});
  if (auto [error] = *waited; error) co_return std::unexpected(IoFailure{false, error});
  co_return std::expected<void, IoFailure>{};
}

// Writes what the stream takes without waiting, moving `bytes` past it;
// `written` counts what went out. Empty while bytes are left and the
// stream would block.
template <class Stream>
std::optional<std::expected<void, IoFailure>> write_now(Stream& stream, std::span<const std::uint8_t>& bytes,
                                                        std::size_t& written) {
  while (!bytes.empty()) {
    std::error_code error;
    std::size_t n = stream.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    written += n;
    bytes = bytes.subspan(n);
    if (error == asio::error::would_block || error == asio::error::try_again) return std::nullopt;
    if (error) return std::unexpected(IoFailure{false, error});
  }
  return std::expected<void, IoFailure>{};
}

// One byte before the deadline. The end of the stream is an error
// (asio::error::eof).
template <class Stream>
asio::awaitable<std::expected<std::uint8_t, IoFailure>> read_one(Stream& stream,
                                                               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::uint8_t byte = 0;
    std::error_code error;
    std::size_t n = stream.read_some(asio::buffer(&byte, 1), error);
    if (n == 1) co_return byte;
    if (error == asio::error::would_block || error == asio::error::try_again) {
      auto ready = co_await wait_ready(stream, Stream::wait_read, deadline);
      if (!ready) co_return std::unexpected(ready.error());
      continue;
    }
    co_return std::unexpected(IoFailure{false, error ? error : make_error_code(asio::error::eof)});
  }
}

// A failure as a transport reports it: the deadline passing is Timeout, any
// other failure (the peer going included) an Io error.
inline error::PrintError print_error(const IoFailure& failure) {
  if (failure.timed_out) return error::PrintError::timeout();
  return {error::PrintError::Kind::Io, failure.error.message()};
}

// read_one as a transport reports it.
template <class Stream>
asio::awaitable<std::expected<std::uint8_t, error::PrintError>> read_byte_before(
    Stream& stream, std::chrono::steady_clock::time_point deadline) {
  auto byte = co_await read_one(stream, deadline);
  if (!byte) co_return std::unexpected(print_error(byte.error()));
  co_return *byte;
}

}  // namespace brevol::printers
