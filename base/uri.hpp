// The URL parsers every address from outside goes through: Boost.URL's,
// behind base::uri_text, so that no text the parser cannot take reaches it.
#pragma once

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <string_view>

namespace tarnwick::base {

// uri_characters, and none of the shapes no address has that the parser
// cannot take: it fails an assertion on a scheme followed at once by "?" or
// "#" ("http:#"), and reads "h:44c3/x" as port 44 and a path of "c3/x".
bool uri_text(std::string_view text);

boost::system::result<boost::urls::url_view> parse_uri(std::string_view text);
boost::system::result<boost::urls::url_view> parse_uri_reference(std::string_view text);
boost::system::result<boost::urls::url_view> parse_absolute_uri(std::string_view text);

}  // namespace tarnwick::base
