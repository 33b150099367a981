// Waiting on work that opens a FIFO planted where a file should be. Work that
// opens it blocking would wait for the FIFO's other end for ever, and a
// future of std::async would then hold the test in its destructor: past the
// limit the test fails, opens both ends of the FIFO at once, which lets an
// open stuck on either end go on, and waits for the work to end; work stuck
// on something else as well ends the program at a second limit, since
// nothing could end the wait.
//
//   auto opening = std::async(std::launch::async, [&] { return open_it(fifo); });
//   if (!ready_or_freed(opening, fifo, std::chrono::seconds(120))) continue;
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "testing/test_limit.h"

namespace brevol_testing {

// True when `pending` ended within the limit; false, with the test failed,
// when it had to be freed.
template <class T>
bool ready_or_freed(std::future<T>& pending, const std::filesystem::path& fifo, std::chrono::milliseconds base) {
  if (pending.wait_for(test_limit(base)) == std::future_status::ready) return true;
  ADD_FAILURE() << "still waiting after " << test_limit(base).count() << " ms, on the FIFO at " << fifo << " maybe";
  const int both_ends = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (pending.wait_for(test_limit(base)) != std::future_status::ready) {
    std::fprintf(stderr, "still waiting with the FIFO's ends open; aborting\n");
    std::abort();
  }
  if (both_ends >= 0) ::close(both_ends);
  return false;
}

}  // namespace brevol_testing
