// The SQL bridge in real web views: a check page in each window behaves like
// a careless page (a statement without end, answers too large, a transaction
// left open across a reload) and reports what it saw into the host log.
#include <gtest/gtest.h>

#include "running_host.h"
#include "testing/run_to_end.h"

namespace brevol::testing {
namespace {

TEST(SqlBrowser, ACarelessPageCostsNeitherTheOtherWindowNorItsSuccessor) {
  TempHome home;
  // The page closes the last window when it is done, which ends the host.
  const auto status = brevol_testing::run_to_end(BREVOL_SQL_CHECK_HOST, brevol_testing::test_limit(std::chrono::seconds(240)));
  const std::string log = read_file(home.log_file());
  EXPECT_EQ(status, 0);

  for (const char* line : {
           "check load: ok \"sqlite:brevol-offline.db\"",
           "check nul: rejected \"the query holds a NUL character\"",
           "check too many rows: rejected \"the answer would hold more than 1000 rows; read it in pages with "
           "LIMIT and OFFSET\"",
           "check too many bytes: rejected \"the answer would be larger than 65536 bytes; read it in pages with "
           "LIMIT and OFFSET\"",
           // Read-only pragmas with an argument work in the display; settings stay refused.
           "check display table_info: ok true",
           "check display pragma function: ok [{\"n\":1}]",
           "check display pragma set: rejected \"not authorized (code: 23)\"",
           // The display's endless statement neither blocks the main window's
           // writes nor the calls the display queued behind it.
           "check main while display busy: ok {\"inserted\":3,\"displayStillBusy\":true}",
           "check display endless: rejected \"the statement ran longer than 4000 ms and was stopped\"",
           "check display queued: ok 16",
           // The transaction the first page left open went with it.
           "rolled back a transaction left open by a page of window main that has gone",
           "check after reload abandoned rows: ok [{\"n\":0}]",
           "check after reload insert: ok 1",
           "check after reload begin: ok {\"rowsAffected\":0,\"lastInsertId\":0}",
           "check after reload commit: ok {\"rowsAffected\":0,\"lastInsertId\":0}",
           "check done: ok \"main\"",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line;
  if (HasFailure()) ADD_FAILURE() << "--- log ---\n" << log;
}

}  // namespace
}  // namespace brevol::testing
