// The host serving the status monitor's check page, with one extra command,
// check_printer_address, that tells the page where the test's fake printer
// listens (BREVOL_CHECK_PRINTER).
#include <cstdlib>

#include "testing/check_host.h"

int main(int argc, char** argv) {
  using namespace brevol;
  return brevol_testing::run_check_host(argc, argv, {}, [](shell::App&, shell::Call& call) {
    if (call.command != "check_printer_address") return false;
    const char* address = std::getenv("BREVOL_CHECK_PRINTER");
    call.responder.resolve(address != nullptr ? address : "");
    return true;
  });
}
