// main() of the tests that need a D-Bus session bus of their own: the program
// starts itself again under dbus-run-session, which ends the bus, and
// everything started on it, when the tests end. Listing the tests needs no
// bus: ctest lists them before every run, and a bus started only for that
// costs seconds a loaded machine may not have.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  constexpr const char* marker = "BREVOL_TEST_OWN_BUS";
  const bool only_listing =
      std::any_of(argv + 1, argv + argc, [](const char* arg) { return std::string_view(arg) == "--gtest_list_tests"; });
  if (std::getenv(marker) == nullptr && !only_listing) {
    ::setenv(marker, "1", 1);
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::perror("dbus-run-session");
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
