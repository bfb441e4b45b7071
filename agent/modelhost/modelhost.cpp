// Orders and "installed.json": what the service asks this machine to host,
// checked, kept across restarts, paused and resumed with the owner.
#include "agent/modelhost/modelhost.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>

#include "agent/modelhost/detail/host.hpp"
#include "agent/place/place.hpp"
#include "base/files.hpp"
#include "base/lenient.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"

namespace tarnwick::base::lenient {

template <>
struct Fields<modelhost::Spec> {
  static constexpr auto get() {
    using modelhost::Spec;
    return table(field("name", &Spec::name), field("url", &Spec::url),
                 field("sha256", &Spec::sha256), field("size_bytes", &Spec::size_bytes),
                 field("context_tokens", &Spec::context_tokens));
  }
};

}  // namespace tarnwick::base::lenient

namespace tarnwick::modelhost {

using base::Context;
using nlohmann::json;

namespace {

// What installed.json keeps beside an order: whether its file was checked.
struct Checked {
  bool verified = false;
  static constexpr auto fields() {
    return base::lenient::table(base::lenient::field("verified", &Checked::verified));
  }
};

constexpr std::size_t kMaxHosted = 4;
constexpr std::int64_t kMaxSize = 68719476736;  // 64 GiB
const char* const kPausedDetail = "paused on this machine by its owner";

std::string stem_of(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), ':', '_');
  return out;
}

}  // namespace

namespace detail {

bool exists(const std::string& path, std::int64_t* size, bool* is_dir) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (size) *size = st.st_size;
  if (is_dir) *is_dir = S_ISDIR(st.st_mode);
  return true;
}

}  // namespace detail

std::optional<Spec> ReadSpec(const std::string& raw) {
  auto spec = base::lenient::read_text<Spec>(raw);
  if (!spec) return std::nullopt;
  return std::move(*spec);
}

std::string ToJSON(const Report& report, const std::vector<models::Listed>& first) {
  // Keys in the order the service reads them, not sorted.
  using ordered = nlohmann::ordered_json;
  std::vector<models::Listed> all = first;
  all.insert(all.end(), report.models.begin(), report.models.end());
  ordered installs = ordered::array();
  for (const auto& s : report.installs) {
    ordered one = {{"name", s.name},
                   {"state", s.state},
                   {"done_bytes", s.done_bytes},
                   {"total_bytes", s.total_bytes}};
    if (!s.detail.empty()) one["detail"] = s.detail;
    installs.push_back(std::move(one));
  }
  ordered out = ordered::object();
  out["runtime"] = report.runtime;
  out["models"] = ordered::parse(models::ToJSON(all));
  out["installs"] = std::move(installs);
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::unique_ptr<Host> Host::FromEnv() {
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  std::string runtime(base::trim_space(env("TARNWICK_MODEL_RUNTIME").value_or("")));
  if (runtime.empty()) runtime = place::Runtime();
  if (runtime.empty()) return nullptr;
  auto host = std::make_unique<Host>();
  host->Runtime = runtime;
  host->Dir = base::trim_space(env("TARNWICK_MODEL_DIR").value_or(""));
  if (host->Dir.empty()) host->Dir = place::ModelsDir();
  // The one host downloads come from, in place of the public hub.
  if (const std::string hub(base::trim_space(env("TARNWICK_MODEL_HUB").value_or("")));
      !hub.empty()) {
    host->AllowedHosts = {hub};
  }
  if (const auto args = env("TARNWICK_MODEL_RUNTIME_ARGS")) {
    host->RuntimeArgs.clear();
    std::string word;
    for (const char c : *args + " ") {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        if (!word.empty()) host->RuntimeArgs.push_back(std::move(word));
        word.clear();
      } else {
        word += c;
      }
    }
  }
  return host;
}

Host::~Host() {
  {
    std::lock_guard lock(mu_);
    life_.cancel();
  }
  end_.cancel();
  {
    std::unique_lock lock(tasks_mu_);
    tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
  }
  workers_.join_all();
}

void Host::log(std::string_view line) const {
  if (Logf) Logf(line);
}

std::string Host::file_of(const std::string& name, std::string_view ext) const {
  return base::join_path(Dir, stem_of(name) + std::string(ext));
}

void Host::run_task(std::function<void()> fn) {
  {
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  workers_.start([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what the work held goes while the host is still there
    std::lock_guard lock(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  });
}

base::Status Host::Start(const Context& life) {
  bool is_dir = false;
  if (!detail::exists(Runtime, nullptr, &is_dir) || is_dir) {
    return base::fail(fmt::format("the model runtime {} is not there", Runtime));
  }
  if (auto made = base::make_dirs(Dir, 0700); !made) return made;
  const std::string path = base::join_path(Dir, "installed.json");
  std::vector<std::pair<Spec, bool>> saved;
  auto text = base::read_file(path);
  if (!text && !base::is(text.error(), base::ErrNotExist())) return base::fail(text.error());
  if (text && !base::trim_space(*text).empty()) {
    const auto damaged =
        base::fail(fmt::format("{} is damaged; remove it to start with no hosted models", path));
    const json list = base::lenient::parse(*text);
    if (list.is_discarded() || !(list.is_array() || list.is_null())) return damaged;
    for (const auto& entry : list.is_null() ? json::array() : list) {
      auto spec = base::lenient::read<Spec>(entry);
      const auto checked = base::lenient::read<Checked>(entry);
      if (!spec || !checked) return damaged;
      saved.emplace_back(std::move(*spec), checked->verified);
    }
  }
  std::lock_guard lock(mu_);
  life_ = life.with_cancel();
  items_.clear();
  order_.clear();
  started_ = true;
  for (auto& [spec, verified] : saved) {
    if (spec.context_tokens == 0) spec.context_tokens = 4096;
    if (order_.size() >= kMaxHosted || items_.count(spec.name) || !check(spec)) continue;
    begin(std::move(spec), verified);
  }
  return {};
}

base::Status Host::check(const Spec& s) const {
  static const std::regex sha("^[0-9a-f]{64}$");
  const auto invalid = base::fail("invalid");
  if (!models::ValidName(s.name) || !std::regex_match(s.sha256, sha)) return invalid;
  if (s.size_bytes < 1 || s.size_bytes > kMaxSize) return invalid;
  if (s.context_tokens < 256 || s.context_tokens > 1000000) return invalid;
  // The host as the download dials it.
  const auto url = base::web_address(s.url);
  if (!url || url->user_info || !url->https) return invalid;
  const std::vector<std::string> allowed =
      AllowedHosts.empty() ? std::vector<std::string>{DefaultHub} : AllowedHosts;
  const auto same = [&](std::string a) {
    a = base::ascii_lower(a);
    if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    return a == url->host;
  };
  if (std::none_of(allowed.begin(), allowed.end(), same)) return invalid;
  if (IsTaken && IsTaken(s.name)) return base::fail("taken");
  // Two names that share their files (":" becomes "_") cannot both be hosted.
  for (const auto& [name, item] : items_) {
    if (name != s.name && stem_of(name) == stem_of(s.name)) return base::fail("taken");
  }
  return {};
}

base::Status Host::Install(Spec spec) {
  {
    std::lock_guard lock(mu_);
    if (!started_) return base::fail("no_runtime");
    if (spec.context_tokens == 0) spec.context_tokens = 4096;
    if (auto ok = check(spec); !ok) return ok;
    if (const auto found = items_.find(spec.name); found != items_.end()) {
      if (found->second->state != "failed") return {};
      drop(found->second);
    }
    if (order_.size() >= kMaxHosted) return base::fail("too_many");
    begin(std::move(spec), false);
    write_installed();
  }
  changes_.Notify();
  return {};
}

base::Status Host::Remove(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    const auto found = items_.find(name);
    if (!started_ || found == items_.end()) return base::fail("not_found");
    drop(found->second);
    write_installed();
  }
  changes_.Notify();
  return {};
}

void Host::begin(Spec spec, bool verified) {
  auto item = std::make_shared<Item>();
  item->spec = std::move(spec);
  item->verified = verified;
  if (const auto ending = ending_.find(stem_of(item->spec.name)); ending != ending_.end()) {
    item->finished = ending->second;
  } else {
    item->finished->close();
  }
  items_[item->spec.name] = item;
  order_.push_back(item->spec.name);
  launch(item);
}

// Under mu_. A new worker waits for the one before it (of this item, or of a
// removed item with the same files) so that two never hold the files at once.
void Host::launch(const std::shared_ptr<Item>& item) {
  std::shared_ptr<Finished> before = item->finished;
  if (paused_) {
    item->state = "starting";
    item->detail = kPausedDetail;
    item->cancel = Context::background().with_cancel();
    return;
  }
  item->state = "downloading";
  item->detail.clear();
  item->cancel = life_.with_cancel();
  item->finished = std::make_shared<Finished>();
  const Context ctx = item->cancel;
  const auto finished = item->finished;
  run_task([this, item, ctx, before, finished] {
    before->wait();
    if (!ctx.done()) work(item, ctx);
    finished->close();
  });
}

void Host::drop(std::shared_ptr<Item> item) {
  item->removed = true;
  item->cancel.cancel();
  const std::string name = item->spec.name;
  items_.erase(name);
  order_.erase(std::find(order_.begin(), order_.end(), name));
  const auto finished = item->finished;
  ending_[stem_of(name)] = finished;
  run_task([this, name, finished] {
    finished->wait();
    std::lock_guard lock(mu_);
    if (const auto ending = ending_.find(stem_of(name));
        ending != ending_.end() && ending->second == finished) {
      ending_.erase(ending);
    }
    for (const auto& [other, i] : items_) {
      if (stem_of(other) == stem_of(name)) return;
    }
    for (const char* ext : {".gguf", ".gguf.part", ".key"}) {
      (void)base::remove_file(file_of(name, ext));
    }
  });
}

// Under mu_.
void Host::write_installed() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& name : order_) {
    const auto& i = *items_.at(name);
    list.push_back({{"name", i.spec.name},
                    {"url", i.spec.url},
                    {"sha256", i.spec.sha256},
                    {"size_bytes", i.spec.size_bytes},
                    {"context_tokens", i.spec.context_tokens},
                    {"verified", i.verified}});
  }
  (void)base::write_file_atomic(base::join_path(Dir, "installed.json"),
                                list.dump(2, ' ', false, json::error_handler_t::replace) + "\n",
                                0600);
}

void Host::set_state(const std::shared_ptr<Item>& item, std::string state, std::string detail) {
  {
    std::lock_guard lock(mu_);
    if (item->removed) return;
    item->state = std::move(state);
    item->detail = std::move(detail);
  }
  changes_.Notify();
}

modelhost::Report Host::Report() const {
  std::lock_guard lock(mu_);
  modelhost::Report r;
  r.runtime = started_;
  for (const auto& name : order_) {
    const auto& i = *items_.at(name);
    r.installs.push_back({name, i.state, i.done, i.spec.size_bytes, i.detail});
    if (i.state == "ready") r.models.push_back({name, i.spec.context_tokens});
  }
  return r;
}

void Host::Pause() {
  std::vector<std::shared_ptr<Item>> held;
  {
    std::lock_guard lock(mu_);
    if (paused_) return;
    paused_ = true;
    for (const auto& name : order_) {
      held.push_back(items_.at(name));
      held.back()->cancel.cancel();
    }
  }
  for (const auto& item : held) {
    std::shared_ptr<Finished> finished;
    {
      std::lock_guard lock(mu_);
      finished = item->finished;
    }
    finished->wait();
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& item : held) {
      const auto now = items_.find(item->spec.name);
      if (!paused_ || now == items_.end() || now->second != item || item->removed) continue;
      item->state = "starting";
      item->detail = kPausedDetail;
      item->cancel = Context::background().with_cancel();
    }
  }
  changes_.Notify();
}

void Host::Resume() {
  {
    std::lock_guard lock(mu_);
    if (!paused_) return;
    paused_ = false;
    if (started_) {
      for (const auto& name : order_) launch(items_.at(name));
    }
  }
  changes_.Notify();
}

}  // namespace tarnwick::modelhost
