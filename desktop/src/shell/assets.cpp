#include "desktop/src/shell/assets.hpp"

#include <brotli/decode.h>

namespace tarnwick::desktop::shell {

Served serve_asset(const config::AssetTable& table, std::string_view path) {
  if (path == "/") path = "/index.html";
  const config::Asset* asset = table.find(path);
  if (asset == nullptr) return Served{404, "text/plain", "not found"};
  std::string body(asset->size, '\0');
  std::size_t size = body.size();
  const auto result = BrotliDecoderDecompress(asset->stored.size(), asset->stored.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset->size) {
    return Served{500, "text/plain", "the embedded file is damaged"};
  }
  return Served{200, std::string(asset->mime), std::move(body)};
}

std::string page_policy(std::string_view csp, std::string_view hash) {
  std::string policy(csp);
  if (hash.empty()) return policy;
  const std::string directive = "default-src";
  const auto at = policy.find(directive);
  if (at == std::string::npos) return "default-src 'self' " + std::string(hash) + "; " + policy;
  const auto end = policy.find(';', at);
  policy.insert(end == std::string::npos ? policy.size() : end, " " + std::string(hash));
  return policy;
}

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const auto rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace tarnwick::desktop::shell
