// What the shown window costs while nothing happens, under Xvfb: CPU time
// (user + system, in ms per second) of each program's whole process tree,
// the web processes included, read from /proc. Two programs run side by
// side, the same things done to both:
//  - the baseline: a bare GtkApplication with one WebKitWebView;
//  - tarnwick-desktop, signed in to the stand-in service, on This computer.
// Three states:
//  1. moving: the window focused and touched every 2 s (the page animates);
//  2. at rest: shown and focused, 35 s after the last touch;
//  3. hidden: the window unmapped (minimised).
// Prints each figure beside the baseline's and against its target.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_tools.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/gui_session.hpp"
#include "testing/tools/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::testing::EnvChanges;

pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env) {
  tarnwick::testing::SpawnArgs args(argv, env);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.argv(), args.envp()) != 0) {
    return -1;
  }
  return pid;
}

// utime + stime of `root` and every process below it, in ms.
double tree_cpu_ms(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, double> ticks;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w && f.size() < 13;) f.push_back(w);
    if (f.size() < 13) continue;
    parent[pid] = static_cast<pid_t>(std::atoi(f[1].c_str()));
    ticks[pid] = std::atof(f[11].c_str()) + std::atof(f[12].c_str());  // utime, stime
  }
  ::closedir(proc);
  double sum = 0;
  for (const auto& [pid, t] : ticks) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        sum += t;
        break;
      }
    }
  }
  return sum * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The top-level window of `pid` named `title`, waited for.
std::string window_of(pid_t pid, const std::string& title) {
  for (int i = 0; i < 600; ++i) {
    const std::string found = run("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                  " --name '^" + title + "$' 2>/dev/null | head -n 1");
    if (!found.empty()) return found;
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

struct Subject {
  std::string name;
  pid_t pid = -1;
  std::string window;
};

void touch(const Subject& s) {
  run("xdotool windowfocus " + s.window + " mousemove --window " + s.window + " " +
      std::to_string(300 + std::rand() % 400) + " " + std::to_string(200 + std::rand() % 300));
}

// CPU ms per second of each subject over `span`, calling `during` every 2 s.
std::vector<double> measure(const std::vector<Subject>& subjects, std::chrono::seconds span,
                            const std::function<void()>& during = {}) {
  std::vector<double> before;
  for (const auto& s : subjects) before.push_back(tree_cpu_ms(s.pid));
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < span) {
    if (during) during();
    std::this_thread::sleep_for(2s);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> out;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    out.push_back((tree_cpu_ms(subjects[i].pid) - before[i]) / seconds);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int failed = tarnwick::testing::enter_gui_session(argc, argv)) return failed;
  tarnwick::testing::TempDir home;
  tarnwick::testing::KeyringSession keyring;
  if (!tarnwick::bench::enter_private_desktop(home, keyring, "window_rest_bench")) return 1;

  // A signed-in owner: an account at the stand-in, its session kept where
  // the desktop looks for it.
  tarnwick::testing::standin::Standin service;
  if (!service.start()) {
    std::fprintf(stderr, "window_rest_bench: the stand-in did not start\n");
    return 1;
  }
  const std::string token =
      run("curl -fsS -X POST -H 'Content-Type: application/json' "
          "-d '{\"email\":\"rest@example.com\",\"password\":\"long enough password\"}' " +
          service.base_url() +
          "/api/v1/accounts | sed 's/.*\"session_token\":\"\\([^\"]*\\)\".*/\\1/'");
  if (token.empty() ||
      run("printf %s '" + token +
          "' | secret-tool store --label=Tarnwick service net.tarnwick.desktop username session"
          " && echo stored") != "stored") {
    std::fprintf(stderr, "window_rest_bench: no signed-in session\n");
    return 1;
  }

  std::vector<Subject> subjects{
      {"bare WebKitGTK window", spawn({TARNWICK_BENCH_DIR "/window_rest_bare"}, {}), {}},
      {"tarnwick-desktop",
       spawn({TARNWICK_BIN_DIR "/tarnwick-desktop"}, {{"TARNWICK_SERVER", service.base_url()}}),
       {}}};
  subjects[0].window = window_of(subjects[0].pid, "bare");
  subjects[1].window = window_of(subjects[1].pid, "Tarnwick");
  for (const auto& s : subjects) {
    if (s.pid < 0 || s.window.empty()) {
      std::fprintf(stderr, "window_rest_bench: no window of %s\n", s.name.c_str());
      return 1;
    }
  }
  // Let both start up and the page read its boards.
  std::this_thread::sleep_for(10s);

  const auto touch_both = [&] {
    for (const auto& s : subjects) touch(s);
  };
  const auto moving = measure(subjects, 20s, touch_both);
  std::this_thread::sleep_for(35s);  // the page rests 30 s after the last touch
  const auto rest = measure(subjects, 20s);
  for (const auto& s : subjects) run("xdotool windowunmap " + s.window);
  std::this_thread::sleep_for(5s);
  const auto hidden = measure(subjects, 20s);

  std::printf("%-34s %12s %14s   %s\n", "CPU ms/s (whole process tree)", "bare window", "tarnwick",
              "target");
  const auto line = [](const char* state, double bare, double ours, const std::string& target,
                       bool met) {
    std::printf("%-34s %12.1f %14.1f   %s: %s\n", state, bare, ours, target.c_str(),
                met ? "met" : "NOT met");
  };
  line("moving (focused, touched)", moving[0], moving[1], "<= 50 ms/s (5% of one core)",
       moving[1] <= 50);
  char ratio[64];
  std::snprintf(ratio, sizeof ratio, "<= 3x bare (%.1fx)", rest[0] > 0 ? rest[1] / rest[0] : 0.0);
  line("at rest (35 s after the last touch)", rest[0], rest[1], ratio,
       rest[1] <= 3 * std::max(rest[0], 0.1));
  line("hidden", hidden[0], hidden[1], "<= 2 ms/s", hidden[1] <= 2);

  for (const auto& s : subjects) ::kill(s.pid, SIGTERM);
  for (const auto& s : subjects) ::waitpid(s.pid, nullptr, 0);
  return 0;
}
