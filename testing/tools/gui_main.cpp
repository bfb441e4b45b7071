// The main of the tests that open windows: each runs again inside its own X
// server and session bus (xvfb-run, dbus-run-session), except when ctest only
// lists the tests.
#include <gtest/gtest.h>

#include <cstring>

#include "testing/tools/gui_session.hpp"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing) {
    if (const int failed = tarnwick::testing::enter_gui_session(argc, argv)) return failed;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
