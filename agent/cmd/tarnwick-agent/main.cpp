#include <iostream>

#include "agent/cmd/tarnwick-agent/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnwick::agentcmd::Main(args, std::cin, std::cout, std::cerr);
}
