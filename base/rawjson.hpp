// A small JSON scanner: it finds the bytes of values without building a
// document, so raw payloads pass on byte-exact (the device channel's frames,
// a model server's requests and answers) and cost little more than a bare
// parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::base::rawjson {

// Skips JSON white space from `pos`.
std::size_t SkipWS(std::string_view s, std::size_t pos);
// The end of the one value that starts at `pos`, or npos when there is no
// valid value there. Nesting deeper than 10000 levels counts as invalid.
std::size_t SkipValue(std::string_view s, std::size_t pos);
// True when `s` is exactly one JSON value, white space around it allowed.
bool Valid(std::string_view s);

// The text of a string token (quotes included, as SkipValue delimits it);
// invalid UTF-8 and lone surrogates become U+FFFD.
std::string DecodeString(std::string_view token);
// Appends `text` as a JSON string; invalid UTF-8 is written as U+FFFD.
void AppendString(std::string& out, std::string_view text);

// A member of an object: its key and the bytes of its value.
using Member = std::pair<std::string, std::string_view>;
// The members of `s` in order when it is one object; an empty list for
// "null"; nullopt for invalid JSON or any other value.
std::optional<std::vector<Member>> ObjectMembers(std::string_view s);
// The elements of `s` when it is one array; nullopt otherwise.
std::optional<std::vector<std::string_view>> ArrayElements(std::string_view s);

// What a value is, from its first byte.
enum class Kind { Null, Bool, Number, String, Array, Object, Invalid };
Kind KindOf(std::string_view value);

// A number token as a whole number (no fraction, no exponent, in range).
std::optional<std::int64_t> WholeNumber(std::string_view value);

// A member of an object to read. Reading follows Go's decoder: unknown keys
// are ignored, null leaves the field empty, a later duplicate wins, and a value
// of the wrong type fails the whole object, in any of a key's duplicates. Texts
// are decoded as DecodeString does.
struct Field {
  enum class Kind { Text, Raw, Flag };
  std::string_view key;
  Kind kind;
  std::string* text = nullptr;  // Text and Raw
  bool* flag = nullptr;         // Flag
};
bool Read(std::string_view object, std::initializer_list<Field> fields);

}  // namespace tarnwick::base::rawjson
