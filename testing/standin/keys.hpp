// The service's Ed25519 signing key: made fresh for each stand-in, told to
// devices at enrolment and on joins, and used to sign what they must trust.
#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace tarnwick::testing::standin {

class Keys {
 public:
  Keys();
  ~Keys();  // wipes the secret key
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // The public key in hex.
  const std::string& public_hex() const { return public_hex_; }
  // A detached signature of `message`, as raw bytes.
  std::string sign(std::string_view message) const;

 private:
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::string public_hex_;
};

}  // namespace tarnwick::testing::standin
