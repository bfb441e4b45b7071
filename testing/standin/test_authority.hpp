// A certificate authority for tests of TLS against the stand-in: a fresh key
// and certificate made with the openssl program, and server certificates for
// chosen host names signed by it. A client trusts ca_file() (for OpenSSL's
// default verify paths: SSL_CERT_FILE).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "testing/standin/standin.hpp"

namespace tarnwick::testing::standin {

class TestAuthority {
 public:
  // Makes the authority's key and certificate in `dir`, which must exist.
  static base::Result<TestAuthority> create(const std::string& dir);

  // The authority's certificate, PEM.
  const std::string& ca_file() const { return ca_file_; }

  // A server certificate for `names` (host names, or IP addresses such as
  // "127.0.0.1"), signed by this authority, written to "<stem>.pem" and
  // "<stem>.key" in the authority's folder and returned as PEM texts.
  base::Result<TlsOptions> issue(const std::string& stem,
                                 const std::vector<std::string>& names) const;

  // An intermediate authority signed by this one, its certificate and key
  // in "<stem>.pem" and "<stem>.key"; the certificates it issues carry it
  // (and any authority between it and the root) after their own.
  base::Result<TestAuthority> intermediate(const std::string& stem) const;

 private:
  std::string dir_;
  std::string ca_file_;
  std::string ca_key_;
  std::string chain_pem_;  // the intermediates an issued certificate is sent with
};

}  // namespace tarnwick::testing::standin
