#include "base/uri.hpp"

#include <algorithm>
#include <boost/url/grammar/error.hpp>

#include "base/text.hpp"

namespace tarnwick::base {

namespace {

using Parsed = boost::system::result<boost::urls::url_view>;

// The authority of `text` from its "//" to the first "/", "?" or "#".
std::optional<std::string_view> authority_of(std::string_view text, std::size_t from) {
  if (!text.substr(from).starts_with("//")) return std::nullopt;
  std::string_view authority = text.substr(from + 2);
  return authority.substr(0, authority.find_first_of("/?#"));
}

// Where the scheme's ":" ends, or 0 for a reference without one.
std::size_t after_scheme(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t i = 0;
  if (i >= text.size() || !letter(text[i])) return 0;
  ++i;
  while (i < text.size() && (letter(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                             text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

template <class Parse>
Parsed checked(std::string_view text, Parse parse) {
  const Parsed refused = boost::system::error_code(boost::urls::grammar::error::invalid);
  if (!uri_text(text)) return refused;
  Parsed parsed = parse(boost::urls::string_view(text.data(), text.size()));
  if (!parsed) return parsed;
  // The parser ends a host early where an IP address starts a longer name
  // ("127.0.0.1.other.example", "[::1]@other.example") and reads the rest as
  // a path: its authority must be the text's whole authority.
  const auto authority = authority_of(text, after_scheme(text));
  if (parsed->has_authority() != authority.has_value()) return refused;
  if (authority) {
    const auto read = parsed->encoded_authority();
    if (std::string_view(read.data(), read.size()) != *authority) return refused;
    const auto host = parsed->encoded_host();
    if (std::string_view(host.data(), host.size()).find('%') != std::string_view::npos) {
      return refused;
    }
  }
  return parsed;
}

}  // namespace

bool uri_text(std::string_view text) {
  if (!uri_characters(text)) return false;
  const std::size_t i = after_scheme(text);
  if (i > 0 && i < text.size() &&
      std::string_view("?#[]").find(text[i]) != std::string_view::npos) {
    return false;
  }
  // An authority's port is digits only: the parser reads "h:44c3/x" as port
  // 44 and a path of "c3/x".
  if (auto found = authority_of(text, i)) {
    std::string_view authority = *found;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::size_t colon = std::string_view::npos;
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return false;
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return false;
        colon = close + 1;
      }
    } else {
      colon = authority.find(':');
    }
    if (colon != std::string_view::npos) {
      const auto port = authority.substr(colon + 1);
      if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
    }
  }
  return true;
}

Parsed parse_uri(std::string_view text) {
  return checked(text, [](auto s) { return boost::urls::parse_uri(s); });
}

Parsed parse_uri_reference(std::string_view text) {
  return checked(text, [](auto s) { return boost::urls::parse_uri_reference(s); });
}

Parsed parse_absolute_uri(std::string_view text) {
  return checked(text, [](auto s) { return boost::urls::parse_absolute_uri(s); });
}

Scheme scheme_of(const boost::urls::url_view_base& url) {
  // The parser names the schemes it knows whatever their case.
  switch (url.scheme_id()) {
    case boost::urls::scheme::http:
      return Scheme::http;
    case boost::urls::scheme::https:
      return Scheme::https;
    case boost::urls::scheme::ws:
      return Scheme::ws;
    case boost::urls::scheme::wss:
      return Scheme::wss;
    default:
      return Scheme::other;
  }
}

std::optional<WebAddress> web_address(std::string_view text) {
  const auto url = parse_uri(text);
  if (!url) return std::nullopt;
  WebAddress out;
  const Scheme scheme = scheme_of(*url);
  if (scheme != Scheme::http && scheme != Scheme::https) return std::nullopt;
  out.https = scheme == Scheme::https;
  const auto host = url->encoded_host();
  out.host = ascii_lower(std::string_view(host.data(), host.size()));
  if (out.host.empty()) return std::nullopt;
  const auto type = url->host_type();
  out.ip = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;
  if (type == boost::urls::host_type::ipv6 || type == boost::urls::host_type::ipvfuture) {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.user_info = url->has_userinfo();
  return out;
}

namespace {

// Letters, digits and "-_.~" kept, with `also` besides; a space as `space`.
std::string percent_escape(std::string_view text, std::string_view also, std::string_view space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~").find(ch) != std::string_view::npos ||
                      also.find(ch) != std::string_view::npos;
    if (kept) {
      out += ch;
    } else if (ch == ' ') {
      out += space;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string query_escape(std::string_view text) { return percent_escape(text, "", "+"); }

std::string path_escape(std::string_view text) { return percent_escape(text, "$&+,:;=@", "%20"); }

}  // namespace tarnwick::base
