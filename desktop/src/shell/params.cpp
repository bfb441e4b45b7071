#include "desktop/src/shell/params.hpp"

#include <fmt/format.h>

#include <cctype>
#include <set>
#include <vector>

namespace tarnwick::desktop::shell {

namespace {

// Channels arrive as {"__TARNWICK_CHANNEL__": id}.
constexpr std::string_view kChannelKey = "__TARNWICK_CHANNEL__";

}  // namespace

std::string camel_key(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (const char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

std::string json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::number_float:
      return "a number with a fraction";
    default:
      return "a number";
  }
}

std::string_view event_kind(const record::Event& e) {
  // A number the page wrote with a fraction or an exponent arrives as one.
  if (e.token == record::Token::floating) return "a number with a fraction";
  return record::found(e);
}

Params::Params(const Call& call, AppHandle& app) : call_(call), app_(app) {}

bool Params::refuse() const {
  if (ok()) return false;
  call_.resolver->reject_text(error_);
  return true;
}

const nlohmann::json* Params::find(std::string_view param, bool may_miss) {
  if (!parsed_) {
    parsed_ = true;
    const auto whole = [&](std::string_view reason) {
      error_ = fmt::format("invalid args for command `{}`: {}", call_.name, reason);
    };
    if (call_.args.size() > kMaxArgsBytes) {
      whole("the arguments are too large");
      return nullptr;
    }
    bool too_deep = false;
    // The keys of each open object, to find one given twice: the parser
    // would keep the last silently. Noted under the argument that holds it.
    std::vector<std::set<std::string>> open;
    std::string top_key;
    using Event = nlohmann::json::parse_event_t;
    const nlohmann::json::parser_callback_t depth_check = [&](int depth, Event event,
                                                              nlohmann::json& parsed) {
      if (depth > kMaxArgsDepth) too_deep = true;
      if (event == Event::object_start) open.emplace_back();
      if (event == Event::object_end && !open.empty()) open.pop_back();
      if (event == Event::key && !open.empty() && parsed.is_string()) {
        const std::string& key = parsed.get_ref<const std::string&>();
        if (open.size() == 1) top_key = key;
        if (!open.back().insert(key).second) repeated_.try_emplace(top_key, key);
      }
      return !too_deep;
    };
    args_ = nlohmann::json::parse(call_.args, depth_check, false);
    if (too_deep) {
      whole("the arguments are nested too deeply");
      return nullptr;
    }
    if (args_.is_discarded() || !args_.is_object()) {
      whole("the arguments are not a JSON object");
      return nullptr;
    }
  }
  if (!ok()) return nullptr;
  const auto it = args_.find(camel_key(param));
  if (it == args_.end()) {
    if (!may_miss) fail_arg(param, fmt::format("missing required key {}", camel_key(param)));
    return nullptr;
  }
  // Neither of two values wins: the page meant one of them.
  if (const auto twice = repeated_.find(it.key()); twice != repeated_.end()) {
    fail_arg(param, fmt::format("the key \"{}\" is given twice", twice->second));
    return nullptr;
  }
  return &*it;
}

Channel Params::channel(std::string_view param) {
  if (!ok()) return {};
  const nlohmann::json* v = find(param, false);
  if (v == nullptr) return {};
  if (v->is_object() && v->size() == 1 && v->contains(kChannelKey)) {
    const auto& id = (*v)[kChannelKey];
    if (id.is_number_unsigned()) return Channel(call_.resolver, id.get<std::uint64_t>());
  }
  fail_arg(param, "expected a channel, got " + json_kind(*v));
  return {};
}

Args Params::take(std::span<const ArgSpec> specs) {
  Args out;
  for (const auto& spec : specs) {
    switch (spec.kind) {
      case Arg::text:
        out.add(spec.param, arg<std::string>(spec.param));
        break;
      case Arg::boolean:
        out.add(spec.param, arg<bool>(spec.param));
        break;
      case Arg::whole:
        out.add(spec.param, arg<std::uint64_t>(spec.param));
        break;
      case Arg::any:
        out.add(spec.param, arg<nlohmann::json>(spec.param));
        break;
      case Arg::maybe:
        out.add(spec.param, arg<std::optional<nlohmann::json>>(spec.param));
        break;
      case Arg::channel:
        out.add(spec.param, channel(spec.param));
        break;
    }
  }
  return out;
}

const Args::Value& Args::at(std::string_view param) const {
  for (const auto& [name, value] : values_) {
    if (name == param) return value;
  }
  throw std::logic_error("argument `" + std::string(param) + "` is not declared");
}

void Params::fail_arg(std::string_view param, std::string_view reason) {
  if (!ok()) return;
  error_ =
      fmt::format("invalid args `{}` for command `{}`: {}", camel_key(param), call_.name, reason);
}

void Params::fail_state(std::string_view key) {
  if (!ok()) return;
  error_ = fmt::format("state not managed for field `{}` on command `{}`", key, call_.name);
}

}  // namespace tarnwick::desktop::shell
