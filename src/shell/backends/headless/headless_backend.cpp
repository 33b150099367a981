/*
 * Stands in for a windowing backend with nothing on screen. Each window's spec, state, requested
 * ops, evaluated scripts, recorded events and zoom live in a map behind one mutex, and page loads
 * and destruction are reported through BackendEvents. run() drains a queue of posted functions on
 * its own thread until quit(). The driver methods (send, invoke, load, start_load, request,
 * choose_menu_item) post their work to that queue, and on_main posts and then waits for it. Each
 * call into a page holds a promise under its id, which evaluate_script fulfils when the host
 * answers with an __answer script.
 */
#include "shell/backends/headless/headless_backend.h"

#include <charconv>

#include "support/json_write.h"

namespace brevol::shell {

void HeadlessBackend::register_scheme(const std::string&) {}
void HeadlessBackend::set_events(BackendEvents* events) { events_ = events; }
void HeadlessBackend::set_bridge_script(std::string) {}
void HeadlessBackend::set_default_icon(const Icon&) {}
void HeadlessBackend::set_website_data(const WebsiteData& where) {
  std::lock_guard lock(mutex_);
  website_data_ = where;
}

std::optional<WebsiteData> HeadlessBackend::website_data() const {
  std::lock_guard lock(mutex_);
  return website_data_;
}

// A duplicate label is refused and the existing window is left untouched. A new window starts on
// spec.url, focused exactly when it is visible.
bool HeadlessBackend::create_window(const WindowSpec& spec, std::string* error) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) {
      if (error) *error = "a window labelled " + spec.label + " already exists";
      return false;
    }
    Window window{spec, spec.url, {}, {}, {}};
    window.state.visible = spec.visible;
    window.state.focused = spec.visible;
    window.state.print_surface = spec.print_surface;
    windows_.emplace(spec.label, std::move(window));
  }
  // Reported after the lock is released, so a handler that calls back into the backend does not
  // find it held. The three loads arrive in one go, as if the page loaded at once.
  if (events_)
    for (PageLoad kind : {PageLoad::started, PageLoad::committed, PageLoad::finished})
      events_->on_page_load(spec.label, spec.url, kind);
  return true;
}

std::vector<std::string> HeadlessBackend::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

// Every op is recorded, but close and destroy erase the window, so its record goes with it. After
// that, ops() for the label returns empty and further ops return false.
bool HeadlessBackend::window_op(const std::string& label, WindowOp op) {
  bool gone = false;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return false;
    WindowState& state = found->second.state;
    found->second.ops.push_back(op);
    switch (op) {
      case WindowOp::close:
      case WindowOp::destroy: gone = true; break;
      case WindowOp::show: state.visible = true; break;
      case WindowOp::minimize: state.minimized = true; break;
      case WindowOp::unminimize: state.minimized = false; break;
      case WindowOp::set_focus: state.focused = true; break;
      case WindowOp::toggle_maximize: state.maximized = !state.maximized; break;
      case WindowOp::enter_fullscreen: state.fullscreen = true; break;
      case WindowOp::leave_fullscreen: state.fullscreen = false; break;
      case WindowOp::start_dragging: break;
    }
    if (gone) windows_.erase(found);
  }
  // The destruction is reported only once the map no longer holds the window, so a handler sees it
  // gone.
  if (gone && events_) events_->on_window_destroyed(label);
  return true;
}

std::optional<WindowState> HeadlessBackend::window_state(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second.state;
}

namespace {
// "…__answer(ID,OK,JSON);" or "…__event(NAME,JSON);": the arguments' text.
std::optional<std::string_view> arguments_of(std::string_view script, std::string_view function) {
  // The first occurrence of the function name marks where the arguments start, and the script's
  // closing ");" marks where they end. For example, "x.__event(a,b);" with "__event(" gives "a,b".
  auto start = script.find(function);
  if (start == std::string_view::npos || !script.ends_with(");")) return std::nullopt;
  start += function.size();
  return script.substr(start, script.size() - 2 - start);
}
}  // namespace

void HeadlessBackend::evaluate_script(const std::string& label, const std::string& script) {
  std::lock_guard lock(mutex_);
  if (auto args = arguments_of(script, "__answer(")) {
    std::uint64_t id = 0;
    // Example: with args of 7,true,"{\"a\":1}", the id becomes 7 and rest is ,true,"{\"a\":1}".
    // Six characters are dropped to leave the JSON string literal. That literal is parsed to the
    // text {"a":1}, which is parsed again into the value.
    auto [end, error] = std::from_chars(args->data(), args->data() + args->size(), id);
    std::string_view rest(end, args->data() + args->size() - end);
    bool ok = rest.starts_with(",true,");
    // Anything that does not start with ",true," is taken as ",false,", which is seven characters
    // long.
    rest.remove_prefix(ok ? 6 : 7);
    auto pending = pending_.find(id);
    // An id that fails to parse, or that no call is waiting on, is ignored. Nothing is recorded
    // for it.
    if (error != std::errc() || pending == pending_.end()) return;
    pending->second.set_value(ScriptedAnswer{ok, json::Json::parse(json::Json::parse(rest).get<std::string>())});
    pending_.erase(pending);
    return;
  }
  auto window = windows_.find(label);
  if (window == windows_.end()) return;
  if (auto args = arguments_of(script, "__event(")) {
    // Bracketing the two arguments lets one parse split them. The name is a JSON string, and the
    // payload is a JSON string whose content is JSON text.
    json::Json both = json::Json::parse("[" + std::string(*args) + "]");
    window->second.events.push_back({both[0].get<std::string>(), json::Json::parse(both[1].get<std::string>())});
    return;
  }
  // Any script that is neither an answer nor an event is kept verbatim, for scripts() to return.
  window->second.scripts.push_back(script);
}

std::expected<void, std::string> HeadlessBackend::set_zoom(const std::string& label, double factor) {
  std::lock_guard lock(mutex_);
  auto window = windows_.find(label);
  if (window == windows_.end()) return std::unexpected("no window " + label);
  window->second.zoom = factor;
  return {};
}

std::expected<void, std::string> HeadlessBackend::set_menu(const std::string& label, const MenuBar& menu) {
  std::lock_guard lock(mutex_);
  // Only the last menu set is kept, together with its label, whether or not such a window exists.
  menu_ = std::pair(label, menu);
  return {};
}

void HeadlessBackend::choose_menu_item(const std::string& id) {
  post([this, id] {
    if (events_) events_->on_menu_item(id);
  });
}

bool HeadlessBackend::print_page(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

// Every request is recorded, even for an unknown label, which is answered with no_web_view. For a
// known label the preset answer is used. Without a preset, the callback is kept for report_print,
// replacing any earlier one.
void HeadlessBackend::print_with_settings(const std::string& label, const PrintSettings& settings,
                                          std::function<void(PrintEvent)> report) {
  std::optional<PrintEvent> answer = PrintEvent::no_web_view;
  {
    std::lock_guard lock(mutex_);
    prints_.push_back({label, settings});
    if (windows_.contains(label)) answer = print_answer_;
    if (!answer) open_print_ = std::move(report);
  }
  // Called outside the lock, so the callback may call back into the backend.
  if (answer) report(*answer);
}

void HeadlessBackend::answer_prints_with(std::optional<PrintEvent> event) {
  std::lock_guard lock(mutex_);
  print_answer_ = event;
}

// Runs on the loop and waits for it. An event that is not the last is reported through a copy of
// the callback. The last one moves it out, so later reports find no callback to call.
void HeadlessBackend::report_print(PrintEvent event, bool last) {
  on_main([&] {
    std::function<void(PrintEvent)> report;
    {
      std::lock_guard lock(mutex_);
      report = last ? std::move(open_print_) : open_print_;
      if (last) open_print_ = nullptr;
    }
    if (report) report(event);
  });
}

std::vector<RecordedPrint> HeadlessBackend::prints() const {
  std::lock_guard lock(mutex_);
  return prints_;
}

void HeadlessBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

// The quit check comes first, so queued work still pending at quit() never runs. Each function
// runs unlocked, which lets it post or take the lock itself.
int HeadlessBackend::run(std::function<void()> on_started) {
  on_started();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || quit_status_; });
    if (quit_status_) return *quit_status_;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

void HeadlessBackend::quit(int status) {
  {
    std::lock_guard lock(mutex_);
    // Only the first status counts; later quit() calls cannot change it.
    if (!quit_status_) quit_status_ = status;
  }
  wake_.notify_one();
}

std::future<ScriptedAnswer> HeadlessBackend::send(const std::string& label, std::string message, std::uint64_t id) {
  std::future<ScriptedAnswer> answer;
  {
    std::lock_guard lock(mutex_);
    // The promise exists before the message is posted, so an answer can never arrive ahead of it.
    answer = pending_[id].get_future();
  }
  post([this, label, message = std::move(message)] {
    std::string page;
    {
      std::lock_guard lock(mutex_);
      auto window = windows_.find(label);
      // A window gone by the time the loop runs drops the message, and its answer stays pending.
      if (window == windows_.end()) return;
      page = window->second.page_url;
    }
    // Sent with the page the window last loaded, as a real backend reports the committed page.
    if (events_) events_->on_bridge_message(label, page, message);
  });
  return answer;
}

std::future<ScriptedAnswer> HeadlessBackend::invoke(const std::string& label, const std::string& command,
                                                    json::Json args) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_call_id_++;
  }
  // In the page script's order: the id first.
  json::OrderedJson message{{"id", id}, {"cmd", command}, {"args", std::move(args)}};
  return send(label, json::dump(message), id);
}

std::future<ScriptedAnswer> HeadlessBackend::invoke_bytes(const std::string& label, const std::string& command,
                                                          json::Bytes bytes) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_call_id_++;
  }
  json::OrderedJson message{{"id", id}, {"cmd", command}, {"bytes", std::move(bytes)}};
  return send(label, json::dump(message), id);
}

void HeadlessBackend::load(const std::string& label, const std::string& url) {
  post([this, label, url] {
    {
      std::lock_guard lock(mutex_);
      auto window = windows_.find(label);
      if (window == windows_.end()) return;
      window->second.page_url = url;
    }
    if (events_)
      for (PageLoad kind : {PageLoad::started, PageLoad::committed, PageLoad::finished})
        events_->on_page_load(label, url, kind);
  });
}

void HeadlessBackend::start_load(const std::string& label, const std::string& url) {
  post([this, label, url] {
    // window_state takes the lock itself, so it is called here without the lock held. Only the
    // start is reported, leaving the page mid-load.
    if (events_ && window_state(label)) events_->on_page_load(label, url, PageLoad::started);
  });
}

std::future<SchemeResponse> HeadlessBackend::request(const std::string& label, const std::string& scheme,
                                                     const std::string& path) {
  // Shared because the posted std::function must be copyable and a promise is move-only.
  auto promise = std::make_shared<std::promise<SchemeResponse>>();
  auto answer = promise->get_future();
  post([this, promise, label, scheme, path] {
    SchemeRequest request{label, scheme + "://localhost" + path, path};
    // Without events every request is answered with a 404 and empty content.
    promise->set_value(events_ ? events_->on_scheme_request(scheme, request) : SchemeResponse{404, "", "", {}});
  });
  return answer;
}

// The captures are references to this frame, which lives until done is set. Called from the loop's
// own thread, this would wait on work that only that thread can run.
void HeadlessBackend::on_main(std::function<void()> fn) {
  std::promise<void> done;
  post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<WindowOp> HeadlessBackend::ops(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? std::vector<WindowOp>{} : found->second.ops;
}

std::vector<RecordedEvent> HeadlessBackend::events(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? std::vector<RecordedEvent>{} : found->second.events;
}

std::optional<WindowSpec> HeadlessBackend::spec(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second.spec;
}

std::vector<std::string> HeadlessBackend::scripts(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? std::vector<std::string>{} : found->second.scripts;
}

std::optional<double> HeadlessBackend::zoom(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second.zoom;
}

std::optional<std::pair<std::string, MenuBar>> HeadlessBackend::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}


}  // namespace brevol::shell
