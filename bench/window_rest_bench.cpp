// What the shown window costs while nothing happens, under Xvfb: CPU time
// (user + system, in ms per second) of each program's whole process tree,
// the web processes included, read from /proc. Two programs run side by
// side, the same things done to both:
//  - the baseline: a bare GtkApplication with one WebKitWebView;
//  - tarnwick-desktop, signed in to the stand-in service, on This computer.
// Three states:
//  1. moving: the window focused and touched every 2 s (the page animates);
//     beside them, the bare window moving one 40-pixel square with a
//     transform animation, the least any endless motion costs on the display;
//  2. at rest: shown and focused, from 35 s after the last touch, for 2 min;
//  3. hidden: the window unmapped (minimised).
// Before that, each program is started alone three times: the time from its
// exec to the first frame that shows its page's content (the bare window's
// empty white page; the desktop's first text), and its tree's PSS and threads
// 10 s after the start.
// Prints each figure beside the baseline's and against its target, and where
// each tree's CPU went at rest and hidden, by process.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
#include "desktop/config/app_context.hpp"
#include "desktop/src/session/session.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/gui_session.hpp"
#include "testing/tools/process.hpp"

// Last: Xlib defines macros (Status, None) that the headers above would meet.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// The fields of /proc/PID/stat after the command's name (state first).
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w && f.size() < 13;) f.push_back(w);
  return f;
}

// Every process of the tree below `root`, itself included.
std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {root};
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const auto f = stat_fields(pid);
    if (f.size() >= 2) parent[pid] = static_cast<pid_t>(std::atoi(f[1].c_str()));
  }
  ::closedir(proc);
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// CPU time of one process in ms: its own CPU clock, which counts in
// nanoseconds and keeps the time of its threads that have ended (a window at
// rest spends a few ms a second, and the 10 ms ticks of /proc/PID/stat would
// move its figure by a sixth). The ticks stand in for a process whose clock
// cannot be read.
double process_cpu_ms(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &t) == 0) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
  }
  const auto f = stat_fields(pid);
  if (f.size() < 13) return 0;
  return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) * 1000.0 /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU ms of `root` and every process below it, by command name: the
// shell, each kind of web process and, once it runs, the agent apart.
std::map<std::string, double> tree_cpu_by_name(pid_t root) {
  std::map<std::string, double> out;
  for (pid_t pid : tree_of(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    out[name] += process_cpu_ms(pid);
  }
  return out;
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

// Raised first: the pointer reaches only the window on top, and the windows
// here overlap.
void touch(const Subject& s) {
  run("xdotool windowraise " + s.window + " windowfocus " + s.window + " mousemove --window " +
      s.window + " " + std::to_string(300 + std::rand() % 400) + " " +
      std::to_string(200 + std::rand() % 300));
}

// What one subject spent over a span, in CPU ms per second: its whole tree,
// and each kind of process in it.
struct Cost {
  double total = 0;
  std::map<std::string, double> by_name;
};

// The cost of each subject over `span`, calling `during` every 2 s.
std::vector<Cost> measure(const std::vector<Subject>& subjects, std::chrono::seconds span,
                          const std::function<void()>& during = {}) {
  std::vector<std::map<std::string, double>> before;
  for (const auto& s : subjects) before.push_back(tree_cpu_by_name(s.pid));
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < span) {
    if (during) during();
    std::this_thread::sleep_for(2s);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<Cost> out;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    Cost c;
    for (const auto& [name, ms] : tree_cpu_by_name(subjects[i].pid)) {
      const auto was = before[i].find(name);
      const double spent = (ms - (was == before[i].end() ? 0.0 : was->second)) / seconds;
      c.by_name[name] = spent;
      c.total += spent;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// "name 1.2, other 0.3": where a subject's CPU went.
std::string parts_of(const Cost& c) {
  std::vector<std::pair<double, std::string>> parts;
  for (const auto& [name, ms] : c.by_name) parts.emplace_back(ms, name);
  std::sort(parts.rbegin(), parts.rend());
  std::string out;
  char buf[96];
  for (const auto& [ms, name] : parts) {
    std::snprintf(buf, sizeof buf, "%s%s %.2f", out.empty() ? "" : ", ", name.c_str(), ms);
    out += buf;
  }
  return out;
}

// The number after `key` in /proc/PID/`file`, 0 when absent.
long proc_field(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

struct Memory {
  double pss_mib = 0;
  long threads = 0;
};

Memory tree_memory(pid_t root) {
  Memory m;
  for (pid_t p : tree_of(root)) {
    m.pss_mib += static_cast<double>(proc_field(p, "smaps_rollup", "Pss:")) / 1024.0;
    m.threads += proc_field(p, "status", "Threads:");
  }
  return m;
}

// The mapped top-level window of process `pid`, or 0.
Window window_of_pid(Display* d, pid_t pid) {
  const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", True);
  if (wm_pid == None) return 0;
  Window root = 0, up = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &up, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(d, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &value) == Success &&
        value != nullptr) {
      if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid)
        found = kids[i];
      XFree(value);
    }
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

// Whether the window shows its page: `wanted` holds for enough of the pixels
// looked at (every second one of every second row).
bool shows(Display* d, Window w, const std::function<bool(unsigned long)>& wanted, int enough) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.width < 2 || a.height < 2) return false;
  XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width),
                          static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  int hits = 0;
  for (int y = 0; y < a.height && hits < enough; y += 2) {
    for (int x = 0; x < a.width && hits < enough; x += 2) hits += wanted(XGetPixel(img, x, y));
  }
  XDestroyImage(img);
  return hits >= enough;
}

struct Start {
  double paint_ms = -1;
  Memory memory;
};

// Starts `argv` alone, waits for its first frame with content, then for its
// memory 10 s after the start; ends it.
Start start_alone(const std::vector<std::string>& argv, const EnvChanges& env,
                  const std::function<bool(unsigned long)>& wanted, int enough) {
  Start out;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return out;
  // A window that goes while it is looked at is no reason to stop.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const auto begin = std::chrono::steady_clock::now();
  const pid_t pid = spawn(argv, env);
  if (pid < 0) {
    XCloseDisplay(d);
    return out;
  }
  Window w = 0;
  while (std::chrono::steady_clock::now() - begin < 30s) {
    if (w == 0) w = window_of_pid(d, pid);
    if (w != 0 && shows(d, w, wanted, enough)) {
      out.paint_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
              .count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  XCloseDisplay(d);
  std::this_thread::sleep_until(begin + 10s);
  out.memory = tree_memory(pid);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return out;
}

bool near(unsigned long pixel, unsigned long colour, int within) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((pixel >> shift) & 0xff);
    const int b = static_cast<int>((colour >> shift) & 0xff);
    if (std::abs(a - b) > within) return false;
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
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
  // Kept through the desktop's own store: an item written another way (as
  // secret-tool writes it, without the schema's name) is not found by its
  // lookup, and the window would rest on its sign-in page instead.
  tarnwick::desktop::session::SystemTokenStore store{
      std::string(tarnwick::desktop::config::app_identifier())};
  const bool kept = !token.empty() && store.write(token).has_value();
  const auto found = store.read();
  if (!kept || !found || *found != token) {
    std::fprintf(stderr, "window_rest_bench: no signed-in session\n");
    return 1;
  }

  // Started alone, one after the other: exec to the first painted content,
  // and memory. The bare window's content is its empty page, drawn white;
  // the desktop's is its first text (the page's muted or body colour).
  const std::vector<std::string> bare_argv{TARNWICK_BENCH_DIR "/window_rest_bare"};
  const std::vector<std::string> ours_argv{TARNWICK_BIN_DIR "/tarnwick-desktop"};
  const EnvChanges ours_env{{"TARNWICK_SERVER", service.base_url()}};
  const auto white = [](unsigned long p) { return near(p, 0xffffff, 0); };
  const auto text = [](unsigned long p) { return near(p, 0x98a1c4, 20) || near(p, 0xe8ecff, 20); };
  std::vector<double> bare_paint, ours_paint;
  Memory bare_memory, ours_memory;
  for (int i = 0; i < 3; ++i) {
    const Start b = start_alone(bare_argv, {}, white, 20000);
    const Start o = start_alone(ours_argv, ours_env, text, 8);
    bare_paint.push_back(b.paint_ms);
    ours_paint.push_back(o.paint_ms);
    bare_memory = b.memory;
    ours_memory = o.memory;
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
  // What the least endless motion costs on this display: the bare window
  // with one 40-pixel square moved by the compositor, measured beside the two.
  Subject square{"bare window, one moving square",
                 spawn({TARNWICK_BENCH_DIR "/window_rest_bare", "--moving-square"}, {}),
                 {}};
  square.window = window_of(square.pid, "bare-moving");
  if (square.pid < 0 || square.window.empty()) {
    std::fprintf(stderr, "window_rest_bench: no window of %s\n", square.name.c_str());
    return 1;
  }
  std::this_thread::sleep_for(10s);
  auto with_square = subjects;
  with_square.push_back(square);
  const auto moving = measure(with_square, 20s, touch_both);
  ::kill(square.pid, SIGTERM);
  ::waitpid(square.pid, nullptr, 0);
  std::this_thread::sleep_for(35s);  // the page rests 30 s after the last touch
  // A window at rest spends a few ms a second, in bursts (the page's 5 s
  // poll, the web processes' collectors): two minutes at rest, so that one
  // burst more or less moves the figure by little.
  const auto rest = measure(subjects, 120s);
  for (const auto& s : subjects) run("xdotool windowunmap " + s.window);
  std::this_thread::sleep_for(5s);
  const auto hidden = measure(subjects, 60s);

  std::printf("%-34s %12s %14s   %s\n", "CPU ms/s (whole process tree)", "bare window", "tarnwick",
              "target");
  const auto line = [](const char* state, double bare, double ours, const std::string& target,
                       bool met) {
    std::printf("%-34s %12.1f %14.1f   %s: %s\n", state, bare, ours, target.c_str(),
                met ? "met" : "NOT met");
  };
  line("moving (focused, touched)", moving[0].total, moving[1].total, "<= 50 ms/s (5% of one core)",
       moving[1].total <= 50);
  std::printf("%-34s %12.1f %14s   (the floor of any endless motion here)\n",
              "  the bare window, a 40 px square", moving[2].total, "moving");
  char ratio[64];
  std::snprintf(ratio, sizeof ratio, "<= 3x bare (%.1fx)",
                rest[0].total > 0 ? rest[1].total / rest[0].total : 0.0);
  line("at rest (35 s after the last touch)", rest[0].total, rest[1].total, ratio,
       rest[1].total <= 3 * std::max(rest[0].total, 0.1));
  line("hidden", hidden[0].total, hidden[1].total, "<= 2 ms/s", hidden[1].total <= 2);
  for (const auto& [state, costs] : {std::pair{"at rest", &rest}, std::pair{"hidden", &hidden}}) {
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      std::printf("  %s, %s: %s\n", state, subjects[i].name.c_str(), parts_of((*costs)[i]).c_str());
    }
  }

  const auto compare = [](const char* what, const char* unit, double bare, double ours) {
    const double r = bare > 0 && ours > 0 ? ours / bare : 0.0;
    std::printf("%-34s %9.1f %-2s %11.1f %-2s   <= 1.1x bare (%.2fx): %s\n", what, bare, unit, ours,
                unit, r, r > 0 && r <= 1.1 ? "met" : "NOT met");
  };
  compare("exec to first painted content", "ms", median(bare_paint), median(ours_paint));
  compare("tree PSS, 10 s after the start", "MiB", bare_memory.pss_mib, ours_memory.pss_mib);
  std::printf("%-34s %12ld %14ld\n", "tree threads, 10 s after the start", bare_memory.threads,
              ours_memory.threads);

  for (const auto& s : subjects) ::kill(s.pid, SIGTERM);
  for (const auto& s : subjects) ::waitpid(s.pid, nullptr, 0);
  return 0;
}
