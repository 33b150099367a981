#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>

#include <fmt/format.h>

#include "event_recorder.h"
#include "fake_printer.h"
#include "printer_exchange.h"
#include "printers/job_execution.h"
#include "printers/printer_lock.h"
#include "printing/raster.h"

namespace brevol::printers {
namespace {

using namespace std::chrono_literals;
using brevol::testing::EventRecorder;
using brevol::testing::FakePrinter;
using error::PrintError;
using Kind = PrintError::Kind;
using Bytes = std::vector<std::uint8_t>;
using ms = std::chrono::milliseconds;

TEST(RetryRule, RetriesByKindWithItsDelays) {
  struct Case {
    Kind kind;
    std::uint8_t retries;
    std::vector<ms> delays;
  };
  const std::vector<ms> doubling{2000ms, 4000ms, 8000ms};
  const Case cases[] = {
      {Kind::ConnectionFailed, 3, doubling}, {Kind::Serial, 3, doubling},  {Kind::Network, 3, doubling},
      {Kind::Io, 3, doubling},               {Kind::Timeout, 3, doubling}, {Kind::PrinterBusy, 2, {5000ms, 5000ms}},
      {Kind::PrinterNotFound, 0, {}},        {Kind::Usb, 0, {}},           {Kind::UsbTransfer, 0, {}},
      {Kind::Encoding, 0, {}},               {Kind::StoppedMidJob, 0, {}}, {Kind::Ble, 0, {}},
      {Kind::Config, 0, {}},                 {Kind::Image, 0, {}},         {Kind::Render, 0, {}},
      {Kind::Serialization, 0, {}},
  };
  for (const Case& c : cases) {
    RetryRule rule = retry_rule(c.kind);
    EXPECT_EQ(rule.retries, c.retries) << PrintError(c.kind, "").debug();
    std::vector<ms> delays;
    for (std::uint8_t retry = 1; retry <= rule.retries; ++retry) delays.push_back(rule.delay_before(retry));
    EXPECT_EQ(delays, c.delays) << PrintError(c.kind, "").debug();
  }
}

TEST(StoppedPartway, SaysWhatFailedAndHowFarTheJobGot) {
  struct Case {
    PrintError cause;
    std::size_t sent, total;
    const char* text;
  };
  const Case cases[] = {
      {PrintError(Kind::Io, "Broken pipe"), 4096, 10000,
       "The printer stopped partway through this job (IO error: Broken pipe, after 4096 of 10000 bytes). Part of it "
       "may already be on paper: check it, and reprint only if it did not finish."},
      {PrintError::timeout(), 1739, 1778,
       "The printer stopped partway through this job (Timeout waiting for printer response, after 1739 of 1778 "
       "bytes). Part of it may already be on paper: check it, and reprint only if it did not finish."},
      // Acknowledged, then reset: the printer threw away what it had not read.
      {PrintError(Kind::Io, "Connection reset by peer"), 51738, 51738,
       "The printer stopped partway through this job (IO error: Connection reset by peer, before it had read all "
       "51738 bytes). Part of it may already be on paper: check it, and reprint only if it did not finish."},
  };
  for (const Case& c : cases) {
    PrintError error = stopped_partway(c.cause, c.sent, c.total);
    EXPECT_EQ(error.kind(), Kind::StoppedMidJob);
    EXPECT_EQ(error.display(), c.text);
  }
}

// The attempt loop against scripted deliveries.
struct Script {
  std::vector<DeliveryResult> deliveries;
  std::vector<std::string> states;
  std::vector<ms> sleeps;
  std::size_t next = 0;
};

std::string describe(const PrintJobState& state) {
  nlohmann::ordered_json j = state;
  std::string text = j["status"];
  if (j.contains("attempt")) text += " " + std::to_string(int(j["attempt"]));
  if (j.contains("reason")) text += ": " + std::string(j["reason"]);
  return text;
}

std::expected<void, PrintError> run_script(runtime::Runtime& rt, Script& script) {
  auto loop = [](Script& script) -> asio::awaitable<std::expected<void, PrintError>> {
    SetState set_state = [&script](PrintJobState state) -> asio::awaitable<void> {
      script.states.push_back(describe(state));
      co_return;
    };
    Deliver deliver_once = [&script]() -> asio::awaitable<DeliveryResult> {
      co_return script.deliveries.at(script.next++);
    };
    Sleep sleep = [&script](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      script.sleeps.push_back(std::chrono::duration_cast<ms>(d));
      co_return;
    };
    co_return co_await execute_with_retry_inner(set_state, deliver_once, sleep);
  };
  return runtime::run_sync(rt, loop(script), testing::watchdog);
}

PrinterStatus status_of(std::array<std::uint8_t, 4> bytes) {
  return PrinterStatus::from_responses(bytes, std::chrono::system_clock::now());
}

TEST(AttemptLoop, RetriesStopsAndReportsByTheLatestError) {
  const PrintError timeout = PrintError::timeout();
  const PrintError busy = PrintError::printer_busy();
  const PrintError io(Kind::Io, "refused");
  const PrintError missing(Kind::PrinterNotFound, "gone");
  const std::string paper_out =
      "The printer stopped partway through this job (the printer ran out of paper). Part of it may already be on "
      "paper: check it, and reprint only if it did not finish.";
  const std::string cover_open =
      "The printer stopped partway through this job (the printer's cover is open). Part of it may already be on "
      "paper: check it, and reprint only if it did not finish.";
  const DeliveryResult ok_without_status{std::nullopt};
  struct Case {
    const char* name;
    std::vector<DeliveryResult> deliveries;
    std::vector<std::string> states;
    std::vector<ms> sleeps;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"success at once", {DeliveryResult(status_of({0x12, 0x12, 0x12, 0x12}))}, {"sending", "success"}, {}, ""},
      {"no status is no failure", {ok_without_status}, {"sending", "success"}, {}, ""},
      {"io error, then success",
       {std::unexpected(io), ok_without_status},
       {"sending", "retrying 1: IO error: refused", "sending", "success"},
       {2000ms},
       ""},
      {"timeouts until no attempt is left",
       {std::unexpected(timeout), std::unexpected(timeout), std::unexpected(timeout), std::unexpected(timeout)},
       {"sending", "retrying 1: " + timeout.display(), "sending", "retrying 2: " + timeout.display(), "sending",
        "retrying 3: " + timeout.display(), "sending", "failed: " + timeout.display()},
       {2000ms, 4000ms, 8000ms},
       timeout.display()},
      {"timeout, busy, busy: the latest rule ends it after three",
       {std::unexpected(timeout), std::unexpected(busy), std::unexpected(busy)},
       {"sending", "retrying 1: " + timeout.display(), "sending", "retrying 2: Printer busy", "sending",
        "failed: Printer busy"},
       {2000ms, 5000ms},
       "Printer busy"},
      {"a missing printer fails at once",
       {std::unexpected(missing)},
       {"sending", "failed: Printer not found: gone"},
       {},
       "Printer not found: gone"},
      {"paper out after delivery: no retry",
       {DeliveryResult(status_of({0x12, 0x12, 0x12, 0x72}))},
       {"sending", "failed: " + paper_out},
       {},
       paper_out},
      {"paper out wins over an open cover",
       {DeliveryResult(status_of({0x12, 0x16, 0x12, 0x72}))},
       {"sending", "failed: " + paper_out},
       {},
       paper_out},
      {"cover open", {DeliveryResult(status_of({0x12, 0x16, 0x12, 0x12}))}, {"sending", "failed: " + cover_open}, {},
       cover_open},
  };
  runtime::Runtime rt;
  for (const Case& c : cases) {
    Script script{c.deliveries, {}, {}, 0};
    auto result = run_script(rt, script);
    EXPECT_EQ(script.states, c.states) << c.name;
    EXPECT_EQ(script.sleeps, c.sleeps) << c.name;
    EXPECT_EQ(result ? "" : result.error().display(), c.error) << c.name;
    EXPECT_EQ(script.next, c.deliveries.size()) << c.name;
  }
}

// Job execution against real transports, with the waits recorded instead of
// slept.
class JobExecution : public ::testing::Test {
 protected:
  JobTiming timing() {
    JobTiming t;
    t.sleep = [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      std::lock_guard hold(mutex);
      sleeps.push_back(std::chrono::duration_cast<ms>(d));
      co_return;
    };
    t.status_reply = 200ms;
    t.transport.network.connect = 300ms;
    t.transport.network.write = 1000ms;
    return t;
  }

  std::expected<std::string, PrintError> run(printing::PrinterConfig config, Bytes job) {
    return run(std::move(config), std::move(job), timing());
  }
  std::expected<std::string, PrintError> run(printing::PrinterConfig config, Bytes job, JobTiming with) {
    return runtime::run_sync(rt, execute_with_retry(rt, jobs, std::move(config), "Receipt #7", std::move(job), with),
                             testing::watchdog);
  }

  std::vector<ms> retry_sleeps() {
    std::lock_guard hold(mutex);
    std::vector<ms> out;
    for (ms d : sleeps)
      if (d != 500ms) out.push_back(d);
    return out;
  }

  static Bytes job_of(std::size_t size) {
    Bytes job(size);
    for (std::size_t i = 0; i < size; ++i) job[i] = static_cast<std::uint8_t>(0x20 + i % 90);
    return job;
  }

  runtime::Runtime rt;
  EventRecorder events;
  PrintJobManagerState jobs{events.sink()};
  std::mutex mutex;
  std::vector<ms> sleeps;
};

TEST_F(JobExecution, ASmallJobGoesOutBehindThePreambleAndSucceeds) {
  FakePrinter printer;
  auto id = run(testing::network_printer(printer.address()), job_of(40));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{"queued", "sending", "verifyingStatus", "success"}));
  auto recorded = events.events();
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i].payload["id"], *id);
    EXPECT_EQ(recorded[i].payload["attempts"], 0);
    EXPECT_EQ(recorded[i].payload["completedAt"].is_null(), i + 1 < recorded.size());
  }
  ASSERT_TRUE(printer.wait_for_sessions(1));
  Bytes sent = printer.sessions()[0];
  Bytes expected = printing::resync_preamble();
  Bytes job = job_of(40);
  expected.insert(expected.end(), job.begin(), job.end());
  ASSERT_GE(sent.size(), 1778u);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 1778), expected);
  EXPECT_EQ(testing::count_requests(sent), 4u);
  EXPECT_EQ(sleeps, (std::vector<ms>{500ms}));
}

TEST_F(JobExecution, AnOpenFailureThatCannotBeRetriedFailsAtOnce) {
  printing::PrinterConfig usb;
  usb.connection_type = printing::ConnectionType::Usb;
  usb.address = "04B8";
  auto id = run(usb, job_of(10));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), Kind::Config);
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{"queued", "sending", "failed"}));
  EXPECT_EQ(events.events().back().payload["attempts"], 0);
}

TEST_F(JobExecution, AnUnreachablePrinterIsTriedFourTimes) {
  testing::FullListener off;
  auto id = run(testing::network_printer(off.address()), job_of(10));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), PrintError::timeout());
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{"queued", "sending", "retrying", "sending", "retrying",
                                                         "sending", "retrying", "sending", "failed"}));
  auto last = events.events().back().payload;
  EXPECT_EQ(last["attempts"], 3);
  EXPECT_EQ(last["state"]["reason"], "Timeout waiting for printer response");
  EXPECT_EQ(retry_sleeps(), (std::vector<ms>{2000ms, 4000ms, 8000ms}));
}

TEST_F(JobExecution, AHangUpPartwayIsNeverRetried) {
  FakePrinter printer({.hang_up_after = 5000});
  const Bytes job = job_of(8 << 20);
  auto id = run(testing::network_printer(printer.address()), job);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), Kind::StoppedMidJob);
  const std::string text = id.error().display();
  EXPECT_TRUE(text.starts_with("The printer stopped partway through this job (IO error: ")) << text;
  EXPECT_NE(text.find(fmt::format(" of {} bytes)", job.size() + 1738)), std::string::npos) << text;
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{"queued", "sending", "failed"}));
  EXPECT_EQ(events.events().back().payload["state"]["reason"], text);
  ASSERT_TRUE(printer.wait_for_sessions(1));
  EXPECT_EQ(printer.sessions().size(), 1u);
}

// "…, after N of T bytes)…" as {N, T}; {0, 0} when the text has none.
std::pair<std::size_t, std::size_t> bytes_named(const std::string& text) {
  std::size_t taken = 0, total = 0;
  const auto at = text.rfind(", after ");
  if (at == std::string::npos || std::sscanf(text.c_str() + at, ", after %zu of %zu bytes", &taken, &total) != 2)
    return {0, 0};
  return {taken, total};
}

// The text names all `total` bytes of the job and a count the printer took
// from `least` to `most`.
void expect_taken_between(const std::string& text, std::size_t total, std::size_t least, std::size_t most,
                          const char* name) {
  const auto [taken, named_total] = bytes_named(text);
  EXPECT_EQ(named_total, total) << name << ": " << text;
  EXPECT_GE(taken, least) << name << ": " << text;
  EXPECT_LE(taken, most) << name << ": " << text;
}

// Only what the printer took counts as delivered: a printer that goes away
// or stops reading fails the job, retried while it took nothing beyond the
// preamble, stopped partway (naming the bytes it took) after that. The
// printers' small receive buffers bound what their kernels take unread:
// 4096 bytes, or about 1 KB with the smallest buffer, which stays inside the
// 1738-byte preamble.
TEST_F(JobExecution, OnlyWhatThePrinterTookCountsAsDelivered) {
  using Behaviour = testing::FakePrinterBehaviour;
  struct Case {
    const char* name;
    Behaviour printer;
    std::size_t job;
    std::optional<Kind> failure;  // nullopt: success
    std::string cause;            // how the error's text (or its cause's) begins
    std::ptrdiff_t attempts;
    std::size_t least_taken = 0, most_taken = 0;  // what a StoppedMidJob names
  };
  const std::string timeout = PrintError::timeout().display();
  const Case cases[] = {
      {"resets at once", {.receive_buffer = 1, .reset_at_once = true}, 50'000, Kind::Io, "IO error: ", 4},
      {"accepts, then closes at once", {.receive_buffer = 1, .close_at_once = true}, 50'000, Kind::Io, "IO error: ", 4},
      {"hangs up after 1000 bytes", {.receive_buffer = 1, .reset_when_buffered = 1000}, 50'000, Kind::Io,
       "IO error: ", 4},
      {"hangs up after 30000 bytes", {.hang_up_after = 30'000}, 50'000, Kind::StoppedMidJob, "IO error: ", 1, 30'000,
       30'000 + 2 * 4096},
      // Its kernel holds the first piece when it resets, but the reset cancels
      // the delayed acknowledgement of the piece's second half: the job names
      // what was acknowledged, and is not retried.
      {"hangs up after the first 4096-byte piece of 10000", {.reset_when_buffered = 4096}, 10'000 - 1738,
       Kind::StoppedMidJob, "IO error: ", 1, 2048, 4096},
      {"never reads, taking 4096 bytes", {.stall = true}, 50'000, Kind::StoppedMidJob, timeout, 1, 4096, 4096},
      {"never reads, taking 4096 bytes of 10 KB", {.stall = true}, 10'000, Kind::StoppedMidJob, timeout, 1, 4096,
       4096},
      {"never reads, taking less than the preamble", {.stall = true, .receive_buffer = 1}, 50'000, Kind::Timeout,
       timeout, 4},
      {"never reads, but took the whole 40-byte ticket", {.stall = true}, 40, std::nullopt, "", 1},
  };
  for (const Case& c : cases) {
    FakePrinter printer(c.printer);
    const std::size_t earlier = events.statuses().size();
    auto id = run(testing::network_printer(printer.address()), job_of(c.job));
    const auto statuses = events.statuses();
    EXPECT_EQ(std::count(statuses.begin() + earlier, statuses.end(), "sending"), c.attempts) << c.name;
    if (!c.failure) {
      EXPECT_TRUE(id) << c.name << ": " << id.error().display();
      continue;
    }
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().kind(), *c.failure) << c.name << ": " << id.error().display();
    const std::string text = id.error().display();
    if (*c.failure != Kind::StoppedMidJob) {
      EXPECT_TRUE(text.starts_with(c.cause)) << c.name << ": " << text;
      continue;
    }
    EXPECT_TRUE(text.starts_with("The printer stopped partway through this job (" + c.cause)) << c.name << ": " << text;
    expect_taken_between(text, c.job + 1738, c.least_taken, c.most_taken, c.name);
  }
}

// With the kernel's default receive buffer the printer's kernel acknowledges
// the whole job before the printer reads it, so an empty queue alone proves
// nothing: a printer that closes with bytes unread resets the connection,
// one that read everything ends it cleanly. Only the second has the job, and
// a failure never claims that every byte arrived.
TEST_F(JobExecution, APrinterThatHangsUpHasTheJobOnlyIfItReadItAll) {
  using Behaviour = testing::FakePrinterBehaviour;
  constexpr std::size_t job = 50'000;
  constexpr std::size_t whole = job + 1738;
  struct Case {
    const char* name;
    Behaviour printer;
    bool delivered;
  };
  const Case cases[] = {
      {"resets at once", {.receive_buffer = 0, .reset_at_once = true}, false},
      {"accepts, then closes at once", {.receive_buffer = 0, .close_at_once = true}, false},
      {"hangs up after 1,000 bytes", {.hang_up_after = 1000, .receive_buffer = 0}, false},
      {"hangs up after half the job", {.hang_up_after = whole / 2, .receive_buffer = 0}, false},
      {"hangs up after the whole job", {.hang_up_after = whole, .receive_buffer = 0}, true},
  };
  // The stale-input read waits for the printer's end rather than asking for
  // its status while it is closing.
  JobTiming patient = timing();
  patient.discard_read = 5000ms;
  for (const Case& c : cases) {
    FakePrinter printer(c.printer);
    auto id = run(testing::network_printer(printer.address()), job_of(job), patient);
    ASSERT_TRUE(printer.wait_for_sessions(1)) << c.name;
    if (c.delivered) {
      EXPECT_TRUE(id) << c.name << ": " << id.error().display();
      EXPECT_EQ(printer.sessions().at(0).size(), whole) << c.name;
      continue;
    }
    ASSERT_FALSE(id) << c.name;
    const std::string text = id.error().display();
    EXPECT_TRUE(id.error().kind() == Kind::Io || id.error().kind() == Kind::StoppedMidJob) << c.name << ": " << text;
    EXPECT_EQ(text.find(fmt::format("after {} of {} bytes", whole, whole)), std::string::npos) << c.name << ": " << text;
  }
}

// A printer that reads slowly but steadily gets the whole job however long
// it takes: only one that acknowledges nothing new for the write limit has
// stopped.
TEST_F(JobExecution, ASlowPrinterThatKeepsReadingGetsTheWholeJob) {
  FakePrinter printer({.read_rate = 8000});  // window steps about 1 s apart
  JobTiming slow = timing();
  slow.transport.network.write = 3000ms;
  const Bytes job = job_of(40'000);  // about five seconds of reading
  auto id = run(testing::network_printer(printer.address()), job, slow);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{"queued", "sending", "verifyingStatus", "success"}));
  ASSERT_TRUE(printer.wait_for_sessions(1));
  Bytes expected = printing::resync_preamble();
  expected.insert(expected.end(), job.begin(), job.end());
  const Bytes received = printer.sessions().at(0);
  ASSERT_GE(received.size(), expected.size());
  EXPECT_EQ(Bytes(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
}

// A failed attempt takes back what the printer had not acknowledged: left to
// the kernel, the queued bytes would reach a printer that reads again after
// the failure was reported, beside the cashier's reprint (or the retry).
TEST_F(JobExecution, AFailedAttemptSendsThePrinterNothingAfterItIsReported) {
  using Behaviour = testing::FakePrinterBehaviour;
  struct Case {
    const char* name;
    Behaviour printer;
    Kind failure;
  };
  const Case cases[] = {
      {"stops reading after 6000 bytes", {.pause_after = 6000}, Kind::StoppedMidJob},
      {"reads nothing, taking less than the preamble", {.receive_buffer = 1, .pause_after = 0}, Kind::Timeout},
  };
  for (const Case& c : cases) {
    FakePrinter printer(c.printer);
    auto id = run(testing::network_printer(printer.address()), job_of(200'000));
    ASSERT_FALSE(id) << c.name;
    ASSERT_EQ(id.error().kind(), c.failure) << c.name << ": " << id.error().display();
    // What the printer acknowledged before the failure: the count the error
    // names, or no more than the preamble.
    const std::size_t acknowledged = c.failure == Kind::StoppedMidJob ? bytes_named(id.error().display()).first : 1738;
    printer.resume_reading();
    ASSERT_TRUE(printer.wait_for_sessions(1)) << c.name;
    EXPECT_LE(printer.sessions().at(0).size(), acknowledged) << c.name;
  }
}

// An answer to a status request sent after the job shows that the printer
// read every byte before it, whatever it does with the connection next: the
// job is delivered once and never retried, which would print it twice.
TEST_F(JobExecution, APrinterThatAnsweredAfterTheJobHasItWhateverItsConnectionDoesNext) {
  using Behaviour = testing::FakePrinterBehaviour;
  constexpr std::size_t job = 50'000;
  struct Case {
    const char* name;
    Behaviour printer;
  };
  const Case cases[] = {
      {"answers the first request, then resets", {.reset_after_answers = 1}},
      {"answers all four, then resets", {.reset_after_answers = 4}},
      {"answers all four, then closes", {.close_after_answers = 4}},
      {"answers all four and stays", {}},
  };
  for (const Case& c : cases) {
    FakePrinter printer(c.printer);
    const std::size_t earlier = events.statuses().size();
    auto id = run(testing::network_printer(printer.address()), job_of(job));
    EXPECT_TRUE(id) << c.name << ": " << id.error().display();
    const auto statuses = events.statuses();
    EXPECT_EQ(std::vector<std::string>(statuses.begin() + static_cast<std::ptrdiff_t>(earlier), statuses.end()),
              (std::vector<std::string>{"queued", "sending", "verifyingStatus", "success"}))
        << c.name;
    ASSERT_TRUE(printer.wait_for_sessions(1)) << c.name;
    const Bytes received = printer.sessions().at(0);
    EXPECT_GE(received.size(), job + 1738) << c.name;
  }
}

// A byte the printer sent before it could read a status request is no
// answer: what waits is dropped before each request, and a byte counts only
// once the printer's kernel acknowledged every byte sent. Without an answer
// the job is judged by what the printer took, as from a printer that stays
// silent.
TEST_F(JobExecution, OnlyAnAnswerToTheRequestShowsThatThePrinterReadTheJob) {
  const Bytes job = job_of(50'000);
  const std::size_t whole = job.size() + 1738;
  struct Case {
    const char* name;
    testing::FakePrinterBehaviour printer;
    Kind failure;
    std::string text;  // how the error's text begins
    std::ptrdiff_t attempts;
    std::size_t least_taken = 0, most_taken = 0;  // what a StoppedMidJob names
  };
  const std::string timeout = PrintError::timeout().display();
  const std::string stopped = "The printer stopped partway through this job (";
  const Case cases[] = {
      {"4,096-byte buffer, reads half the job, stops, then sends 0x12 every 100 ms",
       {.pause_after = whole / 2, .unasked_while_paused = 100ms}, Kind::StoppedMidJob, stopped + timeout, 1,
       whole / 2, whole / 2 + 2 * 4096},
      {"smallest buffer, reads nothing, sends 0x12 every 100 ms",
       {.receive_buffer = 1, .pause_after = 0, .unasked_while_paused = 100ms}, Kind::Timeout, timeout, 4},
      {"follows every answer with an unasked 0x12, out of paper",
       {.status = {0x12, 0x12, 0x12, 0x72}, .unasked_after_answer = 0x12}, Kind::StoppedMidJob,
       stopped + "the printer ran out of paper)", 1},
  };
  for (const Case& c : cases) {
    FakePrinter printer(c.printer);
    const std::size_t earlier = events.statuses().size();
    auto id = run(testing::network_printer(printer.address()), job);
    const auto statuses = events.statuses();
    EXPECT_EQ(std::count(statuses.begin() + earlier, statuses.end(), "sending"), c.attempts) << c.name;
    EXPECT_FALSE(id) << c.name;
    if (id) continue;
    const std::string text = id.error().display();
    EXPECT_EQ(id.error().kind(), c.failure) << c.name << ": " << text;
    EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
    if (c.least_taken > 0) expect_taken_between(text, whole, c.least_taken, c.most_taken, c.name);
  }
}

TEST_F(JobExecution, PaperOutAfterDeliveryFailsWithoutRetry) {
  FakePrinter printer({.status = {0x12, 0x12, 0x12, 0x72}});
  auto id = run(testing::network_printer(printer.address()), job_of(100));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), PrintError(Kind::StoppedMidJob, "the printer ran out of paper"));
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{"queued", "sending", "verifyingStatus", "failed"}));
  EXPECT_EQ(events.events().back().payload["state"]["reason"], id.error().display());
}

TEST_F(JobExecution, PrintersThatCannotTellTheirStatusStillPrint) {
  struct Case {
    const char* name;
    testing::FakePrinterBehaviour behaviour;
  };
  const Case cases[] = {
      {"silent", {.status = {std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
      {"garbage", {.status = {0xFF, 0xFF, 0xFF, 0xFF}}},
      {"flooding bytes back", {.flood = 1 << 20}},
  };
  for (const Case& c : cases) {
    FakePrinter printer(c.behaviour);
    auto id = run(testing::network_printer(printer.address()), job_of(100));
    EXPECT_TRUE(id) << c.name << ": " << id.error().display();
  }
}

// The job waits for a status poll that holds the printer, and starts only
// when the poll has closed its connection.
TEST(PrinterLock, AJobWaitsForAPollOnTheSamePrinter) {
  runtime::Runtime rt({.worker_threads = 1});
  FakePrinter printer({.hold_answers = true});
  const printing::PrinterConfig config = testing::network_printer(printer.address());
  printing::PrinterConfig same_printer = config;
  same_printer.address = " " + config.address + " ";

  auto poll = [](runtime::Runtime& rt, printing::PrinterConfig config) -> asio::awaitable<bool> {
    auto guard = co_await printer_lock::acquire(config);
    auto transport = Transport::from_config(rt, config);
    auto status = co_await query_printer_status(*transport, 2000ms);
    co_await transport->close();
    co_return status.has_value();
  };
  auto polled = asio::co_spawn(rt.executor(), poll(rt, config), asio::use_future);
  ASSERT_TRUE(printer.wait_for_request());

  EventRecorder events;
  std::promise<void> sending;
  std::atomic<bool> told = false;
  EmitEvent tell = events.sink();
  PrintJobManagerState watched([&](std::string_view event, const nlohmann::ordered_json& payload) {
    tell(event, payload);
    if (payload["state"]["status"] == "sending" && !told.exchange(true)) sending.set_value();
  });
  JobTiming timing;
  timing.sleep = [](std::chrono::steady_clock::duration) -> asio::awaitable<void> { co_return; };
  auto printed = asio::co_spawn(
      rt.executor(), execute_with_retry(rt, watched, same_printer, "Receipt #8", Bytes(64, 0x41), timing),
      asio::use_future);
  ASSERT_EQ(sending.get_future().wait_for(testing::watchdog), std::future_status::ready);
  // With one worker the job runs on from that event to the printer's lock
  // before the poll can take its answer.
  printer.release_answers();
  ASSERT_EQ(polled.wait_for(testing::watchdog), std::future_status::ready);
  EXPECT_TRUE(polled.get());
  ASSERT_EQ(printed.wait_for(testing::watchdog), std::future_status::ready);
  EXPECT_TRUE(printed.get());
  EXPECT_FALSE(printer.saw_overlap()) << "the job connected while the poll held the printer";
  ASSERT_TRUE(printer.wait_for_sessions(2));
  auto sessions = printer.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0], (Bytes{0x10, 0x04, 1, 0x10, 0x04, 2, 0x10, 0x04, 3, 0x10, 0x04, 4}));
  EXPECT_EQ(sessions[1].size(), 1738u + 64u + 12u);
}

// The lock is the printer's, not the spelling's: while an exchange holds
// " 127.0.0.1:P " a job for "127.0.0.1:P" does not connect, and it prints
// once the holder lets go.
TEST(PrinterLock, AJobWaitsWhileAnotherSpellingOfItsPrinterIsHeld) {
  runtime::Runtime rt;
  FakePrinter printer;
  const printing::PrinterConfig config = testing::network_printer(printer.address());
  printing::PrinterConfig spelled_with_blanks = config;
  spelled_with_blanks.address = " " + config.address + " ";
  runtime::AsyncMutex::Guard held =
      runtime::run_sync(rt, printer_lock::acquire(spelled_with_blanks), testing::watchdog);

  EventRecorder events;
  PrintJobManagerState jobs(events.sink());
  JobTiming timing;
  timing.sleep = [](std::chrono::steady_clock::duration) -> asio::awaitable<void> { co_return; };
  auto printed = asio::co_spawn(rt.executor(), execute_with_retry(rt, jobs, config, "Receipt #9", Bytes(64, 0x41), timing),
                                asio::use_future);
  ASSERT_TRUE(events.wait_for(2));  // "queued", "sending": the job is at the lock
  EXPECT_EQ(printed.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(printer.connections(), 0u) << "the job reached the printer while another exchange held it";

  held.unlock();
  ASSERT_EQ(printed.wait_for(testing::watchdog), std::future_status::ready);
  auto id = printed.get();
  EXPECT_TRUE(id) << id.error().display();
  EXPECT_EQ(printer.connections(), 1u);
}

}  // namespace
}  // namespace brevol::printers
