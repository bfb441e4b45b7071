// Text helpers shared by both programs: Go-style quoting and durations, Unicode
// White_Space trimming and UTF-8 checks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

// Go's %q: double quotes, with quotes, backslashes and non-printable
// characters escaped; invalid UTF-8 bytes become \xHH.
std::string quote(std::string_view text);

// Go's %v of a list of texts: "[a b c]".
std::string format_list(const std::vector<std::string>& items);

// Go's time.Duration text: "1h0m0s", "1m30s", "1.523s", "750ms", "0s".
std::string format_duration(std::chrono::nanoseconds d);

// `count` units of D given from outside (a service, a file, the page), held
// to about 73 years either way: converted to nanoseconds, or added to the
// clock's now, it cannot overflow.
template <class D>
D bounded(std::int64_t count) {
  constexpr auto most = std::chrono::nanoseconds::max() / 4;
  constexpr std::int64_t limit = std::chrono::duration_cast<D>(most).count();
  return D(std::clamp<std::int64_t>(count, -limit, limit));
}
inline std::string format_duration_ms(std::int64_t ms) {
  return format_duration(bounded<std::chrono::milliseconds>(ms));
}

// ASCII case only: protocol names, header names, keys.
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// True for the characters of Unicode's White_Space property.
bool is_white_space(char32_t c);
// Removes leading and trailing White_Space characters (invalid UTF-8 is kept).
std::string_view trim_space(std::string_view text);

bool valid_utf8(std::string_view text);
// True when every byte is one that may stand in a URI (RFC 3986: unreserved,
// reserved and "%"); anything else is no address, whatever a parser makes of it.
bool uri_characters(std::string_view text);
// False when the JSON parser would not read all of `text` as it stands: it
// stops at a NUL byte and skips a leading byte-order mark, and neither belongs
// in JSON text.
bool json_bytes(std::string_view text);
// Replaces every maximal invalid sequence with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Decodes one UTF-8 character at `pos`; returns the character and its length,
// or U+FFFD and the length of the invalid sequence (at least 1).
struct Decoded {
  char32_t rune;
  std::size_t size;
  bool valid;
};
Decoded decode_rune(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t c);
// The first `max` bytes of `text`, cut back to a whole character.
std::string cut(std::string text, std::size_t max);

}  // namespace tarnwick::base
