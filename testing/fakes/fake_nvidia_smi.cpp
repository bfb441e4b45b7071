// A stand-in for NVIDIA's nvidia-smi. It knows the agent's three queries and
// answers each from a scenario folder named by TARNWICK_FAKE_NVIDIA_SMI:
//   NAME.csv   printed as the answer (exit 0)
//   NAME.fail  the query fails (exit 9)
//   NAME.hang  the query never answers
// where NAME is "full", "short" or "live". Without a file for the query, or
// without the variable, it fails as on a machine without the driver. Every
// call is appended to the folder's "calls" file, one NAME per line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

const std::map<std::string, std::string> kQueries = {
    {"--query-gpu=name,memory.total,driver_version,uuid,serial,temperature.gpu,power.draw,"
     "power.limit",
     "full"},
    {"--query-gpu=name,memory.total,driver_version,uuid", "short"},
    {"--query-gpu=utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw", "live"},
};

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string query, format;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--query-gpu=")) query = arg;
    if (arg.starts_with("--format=")) format = arg;
  }
  auto known = kQueries.find(query);
  if (known == kQueries.end() || format != "--format=csv,noheader,nounits") {
    std::cerr << "fake nvidia-smi: unexpected arguments\n";
    return 2;
  }
  const char* dir = std::getenv("TARNWICK_FAKE_NVIDIA_SMI");
  if (dir == nullptr || *dir == '\0') {
    std::cerr << "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n";
    return 9;
  }
  const std::string base = std::string(dir) + "/" + known->second;
  std::ofstream(std::string(dir) + "/calls", std::ios::app) << known->second << "\n";
  if (exists(base + ".hang")) {
    for (;;) ::pause();
  }
  if (exists(base + ".fail")) {
    std::cerr << "Field \"serial\" is not a valid field to query.\n";
    return 9;
  }
  std::ifstream answer(base + ".csv");
  if (!answer) {
    std::cerr << "No devices were found\n";
    return 6;
  }
  std::stringstream text;
  text << answer.rdbuf();
  std::cout << text.str();
  return 0;
}
