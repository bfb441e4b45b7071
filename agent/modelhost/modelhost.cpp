#include "agent/modelhost/modelhost.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "agent/place/place.hpp"
#include "base/child.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"

namespace tarnwick::modelhost {

using base::Context;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxHosted = 4;
constexpr std::int64_t kMaxSize = 68719476736;  // 64 GiB
constexpr std::size_t kPiece = 262144;
constexpr std::size_t kTail = 2000;
const char* const kPausedDetail = "paused on this machine by its owner";

bool exists(const std::string& path, std::int64_t* size = nullptr, bool* is_dir = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (size) *size = st.st_size;
  if (is_dir) *is_dir = S_ISDIR(st.st_mode);
  return true;
}

std::string stem_of(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), ':', '_');
  return out;
}

std::string dump(const json& j, int indent = -1) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

// A port the system gives on loopback now; the runtime takes it a moment later.
std::optional<int> free_port() {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  return ntohs(addr.sin_port);
}

}  // namespace

// Closes once; waits until closed.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed; });
  }
};

struct Host::Item {
  Spec spec;
  bool verified = false;
  std::string state, detail;
  std::int64_t done = 0;
  int port = 0;
  Context cancel = Context::background().with_cancel();
  std::shared_ptr<Finished> finished = std::make_shared<Finished>();
  bool removed = false;
};

// The SHA-256 of the partial file, built as its bytes are written. OpenSSL's,
// which uses the processor's SHA instructions: the digest keeps up with the
// transfer.
struct Digest {
  EVP_MD_CTX* state = EVP_MD_CTX_new();
  std::int64_t count = 0;
  Digest() { reset(); }
  ~Digest() { EVP_MD_CTX_free(state); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void reset() {
    EVP_DigestInit_ex(state, EVP_sha256(), nullptr);
    count = 0;
  }
  void add(std::string_view bytes) {
    EVP_DigestUpdate(state, bytes.data(), bytes.size());
    count += static_cast<std::int64_t>(bytes.size());
  }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!state || EVP_DigestFinal_ex(state, out, &n) != 1) return {};
    std::string text(2 * n + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), out, n);
    text.pop_back();
    return text;
  }
};

std::optional<Spec> ReadSpec(const std::string& raw) {
  const json j = json::parse(raw, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  Spec s;
  if (j.is_null()) return s;
  for (auto [key, into] :
       {std::pair{"name", &s.name}, std::pair{"url", &s.url}, std::pair{"sha256", &s.sha256}}) {
    const auto v = j.find(key);
    if (v == j.end() || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *into = v->get<std::string>();
  }
  for (auto [key, into] :
       {std::pair{"size_bytes", &s.size_bytes}, std::pair{"context_tokens", &s.context_tokens}}) {
    const auto v = j.find(key);
    if (v == j.end() || v->is_null()) continue;
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX))
      return std::nullopt;
    *into = v->get<std::int64_t>();
  }
  return s;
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
  if (!exists(Runtime, nullptr, &is_dir) || is_dir) {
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
    const json list = json::parse(*text, nullptr, false);
    if (list.is_discarded() || !(list.is_array() || list.is_null())) return damaged;
    for (const auto& entry : list.is_null() ? json::array() : list) {
      auto spec = ReadSpec(dump(entry));
      if (!spec) return damaged;
      bool verified = false;
      if (entry.is_object()) {
        const auto v = entry.find("verified");
        if (v != entry.end() && !v->is_null()) {
          if (!v->is_boolean()) return damaged;
          verified = v->get<bool>();
        }
      }
      saved.emplace_back(std::move(*spec), verified);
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

// ---- the worker

void Host::work(const std::shared_ptr<Item>& item, const Context& ctx) {
  const Spec& spec = item->spec;
  const std::string model = file_of(spec.name, ".gguf");
  bool verified;
  {
    std::lock_guard lock(mu_);
    verified = item->verified;
  }
  std::int64_t size = -1;
  if (!(verified && exists(model, &size) && size == spec.size_bytes)) {
    {
      std::lock_guard lock(mu_);
      item->verified = false;
    }
    if (auto fetched = fetch(item, ctx); !fetched) {
      if (ctx.done()) return;
      log(fmt::format("model {}: {}", spec.name, fetched.error().message()));
      set_state(item, "failed", fetched.error().message());
      return;
    }
    std::lock_guard lock(mu_);
    item->verified = true;
    if (!item->removed) write_installed();
  }
  serve(item, ctx);
}

base::Status Host::fetch(const std::shared_ptr<Item>& item, const Context& ctx) {
  const Spec& spec = item->spec;
  set_state(item, "downloading", "");
  const std::string part = file_of(spec.name, ".gguf.part");
  std::int64_t offset = 0;
  Digest digest;
  if (exists(part, &offset) && offset <= spec.size_bytes) {
    // What is already there joins the digest first.
    base::Fd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return base::fail("the downloaded file could not be read");
    std::string buf(1 << 20, '\0');
    while (digest.count < offset) {
      if (ctx.done()) return base::fail(*ctx.err());
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) return base::fail("the downloaded file could not be read");
      if (n == 0) break;
      digest.add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    offset = digest.count;
  } else {
    (void)base::remove_file(part);
    offset = 0;
  }
  {
    std::lock_guard lock(mu_);
    item->done = offset;
  }
  if (offset < spec.size_bytes) {
    if (auto got = download(item, ctx, offset, digest); !got) return got;
  }
  set_state(item, "verifying", "");
  if (ctx.done()) return base::fail(*ctx.err());
  if (digest.hex() != spec.sha256) {
    (void)base::remove_file(part);
    return base::fail("the downloaded file is not the one that was ordered; it was deleted");
  }
  if (::rename(part.c_str(), file_of(spec.name, ".gguf").c_str()) != 0) {
    return base::fail("the model file could not be put in place");
  }
  return {};
}

base::Status Host::download(const std::shared_ptr<Item>& item, const Context& ctx,
                            std::int64_t offset, Digest& digest) {
  const Spec& spec = item->spec;
  const std::string part = file_of(spec.name, ".gguf.part");
  if (!base::parse_uri(spec.url)) return base::fail("the model's address is not usable");
  base::http::Options options;
  options.ca_file = CAFile;
  options.resolve = Resolve;
  options.stall_limit = StallLimit;
  const base::http::Client client(options);
  const auto progress_every = Progress.count() > 0 ? Progress : std::chrono::seconds(5);

  std::string url = spec.url;
  for (int requests = 1;; ++requests) {
    const bool ranged = offset > 0;
    base::http::Request r;
    r.url = url;
    if (ranged) r.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
    int status = 0;
    std::optional<std::string> location;
    base::Fd fd;
    bool open_failed = false, write_failed = false, oversize = false;
    std::int64_t count = offset;
    std::string buffer;
    auto last_signal = Clock::now();
    std::int64_t signaled = offset;  // the count the last signal told of
    const auto accepted = [&](int s) { return s == 200 || (s == 206 && ranged); };
    const auto flush = [&]() -> bool {
      for (std::size_t at = 0; at < buffer.size();) {
        const ssize_t n = ::write(fd.get(), buffer.data() + at, buffer.size() - at);
        if (n <= 0) {
          write_failed = true;
          return false;
        }
        at += static_cast<std::size_t>(n);
      }
      digest.add(buffer);
      buffer.clear();
      bool signal = false;
      {
        std::lock_guard lock(mu_);
        item->done = count;
      }
      if (count != signaled && Clock::now() - last_signal >= progress_every) {
        last_signal = Clock::now();
        signaled = count;
        signal = true;
      }
      if (signal) changes_.Notify();
      return true;
    };
    r.end_at_headers = [&](const base::http::Response& head) { return !accepted(head.status); };
    r.on_headers = [&](const base::http::Response& head) {
      status = head.status;
      location = head.header("Location");
      if (!accepted(status)) return;
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
      if (status == 200) {
        flags |= O_TRUNC;
        count = 0;
        digest.reset();
      } else {
        flags |= O_APPEND;
      }
      fd.reset(::open(part.c_str(), flags, 0600));
      if (!fd) open_failed = true;
    };
    r.on_body = [&](std::string_view bytes) {
      if (!fd || write_failed) return false;
      count += static_cast<std::int64_t>(bytes.size());
      if (count > spec.size_bytes) {
        oversize = true;
        return false;
      }
      buffer.append(bytes);
      return buffer.size() < kPiece || flush();
    };
    // A body that stalls still tells what arrived: the timer writes it out.
    r.tick_every = std::chrono::duration_cast<std::chrono::milliseconds>(progress_every);
    r.on_tick = [&] {
      if (fd && !oversize && !write_failed) flush();
    };
    const auto sent = client.send(ctx, r);
    if (fd && !oversize && !write_failed) flush();
    fd.reset();
    if (oversize) {
      (void)base::remove_file(part);
      return base::fail("the download is larger than the file that was ordered; it was deleted");
    }
    if (open_failed) return base::fail("the model file could not be written");
    if (write_failed)
      return base::fail("the model file could not be written: the disk may be full");
    if (ctx.done()) return base::fail(*ctx.err());
    if (status == 0) return base::fail("the model could not be downloaded");
    if (accepted(status)) {
      if (sent && count == spec.size_bytes) return {};
      return base::fail("the download stopped before the end; ask again to go on from there");
    }
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect) {
      return base::fail(
          fmt::format("the model could not be downloaded (the store answered {})", status));
    }
    // Only to https, and at most four redirects; the digest protects the content.
    boost::urls::url next;
    const auto base_url = base::parse_uri(url);
    const std::string to = location.value_or("");
    const auto ref = base::parse_uri_reference(to);
    if (!location || !base_url || !ref || requests >= 5 ||
        !boost::urls::resolve(*base_url, *ref, next) ||
        next.scheme_id() != boost::urls::scheme::https) {
      return base::fail("the model could not be downloaded");
    }
    url = std::string(next.buffer());
  }
}

// ---- the runtime

namespace {

// The runtime's output, of which the last 2000 bytes are kept.
class Tail {
 public:
  void add(std::string_view bytes) {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    if (text_.size() > kTail) text_.erase(0, text_.size() - kTail);
  }
  std::string last_line() const {
    std::lock_guard lock(mu_);
    std::string_view t = base::trim_space(text_);
    const auto lf = t.rfind('\n');
    if (lf != t.npos) t.remove_prefix(lf + 1);
    return std::string(base::trim_space(t));
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// One run of the runtime: its exit, watched on a thread, and its output read
// into the tail on another.
class Run {
 public:
  Run(base::Child child, const Context& ctx) : child_(std::move(child)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      wake_read_.reset(p[0]);
      wake_write_.reset(p[1]);
    }
    stop_on_ctx_ = ctx.on_done([this] { notify(); });
    exit_ = std::thread([this] {
      while (!child_.wait_ended(std::chrono::hours(1))) {
      }
      {
        std::lock_guard lock(mu_);
        exited_ = true;
      }
      notify();
    });
    reader_ = std::thread([this] { read_output(); });
  }
  ~Run() { finish(); }

  bool exited() const {
    std::lock_guard lock(mu_);
    return exited_;
  }
  // Until the process exits, `ctx` ends or `limit` passes; true when it exited.
  bool wait(const Context& ctx, std::optional<Clock::duration> limit = std::nullopt) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return exited_ || ctx.done(); };
    if (limit) {
      cv_.wait_for(lock, *limit, ready);
    } else {
      cv_.wait(lock, ready);
    }
    return exited_;
  }
  // Kills the runtime with what it started, and waits for its exit.
  void kill() {
    child_.signal_group(SIGKILL);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
  }
  // Reaps it and lets the output reader go, at most 5 s after the exit.
  void finish() {
    if (finished_) return;
    finished_ = true;
    kill();
    if (exit_.joinable()) exit_.join();
    {
      std::lock_guard lock(mu_);
      drain_until_ = Clock::now() + std::chrono::seconds(5);
    }
    if (wake_write_) (void)::write(wake_write_.get(), "x", 1);
    if (reader_.joinable()) reader_.join();
    child_.reap();
    stop_on_ctx_.reset();
  }
  const Tail& tail() const { return tail_; }

 private:
  void notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  void read_output() {
    char buf[4096];
    bool out_open = bool(child_.out()), err_open = bool(child_.err());
    while (out_open || err_open) {
      pollfd fds[3] = {{out_open ? child_.out().get() : -1, POLLIN, 0},
                       {err_open ? child_.err().get() : -1, POLLIN, 0},
                       {wake_read_.get(), POLLIN, 0}};
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        if (drain_until_) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until_ - Clock::now());
          if (left.count() <= 0) return;
          timeout = static_cast<int>(left.count());
          fds[2].fd = -1;
        }
      }
      if (::poll(fds, 3, timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int k = 0; k < 2; ++k) {
        if (fds[k].revents == 0) continue;
        const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
        if (n > 0) {
          tail_.add(std::string_view(buf, static_cast<std::size_t>(n)));
        } else if (n == 0 || errno != EINTR) {
          (k == 0 ? out_open : err_open) = false;
        }
      }
    }
  }

  base::Child child_;
  base::Fd wake_read_, wake_write_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  bool finished_ = false;
  std::optional<Clock::time_point> drain_until_;
  Tail tail_;
  Context::Registration stop_on_ctx_;
  std::thread exit_, reader_;
};

}  // namespace

void Host::serve(const std::shared_ptr<Item>& item, const Context& ctx) {
  const Spec& spec = item->spec;
  const std::string key_file = file_of(spec.name, ".key");
  if (!base::write_file_atomic(key_file, base::random_hex(32) + "\n", 0600)) {
    set_state(item, "failed", "a key for the model could not be written");
    return;
  }
  const auto start_wait = StartWait.count() > 0 ? StartWait : std::chrono::seconds(600);
  base::http::Options health_options;
  health_options.no_proxy = true;
  const base::http::Client health(health_options);
  int quick_stops = 0;
  while (!ctx.done()) {
    const auto port = free_port();
    if (!port) {
      set_state(item, "failed", "no port is free on this machine for the model");
      return;
    }
    {
      std::lock_guard lock(mu_);
      item->port = *port;
    }
    set_state(item, "starting", "");
    base::ChildSpec child;
    child.argv = {Runtime,
                  "-m",
                  file_of(spec.name, ".gguf"),
                  "--host",
                  "127.0.0.1",
                  "--port",
                  std::to_string(*port),
                  "--alias",
                  spec.name,
                  "-c",
                  std::to_string(spec.context_tokens),
                  "--api-key-file",
                  key_file};
    child.argv.insert(child.argv.end(), RuntimeArgs.begin(), RuntimeArgs.end());
    child.out = base::Stream::pipe;
    child.err = base::Stream::pipe;
    auto started = base::Child::start(child);
    if (!started) {
      set_state(item, "failed", "the model runtime could not be started");
      return;
    }
    const auto began = Clock::now();
    Run run(std::move(*started), ctx);

    bool healthy = false;
    for (const auto until = Clock::now() + start_wait;
         !healthy && !ctx.done() && !run.exited() && Clock::now() < until;) {
      base::http::Request r;
      r.url = fmt::format("http://127.0.0.1:{}/health", *port);
      r.timeout = std::chrono::seconds(3);
      const auto answer = health.send(ctx, r);
      if (answer && answer->status == 200) {
        healthy = true;
        break;
      }
      run.wait(ctx, std::min<Clock::duration>(HealthEvery, until - Clock::now()));
    }
    if (healthy) {
      log(fmt::format("model {} is answering on this machine", spec.name));
      set_state(item, "ready", "");
      run.wait(ctx);
    }
    run.finish();
    if (ctx.done()) return;
    log(fmt::format("model {}: the runtime stopped; its last words: {}", spec.name,
                    run.tail().last_line()));
    quick_stops = Clock::now() - began <= QuickRun ? quick_stops + 1 : 1;
    if (quick_stops > 2) {
      set_state(item, "failed",
                "the model runtime keeps stopping; the agent's log on the machine says why");
      return;
    }
    set_state(item, "starting", "the model runtime stopped and is being started again");
    ctx.wait_for(RestartWait * quick_stops);
  }
}

std::optional<Host::Route> Host::RouteOf(const std::string& name) const {
  std::string state;
  int port = 0;
  {
    std::lock_guard lock(mu_);
    const auto found = items_.find(name);
    if (found == items_.end()) return std::nullopt;
    state = found->second->state;
    port = found->second->port;
  }
  Route route;
  if (state != "ready") {
    route.answer = {503, models::Problem("this model is not ready on the machine yet"), true};
    return route;
  }
  auto set = models::Set::Of(
      "hosted", {{name, fmt::format("http://127.0.0.1:{}", port), "", 0, file_of(name, ".key")}});
  if (!set) {
    route.answer = {502, models::Problem("this model's key could not be read on the machine"),
                    true};
    return route;
  }
  if (ChatLimit.count() > 0) set->ChatLimit = ChatLimit;
  if (StreamLimit.count() > 0) set->StreamLimit = StreamLimit;
  route.relay = std::move(*set);
  return route;
}

modelhost::Chat Host::ChatStream(const Context& ctx, const std::string& name,
                                 const std::string& body, const models::Emit* emit) const {
  auto route = RouteOf(name);
  if (!route) return {0, {}, false};
  if (route->answer) return *route->answer;
  const auto answer =
      emit ? route->relay->ChatStream(ctx, name, body, *emit) : route->relay->Chat(ctx, name, body);
  return {answer.status, answer.body, true};
}

}  // namespace tarnwick::modelhost
