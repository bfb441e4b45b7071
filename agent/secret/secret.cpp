#include "agent/secret/secret.hpp"

#include <libsecret/secret.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tarnwick::secret {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.tarnwick.agent.DeviceKey",
      SECRET_SCHEMA_NONE,
      {{"device_id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

const char* kPlainHint =
    " (to keep the token unsealed in the identity file instead, set TARNWICK_IDENTITY_PLAIN=1)";

bool plain_wanted() {
  const char* v = std::getenv("TARNWICK_IDENTITY_PLAIN");
  return v && std::strcmp(v, "1") == 0;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string describe(GError* e) { return e && e->message ? e->message : "unknown error"; }

std::string to_base64(const unsigned char* data, std::size_t len) {
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool from_base64(const std::string& text, std::vector<unsigned char>& out) {
  out.resize(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  out.resize(len);
  return true;
}

base::Status init_sodium() {
  if (sodium_init() < 0) return base::fail("cannot start the sealing library");
  return {};
}

base::Status store_key(const std::string& device_id, const std::string& key_b64) {
  GError* raw = nullptr;
  const std::string label = "Tarnwick agent key for device " + device_id;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 key_b64.c_str(), nullptr, &raw, "device_id",
                                                 device_id.c_str(), nullptr);
  GErrorPtr err(raw);
  if (!ok) return base::fail("the Secret Service did not keep the token's key: " + describe(raw));
  return {};
}

// The stored key, or an empty text when none is stored.
base::Result<std::string> lookup_key(const std::string& device_id) {
  GError* raw = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &raw, "device_id",
                                             device_id.c_str(), nullptr);
  GErrorPtr err(raw);
  if (raw) return base::fail("cannot reach the Secret Service: " + describe(raw));
  if (!found) return std::string();
  std::string key = found;
  secret_password_free(found);
  return key;
}

base::Status clear_key(const std::string& device_id) {
  GError* raw = nullptr;
  secret_password_clear_sync(schema(), nullptr, &raw, "device_id", device_id.c_str(), nullptr);
  GErrorPtr err(raw);
  if (raw) return base::fail("cannot reach the Secret Service: " + describe(raw));
  return {};
}

base::Result<std::string> open_sealed(const std::vector<unsigned char>& box, const std::string& key_b64,
                                      bool& damaged) {
  damaged = false;
  std::vector<unsigned char> key;
  if (!from_base64(key_b64, key) || key.size() != crypto_secretbox_KEYBYTES) {
    return base::fail("the token's key in the Secret Service is damaged");
  }
  if (box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    damaged = true;
    return base::fail("too short");
  }
  const std::size_t clen = box.size() - crypto_secretbox_NONCEBYTES;
  std::string plain(clen - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 box.data() + crypto_secretbox_NONCEBYTES, clen, box.data(),
                                 key.data()) != 0) {
    return base::fail("the key does not open the token");
  }
  sodium_memzero(key.data(), key.size());
  return plain;
}

}  // namespace

base::Result<Kept> Keep(const std::string& device_id, const std::string& token) {
  if (plain_wanted()) return Kept{};
  if (token.empty()) return base::fail("nothing to protect");
  if (auto s = init_sodium(); !s) return base::fail(s.error());

  unsigned char key[crypto_secretbox_KEYBYTES];
  randombytes_buf(key, sizeof key);
  std::string key_b64 = to_base64(key, sizeof key);
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size());
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(token.data()), token.size(), box.data(),
                        key);
  sodium_memzero(key, sizeof key);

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
  return Kept{KindSecretService, to_base64(box.data(), box.size())};
}

base::Result<std::string> Fetch(const std::string& kind, const std::string& device_id,
                                const std::string& sealed) {
  if (kind != KindSecretService) {
    return base::fail("this identity was saved on another kind of system; enroll again");
  }
  if (auto s = init_sodium(); !s) return base::fail(s.error());
  std::vector<unsigned char> box;
  if (!from_base64(sealed, box) ||
      box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return base::fail("the device's token in the identity file is damaged");
  }
  auto key = lookup_key(device_id);
  if (!key) return base::fail(base::Error::prefixed("cannot unseal the device's token: ", key.error()));
  if (key->empty()) {
    return base::fail(
        "the device's token can be read only by the user who enrolled this computer, in their own "
        "session");
  }
  bool damaged = false;
  auto token = open_sealed(box, *key, damaged);
  if (!token) {
    return base::fail(damaged ? "the device's token in the identity file is damaged"
                              : "the device's token in the identity file does not match its key "
                                "in the Secret Service; enroll again");
  }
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
