// The host serving a small update page, with one extra command,
// check_make_ready, that puts a ready update with a blocker in place as the
// check task and a refused install would.
#include "safe_update/safe_update.h"
#include "testing/check_host.h"

int main(int argc, char** argv) {
  using namespace brevol;
  return brevol_testing::run_check_host(argc, argv, {}, [](shell::App& app, shell::Call& call) {
    if (call.command != "check_make_ready") return false;
    using namespace safe_update;
    app.state<SafeUpdate>().set(app, update_state::Ready{"0.5.0", "fixes", true, std::vector{BlockedReason::printing}});
    call.responder.resolve(nullptr);
    return true;
  });
}
