// Data files come through storage links into a memory-only folder: never to
// disk, never with the device token, and readable by nobody else on the
// machine (the folder's parent is private; only the inner folder is bound
// into the box).
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "agent/guard/box.hpp"
#include "agent/jobrun/detail/shared.hpp"
#include "base/child.hpp"
#include "base/files.hpp"
#include "base/uri.hpp"

namespace tarnwick::jobrun::detail {

namespace {

constexpr std::size_t kLinkReply = 65536;
constexpr int kRedirects = 10;

bool redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool storageLink(std::string_view link) {
  for (const char c : link) {
    if (c == '\\' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  auto parsed = base::parse_absolute_uri(link);
  if (!parsed) return false;
  const base::Scheme scheme = base::scheme_of(*parsed);
  return (scheme == base::Scheme::http || scheme == base::Scheme::https) &&
         parsed->has_authority() && !parsed->host().empty();
}

base::Result<StorageAnswer> storageCall(const base::Context& ctx, const base::http::Client& client,
                                        base::http::Request q) {
  q.headers.clear();  // no authorization, whatever the caller had
  for (int hop = 0;; ++hop) {
    if (!storageLink(q.url)) return base::fail("the link is not an address");
    bool body = false;
    auto wanted = q.end_at_headers;
    q.end_at_headers = [&body, wanted](const base::http::Response& h) {
      if (redirect(h.status)) return true;
      body = !wanted || !wanted(h);
      return !body;
    };
    auto got = client.send(ctx, q);
    if (!got) {
      if (body) return StorageAnswer{200, true};
      return base::fail("storage could not be reached");
    }
    if (!redirect(got->status)) return StorageAnswer{got->status, false};
    const auto location = got->header("Location");
    if (!location || hop + 1 >= kRedirects) return base::fail("storage could not be reached");
    auto base = base::parse_absolute_uri(q.url);
    auto ref = base::parse_uri_reference(*location);
    if (!base || !ref) return base::fail("the link is not an address");
    boost::urls::url next;
    if (!boost::urls::resolve(*base, *ref, next)) return base::fail("the link is not an address");
    q.url = std::string(next.buffer());
    if (got->status == 303) {
      q.method = "GET";
      q.read_body = nullptr;
      q.body.clear();
    }
  }
}

}  // namespace tarnwick::jobrun::detail

namespace tarnwick::jobrun {

using detail::Api;

bool isMemoryFS(const std::string& path, const std::string& mounts) {
  for (const auto& m : guard::ReadMounts(mounts)) {
    if (m.point == path && m.type == "tmpfs") return true;
  }
  return false;
}

base::Result<MemoryFolder> memoryDir(const std::string& root) {
  if (!isMemoryFS(root, "/proc/mounts")) {
    return base::fail("this machine has no memory-only folder to hold training data in");
  }
  std::string tmpl = base::join_path(root, "tarnwick-data-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr)
    return base::fail(base::path_error("mkdtemp", tmpl, errno));
  MemoryFolder made{tmpl, base::join_path(tmpl, "data")};
  if (::chmod(tmpl.c_str(), 0700) != 0 || ::mkdir(made.data.c_str(), 0755) != 0 ||
      ::chmod(made.data.c_str(), 0755) != 0) {
    const int err = errno;
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return base::fail(base::path_error("mkdir", made.data, err));
  }
  return made;
}

base::Status fetchData(const base::Context& ctx, const Runner& r, const std::string& id,
                       const std::string& folder, const guard::DataFile& file) {
  const Api api(r);
  base::http::Request ask;
  ask.url = api.url(id, "data?path=" + base::query_escape(file.path));
  ask.headers = {api.bearer()};
  std::string reply;
  ask.on_body = [&reply](std::string_view bytes) {
    reply.append(bytes.substr(0, std::min(bytes.size(), detail::kLinkReply - reply.size())));
    return reply.size() < detail::kLinkReply;
  };
  // The status line comes before the body: a reply cut off for its length
  // still carries it.
  int status = 0;
  ask.on_headers = [&status](const base::http::Response& r) { status = r.status; };
  auto asked = api.client().send(ctx, ask);
  if (!asked && (reply.size() < detail::kLinkReply || status == 0)) {
    return base::fail(api.redact(asked.error()));
  }
  if (asked) status = asked->status;
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  std::string link;
  if (parsed.is_object() && parsed.contains("url") && parsed["url"].is_string()) {
    link = parsed["url"].get<std::string>();
  }
  if (status != 200 || link.empty()) {
    return base::fail(fmt::format("the server gave no link ({})", status));
  }

  // "folder/file": the folder is made here, the file must be new.
  const auto slash = file.path.find('/');
  const std::string sub = base::join_path(folder, file.path.substr(0, slash));
  if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::fail(base::path_error("mkdir", sub, errno));
  }
  ::chmod(sub.c_str(), 0755);
  const std::string dest = base::join_path(sub, file.path.substr(slash + 1));
  base::Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return base::fail(base::path_error("open", dest, errno));
  ::fchmod(out.get(), 0644);

  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  std::uint64_t got = 0;
  const std::uint64_t most = static_cast<std::uint64_t>(file.size) + 1;
  bool broken = false;
  base::http::Request q;
  q.url = link;
  q.end_at_headers = [](const base::http::Response& h) { return h.status != 200; };
  q.on_body = [&](std::string_view bytes) {
    const std::size_t n = std::min<std::uint64_t>(most - got, bytes.size());
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(bytes.data()), n);
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), bytes.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        broken = true;
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    got += n;
    return got < most;
  };
  auto answer = detail::storageCall(ctx, api.client(), q);
  if (!answer) return base::fail(answer.error());
  const bool full = got >= most;
  if (broken || (answer->broke && !full)) return base::fail("the download broke off");
  if (answer->status != 200) return base::fail(fmt::format("storage answered {}", answer->status));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  if (got != static_cast<std::uint64_t>(file.size) || file.sha256 != hex) {
    return base::fail("it is not the file the manifest names");
  }
  return {};
}

}  // namespace tarnwick::jobrun
