// A real Secret Service for one test: gnome-keyring-daemon with only its
// secrets component, its login keyring unlocked by a password on standard
// input, its HOME and XDG folders in a fresh temporary folder, on the session
// bus that bus_session_main.cpp gave the test. secret-tool reads and writes
// its items as an outside program would.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "offline_unlock/keyring_store.h"
#include "process.h"
#include "testing/temp_dir.h"
#include "testing/test_limit.h"

namespace brevol::testing {

// The process that owns a bus name, or none.
inline std::optional<pid_t> bus_name_owner(const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<gint>(brevol_testing::test_limit(std::chrono::seconds(60)).count()), nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

class SecretService {
 public:
  SecretService() { start(); }

  ~SecretService() { stop(); }

  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // Ends the daemon and starts a new one on the same folders: the items stay,
  // but the bus name gets a new owner, as after a crash or an update of the
  // keyring.
  void restart() {
    stop();
    start();
  }

  bool ready() const { return ready_; }
  void freeze() { kill(pid_, SIGSTOP); }
  void thaw() { kill(pid_, SIGCONT); }

 private:
  void start() {
    ready_ = false;
    const std::string home = folder_.root().string();
    const std::string run = (folder_.root() / "run").string();
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    std::vector<std::string> env = {"HOME=" + home,
                                    "XDG_DATA_HOME=" + home + "/data",
                                    "XDG_CONFIG_HOME=" + home + "/config",
                                    "XDG_CACHE_HOME=" + home + "/cache",
                                    "XDG_RUNTIME_DIR=" + run,
                                    "DBUS_SESSION_BUS_ADDRESS=" + std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")),
                                    "PATH=" + std::string(std::getenv("PATH"))};
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int password[2];
    if (pipe2(password, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, password[0], STDIN_FILENO);
    char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                    const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"), nullptr};
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(password[0]);
    (void)!write(password[1], "till-test", 9);
    close(password[1]);
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "gnome-keyring-daemon did not start";
      return;
    }
    // The daemon says nothing when it is ready; it is ready once it owns the
    // Secret Service's name.
    const auto limit = start_limit();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bus_name_owner("org.freedesktop.secrets") != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "gnome-keyring-daemon did not take the Secret Service name within " << limit.count() << " ms";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ready_ = true;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // The bus frees the name once it sees the connection close; a new daemon
    // started before that would find the name taken.
    const auto deadline = std::chrono::steady_clock::now() + start_limit();
    while (bus_name_owner("org.freedesktop.secrets") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  static std::chrono::milliseconds start_limit() { return brevol_testing::test_limit(std::chrono::seconds(120)); }

  brevol_testing::TempDir folder_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The item's text as secret-tool finds it, or none.
inline std::optional<std::string> item_text(std::string_view account) {
  auto found = run_program({"timeout", brevol_testing::timeout_argument(std::chrono::seconds(120)), "secret-tool",
                            "lookup", "service", std::string(pin::keyring_service), "account", std::string(account)});
  if (found.status != 0) return std::nullopt;
  return found.out;
}

inline void put_item(std::string_view account, const std::string& text) {
  auto stored =
      run_program({"timeout", brevol_testing::timeout_argument(std::chrono::seconds(120)), "secret-tool", "store",
                   "--label=test item", "service", std::string(pin::keyring_service), "account", std::string(account)},
                  text);
  ASSERT_EQ(stored.status, 0) << "secret-tool store";
}

}  // namespace brevol::testing
