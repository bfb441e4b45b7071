// The service's records, read strictly and written in field order. A record
// names its fields once, in a table returned by its static `fields()`; the
// reader and the writer both come from that table:
//
//   struct Account {
//     std::string id;
//     std::optional<std::string> email;
//     bool confirmed = false;  // a defaulted field's default is its initialiser
//
//     static constexpr auto fields() {
//       return record::table("Account", record::required("id", &Account::id),
//                            record::optional("email", &Account::email),
//                            record::defaulted("confirmed", &Account::confirmed));
//     }
//   };
//
// Reading: exactly one JSON value with only JSON white space around it, no
// byte order mark, nesting at most 128 deep. A record is an object (keys
// matched exactly after their escapes are decoded; unnamed keys skipped; a
// named key given twice refused) or an array of its values in field order
// (trailing defaulted fields may be left out, and trailing optional ones in a
// table marked `optional_tail()`; nothing extra). Null only for
// optional fields and pass-through values. No conversions: integers must be
// written without fraction or exponent and fit their member's width and sign.
//
// Wording: by default a reason names where it arose ("Account: email:
// expected a string, found a number"). A table may bring a wording of its own
// (`table(...).worded(w)`): its texts name the key themselves and no place is
// put in front; the records it holds share it unless they bring their own.
//
// Writing: every field in table order, an optional that is none as null.
// Pass-through values (nlohmann::json members) keep their keys sorted.
#pragma once

#include <array>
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
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::desktop::record {

// What records are written as: objects keep the order in which their keys
// were written, so records come out in their field order.
using Json = nlohmann::ordered_json;

// ---- The table --------------------------------------------------------------

enum class Presence {
  required,   // absent or null: the read fails
  defaulted,  // absent: the member keeps its initial value; null: the read fails
  optional,   // absent or null: none (the member is a std::optional)
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

struct Event;

// A table's own texts for its reasons. In each, {0} is the key being read,
// {1} what was found instead and {2} the largest value allowed.
struct Wording {
  std::string_view boolean = {};     // not true or false
  std::string_view text = {};        // not a string
  std::string_view whole = {};       // not a whole number
  std::string_view below = {};       // a whole number below the least allowed
  std::string_view above = {};       // a whole number above the largest allowed
  std::string_view missing = {};     // a required key is absent
  std::string_view repeated = {};    // a named key is given twice
  std::string_view not_record = {};  // neither an object nor (when allowed) an array
  std::string_view too_many = {};    // the array holds more values than the table
  std::string_view too_few = {};     // the array ends before a value it needs
  bool arrays = true;                // whether the record may come as an array
  // What was found, for {1}; record::found when none.
  std::string_view (*found)(const Event&) = nullptr;
};

template <class T, class M, Presence P>
struct Field {
  using Record = T;
  using Member = M;
  static constexpr Presence presence = P;
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M, Presence::required> required(std::string_view key, M T::*member) {
  static_assert(!is_optional_v<M>, "a required field is not a std::optional; use optional()");
  return {key, member};
}

template <class T, class M>
constexpr Field<T, M, Presence::defaulted> defaulted(std::string_view key, M T::*member) {
  static_assert(!is_optional_v<M>, "a defaulted field is not a std::optional; use optional()");
  return {key, member};
}

template <class T, class M>
constexpr Field<T, M, Presence::optional> optional(std::string_view key, M T::*member) {
  static_assert(is_optional_v<M>, "an optional field is a std::optional");
  return {key, member};
}

template <class T, class... F>
struct Table {
  std::string_view name;
  std::tuple<F...> fields;
  const Wording* wording = nullptr;
  // Whether the array form may also leave out trailing optional fields (none).
  bool open_tail = false;
  static constexpr std::size_t size = sizeof...(F);

  constexpr Table worded(const Wording& w) const {
    Table out = *this;
    out.wording = &w;
    return out;
  }
  // For records every one of whose fields has a default, none included.
  constexpr Table optional_tail() const {
    Table out = *this;
    out.open_tail = true;
    return out;
  }
};

template <class First, class... Rest>
constexpr auto table(std::string_view name, First first, Rest... rest) {
  using T = typename First::Record;
  static_assert((std::is_same_v<T, typename Rest::Record> && ...),
                "every field of a table belongs to the same record");
  return Table<T, First, Rest...>{name, {first, rest...}, nullptr, false};
}

template <class T>
concept Record = requires {
  T::fields();
}
&&std::default_initializable<T>;

namespace detail {
template <class Tab, std::size_t... I>
constexpr bool distinct_keys(const Tab& t, std::index_sequence<I...>) {
  const std::array<std::string_view, sizeof...(I)> keys{std::get<I>(t.fields).key...};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) return false;
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}
}  // namespace detail

// ---- Events -----------------------------------------------------------------

inline constexpr std::size_t kMaxDepth = 128;

enum class Token : std::uint8_t {
  null,
  boolean,
  integer,           // a negative integer (or -0) that fits 64 bits
  unsigned_integer,  // a non-negative integer that fits 64 bits
  floating,          // a fraction, an exponent, or an integer too large for 64 bits
  string,
  begin_object,
  key,
  end_object,
  begin_array,
  end_array,
};

struct Event {
  Token token = Token::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;  // a string's or key's decoded text
};

// One JSON text as events, by the strict rules above; the reason otherwise.
base::Result<std::vector<Event>> tokenize(std::string_view text);
// An already parsed value as events (its texts checked for valid UTF-8, its
// depth limited the same way).
base::Result<std::vector<Event>> tokenize(const nlohmann::json& value);

// A cursor over well-formed events, keeping the first reason a read failed.
class Reader {
 public:
  explicit Reader(const std::vector<Event>& events, const Wording* wording = nullptr)
      : events_(events), wording_(wording) {}
  const Event& peek() const;
  const Event& take();
  bool at(Token t) const { return peek().token == t; }
  // Steps over one whole value.
  void skip_value();
  // Records `why` (the first reason wins) and gives false.
  bool fail(std::string why);
  // Puts "where: " in front of the reason recorded so far; gives false.
  bool within(std::string_view where);
  bool finished() const { return pos_ >= events_.size(); }
  const std::string& error() const { return error_; }

  // The wording in force (none: the default texts) and the key being read.
  const Wording* wording() const { return wording_; }
  void set_wording(const Wording* w) { wording_ = w; }
  void set_key(std::string_view key) { key_ = key; }
  // The wording's text `text` for the next value (default_text without one);
  // gives false.
  bool fail_worded(std::string_view Wording::*text, std::string default_text,
                   std::uint64_t largest = 0);

 private:
  const std::vector<Event>& events_;
  const Wording* wording_ = nullptr;
  std::string_view key_;
  std::size_t pos_ = 0;
  std::string error_;
};

// The kind of value the next event starts, for reasons: "a string", "null"...
std::string_view found(const Event& e);

// ---- Value kinds ------------------------------------------------------------

template <class T>
struct Codec;  // every member type has one

template <>
struct Codec<bool> {
  static bool read(Reader& in, bool& out);
  static void write(const bool& v, Json& out) { out = v; }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& in, std::string& out);
  static void write(const std::string& v, Json& out) { out = v; }
};

template <>
struct Codec<double> {
  static bool read(Reader& in, double& out);
  static void write(const double& v, Json& out) { out = v; }
};

// Any JSON value, null included, kept as parsed (a key repeated in one object
// keeps its last value) and written with sorted keys.
template <>
struct Codec<nlohmann::json> {
  static bool read(Reader& in, nlohmann::json& out);
  static void write(const nlohmann::json& v, Json& out) { out = Json(v); }
};

bool read_signed(Reader& in, std::int64_t min, std::int64_t max, std::int64_t& out);
bool read_unsigned(Reader& in, std::uint64_t max, std::uint64_t& out);

template <class I>
requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>) struct Codec<I> {
  static bool read(Reader& in, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v = 0;
      if (!read_signed(in, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), v)) {
        return false;
      }
      out = static_cast<I>(v);
    } else {
      std::uint64_t v = 0;
      if (!read_unsigned(in, std::numeric_limits<I>::max(), v)) return false;
      out = static_cast<I>(v);
    }
    return true;
  }
  static void write(const I& v, Json& out) { out = v; }
};

template <class V>
struct Codec<std::vector<V>> {
  static bool read(Reader& in, std::vector<V>& out) {
    if (!in.at(Token::begin_array)) {
      return in.fail(std::string("expected an array, found ") + std::string(found(in.peek())));
    }
    in.take();
    out.clear();
    while (!in.at(Token::end_array)) {
      V item{};
      if (!Codec<V>::read(in, item)) return in.within("[" + std::to_string(out.size()) + "]");
      out.push_back(std::move(item));
    }
    in.take();
    return true;
  }
  static void write(const std::vector<V>& v, Json& out) {
    out = Json::array();
    for (const auto& item : v) {
      Json element;
      Codec<V>::write(item, element);
      out.push_back(std::move(element));
    }
  }
};

// Null is none; anything else is read as V.
template <class V>
struct Codec<std::optional<V>> {
  static bool read(Reader& in, std::optional<V>& out) {
    if (in.at(Token::null)) {
      in.take();
      out.reset();
      return true;
    }
    V value{};
    if (!Codec<V>::read(in, value)) return false;
    out = std::move(value);
    return true;
  }
  static void write(const std::optional<V>& v, Json& out) {
    if (v) {
      Codec<V>::write(*v, out);
    } else {
      out = nullptr;
    }
  }
};

template <Record T>
struct Codec<T> {
  static constexpr auto kTable = T::fields();
  static constexpr std::size_t kSize = decltype(kTable)::size;
  static_assert(detail::distinct_keys(kTable, std::make_index_sequence<kSize>{}),
                "a record's keys are non-empty and distinct");

  static bool read(Reader& in, T& out) {
    const Wording* outer = in.wording();
    if (kTable.wording != nullptr) in.set_wording(kTable.wording);
    const bool ok = read_record(in, out);
    in.set_wording(outer);
    return ok;
  }

  static void write(const T& value, Json& out) {
    out = Json::object();
    std::apply(
        [&](const auto&... f) {
          (Codec<typename std::decay_t<decltype(f)>::Member>::write(value.*f.member,
                                                                    out[std::string(f.key)]),
           ...);
        },
        kTable.fields);
  }

 private:
  // Calls fn(field) for the field at `index`.
  template <class Fn>
  static bool visit_at(std::size_t index, Fn&& fn) {
    return visit_at(index, fn, std::make_index_sequence<kSize>{});
  }
  template <class Fn, std::size_t... I>
  static bool visit_at(std::size_t index, Fn& fn, std::index_sequence<I...>) {
    bool ok = false;
    ((index == I ? (ok = fn(std::get<I>(kTable.fields)), true) : false) || ...);
    return ok;
  }

  static std::size_t index_of(std::string_view key) {
    static constexpr auto keys =
        std::apply([](const auto&... f) { return std::array<std::string_view, kSize>{f.key...}; },
                   kTable.fields);
    for (std::size_t i = 0; i < kSize; ++i) {
      if (keys[i] == key) return i;
    }
    return kSize;
  }

  static bool read_record(Reader& in, T& out) {
    const Wording* w = in.wording();
    const bool arrays = w == nullptr || w->arrays;
    bool ok = false;
    if (in.at(Token::begin_object)) {
      ok = read_object(in, out);
    } else if (arrays && in.at(Token::begin_array)) {
      ok = read_array(in, out);
    } else if (w != nullptr) {
      return in.fail(std::string(w->not_record));
    } else {
      in.fail(std::string("expected an object, found ") + std::string(found(in.peek())));
    }
    return ok || in.within(kTable.name);
  }

  template <class F>
  static bool read_field(Reader& in, T& out, const F& f) {
    using M = typename F::Member;
    auto& slot = out.*f.member;
    in.set_key(f.key);
    // A worded table leaves null to the member's reader, which words it.
    if (in.wording() != nullptr) return Codec<M>::read(in, slot);
    if (in.at(Token::null) && F::presence != Presence::optional &&
        !std::is_same_v<M, nlohmann::json>) {
      in.fail("null is not accepted");
      return in.within(f.key);
    }
    return Codec<M>::read(in, slot) || in.within(f.key);
  }

  static bool fail_key(Reader& in, std::string_view Wording::*text, std::string_view key,
                       std::string default_text) {
    in.set_key(key);
    return in.fail_worded(text, std::move(default_text));
  }

  static bool read_object(Reader& in, T& out) {
    in.take();
    std::array<bool, kSize> seen{};
    while (in.at(Token::key)) {
      const std::string& key = in.take().text;
      const std::size_t index = index_of(key);
      if (index == kSize) {
        in.skip_value();
        continue;
      }
      if (seen[index]) {
        return fail_key(in, &Wording::repeated, key, "the key \"" + key + "\" is given twice");
      }
      seen[index] = true;
      if (!visit_at(index, [&](const auto& f) { return read_field(in, out, f); })) return false;
    }
    in.take();
    for (std::size_t i = 0; i < kSize; ++i) {
      if (seen[i]) continue;
      const bool ok = visit_at(i, [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (F::presence == Presence::required) {
          return fail_key(in, &Wording::missing, f.key,
                          "the key \"" + std::string(f.key) + "\" is missing");
        } else if constexpr (F::presence == Presence::optional) {
          (out.*f.member).reset();
          return true;
        } else {
          return true;
        }
      });
      if (!ok) return false;
    }
    return true;
  }

  static bool read_array(Reader& in, T& out) {
    in.take();
    for (std::size_t i = 0; i < kSize; ++i) {
      const bool ok = visit_at(i, [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if (!in.at(Token::end_array)) return read_field(in, out, f);
        if constexpr (F::presence == Presence::defaulted) {
          return true;
        } else if constexpr (F::presence == Presence::optional) {
          if (kTable.open_tail) {
            (out.*f.member).reset();
            return true;
          }
          return fail_key(in, &Wording::too_few, f.key,
                          "the array ends before \"" + std::string(f.key) + "\"");
        } else {
          return fail_key(in, &Wording::too_few, f.key,
                          "the array ends before \"" + std::string(f.key) + "\"");
        }
      });
      if (!ok) return false;
    }
    if (!in.at(Token::end_array)) {
      return fail_key(in, &Wording::too_many, {},
                      "the array holds more than " + std::to_string(kSize) + " values");
    }
    in.take();
    return true;
  }
};

// ---- Reading and writing ------------------------------------------------------

template <class T>
base::Result<T> read_events(const std::vector<Event>& events, const Wording* wording = nullptr) {
  Reader in(events, wording);
  T out{};
  if (!Codec<T>::read(in, out)) return base::fail(in.error());
  if (!in.finished()) return base::fail("more than one value");  // tokenize prevents it
  return out;
}

// One JSON text as T.
template <class T>
base::Result<T> read(std::string_view text) {
  auto events = tokenize(text);
  if (!events) return std::unexpected(events.error());
  return read_events<T>(*events);
}

// An already parsed value as T (for values that did not come as text, such
// as a command's arguments).
//
// With a wording, the reasons of values outside any table (a lone boolean,
// say) are worded by it.
template <class T>
base::Result<T> read_parsed(const nlohmann::json& value, const Wording* wording = nullptr) {
  auto events = tokenize(value);
  if (!events) return std::unexpected(events.error());
  return read_events<T>(*events, wording);
}

template <class T>
Json write(const T& value) {
  Json out;
  Codec<T>::write(value, out);
  return out;
}

// Compact JSON text; invalid UTF-8 in a text becomes U+FFFD rather than an
// exception.
std::string dump(const Json& value);

template <class T>
std::string write_text(const T& value) {
  return dump(write(value));
}

}  // namespace tarnwick::desktop::record
