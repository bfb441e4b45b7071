#include "agent/secret/secret.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/base64.hpp"

namespace tarnwick::secret {

namespace {

const SecretSchema* schema() {
  // clang-format off
  static const SecretSchema s = {
      "app.tarnwick.agent.DeviceKey",
      SECRET_SCHEMA_NONE,
      {{"device_id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // clang-format on
  return &s;
}

const char* kPlainHint =
    " (to keep the token unsealed in the identity file instead, set TARNWICK_IDENTITY_PLAIN=1)";

bool plain_wanted() {
  const char* v = std::getenv("TARNWICK_IDENTITY_PLAIN");
  return v && std::strcmp(v, "1") == 0;
}

base::Status init_sodium() {
  if (sodium_init() < 0) return base::fail("cannot start the sealing library");
  return {};
}

// Keys this process has read from or stored in the service, by device.
struct KnownKeys {
  std::mutex mu;
  std::map<std::string, std::string> keys;
};

KnownKeys& known_keys() {
  static KnownKeys k;
  return k;
}

void remember_key(const std::string& device_id, const std::string& key_b64) {
  auto& k = known_keys();
  std::lock_guard lock(k.mu);
  auto& slot = k.keys[device_id];
  sodium_memzero(slot.data(), slot.size());
  slot = key_b64;
}

std::optional<std::string> known_key(const std::string& device_id) {
  auto& k = known_keys();
  std::lock_guard lock(k.mu);
  auto it = k.keys.find(device_id);
  if (it == k.keys.end()) return std::nullopt;
  return it->second;
}

void drop_key(const std::string& device_id) {
  auto& k = known_keys();
  std::lock_guard lock(k.mu);
  auto it = k.keys.find(device_id);
  if (it == k.keys.end()) return;
  sodium_memzero(it->second.data(), it->second.size());
  k.keys.erase(it);
}

// libsecret is loaded when the Secret Service is needed, not linked: it
// brings glib and gio, which the long-running agent has no other use for.
struct Libsecret {
  decltype(&::secret_password_store_sync) store = nullptr;
  decltype(&::secret_password_lookup_sync) lookup = nullptr;
  decltype(&::secret_password_clear_sync) clear = nullptr;
  decltype(&::secret_password_free) free_password = nullptr;
  decltype(&::g_error_free) free_error = nullptr;
  std::string problem;  // empty when loaded
};

const Libsecret& libsecret() {
  static const Libsecret lib = [] {
    Libsecret l;
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      l.problem = std::string("cannot load libsecret: ") + (why ? why : "unknown reason");
      return l;
    }
    const auto sym = [&](auto& f, const char* name) {
      f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(::dlsym(handle, name));
      if (!f && l.problem.empty()) l.problem = std::string("cannot load libsecret: no ") + name;
    };
    sym(l.store, "secret_password_store_sync");
    sym(l.lookup, "secret_password_lookup_sync");
    sym(l.clear, "secret_password_clear_sync");
    sym(l.free_password, "secret_password_free");
    sym(l.free_error, "g_error_free");
    return l;
  }();
  return lib;
}

bool single_threaded() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return false;
  int threads = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++threads;
  }
  ::closedir(dir);
  return threads == 1;
}

// Runs one Secret Service call. In a process with a single thread (the agent
// at start and while enrolling) the call runs in a forked child, so the
// libraries it loads and the memory they touch go with the child; otherwise
// it runs here.
base::Result<std::string> keyring_call(const std::function<base::Result<std::string>()>& call) {
  const auto direct = [&]() -> base::Result<std::string> {
    if (const auto& lib = libsecret(); !lib.problem.empty()) return base::fail(lib.problem);
    return call();
  };
  int fds[2];
  if (!single_threaded() || ::pipe2(fds, O_CLOEXEC) != 0) return direct();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return direct();
  }
  if (pid == 0) {
    ::close(fds[0]);
    auto result = direct();
    // One byte says which, then the value or the error's text.
    std::string answer = result ? "+" + *result : "-" + result.error().message();
    std::size_t at = 0;
    while (at < answer.size()) {
      const ssize_t n = ::write(fds[1], answer.data() + at, answer.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    sodium_memzero(answer.data(), answer.size());
    ::_exit(at == answer.size() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  sodium_memzero(buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty()) {
    return base::fail("cannot reach the Secret Service: its client process ended early");
  }
  const bool ok = answer[0] == '+';
  std::string value = answer.substr(1);
  sodium_memzero(answer.data(), answer.size());
  if (ok) return value;
  return base::fail(value);
}

std::string describe(GError* e) { return e && e->message ? e->message : "unknown error"; }

base::Status store_key(const std::string& device_id, const std::string& key_b64) {
  auto stored = keyring_call([&]() -> base::Result<std::string> {
    const auto& lib = libsecret();
    GError* raw = nullptr;
    const std::string label = "Tarnwick agent key for device " + device_id;
    const gboolean ok =
        lib.store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), key_b64.c_str(), nullptr,
                  &raw, "device_id", device_id.c_str(), nullptr);
    const std::string why = describe(raw);
    if (raw) lib.free_error(raw);
    if (!ok) return base::fail("the Secret Service did not keep the token's key: " + why);
    return std::string();
  });
  if (!stored) return base::fail(stored.error());
  return {};
}

// The stored key, or an empty text when none is stored.
base::Result<std::string> lookup_key(const std::string& device_id) {
  return keyring_call([&]() -> base::Result<std::string> {
    const auto& lib = libsecret();
    GError* raw = nullptr;
    gchar* found = lib.lookup(schema(), nullptr, &raw, "device_id", device_id.c_str(), nullptr);
    if (raw) {
      const std::string why = describe(raw);
      lib.free_error(raw);
      return base::fail("cannot reach the Secret Service: " + why);
    }
    if (!found) return std::string();
    std::string key = found;
    lib.free_password(found);
    return key;
  });
}

base::Status clear_key(const std::string& device_id) {
  drop_key(device_id);
  auto cleared = keyring_call([&]() -> base::Result<std::string> {
    const auto& lib = libsecret();
    GError* raw = nullptr;
    lib.clear(schema(), nullptr, &raw, "device_id", device_id.c_str(), nullptr);
    if (raw) {
      const std::string why = describe(raw);
      lib.free_error(raw);
      return base::fail("cannot reach the Secret Service: " + why);
    }
    return std::string();
  });
  if (!cleared) return base::fail(cleared.error());
  return {};
}

// The sealed box: a random nonce, then the token under the key.
std::string seal_with(const std::string& key_b64, const std::string& token) {
  // Our own key: always well formed.
  std::string key = base::unbase64(key_b64).value_or(std::string());
  key.resize(crypto_secretbox_KEYBYTES);
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(bytes, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(bytes + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(token.data()), token.size(), bytes,
                        reinterpret_cast<const unsigned char*>(key.data()));
  sodium_memzero(key.data(), key.size());
  return box;
}

base::Result<std::string> open_sealed(std::string_view box, const std::string& key_b64,
                                      bool& damaged) {
  damaged = false;
  auto key = base::unbase64(key_b64);
  if (!key || key->size() != crypto_secretbox_KEYBYTES) {
    if (key) sodium_memzero(key->data(), key->size());
    return base::fail("the token's key in the Secret Service is damaged");
  }
  if (box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    damaged = true;
    return base::fail("too short");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(box.data());
  const std::size_t clen = box.size() - crypto_secretbox_NONCEBYTES;
  std::string plain(clen - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 bytes + crypto_secretbox_NONCEBYTES, clen, bytes,
                                 reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return base::fail("the key does not open the token");
  }
  sodium_memzero(key->data(), key->size());
  return plain;
}

}  // namespace

base::Result<Kept> Keep(const std::string& device_id, const std::string& token) {
  if (plain_wanted()) return Kept{};
  if (token.empty()) return base::fail("nothing to protect");
  if (auto s = init_sodium(); !s) return base::fail(s.error());

  // A key read or stored earlier in this process is still the one the
  // service holds: sealing with it again needs no trip to the service.
  if (auto known = known_key(device_id)) {
    auto box = seal_with(*known, token);
    sodium_memzero(known->data(), known->size());
    return Kept{KindSecretService, base::base64(box)};
  }

  unsigned char key[crypto_secretbox_KEYBYTES];
  randombytes_buf(key, sizeof key);
  std::string key_b64 = base::base64(std::string_view(reinterpret_cast<char*>(key), sizeof key));
  sodium_memzero(key, sizeof key);
  const auto box = seal_with(key_b64, token);

  auto stored = store_key(device_id, key_b64);
  sodium_memzero(key_b64.data(), key_b64.size());
  if (!stored) return base::fail(base::Error(stored.error().message() + kPlainHint));

  // Read the key back through the service, as a later start will.
  auto back = lookup_key(device_id);
  bool damaged = false;
  auto opened = back && !back->empty() ? open_sealed(box, *back, damaged)
                                       : base::Result<std::string>(base::fail("no key"));
  if (!opened || *opened != token) {
    (void)clear_key(device_id);
    return base::fail(std::string("the Secret Service did not give the token back") + kPlainHint);
  }
  remember_key(device_id, *back);
  sodium_memzero(back->data(), back->size());
  return Kept{KindSecretService, base::base64(box)};
}

base::Result<std::string> Fetch(const std::string& kind, const std::string& device_id,
                                const std::string& sealed) {
  if (kind != KindSecretService) {
    return base::fail("this identity was saved on another kind of system; enroll again");
  }
  if (auto s = init_sodium(); !s) return base::fail(s.error());
  const auto box = base::unbase64(sealed);
  if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return base::fail("the device's token in the identity file is damaged");
  }
  auto key = lookup_key(device_id);
  if (!key)
    return base::fail(base::Error::prefixed("cannot unseal the device's token: ", key.error()));
  if (key->empty()) {
    return base::fail(
        "the device's token can be read only by the user who enrolled this computer, in their own "
        "session");
  }
  bool damaged = false;
  auto token = open_sealed(*box, *key, damaged);
  if (!token) {
    return base::fail(damaged ? "the device's token in the identity file is damaged"
                              : "the device's token in the identity file does not match its key "
                                "in the Secret Service; enroll again");
  }
  remember_key(device_id, *key);
  sodium_memzero(key->data(), key->size());
  return token;
}

base::Status Forget(const std::string& kind, const std::string& device_id) {
  if (kind != KindSecretService) return {};
  return clear_key(device_id);
}

base::Status Probe() {
  if (plain_wanted()) return {};
  if (auto s = init_sodium(); !s) return s;
  unsigned char id[12];
  randombytes_buf(id, sizeof id);
  std::string probe_id = "probe-";
  for (unsigned char c : id) probe_id += "0123456789abcdef"[c & 15];
  auto kept = Keep(probe_id, "probe");
  if (!kept) return base::fail(kept.error());
  (void)clear_key(probe_id);
  return {};
}

}  // namespace tarnwick::secret
