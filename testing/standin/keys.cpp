#include "testing/standin/keys.hpp"

#include <sodium.h>

#include <stdexcept>

namespace tarnwick::testing::standin {

Keys::Keys() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  crypto_sign_keypair(public_key.data(), secret_key_.data());
  public_hex_.resize(public_key.size() * 2 + 1);
  sodium_bin2hex(public_hex_.data(), public_hex_.size(), public_key.data(), public_key.size());
  public_hex_.pop_back();  // the terminating NUL
}

Keys::~Keys() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

std::string Keys::sign(std::string_view message) const {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key_.data());
  return signature;
}

}  // namespace tarnwick::testing::standin
