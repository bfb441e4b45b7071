#include "base/uri.hpp"

#include <algorithm>
#include <boost/url/grammar/error.hpp>

#include "base/text.hpp"

namespace tarnwick::base {

namespace {

using Parsed = boost::system::result<boost::urls::url_view>;

template <class Parse>
Parsed checked(std::string_view text, Parse parse) {
  if (!uri_text(text)) return boost::system::error_code(boost::urls::grammar::error::invalid);
  return parse(boost::urls::string_view(text.data(), text.size()));
}

}  // namespace

bool uri_text(std::string_view text) {
  if (!uri_characters(text)) return false;
  // A scheme: a letter, then letters, digits, "+", "-" and ".", up to ":".
  std::size_t i = 0;
  const auto letter = [&](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (i < text.size() && letter(text[i])) {
    ++i;
    while (i < text.size() && (letter(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                               text[i] == '+' || text[i] == '-' || text[i] == '.')) {
      ++i;
    }
    if (i < text.size() && text[i] == ':') {
      ++i;
      if (i < text.size() && (text[i] == '?' || text[i] == '#')) return false;
    } else {
      i = 0;  // no scheme: a reference
    }
  }
  // An authority's port is digits only: the parser reads "h:44c3/x" as port
  // 44 and a path of "c3/x".
  if (text.substr(i).starts_with("//")) {
    std::string_view authority = text.substr(i + 2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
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

}  // namespace tarnwick::base
