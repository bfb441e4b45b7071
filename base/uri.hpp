// The URL parsers every address from outside goes through: Boost.URL's,
// behind base::uri_text, so that no text the parser cannot take reaches it,
// and with its answers checked against the text, so that none it misreads
// gets through.
#pragma once

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base {

// uri_characters, and none of the shapes no address has that the parser
// cannot take: it fails an assertion on a scheme followed at once by "?",
// "#", "[" or "]" ("http:#"), and reads "h:44c3/x" as port 44 and a path of
// "c3/x".
bool uri_text(std::string_view text);

// Each fails on what uri_text refuses, and on an authority the parser reads
// short of its end ("https://127.0.0.1.other.example/" as the host
// 127.0.0.1), or whose host holds a "%": the host read is then always the
// host dialled.
boost::system::result<boost::urls::url_view> parse_uri(std::string_view text);
boost::system::result<boost::urls::url_view> parse_uri_reference(std::string_view text);
boost::system::result<boost::urls::url_view> parse_absolute_uri(std::string_view text);

// The scheme of a parsed address, its case aside ("HTTP" is "http"): every
// test of a scheme goes through here, none compares the text as written.
enum class Scheme { other, http, https, ws, wss };
Scheme scheme_of(const boost::urls::url_view_base& url);

// An http or https address (the scheme in any case) with a host, as the HTTP
// client dials it: it connects to exactly these parts.
struct WebAddress {
  bool https = false;
  std::string host;  // lower-case; an IPv6 address without its brackets
  bool ip = false;   // an IPv4 or IPv6 address
  bool user_info = false;
};
std::optional<WebAddress> web_address(std::string_view text);

// Percent-escaping as Go's net/url writes it, which the service reads back:
// letters, digits and "-_.~" as they are, every other byte as "%" and two
// upper-case hex digits. A query value (url.QueryEscape) has a space as "+";
// one path segment (url.PathEscape) also keeps "$&+,:;=@" and has a space as
// "%20".
std::string query_escape(std::string_view text);
std::string path_escape(std::string_view text);

}  // namespace tarnwick::base
