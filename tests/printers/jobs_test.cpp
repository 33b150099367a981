/*
 * Tests the print job manager: ids made from a clock reading, the JSON event sent on each job
 * change, a newest-first list that keeps only the latest fifty, the unfinished-job check, and the
 * state wrapper that builds the manager on first use. Most cases read time from a StoppedClock, so
 * every job shares one timestamp and moves forward only when a test moves it. Each event goes to
 * an EventRecorder sink, which the tests inspect by name and payload.
 */
#include <gtest/gtest.h>

#include "event_recorder.h"
#include "printer_exchange.h"
#include "printers/jobs.h"

namespace brevol::printers {
namespace {

using namespace std::chrono_literals;
using brevol::testing::EventRecorder;
using Clock = std::chrono::system_clock;

// Each case pairs a raw nanosecond count with the exact id expected for it, so any change to how
// job_id formats its result shows up as a mismatch.
TEST(JobId, IsMadeFromTheClockReading) {
  struct Case {
    std::uint64_t nanos;
    const char* id;
  };
  const Case cases[] = {
      {0, "00000000-1405-4b7e-9a08-ee1184ba6d32"},
      {1, "00000001-6c57-4fac-8268-86b3864a1b1b"},
      {0x1234567890ABCDEFULL, "90abcdef-dc57-429a-a2b3-d09542c45eb9"},
      {1'700'000'000'000'000'000ULL, "362a0000-d5fa-4f7f-aee9-078132f46d32"},
  };
  for (const Case& c : cases) EXPECT_EQ(job_id(c.nanos), c.id) << c.nanos;
}

// A clock that stands still unless moved: every job lands in one tick.
struct StoppedClock {
  // Fixed start reading; the event payloads below expect the createdAt this reading formats to.
  Clock::time_point now = Clock::time_point{} + 1'700'000'000s;
  SystemClock clock() {
    return [this] { return now; };
  }
};

// Both jobs get the same clock reading, so their ids must be told apart by something besides the
// time.
TEST(PrintJobManager, GivesDistinctIdsToJobsInOneClockTick) {
  StoppedClock clock;
  EventRecorder events;
  PrintJobManager manager(events.sink(), clock.clock());
  std::string first = manager.create_job("Receipt #1");
  std::string second = manager.create_job("Receipt #2");
  EXPECT_NE(first, second);
  manager.update_state(second, job_state::Success{});
  auto jobs = manager.recent_jobs();
  // The list is newest first, so index 1 is the first job; it must still be unfinished after only
  // the second was updated.
  EXPECT_TRUE(is_unfinished(jobs[1].state)) << "the first job was changed by the second's update";
  EXPECT_FALSE(is_unfinished(jobs[0].state));
}

TEST(PrintJobManager, StartsAtTheEpochIdWhenTheClockReadsBeforeIt) {
  EventRecorder events;
  // A reading five seconds before the epoch must give the same id that a reading of zero
  // nanoseconds gives.
  PrintJobManager manager(events.sink(), [] { return Clock::time_point{} - 5s; });
  EXPECT_EQ(manager.create_job("x"), "00000000-1405-4b7e-9a08-ee1184ba6d32");
}

// One create and three updates give four events; the update for an unknown id must add none.
TEST(PrintJobManager, EmitsTheWholeJobAtEveryChange) {
  StoppedClock clock;
  EventRecorder events;
  PrintJobManager manager(events.sink(), clock.clock());
  std::string id = manager.create_job("Kitchen ticket: T4");
  manager.update_state(id, job_state::Sending{});
  manager.update_state(id, job_state::Retrying{1, "IO error: refused"});
  // Failed sets completedAt, so moving the clock 1500 ms puts ".500" and one second more into that
  // timestamp than into createdAt.
  clock.now += 1500ms;
  manager.update_state(id, job_state::Failed{"Printer busy"});
  manager.update_state("no-such-job", job_state::Success{});
  auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 4u);
  for (const auto& e : recorded) EXPECT_EQ(e.name, "print-job-update");
  const std::string prefix = R"({"id":")" + id + R"(","state":)";
  EXPECT_EQ(recorded[0].payload.dump(), prefix + R"({"status":"queued"},"createdAt":"2023-11-14T22:13:20+00:00",)"
                                                  R"("completedAt":null,"attempts":0,"description":"Kitchen ticket: T4"})");
  // Retrying{1, ...} raises attempts from 0 to 1, and that count carries into the later Failed
  // event.
  EXPECT_EQ(recorded[2].payload.dump(),
            prefix + R"({"status":"retrying","attempt":1,"reason":"IO error: refused"},)"
                     R"("createdAt":"2023-11-14T22:13:20+00:00","completedAt":null,"attempts":1,)"
                     R"("description":"Kitchen ticket: T4"})");
  EXPECT_EQ(recorded[3].payload.dump(),
            prefix + R"({"status":"failed","reason":"Printer busy"},"createdAt":"2023-11-14T22:13:20+00:00",)"
                     R"("completedAt":"2023-11-14T22:13:21.500+00:00","attempts":1,"description":"Kitchen ticket: T4"})");
}

// After 51 jobs the oldest ("job 1") is gone: the front is job 51 and the back is job 2.
TEST(PrintJobManager, KeepsTheLatestFiftyNewestFirst) {
  StoppedClock clock;
  EventRecorder events;
  PrintJobManager manager(events.sink(), clock.clock());
  std::string first = manager.create_job("job 1");
  for (int i = 2; i <= 51; ++i) manager.create_job("job " + std::to_string(i));
  auto jobs = manager.recent_jobs();
  ASSERT_EQ(jobs.size(), 50u);
  EXPECT_EQ(jobs.front().description, "job 51");
  EXPECT_EQ(jobs.back().description, "job 2");
  const std::size_t before = events.events().size();
  // Updating a job that was dropped must be silent, so the event count stays as it was.
  manager.update_state(first, job_state::Success{});
  EXPECT_EQ(events.events().size(), before) << "a job no longer kept produced an event";
}

// Each state gets a fresh manager with one finished job beside it, so the result depends only on
// the second job's state.
TEST(PrintJobManager, CountsAsPrintingWhileAnyJobIsUnfinished) {
  const PrintJobState states[] = {job_state::Queued{},  job_state::Sending{},         job_state::VerifyingStatus{},
                                  job_state::Success{}, job_state::Retrying{1, "x"}, job_state::Failed{"x"}};
  const bool unfinished[] = {true, true, true, false, true, false};
  for (std::size_t i = 0; i < std::size(states); ++i) {
    EventRecorder events;
    PrintJobManager manager(events.sink(), Clock::now);
    manager.update_state(manager.create_job("done"), job_state::Success{});
    manager.update_state(manager.create_job("this one"), states[i]);
    EXPECT_EQ(manager.has_unfinished_job(), unfinished[i]) << i;
  }
}

// is_printing is false before any manager exists; the manager from get_or_init starts empty, and
// one queued job makes is_printing true.
TEST(PrintJobManagerState, MakesTheManagerOnFirstUse) {
  runtime::Runtime rt;
  EventRecorder events;
  PrintJobManagerState state(events.sink());
  auto check = [](PrintJobManagerState& state) -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> printing;
    printing.push_back(co_await state.is_printing());
    {
      auto jobs = co_await state.get_or_init();
      printing.push_back(jobs->recent_jobs().empty());
      jobs->create_job("Receipt #9");
    }
    printing.push_back(co_await state.is_printing());
    co_return printing;
  };
  EXPECT_EQ(runtime::run_sync(rt, check(state), testing::watchdog), (std::vector<bool>{false, true, true}));
}

}  // namespace
}  // namespace brevol::printers
