#include "agent/report/report.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"

namespace tarnwick::report {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr int kMaxEvents = 20;
constexpr std::size_t kMaxText = 4000;
constexpr std::size_t kMinSecret = 8;
constexpr std::string_view kRemoved = "[removed]";

const base::Error& not_a_dsn() {
  static const auto* const err = new base::Error("the error-report address is not a DSN");
  return *err;
}

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm t{};
  ::gmtime_r(&now, &t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
  return text;
}

std::string trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

struct Reporter::Made {};

Reporter::Reporter(const Made&, std::string endpoint, std::string key, std::string release,
                   std::map<std::string, std::string> tags, std::vector<std::string> secrets)
    : endpoint_(std::move(endpoint)),
      key_(std::move(key)),
      release_(std::move(release)),
      tags_(std::move(tags)),
      secrets_(std::move(secrets)),
      client_(base::http::Options{.connect_timeout = 0ms, .timeout = 5s}) {}

base::Result<std::shared_ptr<Reporter>> Reporter::New(std::string_view dsn, std::string release,
                                                      std::map<std::string, std::string> tags,
                                                      std::vector<std::string> secrets) {
  if (dsn.empty()) return std::shared_ptr<Reporter>();
  auto url = base::parse_uri(dsn);
  if (!url || !url->has_userinfo() || url->encoded_user().empty() || url->encoded_host().empty()) {
    return base::fail(not_a_dsn());
  }
  const std::string project = trim_slashes(url->encoded_path());
  if (project.empty()) return base::fail(not_a_dsn());
  // A host name, like a scheme, in any case.
  const std::string host = base::ascii_lower(std::string(url->encoded_host()));
  const base::Scheme scheme = base::scheme_of(*url);
  const bool https = scheme == base::Scheme::https;
  const bool local_http =
      scheme == base::Scheme::http && (host == "127.0.0.1" || host == "localhost");
  if (!https && !local_http) return base::fail("the error-report address must be https");
  std::string endpoint = fmt::format("{}://{}/api/{}/envelope/", https ? "https" : "http",
                                     std::string_view(url->encoded_host_and_port()), project);
  std::erase_if(secrets, [](const std::string& s) { return s.size() < kMinSecret; });
  return std::make_shared<Reporter>(Made{}, std::move(endpoint), std::string(url->encoded_user()),
                                    std::move(release), std::move(tags), std::move(secrets));
}

std::string Reporter::scrub(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) {
    for (std::size_t at = 0; (at = out.find(secret, at)) != std::string::npos;) {
      out.replace(at, secret.size(), kRemoved);
      at += kRemoved.size();
    }
  }
  return base::cut(std::move(out), kMaxText);
}

void Reporter::Error(std::string_view label, const base::Error& err) {
  send("error", label, err.message(), "");
}

void Reporter::Crash(std::string_view label, std::exception_ptr crash) {
  {
    std::lock_guard lock(mu_);
    if (crash && crash == last_crash_) return;  // reported by an inner wrapper already
    last_crash_ = crash;
  }
  send("fatal", label, base::async::describe(crash), CurrentStack());
}

void Reporter::send(std::string_view level, std::string_view label, std::string_view text,
                    std::string_view stack) {
  {
    std::lock_guard lock(mu_);
    if (sent_ >= kMaxEvents) return;
    ++sent_;  // counted even when the send fails
  }
  const std::string id = base::random_hex(16);
  const std::string now = utc_now();
  std::map<std::string, std::string> tags{
      {"os", "linux"}, {"arch", "amd64"}, {"where", std::string(label)}};
  for (const auto& [name, value] : tags_) tags[name] = scrub(value);
  Json event{{"event_id", id},
             {"timestamp", now},
             {"platform", "native"},
             {"level", level},
             {"logger", "tarnwick-agent"},
             {"release", release_},
             {"server_name", "agent"},
             {"message", {{"formatted", scrub(fmt::format("{}: {}", label, text))}}},
             {"tags", tags}};
  if (!stack.empty()) event["extra"] = {{"stack", scrub(stack)}};
  constexpr auto kReplace = Json::error_handler_t::replace;
  const std::string body = event.dump(-1, ' ', false, kReplace);
  std::string envelope = Json{{"event_id", id}, {"sent_at", now}}.dump(-1, ' ', false, kReplace);
  envelope += '\n';
  envelope += Json{{"type", "event"}, {"length", body.size()}}.dump();
  envelope += '\n';
  envelope += body;

  base::http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.body = std::move(envelope);
  request.headers = {
      {"Content-Type", "application/x-sentry-envelope"},
      {"X-Sentry-Auth", fmt::format("Sentry sentry_version=7, sentry_client=tarnwick-agent/{}, "
                                    "sentry_key={}",
                                    release_, key_)}};
  request.on_body = [](std::string_view) { return true; };   // the answer is not read
  (void)client_.send(base::Context::background(), request);  // a failed report is dropped
}

std::string CurrentStack() {
  std::array<void*, 64> frames;
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  for (int i = 1; i < n; ++i) {  // not this function itself
    Dl_info info{};
    std::string where;
    if (::dladdr(frames[i], &info) != 0) {
      const char* module = info.dli_fname ? info.dli_fname : "?";
      if (info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        const std::size_t offset =
            static_cast<const char*>(frames[i]) - static_cast<const char*>(info.dli_saddr);
        where =
            fmt::format("{}+{:#x} ({})", status == 0 ? demangled : info.dli_sname, offset, module);
        std::free(demangled);
      } else {
        const std::size_t offset =
            static_cast<const char*>(frames[i]) - static_cast<const char*>(info.dli_fbase);
        where = fmt::format("{}+{:#x}", module, offset);
      }
    } else {
      where = "?";
    }
    out += fmt::format("#{} {} {}\n", i - 1, frames[i], where);
  }
  return out;
}

}  // namespace tarnwick::report
