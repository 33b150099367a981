/*
 * Every copy of a Responder shares one Shared record. resolve, resolve_json and reject all go
 * through answer, which claims the done flag, and the record's destructor rejects a call nobody
 * answered.
 */
#include "shell/call.h"

namespace brevol::shell {

struct Responder::Shared {
  explicit Shared(Sink s) : sink(std::move(s)) {}
  ~Shared() {
    if (!done.exchange(true)) sink(false, json::dump(json::OrderedJson("the host dropped this call")));
  }
  std::atomic<bool> done{false};
  Sink sink;
};

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>(std::move(sink))) {}

void Responder::answer(bool ok, std::string json_text) const {
  // exchange checks and claims in one atomic step, so two answers racing from different threads
  // reach the sink only once.
  if (shared_->done.exchange(true)) return;
  shared_->sink(ok, std::move(json_text));
}

void Responder::resolve(const json::OrderedJson& value) const { answer(true, json::dump(value)); }
void Responder::resolve_json(std::string json_text) const { answer(true, std::move(json_text)); }
void Responder::reject(std::string_view text) const {
  answer(false, json::dump(json::OrderedJson(std::string(text))));
}

}  // namespace brevol::shell
