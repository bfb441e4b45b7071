// Taking a handler's parameters from a call, in the order the handler
// declares them: page arguments (found under the camelCase form of the
// parameter's snake_case name and converted strictly), channels and managed
// states. The first parameter that cannot be taken becomes the call's
// argument error, and the body does not run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/src/record/record.hpp"
#include "desktop/src/shell/call.hpp"

namespace tarnwick::desktop::shell {

// "quorl_id" -> "quorlId".
std::string camel_key(std::string_view snake);

// The largest argument text the shell reads, and the deepest nesting.
inline constexpr std::size_t kMaxArgsBytes = 8u << 20;
inline constexpr int kMaxArgsDepth = 128;

// How a command's page argument is read before its body runs.
enum class Arg { text, boolean, whole, any, maybe, channel };
struct ArgSpec {
  std::string_view param;  // the handler's snake_case name
  Arg kind;
};

// The arguments a command declares, taken in the order it declares them.
// Asking for a name the command does not declare, or for the wrong kind, is a
// mistake in the program and throws std::logic_error.
class Args {
 public:
  using Value = std::variant<std::string, bool, std::uint64_t, nlohmann::json,
                             std::optional<nlohmann::json>, Channel>;

  const std::string& text(std::string_view param) const { return get<std::string>(param); }
  bool boolean(std::string_view param) const { return get<bool>(param); }
  std::uint64_t whole(std::string_view param) const { return get<std::uint64_t>(param); }
  const nlohmann::json& any(std::string_view param) const { return get<nlohmann::json>(param); }
  const std::optional<nlohmann::json>& maybe(std::string_view param) const {
    return get<std::optional<nlohmann::json>>(param);
  }
  const Channel& channel(std::string_view param) const { return get<Channel>(param); }

  template <class T>
  void add(std::string_view param, T value) {
    values_.emplace_back(param, Value(std::in_place_type<T>, std::move(value)));
  }

 private:
  const Value& at(std::string_view param) const;
  template <class T>
  const T& get(std::string_view param) const {
    const T* v = std::get_if<T>(&at(param));
    if (v == nullptr) throw std::logic_error("argument read as another kind");
    return *v;
  }

  std::vector<std::pair<std::string_view, Value>> values_;
};

class Params {
 public:
  Params(const Call& call, AppHandle& app);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Answers the call with the argument error; true when there was one.
  bool refuse() const;

  // A page argument, read by the record reader. T is bool, std::string, an
  // integer type, nlohmann::json (any value, null included), a record, or
  // std::optional of one of them (missing or null gives none).
  template <class T>
  T arg(std::string_view param);

  // A channel argument.
  Channel channel(std::string_view param);

  // Every argument `specs` declares, in order.
  Args take(std::span<const ArgSpec> specs);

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
  // The value read strictly as T; none (with the error set) otherwise.
  template <class T>
  std::optional<T> read_arg(const nlohmann::json& v, std::string_view param);
  void fail_arg(std::string_view param, std::string_view reason);
  void fail_state(std::string_view key);

  const Call& call_;
  AppHandle& app_;
  bool parsed_ = false;
  nlohmann::json args_;
  // Argument key -> the first key given twice within it (or the argument's
  // own key, given twice).
  std::map<std::string, std::string> repeated_;
  std::string error_;
};

// What a JSON value is, for argument errors: "a string", "null", ...
std::string json_kind(const nlohmann::json& v);
std::string_view event_kind(const record::Event& e);

// How argument errors are worded; the parameter's name is put in front.
inline constexpr record::Wording kArgWording{
    .boolean = "expected a boolean, got {1}",
    .text = "expected a string, got {1}",
    .whole = "expected a whole number, got {1}",
    .below = "the number is out of range",
    .above = "the number is out of range",
    .found = &event_kind,
};

template <class T>
std::optional<T> Params::read_arg(const nlohmann::json& v, std::string_view param) {
  auto read = record::read_parsed<T>(v, &kArgWording);
  if (!read) {
    fail_arg(param, read.error().what());
    return std::nullopt;
  }
  return *std::move(read);
}

template <class T>
T Params::arg(std::string_view param) {
  if (!ok()) return T{};
  if constexpr (is_optional<T>::value) {
    const nlohmann::json* v = find(param, true);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return read_arg<typename T::value_type>(*v, param);
  } else {
    const nlohmann::json* v = find(param, false);
    if (v == nullptr) return T{};
    return read_arg<T>(*v, param).value_or(T{});
  }
}

}  // namespace tarnwick::desktop::shell
