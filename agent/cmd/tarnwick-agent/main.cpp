#include <malloc.h>

#include <iostream>

#include "agent/cmd/tarnwick-agent/cli.hpp"

int main(int argc, char** argv) {
  // One heap for every thread: the agent's threads do little at once, and an
  // arena each would keep its own pages for as long as the agent runs.
  ::mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnwick::agentcmd::Main(args, std::cin, std::cout, std::cerr);
}
