// The main of every test program: a peer that drops a connection (a stand-in
// refusing a body, a child that stops reading) must fail a write, not end the
// test with SIGPIPE.
#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
