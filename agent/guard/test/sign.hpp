// For tests: a signing key like the service's, and envelopes made with it.
#pragma once

#include <sodium.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/base64.hpp"

namespace tarnwick::guard::testsign {

// JSON text for a string value (test inputs are plain ASCII).
inline std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

class Signer {
 public:
  Signer() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    public_.resize(crypto_sign_PUBLICKEYBYTES);
    secret_.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_.data()),
                        reinterpret_cast<unsigned char*>(secret_.data()));
  }

  // The 32 raw bytes a verifier is given.
  const std::string& PublicKey() const { return public_; }

  std::string Sign(std::string_view payload) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         reinterpret_cast<const unsigned char*>(secret_.data()));
    return sig;
  }

  // An envelope from already encoded parts.
  static std::string Envelope(std::string_view payload_b64, std::string_view sig_b64) {
    return "{\"payload\":" + Quoted(payload_b64) + ",\"sig\":" + Quoted(sig_b64) +
           ",\"key_id\":\"test\"}";
  }

  // `payload` signed, as the service sends it.
  std::string Seal(std::string_view payload) const {
    return Envelope(base::base64(payload), base::base64(Sign(payload)));
  }

 private:
  std::string public_;
  std::string secret_;
};

}  // namespace tarnwick::guard::testsign
