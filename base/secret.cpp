#include "base/secret.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

#include "base/base64.hpp"

namespace tarnwick::base {
namespace {

// libsodium must be set up before its generator is used; once is enough.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no safe source of randomness: nothing can go on
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  ensure_sodium();
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();  // the terminating NUL
  sodium_memzero(raw.data(), raw.size());
  return hex;
}

std::string random_base64url(std::size_t bytes) {
  ensure_sodium();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string text = base64url(raw);
  sodium_memzero(raw.data(), raw.size());
  return text;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string redact(std::string_view text, std::string_view secret) {
  static constexpr std::string_view kHidden = "[token]";
  std::string out(text);
  if (secret.empty()) return out;
  for (std::size_t at = 0; (at = out.find(secret, at)) != std::string::npos; at += kHidden.size()) {
    out.replace(at, secret.size(), kHidden);
  }
  return out;
}

Error redact(const Error& err, std::string_view secret) {
  if (secret.empty()) return err;
  return Error(redact(err.message(), secret));
}

}  // namespace tarnwick::base
