#include "support/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_limit.h"

namespace brevol::log {
namespace {

using namespace std::chrono;
using std::filesystem::path;

// Logs into a fresh folder with a clock that stands still until a test moves it.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "brevol-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    (void)init(Config{.to_stdout = false});
    std::filesystem::remove_all(dir_);
  }

  void start(path file, Level max_level = Level::trace, bool to_stdout = false) {
    const auto started =
        init(Config{.max_level = max_level, .to_stdout = to_stdout, .file = file, .clock = [this] { return now_; }});
    ASSERT_TRUE(started) << started.error();
  }

  static std::string contents(const path& file) {
    std::ifstream in{file, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  path file() const { return dir_ / "Brevol.log"; }

  path dir_;
  system_clock::time_point now_ = sys_days{2024y / May / 1} + 12h;
};

struct LineCase {
  system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  std::string line;
};

TEST_F(LogTest, WritesOneBracketedLinePerRecord) {
  const auto day = sys_days{2024y / May / 1};
  const std::vector<LineCase> cases = {
      {day + 12h, Level::info, "brevol_pos_lib::display_size", "display size saved",
       "[2024-05-01][12:00:00][brevol_pos_lib::display_size][INFO] display size saved\n"},
      {day + 12h, Level::error, "webview", "TypeError: x is undefined",
       "[2024-05-01][12:00:00][webview][ERROR] TypeError: x is undefined\n"},
      {day + 12h, Level::warn, "t", "w", "[2024-05-01][12:00:00][t][WARN] w\n"},
      {day + 12h, Level::debug, "t", "d", "[2024-05-01][12:00:00][t][DEBUG] d\n"},
      {day + 12h, Level::trace, "t", "r", "[2024-05-01][12:00:00][t][TRACE] r\n"},
      // Padded fields, and a fraction that is cut off rather than rounded into the next day.
      {sys_days{2025y / January / 2} + 3h + 4min + 5s, Level::info, "t", "m", "[2025-01-02][03:04:05][t][INFO] m\n"},
      {sys_days{2024y / January / 1} - 1ns, Level::info, "t", "m", "[2023-12-31][23:59:59][t][INFO] m\n"},
      // The message is taken as it is, never as a format.
      {day + 12h, Level::info, "t", "{} {:x}", "[2024-05-01][12:00:00][t][INFO] {} {:x}\n"},
  };
  start(file());
  std::string expected;
  for (const auto& c : cases) {
    now_ = c.time;
    write(c.level, c.target, c.message);
    expected += c.line;
  }
  EXPECT_EQ(contents(file()), expected);
}

TEST_F(LogTest, ConvenienceFunctionsFormatTheirArguments) {
  start(file());
  info("brevol_pos_lib::run", "{} of {} windows", 1, std::string{"2"});
  error("brevol_pos_lib::run", "failed: {}", "disk");
  EXPECT_EQ(contents(file()),
            "[2024-05-01][12:00:00][brevol_pos_lib::run][INFO] 1 of 2 windows\n"
            "[2024-05-01][12:00:00][brevol_pos_lib::run][ERROR] failed: disk\n");
}

TEST_F(LogTest, LevelFilterPassesTheConfiguredLevelAndTheMoreSevere) {
  const std::vector<Level> levels = {Level::error, Level::warn, Level::info, Level::debug, Level::trace};
  const std::vector<std::string> words = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  for (std::size_t max = 0; max < levels.size(); ++max) {
    const path log = dir_ / fmt::format("{}.log", words[max]);
    start(log, levels[max]);
    std::string expected;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      EXPECT_EQ(enabled(levels[i]), i <= max) << words[max] << " lets " << words[i];
      write(levels[i], "t", "m");
      if (i <= max) expected += fmt::format("[2024-05-01][12:00:00][t][{}] m\n", words[i]);
    }
    EXPECT_EQ(contents(log), expected) << "filter " << words[max];
  }
}

const std::string record = "[2024-05-01][12:00:00][t][INFO] m\n";

struct RestartCase {
  std::size_t existing;  // bytes already in the file when logging starts
  bool restarted;
};

class LogRestartTest : public LogTest, public testing::WithParamInterface<RestartCase> {};

TEST_P(LogRestartTest, StartsAfreshOnlyWhenTheRecordWouldPassTheLimit) {
  const std::string existing(GetParam().existing, 'x');
  std::ofstream{file(), std::ios::binary} << existing;
  start(file());
  write(Level::info, "t", "m");
  EXPECT_EQ(contents(file()), GetParam().restarted ? record : existing + record);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogRestartTest,
                         testing::Values(RestartCase{0, false}, RestartCase{100, false},
                                         RestartCase{max_file_bytes - record.size(), false},
                                         RestartCase{max_file_bytes - record.size() + 1, true},
                                         RestartCase{max_file_bytes + 500, true}));

TEST_F(LogTest, CountsItsOwnWritesTowardsTheLimit) {
  start(file());
  const std::size_t per_file = max_file_bytes / record.size();
  for (std::size_t written = 1; written <= 3 * per_file + 7; ++written) {
    write(Level::info, "t", "m");
    const std::size_t since_restart = (written - 1) % per_file + 1;
    ASSERT_EQ(std::filesystem::file_size(file()), since_restart * record.size()) << "after record " << written;
  }
}

// The folder and file are private, and the descriptor neither leaks into
// started programs nor overwrites what another writer appended.
TEST_F(LogTest, CreatesPrivateFolderAndAppendOnlyFile) {
  const path log = dir_ / "state" / "com.tarnvale.brevol" / "Brevol.log";
  start(log);
  write(Level::info, "t", "m");
  for (const path& folder : {dir_ / "state", dir_ / "state" / "com.tarnvale.brevol"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != std::filesystem::canonical(log)) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_APPEND);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(LogTest, WritesEachRecordOnceToStdoutAndOnceToTheFile) {
  testing::internal::CaptureStdout();
  start(file(), Level::info, true);
  write(Level::info, "t", "m");
  EXPECT_TRUE(flush());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), record);
  EXPECT_EQ(contents(file()), record);
}

TEST_F(LogTest, AFileThatCannotBeOpenedLeavesStdoutWorking) {
  std::ofstream{dir_ / "blocker"} << "a file, not a folder";
  const path log = dir_ / "blocker" / "Brevol.log";
  testing::internal::CaptureStdout();
  const auto started = init(Config{.to_stdout = true, .file = log, .clock = [this] { return now_; }});
  write(Level::info, "t", "m");
  EXPECT_TRUE(flush());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), record);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), fmt::format("cannot open the log file {}: Not a directory", log.string()));
}

// Something other than a regular file at the log's name: the log starts at
// once without its file and says why, and nothing is written through a link.
TEST_F(LogTest, ALogNameThatIsNoRegularFileIsRefusedAtOnce) {
  const path elsewhere = dir_ / "elsewhere";
  const struct {
    const char* shape;
    std::function<void()> plant;
    std::optional<std::string> elsewhere_after;  // none: never made
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, std::nullopt},
      {"a link to a file",
       [&] {
         std::ofstream{elsewhere} << "kept";
         std::filesystem::create_symlink(elsewhere, file());
       },
       "kept"},
      {"a link to a missing file", [&] { std::filesystem::create_symlink(elsewhere, file()); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    std::filesystem::remove(file());
    std::filesystem::remove(elsewhere);
    c.plant();
    auto started = std::async(std::launch::async, [&] { return init(Config{.to_stdout = false, .file = file()}); });
    if (started.wait_for(brevol_testing::test_limit(seconds(120))) != std::future_status::ready) {
      ADD_FAILURE() << "the log's start waits on its file";
      // A reader lets the stuck open go on; it stays until the log has let
      // go of the FIFO, so no line is written into a pipe nobody reads.
      const int reader = ::open(file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      started.wait();
      (void)init(Config{.to_stdout = false});
      ::close(reader);
      continue;
    }
    const auto result = started.get();
    write(Level::info, "t", "m");
    EXPECT_EQ(result ? "(opened)" : result.error(),
              fmt::format("cannot open the log file {}: not a regular file", file().string()));
    EXPECT_EQ(std::filesystem::exists(elsewhere) ? std::optional(contents(elsewhere)) : std::nullopt,
              c.elsewhere_after);
  }
}

// Standard output is a pipe that nobody reads (a stalled terminal): logging
// goes on without waiting for it, the file gets every line, and standard
// output, once read again, gets whole lines and the count of those dropped.
TEST_F(LogTest, AStalledStdoutNeverStallsTheWriter) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(pipe_ends[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(pipe_ends[1]);
  ASSERT_TRUE(init(Config{.to_stdout = true, .file = file(), .stdout_backlog_bytes = 4096, .clock = [this] { return now_; }}));

  // Far more than the pipe and the backlog hold together.
  constexpr int lines = 3000;
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < lines; ++i) info("t", "line {:04} {}", i, std::string(60, '.'));
  });
  const bool returned = logging.wait_for(brevol_testing::test_limit(seconds(120))) == std::future_status::ready;
  // Drained before any failure is reported: the report goes to standard output too.
  std::string out;
  std::jthread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(returned) << "logging waited on standard output";
  logging.wait();
  EXPECT_TRUE(flush(brevol_testing::test_limit(seconds(120))));
  info("t", "after");
  EXPECT_TRUE(flush(brevol_testing::test_limit(seconds(120))));
  ::dup2(saved_stdout, STDOUT_FILENO);  // the reader sees the end of the pipe
  ::close(saved_stdout);
  reader.join();

  std::istringstream in{out};
  int kept = 0;
  int dropped = 0;
  for (std::string l; std::getline(in, l);) {
    int count = 0;
    if (std::sscanf(l.c_str(), "[2024-05-01][12:00:00][brevol_pos_lib::log][WARN] %d log lines were not written", &count) == 1) {
      dropped += count;
    } else if (l.find("[t][INFO] line ") != std::string::npos) {
      ASSERT_EQ(l.size(), std::string("[2024-05-01][12:00:00][t][INFO] line 0000 ").size() + 60) << l;
      ++kept;
    } else {
      EXPECT_EQ(l, "[2024-05-01][12:00:00][t][INFO] after");
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(kept + dropped, lines);
  // The file took every line: its last ones are the last two written.
  EXPECT_TRUE(contents(file()).ends_with(fmt::format("[t][INFO] line 2999 {}\n", std::string(60, '.')) +
                                         "[2024-05-01][12:00:00][t][INFO] after\n"));
}

// Enough records to start the file afresh several times while the writers
// race; all lines have one length, so the survivors can be counted exactly.
TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
  start(file());
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t] {
        const std::string target = fmt::format("thread-{}", t);
        for (int i = 0; i < per_thread; ++i) info(target, "record {:03} of thread {}", i, t);
      });
    }
  }
  const std::string text = contents(file());
  std::istringstream lines{text};
  std::set<std::pair<int, int>> seen;
  std::size_t length = 0;
  for (std::string l; std::getline(lines, l);) {
    int t = -1;
    int i = -1;
    std::sscanf(l.c_str(), "[2024-05-01][12:00:00][thread-%d][INFO] record %d", &t, &i);
    ASSERT_EQ(l, fmt::format("[2024-05-01][12:00:00][thread-{}][INFO] record {:03} of thread {}", t, i, t));
    EXPECT_TRUE(seen.emplace(t, i).second) << "twice: " << l;
    length = l.size() + 1;
  }
  ASSERT_GT(length, 0u);
  const std::size_t total = threads * per_thread;
  const std::size_t per_file = max_file_bytes / length;
  ASSERT_GT(total, 2 * per_file);
  EXPECT_EQ(seen.size(), (total - 1) % per_file + 1);
  EXPECT_EQ(text.size(), seen.size() * length);
}

}  // namespace
}  // namespace brevol::log
