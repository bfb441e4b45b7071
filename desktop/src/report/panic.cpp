#include "desktop/src/report/panic.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/async.hpp"
#include "desktop/src/report/report.hpp"

namespace tarnwick::desktop::report {

namespace {

// Sources of packages the build took from the system: the package's folder
// follows the first folder below it.
constexpr std::string_view kRegistryMarker = "/usr/src/";
// The backend's own sources.
constexpr std::string_view kApplicationMarker = "/desktop/src/";

constexpr std::string_view kNoMessage = "a crash with no message";

std::mutex hook_mu;
std::shared_ptr<const PanicHook>& hook_slot() {
  static std::shared_ptr<const PanicHook> hook;
  return hook;
}

// Set while this thread runs the hook: a failure inside it must not start the
// hook again.
thread_local bool panicking = false;

void run_panic_hook(const PanicInfo& info) {
  if (panicking) {
    std::fputs("panic while handling a panic\n", stderr);
    return;
  }
  panicking = true;
  std::shared_ptr<const PanicHook> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = hook_slot();
  }
  try {
    if (hook && *hook) {
      (*hook)(info);
    } else {
      default_panic_hook(info);
    }
  } catch (...) {
  }
  panicking = false;
}

std::optional<std::string> exception_text(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    if (s) return std::string(s);
  } catch (...) {
  }
  return std::nullopt;
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  PanicInfo info;
  info.message = exception_text(std::current_exception());
  info.boundary = "terminate";
  run_panic_hook(info);
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

void default_panic_hook(const PanicInfo& info) {
  const std::string text = info.message.value_or(std::string(kNoMessage));
  if (info.location) {
    std::fprintf(stderr, "panic at %s:%u: %s\n", info.location->file.c_str(),
                 static_cast<unsigned>(info.location->line), text.c_str());
  } else if (!info.boundary.empty()) {
    std::fprintf(stderr, "crash in %s: %s\n", info.boundary.c_str(), text.c_str());
  } else {
    std::fprintf(stderr, "panic: %s\n", text.c_str());
  }
  std::fflush(stderr);
}

PanicHook take_panic_hook() {
  std::shared_ptr<const PanicHook> hook;
  {
    std::lock_guard lock(hook_mu);
    if (panicking) return default_panic_hook;  // a failing thread changes nothing
    hook.swap(hook_slot());
  }
  if (hook && *hook) return *hook;
  return default_panic_hook;
}

void set_panic_hook(PanicHook hook) {
  auto next = std::make_shared<const PanicHook>(std::move(hook));
  std::lock_guard lock(hook_mu);
  if (panicking) return;
  hook_slot() = std::move(next);
}

void panic(std::string_view message, std::source_location where) {
  PanicInfo info;
  info.message = std::string(message);
  info.location = PanicLocation{where.file_name(), where.line()};
  run_panic_hook(info);
  std::abort();
}

void crash_handler(std::string_view where, std::exception_ptr error) {
  PanicInfo info;
  info.message = exception_text(error);
  info.boundary = std::string(where);
  run_panic_hook(info);
}

void install_panic_path() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_terminate = std::set_terminate(on_terminate);
    base::async::set_crash_handler(crash_handler);
  });
}

void install_report_panic_hook(std::shared_ptr<CrashReporter> reporter) {
  if (!reporter) return;
  PanicHook previous = take_panic_hook();
  set_panic_hook([reporter = std::move(reporter), previous = std::move(previous)](
                     const PanicInfo& info) { report_panic_hook(*reporter, previous, info); });
}

void report_panic_hook(CrashReporter& reporter, const PanicHook& previous, const PanicInfo& info) {
  report_capture(reporter, Level::fatal, panic_where(info.location),
                 info.message.value_or(std::string(kNoMessage)));
  if (previous) previous(info);
}

std::string panic_where(const std::optional<PanicLocation>& location) {
  if (!location) return "unknown";
  std::string path = location->file;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string_view place = path;
  if (const auto at = place.find(kRegistryMarker); at != std::string_view::npos) {
    place.remove_prefix(at + kRegistryMarker.size());
    const auto slash = place.find('/');
    place = slash == std::string_view::npos ? std::string_view() : place.substr(slash + 1);
  } else if (const auto last = place.rfind(kApplicationMarker); last != std::string_view::npos) {
    place.remove_prefix(last + kApplicationMarker.size());
  }
  return fmt::format("{}:{}", place, location->line);
}

}  // namespace tarnwick::desktop::report
