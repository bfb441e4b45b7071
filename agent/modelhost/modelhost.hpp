// Models the service orders onto this machine: orders checked, files
// downloaded over HTTPS with resumption and verified, "installed.json" kept,
// and each model served by its own process of the local model runtime on
// loopback, restarted by rule, paused with the owner, and relayed to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/link/ports.hpp"
#include "agent/models/models.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/pool.hpp"

namespace tarnwick::modelhost {

// The public model hub downloads come from when no other host is allowed.
inline constexpr const char* DefaultHub = "huggingface.co";

// A model order.
struct Spec {
  std::string name{};
  std::string url{};
  std::string sha256{};
  std::int64_t size_bytes = 0;
  std::int64_t context_tokens = 0;
};

// An install order's JSON read as a Spec, leniently; nullopt when it does not read.
std::optional<Spec> ReadSpec(const std::string& raw);

// One hosted model in the report.
struct Status {
  std::string name{};
  std::string state{};
  std::int64_t done_bytes = 0;
  std::int64_t total_bytes = 0;
  std::string detail{};
};

struct Report {
  bool runtime = false;
  std::vector<models::Listed> models{};
  std::vector<Status> installs{};
};

// {"runtime", "models", "installs"}, with `first` before the host's models.
std::string ToJSON(const Report& report, const std::vector<models::Listed>& first = {});

class Host {
 public:
  std::string Dir{};
  std::string Runtime{};
  std::vector<std::string> RuntimeArgs{"-ngl", "999"};
  // The hosts downloads may come from; empty: DefaultHub alone.
  std::vector<std::string> AllowedHosts{};
  std::function<bool(const std::string& name)> IsTaken{};
  std::function<void(std::string_view line)> Logf{};
  // An authority trusted for downloads besides what every TLS connection
  // trusts; empty: none.
  std::string CAFile{};
  // Names dialled at fixed addresses ("HOST:PORT:ADDRESS"), with no lookup.
  std::vector<std::string> Resolve{};
  // The longest wait for a new runtime's health; 600 s when zero.
  std::chrono::milliseconds StartWait{0};
  // The least time between progress signals; 5 s when zero.
  std::chrono::milliseconds Progress{0};
  // A download that receives nothing for this long stops (the partial file stays).
  std::chrono::seconds StallLimit{120};
  // The runtime's rules: wait this times the count before a restart; a run up
  // to QuickRun counts as a quick stop; health is asked every HealthEvery.
  std::chrono::milliseconds RestartWait = std::chrono::seconds(5);
  std::chrono::milliseconds QuickRun = std::chrono::seconds(300);
  std::chrono::milliseconds HealthEvery = std::chrono::milliseconds(500);
  // The limits of relayed calls (the relay's own when zero).
  std::chrono::milliseconds ChatLimit{0}, StreamLimit{0};

  // The host of this machine's environment, or none without a runtime program.
  static std::unique_ptr<Host> FromEnv();

  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // Ends every worker and waits for them.
  ~Host();

  base::Status Start(const base::Context& life);
  // Nothing on success, or the refusal's kind as the error's text.
  base::Status Install(Spec spec);
  base::Status Remove(const std::string& name);
  modelhost::Report Report() const;
  // Raised after every change of the report.
  link::Signal& Changes() { return changes_; }
  void Pause();
  void Resume();
  // Whole without `emit`, streamed with it; nullopt when this host does not
  // hold `name`.
  std::optional<models::Answer> ChatStream(const base::Context& ctx, const std::string& name,
                                           const std::string& body, const models::Emit* emit) const;
  // Where a call for `name` goes: nullopt when this host does not hold it;
  // else either its answer at once (`answer`, the model not ready or its key
  // unreadable) or the one-model set that relays it to its runtime.
  struct Route {
    std::optional<models::Answer> answer{};
    std::optional<models::Set> relay{};
  };
  std::optional<Route> RouteOf(const std::string& name) const;

  struct Item;

 private:
  friend struct Worker;
  base::Status check(const Spec& spec) const;
  void begin(Spec spec, bool verified);
  void launch(const std::shared_ptr<Item>& item);
  void drop(std::shared_ptr<Item> item);
  void write_installed();
  void set_state(const std::shared_ptr<Item>& item, std::string state, std::string detail);
  void log(std::string_view line) const;
  std::string file_of(const std::string& name, std::string_view ext) const;
  void run_task(std::function<void()> fn);
  // The worker's steps and the runtime's.
  void work(const std::shared_ptr<Item>& item, const base::Context& ctx);
  base::Status fetch(const std::shared_ptr<Item>& item, const base::Context& ctx);
  base::Status download(const std::shared_ptr<Item>& item, const base::Context& ctx,
                        std::int64_t offset, struct Digest& digest);
  void serve(const std::shared_ptr<Item>& item, const base::Context& ctx);

  mutable std::mutex mu_;
  bool started_ = false;
  bool paused_ = false;
  base::Context life_ = base::Context::background();
  std::map<std::string, std::shared_ptr<Item>> items_;
  std::vector<std::string> order_;
  // The workers of dropped models still ending, by the stem of their files: a
  // model begun on the same files waits for its one.
  std::map<std::string, std::shared_ptr<struct Finished>> ending_;
  link::Signal changes_;

  // Every thread the host started, so that its end can wait for them.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
  base::async::ThreadSet workers_;
  base::Context end_ = base::Context::background().with_cancel();
};

}  // namespace tarnwick::modelhost
