// The host with a check page in place of the web application, and one extra
// command, check_emit, that makes the host emit an event.
#include "testing/check_host.h"

int main(int argc, char** argv) {
  using namespace brevol;
  return brevol_testing::run_check_host(argc, argv, {}, [](shell::App& app, shell::Call& call) {
    if (call.command != "check_emit") return false;
    app.emit("check-event", {{"n", 1}});
    call.responder.resolve(nullptr);
    return true;
  });
}
