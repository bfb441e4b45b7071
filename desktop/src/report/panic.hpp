// The desktop application's crash path. Every way a thread can fail — a
// `panic`, an exception at a task or thread boundary, std::terminate — runs the
// process-wide panic hook on the failing thread and then ends the process.
// With a reporter, the hook reports the crash at level "fatal", waits for the
// upload, then hands on to the hook it replaced.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tarnwick::desktop::report {

class CrashReporter;

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
};

struct PanicInfo {
  std::optional<std::string> message;  // none when the failure carried no text
  std::optional<PanicLocation> location;
  std::string boundary;  // the task or thread whose catch-all caught it, if any
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Prints the failure to standard error.
void default_panic_hook(const PanicInfo& info);
// The current hook (the default when none was set); the default takes its place.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the panic hook for a bug found here, then aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// The runtime's crash handler: runs the panic hook for an exception that
// reached the boundary `where`; base::async::crash aborts after it returns. A
// thread's catch-all calls base::async::crash(where, std::current_exception())
// to take the same path.
void crash_handler(std::string_view where, std::exception_ptr error);

// Routes std::terminate (which then goes on to the handler it replaced) and the
// runtime's task crashes to the panic hook. Once per process; later calls do
// nothing.
void install_panic_path();

// Installs report_panic_hook in front of the current hook.
void install_report_panic_hook(std::shared_ptr<CrashReporter> reporter);

// Reports the failure at level "fatal" (waiting for the upload), then calls
// `previous` with the same information.
void report_panic_hook(CrashReporter& reporter, const PanicHook& previous, const PanicInfo& info);

// The report's place for a location: the path with slashes, shortened to the
// package's folder or to below the backend's sources, a colon and the line;
// "unknown" without a location.
std::string panic_where(const std::optional<PanicLocation>& location);

}  // namespace tarnwick::desktop::report
