// The page's cost to the owner, under Xvfb:
//  1. cold start of the real window (the application's start-up, the embedded
//     page, the real backend) to its first meaningful paint: the sign-in gate
//     or the signed-in frame drawn;
//  2. the baseline in the same run: an empty WebKitGTK window of the same size,
//     started as a process of its own, to its first paint;
//  3. the built script and style sheet, brotli-compressed as they are embedded.
// Prints the figures, the ratio to the baseline and each against its target.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_tools.hpp"
#include "bench/ratio_reporter.hpp"
#include "testing/tools/gui_session.hpp"
#include "testing/tools/process.hpp"

namespace {

namespace fs = std::filesystem;

// Two frames after the page is ready: what is drawn then is on the screen.
constexpr const char* kTwoFrames =
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));";

std::string self;
std::string page_script;
// What the page itself reported: from its navigation start to the paint, ms.
double page_own_ms = 0;
int page_own_count = 0;

int empty_window() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 720);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  const auto painted = +[](GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    std::printf("result: %s\n", value ? "painted" : "failed");
    std::fflush(stdout);
    if (value) g_object_unref(value);
    g_clear_error(&error);
    gtk_main_quit();
  };
  const auto loaded = +[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_call_async_javascript_function(
        v, kTwoFrames, -1, nullptr, nullptr, nullptr, nullptr,
        reinterpret_cast<GAsyncReadyCallback>(data), nullptr);
  };
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), reinterpret_cast<gpointer>(painted));
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html lang=\"en\"><body></body></html>",
                            "http://127.0.0.1/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// Seconds from starting `command` to its "result: " line; the program is then
// waited for, so that the next start is cold again. Negative on failure.
double until_result(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  double seconds = -1;
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (std::strncmp(line, "result: ", 8) == 0 && seconds < 0) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (std::strstr(line, "failed") != nullptr) seconds = -1;
      char* end = nullptr;
      const double own = std::strtod(line + 8, &end);
      if (end != line + 8 && own > 0) {
        page_own_ms += own;
        ++page_own_count;
      }
    }
  }
  ::pclose(out);
  return seconds;
}

void run_timed(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    const double s = until_result(command);
    if (s < 0) {
      state.SkipWithError(("no paint from: " + command).c_str());
      return;
    }
    state.SetIterationTime(s);
  }
}

void BM_EmptyWindow(benchmark::State& state) { run_timed(state, "'" + self + "' --empty-window"); }

void BM_PageFirstPaint(benchmark::State& state) {
  run_timed(state, "'" TARNWICK_TEST_HOST "' --script '" + page_script + "'");
}

BENCHMARK(BM_EmptyWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PageFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The stored size of a file as the asset table embeds it.
long brotli_size(const fs::path& file) {
  FILE* out = ::popen(("brotli -c -q 11 '" + file.string() + "'").c_str(), "r");
  if (out == nullptr) return -1;
  long n = 0;
  char buf[8192];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, out)) > 0;)
    n += static_cast<long>(got);
  return ::pclose(out) == 0 ? n : -1;
}

void print_sizes() {
  const fs::path assets = fs::path(TARNWICK_PAGE_DIST) / "assets";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(assets, ec)) {
    const auto ext = entry.path().extension().string();
    const bool script = ext == ".js";
    if (!script && ext != ".css") continue;
    const long stored = brotli_size(entry.path());
    const long limit = script ? 60 * 1024 : 20 * 1024;
    std::printf("%-20s %7ld bytes brotli (%ld served)  target < %ld KiB: %s\n",
                script ? "page script" : "page style sheet", stored,
                static_cast<long>(entry.file_size()), limit / 1024,
                stored >= 0 && stored < limit ? "met" : "NOT met");
  }
  if (ec) std::printf("no built page at %s\n", assets.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--empty-window") == 0) return empty_window();
  // Again inside its own X server and session bus, as the gui tests run.
  if (const int failed = tarnwick::testing::enter_gui_session(argc, argv)) return failed;
  self = fs::canonical("/proc/self/exe").string();

  // Fresh folders and a private keyring, so the page reaches its gate.
  tarnwick::testing::TempDir home;
  tarnwick::testing::KeyringSession keyring;
  if (!tarnwick::bench::enter_private_desktop(home, keyring, "page_paint_bench")) return 1;
  ::unsetenv("TARNWICK_SERVER");
  page_script = home / "first-paint.js";
  std::ofstream(page_script)
      << "const shown = () => document.querySelector('form.card, nav.side');\n"
         "while (!shown()) await new Promise((r) => requestAnimationFrame(r));\n"
      << kTwoFrames << "\nreturn performance.now();\n";

  benchmark::Initialize(&argc, argv);
  tarnwick::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("BM_PageFirstPaint", "BM_EmptyWindow", "target <= 1.30");
  if (const auto ms = reporter.Time("BM_PageFirstPaint")) {
    std::printf("%-20s   %7.0f ms  target < 1000 ms: %s\n", "page first paint", *ms,
                *ms < 1000 ? "met" : "NOT met");
  }
  if (page_own_count > 0) {
    std::printf("%-20s   %7.0f ms  (of which the page, from its navigation start)\n",
                "page's own share", page_own_ms / page_own_count);
  }
  print_sizes();
  benchmark::Shutdown();
  return 0;
}
