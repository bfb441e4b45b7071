// Verifies a package against a minisign public key and signature, both given
// as the base64 text of the files that minisign writes. The trusted comment
// must name the version the package was signed for, as "version:X".
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::desktop::update {

enum class Verdict {
  good,
  bad_signature,  // wrong key, altered package or comment, malformed signature data
  wrong_version,  // the trusted comment names another version, or none
  unreadable,     // a key or signature text that is not base64 or not a minisign file
};

Verdict verify_package(std::string_view key_b64, std::string_view signature_b64,
                       std::string_view package, std::string_view version);

// The failure code of the update check for a verdict that is not good.
std::string verdict_code(Verdict v);

}  // namespace tarnwick::desktop::update
