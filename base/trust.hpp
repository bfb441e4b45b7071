// Which certificate authorities a TLS connection of the programs trusts. The
// one rule for every TLS library in use: each loads these sources its own way.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::base::tls {

struct Sources {
  std::vector<std::string> files;    // PEM files, each of any number of certificates
  std::vector<std::string> folders;  // certificates named by subject hash ("5ed36f99.0")
};

// The system's store: its bundle, or its folder when there is no bundle.
Sources system_store();

// The file SSL_CERT_FILE names and the folders SSL_CERT_DIR names, when set.
Sources named_by_environment();

// The system's store and, besides it, the file SSL_CERT_FILE names and the
// folders SSL_CERT_DIR names (":" between them), as OpenSSL reads them. A
// private authority is trusted by naming it there.
Sources trusted();

// Whether `name` is a certificate's name in a hashed folder: eight hex
// digits, ".", a number.
bool hashed_name(const std::string& name);

}  // namespace tarnwick::base::tls
