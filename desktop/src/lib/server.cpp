#include "desktop/src/lib/server.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"
#include "base/uri.hpp"

namespace tarnwick::desktop::lib {

std::string choose_server_address(std::optional<std::string_view> value) {
  const std::string built_in(kBuiltInServer);
  if (!value || !base::valid_utf8(*value)) return built_in;
  const std::string_view text = base::trim_space(*value);
  if (text.empty()) return built_in;
  // Boost.URL takes only RFC 3986 text, so backslashes, tabs and line breaks,
  // which a browser's parser would quietly drop or turn round, do not parse.
  auto parsed = base::parse_absolute_uri(text);
  if (!parsed) return built_in;
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  url.normalize_authority();
  if (!url.has_authority() || url.encoded_host().empty()) return built_in;
  if (url.has_userinfo()) return built_in;
  const std::string scheme(url.scheme());
  const std::string host(url.encoded_host());
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme != "https" && !(scheme == "http" && loopback)) return built_in;
  return std::string(text);
}

std::string service_base(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address) + "/api/v1";
}

}  // namespace tarnwick::desktop::lib
