#include "agent/link/address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"

namespace tarnwick::link {

base::Result<std::string> SocketURL(std::string_view server, std::string_view token) {
  const auto invalid = [&] {
    return base::fail("server address " + base::quote(server) + " is not valid");
  };
  std::string_view trimmed = server;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto parsed = base::parse_uri_reference(trimmed);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return invalid();
  boost::urls::url u(*parsed);
  const base::Scheme scheme = base::scheme_of(u);
  if (scheme == base::Scheme::http) {
    u.set_scheme("ws");
  } else if (scheme == base::Scheme::https) {
    u.set_scheme("wss");
  } else {
    return base::fail("server address " + base::quote(server) + " is not an http(s) address");
  }
  u.set_encoded_path("/device/websocket");
  u.set_encoded_query("token=" + base::query_escape(token) + "&vsn=2.0.0");
  u.remove_fragment();
  return std::string(u.buffer());
}

base::Error Redact(const base::Error& err, std::string_view token) {
  if (token.empty()) return err;
  return base::Error(base::redact(base::redact(err.message(), base::query_escape(token)), token));
}

}  // namespace tarnwick::link
