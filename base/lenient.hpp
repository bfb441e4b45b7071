// Reading JSON the way the service's and the owner's own (Go) decoder reads
// it into a struct. A record names its fields once, in a table returned by its
// static `fields()` (or by a specialisation of `lenient::Fields<T>` for a type
// declared elsewhere):
//
//   struct Holder {
//     std::string agent;
//     std::int64_t pid = 0;
//     static constexpr auto fields() {
//       return lenient::table(lenient::field("agent", &Holder::agent),
//                             lenient::field("pid", &Holder::pid));
//     }
//   };
//
// Unknown keys are skipped; an absent key or null leaves the member as it is
// (a null element of an array is the element's zero value); a value of
// another type fails the whole read, and so does a number that does not fit
// its member's type: integers take only whole numbers within their width and
// sign. Keys match exactly; of a key given twice the parser keeps the last.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::base::lenient {

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

template <class... F>
struct Table {
  std::tuple<F...> fields;
};

template <class First, class... Rest>
constexpr auto table(First first, Rest... rest) {
  static_assert((std::is_same_v<typename First::Record, typename Rest::Record> && ...),
                "every field of a table belongs to the same record");
  return Table<First, Rest...>{{first, rest...}};
}

// A record's table for a type that cannot carry its own `fields()`:
// specialise it with a static `get()`.
template <class T>
struct Fields;

template <class T>
concept Record = requires {
  T::fields();
}
|| requires { Fields<T>::get(); };

template <Record T>
constexpr auto table_of() {
  if constexpr (requires { T::fields(); }) {
    return T::fields();
  } else {
    return Fields<T>::get();
  }
}

// A reader's state: the first reason a read failed and where.
class Reader {
 public:
  // Records what was found and the type it does not fit; gives false.
  bool fail(std::string found, std::string_view type);
  // Puts `where` (a key or "[index]") in front of the place named so far;
  // gives false.
  bool within(std::string_view where);
  // "cannot unmarshal <found> into <place> of type <type>"
  std::string error() const;

 private:
  std::string found_;
  std::string_view type_;
  std::string where_;
};

// Go's name for what a value is: "number 300", "string", "object"...
std::string found(const nlohmann::json& v);
// Fails `in`: `v` does not fit `type`.
bool mismatch(Reader& in, const nlohmann::json& v, std::string_view type);

bool read_signed(Reader& in, const nlohmann::json& v, std::int64_t min, std::int64_t max,
                 std::string_view type, std::int64_t& out);
bool read_unsigned(Reader& in, const nlohmann::json& v, std::uint64_t max, std::string_view type,
                   std::uint64_t& out);

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(Reader& in, const nlohmann::json& v, std::string& out);
};

template <>
struct Codec<bool> {
  static bool read(Reader& in, const nlohmann::json& v, bool& out);
};

template <>
struct Codec<double> {
  static bool read(Reader& in, const nlohmann::json& v, double& out);
};

// Any value, kept as parsed.
template <>
struct Codec<nlohmann::json> {
  static bool read(Reader&, const nlohmann::json& v, nlohmann::json& out) {
    out = v;
    return true;
  }
};

template <class I>
constexpr std::string_view integer_type() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

template <class I>
requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>) struct Codec<I> {
  static bool read(Reader& in, const nlohmann::json& v, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t n = 0;
      if (!read_signed(in, v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                       integer_type<I>(), n)) {
        return false;
      }
      out = static_cast<I>(n);
    } else {
      std::uint64_t n = 0;
      if (!read_unsigned(in, v, std::numeric_limits<I>::max(), integer_type<I>(), n)) return false;
      out = static_cast<I>(n);
    }
    return true;
  }
};

template <class V>
struct Codec<std::vector<V>> {
  static bool read(Reader& in, const nlohmann::json& v, std::vector<V>& out) {
    if (!v.is_array()) return mismatch(in, v, "array");
    out.clear();
    out.reserve(v.size());
    for (const auto& element : v) {
      V& item = out.emplace_back();
      if (element.is_null()) continue;
      if (!Codec<V>::read(in, element, item)) {
        return in.within("[" + std::to_string(out.size() - 1) + "]");
      }
    }
    return true;
  }
};

// Present and not null: a value.
template <class V>
struct Codec<std::optional<V>> {
  static bool read(Reader& in, const nlohmann::json& v, std::optional<V>& out) {
    return Codec<V>::read(in, v, out.emplace());
  }
};

template <Record T>
struct Codec<T> {
  static bool read(Reader& in, const nlohmann::json& v, T& out) {
    if (!v.is_object()) return mismatch(in, v, "object");
    return std::apply([&](const auto&... f) { return (member(in, v, out, f) && ...); },
                      table_of<T>().fields);
  }

 private:
  template <class F>
  static bool member(Reader& in, const nlohmann::json& object, T& out, const F& f) {
    const auto it = object.find(f.key);
    if (it == object.end() || it->is_null()) return true;
    return Codec<typename F::Member>::read(in, *it, out.*f.member) || in.within(f.key);
  }
};

// Reads `v` into `out`; a top-level null leaves `out` as it is.
template <class T>
base::Result<void> read_into(const nlohmann::json& v, T& out) {
  if (v.is_null()) return {};
  Reader in;
  if (!Codec<T>::read(in, v, out)) return base::fail(in.error());
  return {};
}

// `v` as a fresh T.
template <class T>
base::Result<T> read(const nlohmann::json& v) {
  T out{};
  if (auto ok = read_into(v, out); !ok) return std::unexpected(ok.error());
  return out;
}

// One JSON text as Go reads one: JSON white space (space, tab, line feed,
// carriage return) may stand around the value, nothing else after it, and no
// byte-order mark before it. Discarded when the text is not such a value.
nlohmann::json parse(std::string_view text);

// One JSON text as a fresh T.
template <class T>
base::Result<T> read_text(std::string_view text) {
  const auto v = parse(text);
  if (v.is_discarded()) return base::fail("not a JSON value");
  return read<T>(v);
}

}  // namespace tarnwick::base::lenient
