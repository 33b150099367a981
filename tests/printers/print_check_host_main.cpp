// The host with the print check page in place of the web application, and
// one extra command, check_print_setup, that tells the page where the test's
// logo server and fake printer are (from BREVOL_CHECK_LOGO_URL and
// BREVOL_CHECK_PRINTER).
#include <cstdlib>

#include "testing/check_host.h"

int main(int argc, char** argv) {
  using namespace brevol;
  return brevol_testing::run_check_host(argc, argv, {}, [](shell::App&, shell::Call& call) {
    if (call.command != "check_print_setup") return false;
    const char* logo = std::getenv("BREVOL_CHECK_LOGO_URL");
    const char* printer = std::getenv("BREVOL_CHECK_PRINTER");
    call.responder.resolve({{"logoUrl", logo ? logo : ""}, {"printerAddress", printer ? printer : ""}});
    return true;
  });
}
