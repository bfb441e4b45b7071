// The desktop application's crash and error reports: one reporter per
// process, built from the report address (a Sentry DSN), that scrubs secrets
// and personal data out of each report, sends each distinct report once and at
// most 20 a run, and posts it as a Sentry envelope from a short thread of its
// own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::desktop::report {

enum class Level { error, fatal };
std::string_view level_text(Level level);  // "error", "fatal"

// What the report address gives: where envelopes go and the public key.
struct Dsn {
  std::string endpoint;
  std::string key;
  bool operator==(const Dsn&) const = default;
};

// The value of TARNWICK_SENTRY_DSN to its upload address, or none: white space
// around it is dropped, "off" or an empty value means no reports, and so does
// an address that is not https (http only for 127.0.0.1 and localhost), has no
// host, no key or no project.
std::optional<Dsn> parse_dsn(std::string_view value);

// Seams for tests; the defaults are the product's.
struct ReportOptions {
  std::chrono::milliseconds upload_limit{5000};
  std::function<std::chrono::system_clock::time_point()> clock{};  // empty: the system clock
};

class CrashReporter {
 public:
  // Private strings shorter than 4 bytes are dropped.
  CrashReporter(Dsn dsn, std::string release, std::vector<std::string> private_strings,
                bool enabled, ReportOptions options = {});
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  const std::string endpoint;
  const std::string key;
  const std::string release;
  const std::vector<std::string> private_strings;

  bool enabled() const { return enabled_.load(); }
  // Takes effect at the next capture.
  void set_enabled(bool on) { enabled_.store(on); }
  // Distinct reports that passed de-duplication this run.
  std::uint64_t sent() const { return sent_.load(); }
  // Keys of the reports handled this run.
  std::vector<std::string> seen() const;

 private:
  friend void report_capture(CrashReporter&, Level, std::string_view, std::string_view);
  friend std::string report_scrub(const CrashReporter&, std::string_view);

  std::vector<std::string> private_lower_;
  const ReportOptions options_;
  std::atomic<bool> enabled_;
  std::atomic<std::uint64_t> sent_{0};
  mutable std::mutex seen_mu_;
  std::vector<std::string> seen_;
};

// The reporter for TARNWICK_SENTRY_DSN's value, or null when there is none.
std::shared_ptr<CrashReporter> make_reporter(std::string_view dsn, std::string release,
                                             std::vector<std::string> private_strings, bool enabled,
                                             ReportOptions options = {});

// The managed state: the reporter, or null when no report address is set.
struct Reports {
  std::shared_ptr<CrashReporter> reporter;
};

// The process-wide slot for code without the managed states. Only the first
// store takes; the answer says whether this one did.
bool set_process_reporter(std::shared_ptr<CrashReporter> reporter);
std::shared_ptr<CrashReporter> process_reporter();

// Scrubs, de-duplicates, counts and uploads one report. Blocks until the
// report is dropped or its upload thread has ended (at most the upload limit).
// Safe on any thread, also inside a task of the application's runtime.
void report_capture(CrashReporter& reporter, Level level, std::string_view where,
                    std::string_view text);

// Tokens, e-mail-like words and private strings replaced, cut to 4,000
// characters. Invalid UTF-8 becomes U+FFFD first.
std::string report_scrub(const CrashReporter& reporter, std::string_view text);

// Half of an event id: SipHash-1-3 under a per-thread random key over the
// clock, the salt and a process-wide counter.
std::uint64_t report_random_u64(unsigned __int128 clock_ns, std::uint64_t salt);

// The pieces of a capture after scrubbing, exposed for checks of their shape.
std::string report_event(std::string_view event_id, std::uint64_t timestamp, Level level,
                         std::string_view release, std::string_view where, std::string_view text);
std::string report_envelope(std::string_view event_id, std::string_view event);
std::string report_auth(std::string_view release, std::string_view key);

// The body of the upload thread: one POST, whatever comes back is dropped.
void report_upload_blocking(std::string endpoint, std::string auth, std::string envelope,
                            std::chrono::milliseconds limit);
void report_upload(const std::string& endpoint, const std::string& auth,
                   const std::string& envelope, std::chrono::milliseconds limit);

// The body of a short report thread: an "error" capture.
void report_error_thread(std::shared_ptr<CrashReporter> reporter, std::string where,
                         std::string text);
// Starts report_error_thread detached; nobody waits for it.
void report_error_detached(std::shared_ptr<CrashReporter> reporter, std::string where,
                           std::string text);

// This computer's name: `hostname`'s output, trimmed, else gethostname();
// empty when neither gives one.
std::string machine_name();
// The same with another command and time limit (the command is run with no
// standard input, in its own process group, and killed at the limit).
std::string machine_name_from(const std::vector<std::string>& command,
                              std::chrono::milliseconds limit);

}  // namespace tarnwick::desktop::report
