// The download worker: a model's file fetched over HTTPS, resumed where the
// partial file ends, and checked against the digest it was ordered with.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>

#include "agent/modelhost/detail/host.hpp"
#include "agent/modelhost/modelhost.hpp"
#include "base/child.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/uri.hpp"

namespace tarnwick::modelhost {

using base::Context;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPiece = 262144;

}  // namespace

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

void Host::work(const std::shared_ptr<Item>& item, const Context& ctx) {
  const Spec& spec = item->spec;
  const std::string model = file_of(spec.name, ".gguf");
  bool verified;
  {
    std::lock_guard lock(mu_);
    verified = item->verified;
  }
  std::int64_t size = -1;
  if (!(verified && detail::exists(model, &size) && size == spec.size_bytes)) {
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
  if (detail::exists(part, &offset) && offset <= spec.size_bytes) {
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
        base::scheme_of(next) != base::Scheme::https) {
      return base::fail("the model could not be downloaded");
    }
    url = std::string(next.buffer());
  }
}

}  // namespace tarnwick::modelhost
