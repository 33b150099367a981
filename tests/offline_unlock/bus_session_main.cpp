// main() of the tests that need a D-Bus session bus of their own: the program
// starts itself again under dbus-run-session, which ends the bus, and
// everything started on it, when the tests end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  constexpr const char* marker = "BREVOL_TEST_OWN_BUS";
  if (std::getenv(marker) == nullptr) {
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
