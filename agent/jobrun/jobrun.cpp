// One job from the service's event to its handed-in report.
#include "agent/jobrun/jobrun.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent/guard/box.hpp"
#include "agent/jobrun/detail/shared.hpp"
#include "base/child.hpp"
#include "base/files.hpp"
#include "base/secret.hpp"
#include "base/uri.hpp"

namespace tarnwick::jobrun {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandIn = 60s;

// What a job's run came to; every member left out of the hand-in when empty.
struct Report {
  std::optional<int> exit_code;
  double seconds = 0;
  bool timed_out = false;
  std::string error;
  std::string log;
  nlohmann::json outputs = nlohmann::json::array();

  std::string json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (exit_code) out["exit_code"] = *exit_code;
    if (seconds != 0) out["seconds"] = seconds;
    if (timed_out) out["timed_out"] = true;
    if (!error.empty()) out["error"] = error;
    if (!log.empty()) out["log"] = log;
    if (!outputs.empty()) out["outputs"] = outputs;
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

Report failed(std::string error) {
  Report r;
  r.error = std::move(error);
  return r;
}

// A private folder in the system's temporary folder, removed on the way out:
// never across a mount that is still in it (a scratch disk whose unmount
// failed is left whole rather than emptied).
struct TempFolder {
  std::string path;
  ~TempFolder() {
    if (!path.empty()) guard::clearFolder(path);
  }
};

class Job : public detail::Api {
 public:
  explicit Job(const Runner& r) : Api(r), r_(r) {}

  // The pinned key's 32 bytes, when it is 64 hexadecimal digits.
  std::optional<std::string> key() const {
    std::string raw(crypto_sign_PUBLICKEYBYTES, '\0');
    std::size_t len = 0;
    if (r_.ServerKey.size() != raw.size() * 2 ||
        sodium_hex2bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(),
                       r_.ServerKey.data(), r_.ServerKey.size(), nullptr, &len, nullptr) != 0 ||
        len != raw.size()) {
      return std::nullopt;
    }
    return raw;
  }

  base::Status confirmDeleted(const base::Context& ctx, const std::string& volume,
                              bool existed) const {
    return post(ctx, server() + "/api/v1/device/volumes/" + base::path_escape(volume) + "/deleted",
                nlohmann::json{{"existed", existed}}.dump(),
                "the server does not expect this volume to be deleted by this machine");
  }

  base::Status fetch(const base::Context& ctx, const std::string& id, const std::string& name,
                     std::int64_t size, const std::string& dest) const {
    base::Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return base::fail(base::path_error("open", dest, errno));
    ::fchmod(out.get(), 0644);
    std::uint64_t left = static_cast<std::uint64_t>(size) + 1;
    bool full = false;
    std::optional<base::Error> broken;
    base::http::Request q;
    q.url = url(id, "files/" + base::path_escape(name));
    q.headers = {bearer()};
    q.end_at_headers = [](const base::http::Response& h) { return h.status != 200; };
    q.on_body = [&](std::string_view bytes) {
      const std::size_t n = std::min<std::uint64_t>(left, bytes.size());
      for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(out.get(), bytes.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          broken = base::path_error("write", dest, errno);
          return false;
        }
        done += static_cast<std::size_t>(w);
      }
      left -= n;
      if (left == 0) full = true;
      return !full;
    };
    auto got = client().send(ctx, q);
    if (broken) return base::fail(redact(*broken));
    if (!got && !full) return base::fail(redact(got.error()));
    if (got && got->status != 200)
      return base::fail(fmt::format("the server answered {}", got->status));
    return {};
  }

  // At most three attempts, waiting `Retry` between them; a 404 ends at once.
  base::Status post(const base::Context& ctx, const std::string& address, const std::string& body,
                    const std::string& gone) const {
    base::Error last("no attempt was made");
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0 && ctx.wait_for(r_.Retry[attempt - 1])) return base::fail(last);
      base::http::Request q;
      q.method = "POST";
      q.url = address;
      q.headers = {bearer(), {"Content-Type", "application/json"}};
      q.body = body;
      // Only the status counts: whatever body follows it is left unread.
      q.end_at_headers = [](const base::http::Response&) { return true; };
      auto got = client().send(ctx, q);
      if (!got) {
        last = redact(got.error());
        continue;
      }
      if (got->status == 200) return {};
      if (got->status == 404) return base::fail(gone);
      last = base::Error(fmt::format("the server answered {}", got->status));
    }
    return base::fail(last);
  }

  base::Status send(const base::Context& ctx, const std::string& id, const Report& report) const {
    return post(ctx, url(id, "result"), report.json(),
                "the server no longer wants it (cancelled, or the rental ended)");
  }

  Report run(const base::Context& ctx, const std::string& id, const std::string& envelope) const {
    const auto pinned = key();
    if (!pinned) return failed("this agent does not hold the server's signing key; enroll again");
    const std::string& key = *pinned;
    auto manifest = guard::Verify(envelope, key, r_.DeviceID, guard::Clock::now());
    if (!manifest) return failed("the manifest was refused: " + manifest.error().message());
    if (manifest->job_id != id) return failed("the manifest is for another job");

    // Declared before the folders: forgotten only once they are gone.
    JobNote note(r_, id);
    TempFolder folder;
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return failed("no room for the job: " + ec.message());
    std::string tmpl = (tmp / "tarnwick-job-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return failed("no room for the job: " + base::path_error("mkdtemp", tmpl, errno).message());
    }
    folder.path = tmpl;
    {
      nlohmann::json volumes = nlohmann::json::array();
      for (const auto& v : manifest->volumes) volumes.push_back(v.id);
      note.Hold("tier", manifest->isolation);
      note.Hold("volumes", volumes);
      note.Hold("folder", folder.path);
    }
    const std::string code = base::join_path(folder.path, "code");
    if (::mkdir(code.c_str(), 0755) != 0 || ::chmod(code.c_str(), 0755) != 0) {
      return failed(base::path_error("mkdir", code, errno).message());
    }
    for (const auto& f : manifest->files) {
      if (auto ok = fetch(ctx, id, f.name, f.size, base::join_path(code, f.name)); !ok) {
        return failed(
            fmt::format("file {} could not be fetched: {}", f.name, ok.error().message()));
      }
    }
    TempFolder data;
    std::string data_dir;
    if (!manifest->data.empty()) {
      auto made = memoryDir(r_.MemoryDir);
      if (!made) return failed(made.error().message());
      data.path = made->parent;
      note.Hold("data", data.path);
      data_dir = made->data;
      for (const auto& d : manifest->data) {
        if (auto ok = fetchData(ctx, r_, id, data_dir, d); !ok) {
          return failed(fmt::format("data file {} could not be made ready: {}", d.path,
                                    ok.error().message()));
        }
      }
    }

    Report report;
    Capped log;
    Checkpoints checkpoints(r_, id);
    guard::RunOptions options;
    options.DeviceID = r_.DeviceID;
    options.Dir = code;
    options.Interpreter = r_.Interpreter;
    options.Isolate = true;
    options.After = [&](const std::string& work) -> base::Status {
      report.outputs = collect(work, checkpoints.handedIn());
      return {};
    };
    options.Watch = [&](const std::string& work) { return checkpoints.watch(work); };
    options.Data = data_dir;
    options.KeepCode = false;
    options.StopGrace = r_.StopGrace;
    options.Stdout = [&](std::string_view s) { log.Write(s); };
    options.Stderr = [&](std::string_view s) { log.Write(s); };
    const auto ran = guard::RunWith(ctx, envelope, key, options);
    report.log = log.String();
    if (ran.result) {
      report.exit_code = ran.result->ExitCode;
      report.seconds = ran.result->Seconds;
      report.timed_out = ran.result->TimedOut;
      if (!ran.status && !base::is(ran.status.error(), guard::ErrTimeLimit())) {
        report.error = ran.status.error().message();
      }
    } else if (!ran.status) {
      report.error = ran.status.error().message();
    }
    return report;
  }

 private:
  const Runner& r_;
};

}  // namespace

namespace detail {

std::string Api::server() const {
  std::string server = r_.Server;
  while (server.ends_with('/')) server.pop_back();
  return server;
}

std::string Api::url(const std::string& id, const std::string& tail) const {
  return server() + "/api/v1/device/jobs/" + base::path_escape(id) + "/" + tail;
}

base::Error Api::redact(const base::Error& err) const { return base::redact(err, r_.Token); }

const base::http::Client& Api::client() const {
  if (r_.HTTP) return *r_.HTTP;
  static const base::http::Client fresh(base::http::Options{.timeout = 300s});
  return fresh;
}

}  // namespace detail

void Runner::Run(const base::Context& job, const std::string& id,
                 const std::string& envelope) const {
  const Job j(*this);
  const Report report = j.run(job, id, envelope);
  if (!report.error.empty()) {
    j.logf(fmt::format("job {} could not be run: {}", id, report.error));
  } else {
    j.logf(fmt::format("job {} ended with exit code {} after {:.1f} s", id,
                       report.exit_code.value_or(-1), report.seconds));
  }
  const auto limit = base::Context::background().with_timeout(kHandIn);
  if (auto sent = j.send(limit, id, report); !sent) {
    j.logf(
        fmt::format("job {}: the result could not be handed in: {}", id, sent.error().message()));
  }
}

void Runner::Refuse(const std::string& id, const std::string& reason) const {
  const Job j(*this);
  j.logf(fmt::format("job {} was not run: {}", id, reason));
  const auto limit = base::Context::background().with_timeout(kHandIn);
  if (auto sent = j.send(limit, id, failed(reason)); !sent) {
    j.logf(
        fmt::format("job {}: the refusal could not be handed in: {}", id, sent.error().message()));
  }
}

}  // namespace tarnwick::jobrun

namespace tarnwick::jobrun {

void Runner::VolumeDelete(const base::Context&, const std::string& volume_id,
                          const std::string& envelope) const {
  const Job j(*this);
  const auto key = j.key();
  if (!key) {
    j.logf(
        "a volume deletion was ordered, but this agent does not hold the server's signing key; "
        "enroll again");
    return;
  }
  auto order = guard::VerifyOrder(envelope, *key, DeviceID, guard::Clock::now());
  if (!order) {
    j.logf("an order to delete a volume was refused: " + order.error().message());
    return;
  }
  if (order->order != "volume_delete" || order->volume_id != volume_id) {
    j.logf("an order to delete a volume was refused: it is for something else");
    return;
  }
  const auto deleted = guard::DeleteVolume(volume_id);
  if (!deleted.status) {
    j.logf(fmt::format("volume {} could not be deleted, so it is not confirmed: {}", volume_id,
                       deleted.status.error().message()));
    return;
  }
  const auto limit = base::Context::background().with_timeout(kHandIn);
  if (auto ok = j.confirmDeleted(limit, volume_id, deleted.existed); !ok) {
    j.logf(
        fmt::format("volume {} is deleted, but the server could not be told (it will ask "
                    "again): {}",
                    volume_id, ok.error().message()));
    return;
  }
  j.logf(fmt::format("volume {} is deleted and confirmed", volume_id));
}

}  // namespace tarnwick::jobrun
