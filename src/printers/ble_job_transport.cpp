/*
 * Opens the job's link lazily: send and read_byte both call open, which connects with the generic
 * profile only when no link is held. The first call that needs the printer pays for the connect,
 * and later calls reuse it. close releases and forgets the link, so a later call would connect
 * again.
 */
#include "printers/ble_job_transport.h"

namespace brevol::printers::ble {

using error::PrintError;

asio::awaitable<std::expected<void, PrintError>> BleJobTransport::open() {
  if (link_) co_return std::expected<void, PrintError>{};
  auto link = co_await BleTransport::connect(adapter_state_, device_id_, generic_profile());
  if (!link) co_return std::unexpected(link.error());
  link_.emplace(std::move(*link));
  co_return std::expected<void, PrintError>{};
}

asio::awaitable<std::expected<void, PrintError>> BleJobTransport::send(std::span<const std::uint8_t> bytes) {
  // A failed open becomes the send's error, and nothing is written.
  if (auto opened = co_await open(); !opened) co_return std::unexpected(opened.error());
  co_return co_await link_->write(bytes, bytes_sent_);
}

asio::awaitable<std::expected<std::uint8_t, PrintError>> BleJobTransport::read_byte(std::chrono::milliseconds limit) {
  if (auto opened = co_await open(); !opened) co_return std::unexpected(opened.error());
  co_return co_await link_->read_byte(limit);
}

asio::awaitable<void> BleJobTransport::close() {
  // Closing without a link is a no-op, so close may be called more than once.
  if (!link_) co_return;
  co_await link_->release();
  link_.reset();
}

}  // namespace brevol::printers::ble
