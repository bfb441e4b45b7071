// Taking a handler's parameters from a call, in the order the handler
// declares them: page arguments (found under the camelCase form of the
// parameter's snake_case name and converted strictly), channels and managed
// states. The first parameter that cannot be taken becomes the call's
// argument error, and the body does not run.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "desktop/src/shell/call.hpp"

namespace tarnwick::desktop::shell {

// "quorl_id" -> "quorlId".
std::string camel_key(std::string_view snake);

// The largest argument text the shell reads, and the deepest nesting.
inline constexpr std::size_t kMaxArgsBytes = 8u << 20;
inline constexpr int kMaxArgsDepth = 128;

class Params {
 public:
  Params(const Call& call, AppHandle& app);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Answers the call with the argument error; true when there was one.
  bool refuse() const;

  // A page argument. T is bool, std::string, an integer type, nlohmann::json
  // (any value, null included) or std::optional of one of them (missing or
  // null gives none).
  template <class T>
  T arg(std::string_view param);

  // A channel argument.
  Channel channel(std::string_view param);

  // A managed state; `key` names it in the error.
  template <class T>
  std::shared_ptr<T> state(std::string_view key) {
    if (!ok()) return nullptr;
    auto s = app_.states().get<T>();
    if (!s) fail_state(key);
    return s;
  }

  AppHandle& app() { return app_; }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class U>
  struct is_optional<std::optional<U>> : std::true_type {};

  // The value under the parameter's key, or nullptr (with the error set
  // unless `may_miss`).
  const nlohmann::json* find(std::string_view param, bool may_miss);
  template <class T>
  bool convert(const nlohmann::json& v, T& out, std::string_view param);
  void fail_arg(std::string_view param, std::string_view reason);
  void fail_state(std::string_view key);

  const Call& call_;
  AppHandle& app_;
  bool parsed_ = false;
  nlohmann::json args_;
  std::string error_;
};

// What a JSON value is, for argument errors: "a string", "null", ...
std::string json_kind(const nlohmann::json& v);

template <class T>
bool Params::convert(const nlohmann::json& v, T& out, std::string_view param) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) {
      fail_arg(param, "expected a boolean, got " + json_kind(v));
      return false;
    }
    out = v.get<bool>();
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) {
      fail_arg(param, "expected a string, got " + json_kind(v));
      return false;
    }
    out = v.get<std::string>();
    return true;
  } else {
    static_assert(std::is_integral_v<T>, "unsupported argument type");
    bool fits = false;
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      fits = n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      if (fits) out = static_cast<T>(n);
    } else if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      fits = std::is_signed_v<T> && n >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
      if (fits) out = static_cast<T>(n);
    } else {
      fail_arg(param, "expected a whole number, got " + json_kind(v));
      return false;
    }
    if (!fits) fail_arg(param, "the number is out of range");
    return fits;
  }
}

template <class T>
T Params::arg(std::string_view param) {
  if (!ok()) return T{};
  if constexpr (is_optional<T>::value) {
    const nlohmann::json* v = find(param, true);
    if (v == nullptr || v->is_null()) return std::nullopt;
    typename T::value_type out{};
    if (!convert(*v, out, param)) return std::nullopt;
    return out;
  } else {
    const nlohmann::json* v = find(param, false);
    T out{};
    if (v != nullptr) convert(*v, out, param);
    return out;
  }
}

}  // namespace tarnwick::desktop::shell
