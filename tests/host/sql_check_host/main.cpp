// The host serving the SQL check page, with short statement deadlines and
// small answer caps so that the page meets them quickly, and one extra
// command, check_emit {event}, that lets one window signal the other.
#include "testing/check_host.h"

int main(int argc, char** argv) {
  using namespace brevol;
  host::HostOptions options;
  options.sql_limits = {.statement_deadline = std::chrono::milliseconds(4000),
                        .max_rows = 1000,
                        .max_answer_bytes = 65536};
  return brevol_testing::run_check_host(argc, argv, std::move(options), [](shell::App& app, shell::Call& call) {
    if (call.command != "check_emit") return false;
    auto event = call.args().required<std::string>("event");
    if (!event) return call.fail(event.error());
    app.emit(*event, nullptr);
    call.responder.resolve(nullptr);
    return true;
  });
}
