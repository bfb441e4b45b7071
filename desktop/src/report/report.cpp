#include "desktop/src/report/report.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/context.hpp"
#include "base/http.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"
#include "desktop/src/report/siphash.hpp"

namespace tarnwick::desktop::report {

namespace {

constexpr std::size_t kMaxChars = 4000;
constexpr std::uint64_t kMaxReports = 20;
constexpr std::size_t kMinPrivate = 4;

// The service's token prefixes: device tokens, session tokens.
constexpr std::string_view kTokenPrefixes[] = {"twd_", "tws_"};

using base::ascii_lower;

// Full Unicode case folding, the same for every locale and with no regard
// to where a letter stands (a word's final sigma is any other sigma). `text`
// is valid UTF-8.
std::string unicode_fold(std::string_view text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT,
                         icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                         nullptr, status);
  if (U_FAILURE(status)) return ascii_lower(text);
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string first_chars(std::string text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    pos += base::decode_rune(text, pos).size;
  }
  text.resize(pos);
  return text;
}

unsigned __int128 unix_nanos(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return ns.count() < 0 ? 0 : static_cast<unsigned __int128>(ns.count());
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

std::mutex slot_mu;
std::shared_ptr<CrashReporter>& slot() {
  static std::shared_ptr<CrashReporter> reporter;
  return reporter;
}

}  // namespace

std::string_view level_text(Level level) { return level == Level::fatal ? "fatal" : "error"; }

std::optional<Dsn> parse_dsn(std::string_view value) {
  if (!base::valid_utf8(value)) return std::nullopt;
  value = base::trim_space(value);
  if (value.empty() || value == "off") return std::nullopt;
  auto parsed = base::parse_uri(value);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view url = *parsed;

  const std::string scheme = ascii_lower(url.scheme());
  const std::string host = ascii_lower(url.encoded_host());
  if (!url.has_authority() || host.empty()) return std::nullopt;
  if (scheme != "https" && !(scheme == "http" && (host == "127.0.0.1" || host == "localhost"))) {
    return std::nullopt;
  }
  const std::string key(url.encoded_user());
  if (key.empty()) return std::nullopt;
  std::string_view project = url.encoded_path();
  while (!project.empty() && project.front() == '/') project.remove_prefix(1);
  while (!project.empty() && project.back() == '/') project.remove_suffix(1);
  if (project.empty()) return std::nullopt;

  std::string port;
  if (url.has_port() && !url.port().empty()) {
    std::string_view digits = url.port();
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 5) return std::nullopt;
    const unsigned long number = std::stoul(std::string(digits));
    if (number > 65535) return std::nullopt;
    const unsigned long scheme_default = scheme == "https" ? 443 : 80;
    if (number != scheme_default) port = fmt::format(":{}", number);
  }
  return Dsn{fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, port, project), key};
}

CrashReporter::CrashReporter(Dsn dsn, std::string release_, std::vector<std::string> strings,
                             bool on, ReportOptions options)
    : endpoint(std::move(dsn.endpoint)),
      key(std::move(dsn.key)),
      release(std::move(release_)),
      private_strings([&] {
        std::vector<std::string> kept;
        for (auto& s : strings) {
          if (s.size() >= kMinPrivate) kept.push_back(std::move(s));
        }
        return kept;
      }()),
      options_(std::move(options)),
      enabled_(on) {
  for (const auto& s : private_strings)
    private_lower_.push_back(unicode_fold(base::decode_lossy(s)));
}

std::vector<std::string> CrashReporter::seen() const {
  std::lock_guard lock(seen_mu_);
  return seen_;
}

std::shared_ptr<CrashReporter> make_reporter(std::string_view dsn, std::string release,
                                             std::vector<std::string> private_strings, bool enabled,
                                             ReportOptions options) {
  auto parsed = parse_dsn(dsn);
  if (!parsed) return nullptr;
  return std::make_shared<CrashReporter>(std::move(*parsed), std::move(release),
                                         std::move(private_strings), enabled, std::move(options));
}

bool set_process_reporter(std::shared_ptr<CrashReporter> reporter) {
  std::lock_guard lock(slot_mu);
  if (slot() || !reporter) return false;
  slot() = std::move(reporter);
  return true;
}

std::shared_ptr<CrashReporter> process_reporter() {
  std::lock_guard lock(slot_mu);
  return slot();
}

std::string report_scrub(const CrashReporter& reporter, std::string_view raw) {
  const std::string text = base::decode_lossy(raw);
  std::string out;
  out.reserve(text.size());
  bool after_bearer = false;

  // One piece: a word and the white-space character that ended it (if any).
  const auto piece = [&](std::string_view word, std::string_view space) {
    const std::string lower = unicode_fold(word);
    const bool bearer = contains(lower, "bearer");
    bool token = bearer || (after_bearer && !word.empty());
    for (auto prefix : kTokenPrefixes) token = token || contains(lower, prefix);
    if (token) {
      out += "[token]";
    } else if (contains(word, "@")) {
      out += "[email]";
    } else {
      bool hidden = false;
      for (const auto& p : reporter.private_lower_) {
        if (contains(lower, p)) {
          hidden = true;
          break;
        }
      }
      out += hidden ? std::string_view("[private]") : word;
    }
    out += space;
    after_bearer = bearer || (after_bearer && word.empty());
  };

  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = base::decode_rune(text, pos);
    if (base::is_white_space(d.rune)) {
      piece(std::string_view(text).substr(start, pos - start),
            std::string_view(text).substr(pos, d.size));
      start = pos + d.size;
    }
    pos += d.size;
  }
  if (start < text.size()) piece(std::string_view(text).substr(start), {});
  return first_chars(std::move(out), kMaxChars);
}

std::uint64_t report_random_u64(unsigned __int128 clock_ns, std::uint64_t salt) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local const SipKey key = [] {
    SipKey k{};
    // Idempotent; the random source also sets itself up on first use.
    [[maybe_unused]] const int ready = sodium_init();
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  const std::uint64_t count = counter.fetch_add(1);
  char input[32];
  for (int i = 0; i < 16; ++i) input[i] = static_cast<char>(clock_ns >> (8 * i));
  for (int i = 0; i < 8; ++i) input[16 + i] = static_cast<char>(salt >> (8 * i));
  for (int i = 0; i < 8; ++i) input[24 + i] = static_cast<char>(count >> (8 * i));
  return siphash13(key, std::string_view(input, sizeof input));
}

std::string report_event(std::string_view event_id, std::uint64_t timestamp, Level level,
                         std::string_view release, std::string_view where, std::string_view text) {
  // nlohmann's objects are sorted maps: keys come out in ascending byte order.
  const nlohmann::json event = {
      {"event_id", event_id},
      {"timestamp", timestamp},
      {"platform", "other"},
      {"level", level_text(level)},
      {"logger", "tarnwick-desktop"},
      {"release", release},
      {"server_name", "desktop"},
      {"message", {{"formatted", fmt::format("{}: {}", where, text)}}},
      {"tags", {{"os", "linux"}, {"arch", "x86_64"}, {"where", where}}},
  };
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string report_envelope(std::string_view event_id, std::string_view event) {
  const nlohmann::json header = {{"event_id", event_id}};
  const nlohmann::json item = {{"type", "event"}, {"length", event.size()}};
  return fmt::format("{}\n{}\n{}", header.dump(), item.dump(), event);
}

std::string report_auth(std::string_view release, std::string_view key) {
  return fmt::format("Sentry sentry_version=7, sentry_client=tarnwick-desktop/{}, sentry_key={}",
                     release, key);
}

void report_capture(CrashReporter& reporter, Level level, std::string_view where_raw,
                    std::string_view text_raw) {
  if (!reporter.enabled_.load()) return;
  const std::string where = report_scrub(reporter, where_raw);
  const std::string text = report_scrub(reporter, text_raw);
  std::string key = fmt::format("{} {} {}", level_text(level), where, text);
  {
    std::lock_guard lock(reporter.seen_mu_);
    for (const auto& k : reporter.seen_) {
      if (k == key) return;
    }
    reporter.seen_.push_back(std::move(key));
  }
  if (reporter.sent_.fetch_add(1) >= kMaxReports) return;

  const auto now = [&] {
    return reporter.options_.clock ? reporter.options_.clock() : std::chrono::system_clock::now();
  };
  const auto clock = unix_nanos(now());
  const std::string event_id =
      fmt::format("{:016x}{:016x}", report_random_u64(clock, 1), report_random_u64(clock, 2));
  const std::uint64_t timestamp = unix_seconds(now());
  const std::string event = report_event(event_id, timestamp, level, reporter.release, where, text);

  try {
    std::thread upload(report_upload_blocking, reporter.endpoint,
                       report_auth(reporter.release, reporter.key),
                       report_envelope(event_id, event), reporter.options_.upload_limit);
    upload.join();
  } catch (const std::system_error&) {
    // No thread for the upload: the report is dropped.
  }
}

void report_upload(const std::string& endpoint, const std::string& auth,
                   const std::string& envelope, std::chrono::milliseconds limit) {
  // The client's defaults: proxies from the environment, no redirects, no
  // user agent; only the whole request is limited.
  const base::http::Client client(base::http::Options{.timeout = limit});
  base::http::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"content-type", "application/x-sentry-envelope"}, {"x-sentry-auth", auth}};
  request.body = envelope;
  (void)client.send(base::Context::background(), request);
}

void report_upload_blocking(std::string endpoint, std::string auth, std::string envelope,
                            std::chrono::milliseconds limit) {
  // The upload has no outcome: a failure of any kind ends it silently.
  try {
    report_upload(endpoint, auth, envelope, limit);
  } catch (...) {
  }
}

void report_error_thread(std::shared_ptr<CrashReporter> reporter, std::string where,
                         std::string text) {
  if (reporter) report_capture(*reporter, Level::error, where, text);
}

void report_error_detached(std::shared_ptr<CrashReporter> reporter, std::string where,
                           std::string text) {
  try {
    std::thread(report_error_thread, std::move(reporter), std::move(where), std::move(text))
        .detach();
  } catch (const std::system_error&) {
    // No thread: this report is dropped; the next trouble tries again.
  }
}

}  // namespace tarnwick::desktop::report
