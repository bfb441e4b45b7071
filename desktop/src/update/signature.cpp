#include "desktop/src/update/signature.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/base64.hpp"

namespace tarnwick::desktop::update {

namespace {

constexpr std::size_t kIdLen = 8;

// White space anywhere in a key or signature text (a line end) is passed over.
std::optional<std::string> from_base64(std::string_view text) {
  return base::unbase64(text, " \t\r\n");
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool names_version(std::string_view comment, std::string_view version) {
  const std::string_view tag = "version:";
  std::size_t at = 0;
  while (at < comment.size()) {
    auto end = comment.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = comment.size();
    const auto word = comment.substr(at, end - at);
    if (word.starts_with(tag)) return word.substr(tag.size()) == version;
    at = end + 1;
  }
  return false;
}

}  // namespace

Verdict verify_package(std::string_view key_b64, std::string_view signature_b64,
                       std::string_view package, std::string_view version) {
  if (sodium_init() < 0) return Verdict::unreadable;
  const auto key_file = from_base64(key_b64);
  const auto sig_file = from_base64(signature_b64);
  if (!key_file || !sig_file) return Verdict::unreadable;
  const auto key_lines = lines_of(*key_file);
  const auto sig_lines = lines_of(*sig_file);
  if (key_lines.size() < 2 || sig_lines.size() < 4) return Verdict::unreadable;
  const auto key = from_base64(key_lines[1]);
  if (!key || key->size() != 2 + kIdLen + crypto_sign_PUBLICKEYBYTES || key->substr(0, 2) != "Ed") {
    return Verdict::unreadable;
  }
  const std::string_view comment_tag = "trusted comment: ";
  if (!sig_lines[2].starts_with(comment_tag)) return Verdict::bad_signature;
  const auto sig = from_base64(sig_lines[1]);
  const auto global = from_base64(sig_lines[3]);
  if (!sig || sig->size() != 2 + kIdLen + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return Verdict::bad_signature;
  }
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  // Another key id means another key: no point checking the bytes.
  if (sig->substr(2, kIdLen) != key->substr(2, kIdLen)) return Verdict::bad_signature;
  const unsigned char* pk = bytes(*key) + 2 + kIdLen;
  const unsigned char* file_sig = bytes(*sig) + 2 + kIdLen;
  std::string message;
  if (alg == "ED") {
    // Prehashed: the signature covers the BLAKE2b-512 of the package.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes(package), package.size(), nullptr, 0);
    message.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
  } else if (alg == "Ed") {
    message.assign(package);
  } else {
    return Verdict::bad_signature;
  }
  if (crypto_sign_verify_detached(file_sig, bytes(message), message.size(), pk) != 0) {
    return Verdict::bad_signature;
  }
  const auto comment = sig_lines[2].substr(comment_tag.size());
  std::string signed_part(sig->substr(2 + kIdLen));
  signed_part.append(comment);
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_part), signed_part.size(), pk) !=
      0) {
    return Verdict::bad_signature;
  }
  return names_version(comment, version) ? Verdict::good : Verdict::wrong_version;
}

std::string verdict_code(Verdict v) {
  switch (v) {
    case Verdict::good:
      return "";
    case Verdict::bad_signature:
    case Verdict::wrong_version:
      return "update_signature";
    case Verdict::unreadable:
      return "update_failed";
  }
  return "update_failed";
}

}  // namespace tarnwick::desktop::update
