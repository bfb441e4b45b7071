// The main of the tests that open windows: each runs again inside its own X
// server and session bus (xvfb-run, dbus-run-session), except when ctest only
// lists the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing && std::getenv("TARNWICK_GUI_SESSION") == nullptr) {
    ::setenv("TARNWICK_GUI_SESSION", "1", 1);
    std::vector<const char*> args{"xvfb-run",         "-a", "-s",   "-screen 0 1280x1024x24",
                                  "dbus-run-session", "--", argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", const_cast<char* const*>(args.data()));
    std::perror("xvfb-run");
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
