// Checkpoints are read through the descriptor that was checked: opened
// without following a link, a regular file by fstat, hashed, then sent from
// the same descriptor. A large one is checked again as it streams out; when
// its bytes no longer match the digest announced, the upload is cut off
// before its end, so storage never holds a whole copy of anything else.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "agent/jobrun/detail/shared.hpp"
#include "base/base64.hpp"
#include "base/child.hpp"
#include "base/files.hpp"
#include "base/uri.hpp"

namespace tarnwick::jobrun {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettled = 2s;
constexpr auto kLimit = 600s;
constexpr std::size_t kReply = 65536;
constexpr std::size_t kPiece = 256 << 10;

// SHA-256 through OpenSSL, which uses the processor's SHA instructions: a
// large checkpoint is hashed twice (before it is announced, and again as it
// goes out), so the hash must not be what limits the hand-in.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Lower-case hex; the hash starts afresh.
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kDigits[d[i] >> 4];
      out += kDigits[d[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// read() until `n` bytes or the end; nullopt on a failure.
std::optional<std::size_t> readFull(int fd, char* into, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, into + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

struct Reply {
  std::string upload;
};

// One call to the job's checkpoint API; no retries.
base::Result<Reply> post(const base::Context& ctx, const detail::Api& api, const std::string& job,
                         const std::string& tail, const nlohmann::json& body) {
  base::http::Request q;
  q.method = "POST";
  q.url = api.url(job, tail);
  q.headers = {api.bearer(), {"Content-Type", "application/json"}};
  q.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string text;
  q.on_body = [&text](std::string_view bytes) {
    text.append(bytes.substr(0, std::min(bytes.size(), kReply - text.size())));
    return text.size() < kReply;
  };
  // The status line comes before the body: a reply cut off for its length
  // still carries it.
  int status = 0;
  q.on_headers = [&status](const base::http::Response& r) { status = r.status; };
  auto got = api.client().send(ctx, q);
  if (!got && (text.size() < kReply || status == 0)) return base::fail(api.redact(got.error()));
  if (got) status = got->status;
  if (status != 200) return base::fail(fmt::format("the server answered {}", status));
  Reply r;
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_object() && parsed.contains("upload") && parsed["upload"].is_string()) {
    r.upload = parsed["upload"].get<std::string>();
  }
  return r;
}

}  // namespace

bool checkpointName(std::string_view name) {
  if (!name.starts_with("ckpt-")) return false;
  name.remove_prefix(5);
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || dot < 1 || dot > 12) return false;
  for (std::size_t i = 0; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  const auto ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 16) return false;
  return std::all_of(ext.begin(), ext.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

struct Checkpoints::Sweeper {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

Checkpoints::Checkpoints(const Runner& runner, std::string job_id)
    : runner_(runner), job_(std::move(job_id)) {}

Checkpoints::~Checkpoints() {
  if (!sweeper_ || !sweeper_->thread.joinable()) return;
  {
    std::lock_guard lock(sweeper_->mu);
    sweeper_->stop = true;
  }
  sweeper_->cv.notify_all();
  sweeper_->thread.join();
}

std::function<void()> Checkpoints::watch(const std::string& folder) {
  const auto every =
      runner_.CheckpointEvery > 0ms ? runner_.CheckpointEvery : std::chrono::milliseconds(15s);
  sweeper_ = std::make_unique<Sweeper>();
  sweeper_->thread = std::thread([this, folder, every, s = sweeper_.get()] {
    std::unique_lock lock(s->mu);
    while (!s->cv.wait_for(lock, every, [s] { return s->stop; })) {
      lock.unlock();
      sweep(folder, false);
      lock.lock();
    }
  });
  return [this, folder, s = sweeper_.get()] {
    {
      std::lock_guard lock(s->mu);
      s->stop = true;
    }
    s->cv.notify_all();
    if (s->thread.joinable()) s->thread.join();
    sweep(folder, true);
  };
}

std::set<std::string> Checkpoints::handedIn() const {
  std::lock_guard lock(mu_);
  std::set<std::string> names;
  for (const auto& [name, digest] : sent_) names.insert(name);
  return names;
}

void Checkpoints::sweep(const std::string& folder, bool final) {
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  DIR* list = ::fdopendir(::dup(dir.get()));
  if (list == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(list)) {
    if (checkpointName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(list);
  std::sort(names.begin(), names.end());
  const detail::Api api(runner_);
  for (const auto& name : names) {
    if (auto done = handIn(dir.get(), name, final); !done) {
      api.logf(fmt::format("job {}: checkpoint {} was not handed in: {}", job_, name,
                           done.error().message()));
    }
  }
}

base::Status Checkpoints::handIn(int dir, const std::string& name, bool final) {
  // A link, a folder or a file gone: skipped, tried again next sweep.
  base::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  if (!final) {
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (std::chrono::system_clock::now() - modified < kSettled) return {};
  }

  // Small ones are read once: the bytes hashed are the bytes sent.
  std::string bytes;
  Sha256 sha;
  std::uint64_t size = 0;
  std::vector<char> piece(kPiece);
  for (;;) {
    auto n = readFull(fd.get(), piece.data(), piece.size());
    if (!n) return base::fail(base::path_error("read", name, errno));
    if (*n == 0) break;
    sha.update(piece.data(), *n);
    size += *n;
    if (size <= kInline) {
      bytes.append(piece.data(), *n);
    } else if (!bytes.empty()) {
      std::string().swap(bytes);  // a large one streams: none of it is held
    }
  }
  const std::string digest = sha.hex();
  {
    std::lock_guard lock(mu_);
    if (auto it = sent_.find(name); it != sent_.end() && it->second == digest) return {};
  }

  const detail::Api api(runner_);
  const auto ctx = base::Context::background().with_timeout(kLimit);
  nlohmann::json body = {{"name", name}, {"sha256", digest}, {"size", size}};
  if (size <= kInline) {
    body["content"] = base::base64(bytes);
    if (auto ok = post(ctx, api, job_, "checkpoints", body); !ok) return base::fail(ok.error());
  } else {
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
      return base::fail(base::path_error("lseek", name, errno));
    auto reply = post(ctx, api, job_, "checkpoints", body);
    if (!reply) return base::fail(reply.error());
    if (reply->upload.empty()) return base::fail("the server gave no place to put it");
    std::uint64_t sent = 0;
    bool changed = false;
    base::http::Request q;
    q.method = "PUT";
    q.url = reply->upload;
    q.body_size = size;
    q.read_body = [&](char* into, std::size_t room) -> std::optional<std::size_t> {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, size - sent));
      auto n = readFull(fd.get(), into, want);
      if (!n || *n != want) {
        changed = true;
        return std::nullopt;
      }
      sha.update(into, *n);
      sent += *n;
      if (sent == size) {
        if (sha.hex() != digest) {
          changed = true;
          return std::nullopt;  // the last piece never leaves
        }
      }
      return *n;
    };
    auto put = detail::storageCall(ctx, api.client(), q);
    if (changed) return base::fail("it changed while it was being read");
    if (!put) return base::fail(put.error());
    if (put->broke) return base::fail("storage could not be reached");
    if (put->status < 200 || put->status > 299) {
      return base::fail(fmt::format("storage answered {}", put->status));
    }
    auto stored = post(ctx, api, job_, "checkpoints/" + base::path_escape(name) + "/stored",
                       nlohmann::json::object());
    if (!stored) return base::fail(stored.error());
  }
  std::lock_guard lock(mu_);
  sent_[name] = digest;
  return {};
}

}  // namespace tarnwick::jobrun
