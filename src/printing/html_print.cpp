/*
 * Prints an HTML string by storing it under a fresh random id and opening a hidden print surface
 * window that loads it through the document scheme. It then waits for the load and asks the
 * backend to print, retrying while the surface reports nothing loaded. Work on the shell backend
 * runs on the main thread through run_on_main, and each answer returns over a concurrent channel
 * that only the waiting coroutine owns. print_document_html runs these steps in order and, on any
 * result or exception, closes the surface and forgets the document. The JSON reader at the end
 * builds PrintDocumentArgs from a record.
 */
#include "printing/html_print.h"

#include <algorithm>
#include <array>
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "printing/document_scheme.h"
#include "printing/pending_documents.h"
#include "printing/print_queues.h"
#include "runtime/timers.h"

namespace brevol::printing {

namespace {

constexpr char empty_document[] = "Nothing to print: the document was empty";
constexpr char store_poisoned[] = "The document store was poisoned";
constexpr char surface_not_created[] = "Could not create the print surface: ";
constexpr char no_finish[] = "The print operation did not finish in time";
constexpr char no_web_view[] = "The print surface has no webview";
constexpr char not_loaded[] = "The print surface had nothing to print \u2014 the document did not load";
constexpr char refused[] = "The printer refused the job (offline, out of paper, or cancelled)";
constexpr char surface_closed[] = "The print surface closed before the job reached the print queue";
constexpr char surface_title[] = "Brevol document";
constexpr std::uint32_t most_copies = 10;

std::string not_installed(const std::string& name) {
  return fmt::format("Printer \"{}\" is not installed on this machine", name);
}

// True only when every code point is Unicode white space, so an empty string, or one of only
// spaces and line breaks, counts as blank. A malformed UTF-8 sequence makes U8_NEXT yield a
// negative code point, which counts as content.
bool blank(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// Sixteen random bytes shaped as a version 4 UUID and appended to print_surface_prefix in
// 8-4-4-4-12 hex grouping, with dashes before bytes 4, 6, 8 and 10, giving 36 characters. A
// failing random source throws instead of producing an id.
std::string new_document_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) throw std::runtime_error("no random bytes for a document id");
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
  std::string id = print_surface_prefix;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += fmt::format("{:02x}", bytes[i]);
  }
  return id;
}

// A channel belongs to the runtime that made it: touched, or even destroyed,
// after that runtime has gone, it reaches freed memory. Only the waiting
// command owns one; the main thread's side holds it weakly, so what it sends
// after the command gave up, or after the runtime stopped and took the
// command with it (the till quit), reaches nothing.
template <class T>
using MainChannel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

template <class T>
void send_if_awaited(const std::weak_ptr<MainChannel<T>>& channel, asio::error_code error, T value) {
  // try_send never waits, so a value the channel cannot take at once is dropped.
  if (auto awaited = channel.lock()) awaited->try_send(error, std::move(value));
}

// Runs fn on the main thread; its result arrives on the channel. Not a
// coroutine itself, so that fn is never a temporary held across a suspension.
template <class T, class Fn>
std::shared_ptr<MainChannel<T>> ask_main(shell::App& app, const asio::any_io_executor& executor, Fn fn) {
  // Capacity 1 holds the single answer until the coroutine receives it, so the main thread never
  // blocks on the send.
  auto channel = std::make_shared<MainChannel<T>>(executor, 1);
  app.run_on_main([awaited = std::weak_ptr(channel), fn = std::move(fn)]() mutable {
    send_if_awaited<T>(awaited, asio::error_code{}, fn());
  });
  return channel;
}

// The print's own end of the result channel. When the backend drops the last
// copy without a final event, the waiting command hears it at once.
class PrintReporter {
 public:
  explicit PrintReporter(std::weak_ptr<MainChannel<shell::PrintEvent>> channel) : channel_(std::move(channel)) {}
  PrintReporter(const PrintReporter&) = delete;
  PrintReporter& operator=(const PrintReporter&) = delete;
  // Runs when the backend drops its last copy of the callback. The broken_pipe code makes the
  // waiting loop end the print as unfinished.
  ~PrintReporter() {
    if (!ended_) send_if_awaited(channel_, asio::error::broken_pipe, shell::PrintEvent::refused);
  }
  void operator()(shell::PrintEvent event) {
    if (ended_) return;
    // Only the two dialog events leave the print open. Any other event is final, and events after
    // it are ignored, so at most one end is sent.
    ended_ = event != shell::PrintEvent::dialog_opened && event != shell::PrintEvent::dialog_closed;
    send_if_awaited(channel_, asio::error_code{}, event);
  }

 private:
  std::weak_ptr<MainChannel<shell::PrintEvent>> channel_;
  bool ended_ = false;
};

using EventReceived = std::tuple<asio::error_code, shell::PrintEvent>;

// A timeout reads as an error, as a lost sender does.
asio::awaitable<EventReceived> next_event(std::shared_ptr<MainChannel<shell::PrintEvent>> channel,
                                          std::optional<std::chrono::milliseconds> limit) {
  auto receive = channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (!limit) co_return co_await std::move(receive);
  auto received = co_await runtime::with_timeout(std::move(receive), *limit);
  // with_timeout yields an empty result when the limit passes first. The refused value paired with
  // timed_out is never read, because the caller stops on the error.
  if (!received) co_return EventReceived{asio::error::timed_out, shell::PrintEvent::refused};
  co_return *received;
}

// One print attempt. While the dialog is open a person is choosing, so the
// limit only runs before it opens and after it closes.
asio::awaitable<DocumentPrinted> print_native(shell::App& app, const std::string& surface,
                                              shell::PrintSettings settings,
                                              std::chrono::milliseconds result_limit) {
  // At most dialog_opened, dialog_closed, the end and a lost-sender note.
  auto channel = std::make_shared<MainChannel<shell::PrintEvent>>(co_await asio::this_coro::executor, 4);
  app.run_on_main([&app, surface, settings = std::move(settings), awaited = std::weak_ptr(channel)] {
    // The reporter is shared by every copy of the backend's callback, so its destructor runs only
    // once the backend has let go of all of them.
    auto reporter = std::make_shared<PrintReporter>(awaited);
    app.backend().print_with_settings(surface, settings, [reporter](shell::PrintEvent event) { (*reporter)(event); });
  });
  bool dialog_open = false;
  for (;;) {
    // There is no limit while the dialog is open. After it closes, a full result_limit starts
    // again for the next event.
    auto [error, event] = co_await next_event(channel, dialog_open ? std::nullopt : std::optional(result_limit));
    // A timeout, and a reporter dropped without a final event, both end here as no_finish.
    if (error) co_return std::unexpected(no_finish);
    switch (event) {
      case shell::PrintEvent::dialog_opened: dialog_open = true; break;
      case shell::PrintEvent::dialog_closed: dialog_open = false; break;
      case shell::PrintEvent::printed: co_return DocumentPrinted{};
      case shell::PrintEvent::no_web_view: co_return std::unexpected(no_web_view);
      case shell::PrintEvent::not_loaded: co_return std::unexpected(not_loaded);
      case shell::PrintEvent::refused: co_return std::unexpected(refused);
      case shell::PrintEvent::surface_closed: co_return std::unexpected(surface_closed);
    }
  }
}

// Everything the attempts share: the queue is asked once, off the main thread.
asio::awaitable<std::expected<shell::PrintSettings, std::string>> print_settings(shell::App& app,
                                                                                 const PrintDocumentArgs& args) {
  shell::PrintSettings settings;
  // For example, 0 copies prints once and 25 copies prints ten.
  settings.copies = std::clamp<std::uint32_t>(args.copies, 1, most_copies);
  settings.printer = args.printer_name;
  settings.show_dialog = args.show_dialog;
  // The queue lookup blocks, so it runs on the blocking pool. args outlives it because this
  // coroutine stays suspended until the lookup returns.
  auto queue = co_await app.runtime().run_blocking([&args] { return find_print_queue(args.printer_name); });
  // A queue that is found supplies its default paper. With no queue and no name, the paper keeps
  // its default and printing goes on. Only a named queue that cannot be found fails.
  if (queue) {
    settings.paper = queue->default_paper;
  } else if (args.printer_name) {
    co_return std::unexpected(not_installed(*args.printer_name));
  }
  const auto executor = co_await asio::this_coro::executor;
  auto main_window = ask_main<std::optional<std::string>>(app, executor, [&app]() -> std::optional<std::string> {
    const auto windows = app.backend().windows();
    // The dialog is parented to the window labelled "main" when one exists, and otherwise to none.
    const bool has_main = std::ranges::find(windows, "main") != windows.end();
    return has_main ? std::optional<std::string>("main") : std::nullopt;
  });
  settings.dialog_parent = co_await main_window->async_receive(asio::use_awaitable);
  co_return settings;
}

asio::awaitable<DocumentPrinted> print_on_surface(shell::App& app, const std::string& id,
                                                  const PrintDocumentArgs& args, const DocumentPrintTimings& timings) {
  // Waits at most load_polls × load_poll for the surface to report its document loaded (200 × 25
  // ms = 5 s with the defaults), and goes on even if it never does.
  for (int poll = 0; poll < timings.load_polls && !pending_documents().loaded(id); ++poll)
    co_await runtime::sleep_for(timings.load_poll);
  // The settle pause runs whether or not the load was seen.
  co_await runtime::sleep_for(timings.settle);

  auto settings = co_await print_settings(app, args);
  if (!settings) co_return std::unexpected(settings.error());
  // Starts as not_loaded, so that zero attempts report the document as unloaded.
  DocumentPrinted outcome = std::unexpected(not_loaded);
  for (int attempt = 0; attempt < timings.attempts; ++attempt) {
    co_await runtime::sleep_for(timings.attempt_pause);
    outcome = co_await print_native(app, id, *settings, timings.result_limit);
    // Only not_loaded is retried; success or any other error ends the loop. With the defaults that
    // allows up to 25 attempts, each after a 200 ms pause.
    if (outcome || outcome.error() != not_loaded) break;
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<DocumentPrinted> print_document_html(shell::App& app, PrintDocumentArgs args,
                                                     DocumentPrintTimings timings) {
  // A blank document is refused before anything is stored or any window is opened.
  if (blank(args.html)) co_return std::unexpected(empty_document);
  const std::string id = new_document_id();
  if (!pending_documents().store(id, args.html)) co_return std::unexpected(store_poisoned);

  shell::WindowSpec surface;
  // The document id serves as the window label, the URL path and the pending-store key, so the
  // close and the forget below reach the same document.
  surface.label = id;
  surface.url = std::string(document_scheme) + "://localhost/" + id;
  surface.title = surface_title;
  surface.visible = false;
  surface.command_bridge = false;
  surface.print_surface = true;
  const auto executor = co_await asio::this_coro::executor;
  // surface is captured by reference; it stays alive because this coroutine waits for the answer
  // before going on.
  auto building = ask_main<std::optional<std::string>>(app, executor, [&app, &surface]() -> std::optional<std::string> {
    std::string error;
    if (app.backend().create_window(surface, &error)) return std::nullopt;
    return error;
  });
  // An empty answer means the window was created; otherwise it carries the backend's error text.
  auto not_built = co_await building->async_receive(asio::use_awaitable);
  if (not_built) {
    // No surface exists to close, so only the stored document is forgotten.
    forget_pending_document(id);
    co_return std::unexpected(surface_not_created + *not_built);
  }

  std::optional<DocumentPrinted> outcome;
  std::exception_ptr failure;
  // The exception is caught and held so that the close and the forget below run on this path too,
  // and it is rethrown after them.
  try {
    outcome = co_await print_on_surface(app, id, args, timings);
  } catch (...) {
    failure = std::current_exception();
  }
  // The close is posted to the main thread and not awaited.
  app.run_on_main([&app, id] { app.backend().window_op(id, shell::WindowOp::close); });
  forget_pending_document(id);
  if (failure) std::rethrow_exception(failure);
  // outcome is always set when no exception was caught.
  co_return std::move(*outcome);
}

}  // namespace brevol::printing

namespace brevol::json {

Read<printing::PrintDocumentArgs> Reader<printing::PrintDocumentArgs>::read(const Json& value) {
  using Args = printing::PrintDocumentArgs;
  // The spec is built on the first call and reused by every later read. The JSON names are
  // camelCase, so printerName fills printer_name and showDialog fills show_dialog.
  static const RecordSpec<Args> spec{"PrintDocumentArgs",
                                     {required("html", &Args::html), defaulted("copies", &Args::copies),
                                      optional_may_end("printerName", &Args::printer_name),
                                      defaulted("showDialog", &Args::show_dialog)}};
  return read_record(value, spec);
}

}  // namespace brevol::json
