#include "desktop/src/pairing/settings.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tarnwick::desktop::pairing {

using nlohmann::json;

namespace {

// Every load-change-write of the settings file, in every task, holds this.
std::mutex& settings_mutex() {
  static std::mutex mu;
  return mu;
}

std::string pointer_token(const std::string& key) {
  std::string out;
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the document like nlohmann's own parser, and notes the JSON pointer
// of every key given twice, so that the reader can refuse a repeated key it
// knows while skipping repeats inside values it ignores.
class StrictBuilder : public nlohmann::json_sax<json> {
 public:
  json root;
  std::set<std::string> repeated;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Frame& top = stack_.back();
    if (top.node->contains(k)) repeated.insert(top.path + "/" + pointer_token(k));
    top.key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    json* node;
    std::string path;
    std::string key;
  };
  std::vector<Frame> stack_;

  json* place(std::string& path) {
    if (stack_.empty()) {
      path.clear();
      return &root;
    }
    Frame& top = stack_.back();
    if (top.node->is_object()) {
      path = top.path + "/" + pointer_token(top.key);
      return &(*top.node)[top.key];
    }
    path = top.path + "/" + std::to_string(top.node->size());
    top.node->push_back(nullptr);
    return &top.node->back();
  }
  bool put(json v) {
    std::string path;
    *place(path) = std::move(v);
    return true;
  }
  bool open(json v) {
    std::string path;
    json* node = place(path);
    *node = std::move(v);
    stack_.push_back({node, std::move(path), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

using Repeats = std::set<std::string>;

struct Reader {
  const Repeats& repeated;
  std::string error;

  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  bool check_repeat(const std::string& path, std::string_view key) {
    if (repeated.contains(path)) return fail(fmt::format("duplicate field `{}`", key));
    return true;
  }

  bool read_bool(const json& v, std::string_view key, bool& out) {
    if (!v.is_boolean()) return fail(fmt::format("`{}` must be true or false", key));
    out = v.get<bool>();
    return true;
  }
  template <class T>
  bool read_unsigned(const json& v, std::string_view key, T& out) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
      n = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() == 0) {
      n = 0;  // "-0"
    } else {
      return fail(fmt::format("`{}` must be a whole number from 0", key));
    }
    if (n > std::numeric_limits<T>::max()) {
      return fail(fmt::format("`{}` must be at most {}", key, std::numeric_limits<T>::max()));
    }
    out = static_cast<T>(n);
    return true;
  }

  bool rule(Rules& r, std::size_t index, const json& v) {
    switch (index) {
      case 0:
        return read_bool(v, "paused_by_hand", r.paused_by_hand);
      case 1:
        return read_bool(v, "only_idle", r.only_idle);
      case 2:
        return read_unsigned(v, "idle_minutes", r.idle_minutes);
      case 3:
        return read_bool(v, "only_mains", r.only_mains);
      case 4:
        return read_bool(v, "only_hours", r.only_hours);
      case 5:
        return read_unsigned(v, "from_minute", r.from_minute);
      case 6:
        return read_unsigned(v, "to_minute", r.to_minute);
      default:
        return true;
    }
  }

  bool rules(const json& v, const std::string& path, Rules& out) {
    Rules r;
    if (v.is_object()) {
      for (const auto& [key, value] : v.items()) {
        const std::size_t index = rules_field_index(key);
        if (index == 7) continue;
        if (!check_repeat(path + "/" + pointer_token(key), key)) return false;
        if (!rule(r, index, value)) return false;
      }
    } else if (v.is_array()) {
      if (v.size() > 7) return fail("the rules hold more than seven values");
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!rule(r, i, v[i])) return false;
      }
    } else {
      return fail("`rules` must be an object");
    }
    out = r;
    return true;
  }

  bool quorl(const json& v, const std::string& path, std::optional<Quorl>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!v.is_object()) return fail("`quorl` must be an object or null");
    Quorl q;
    for (const char* key : {"id", "name"}) {
      if (!check_repeat(path + "/" + key, key)) return false;
      const auto it = v.find(key);
      if (it == v.end()) return fail(fmt::format("missing field `{}`", key));
      if (!it->is_string()) return fail(fmt::format("`{}` must be a text", key));
      (std::string_view(key) == "id" ? q.id : q.name) = it->get<std::string>();
    }
    out = std::move(q);
    return true;
  }

  bool settings(const json& v, Settings& out) {
    Settings s;
    if (v.is_object()) {
      for (const char* key : {"quorl", "rules", "no_crash_reports"}) {
        const std::string path = std::string("/") + key;
        if (!check_repeat(path, key)) return false;
        const auto it = v.find(key);
        if (it == v.end()) continue;
        const std::string_view k = key;
        if (k == "quorl" && !quorl(*it, path, s.quorl)) return false;
        if (k == "rules" && !rules(*it, path, s.rules)) return false;
        if (k == "no_crash_reports" && !read_bool(*it, key, s.no_crash_reports)) return false;
      }
    } else if (v.is_array()) {
      if (v.empty()) return fail("missing the quorl");
      if (v.size() > 3) return fail("the settings hold more than three values");
      if (!quorl(v[0], "/0", s.quorl)) return false;
      if (v.size() > 1 && !rules(v[1], "/1", s.rules)) return false;
      if (v.size() > 2 && !read_bool(v[2], "no_crash_reports", s.no_crash_reports)) return false;
    } else {
      return fail("the settings must be an object");
    }
    out = std::move(s);
    return true;
  }
};

// JSON text escapes: the short forms where JSON has them, \u00xx for the other
// control characters, everything else as it stands.
base::Result<std::string> json_text(std::string_view text) {
  if (!base::valid_utf8(text)) return base::fail("a text of the settings is not valid UTF-8");
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

const char* boolean(bool b) { return b ? "true" : "false"; }

base::Status write_locked(const std::string& path, const Settings& settings) {
  auto text = settings_text(settings);
  if (!text) return base::fail(text.error());
  if (auto made = base::make_dirs(base::parent_dir(path)); !made) return made;
  return base::write_file_atomic(path, *text, 0600);
}

}  // namespace

std::size_t rules_field_index(std::string_view key) {
  static constexpr std::array<std::string_view, 7> keys = {
      "paused_by_hand", "only_idle",   "idle_minutes", "only_mains",
      "only_hours",     "from_minute", "to_minute"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return 7;
}

std::expected<Rules, std::string> rules_read(const json& value) {
  const Repeats none;
  Reader reader{none, {}};
  Rules rules;
  if (!reader.rules(value, "", rules)) return std::unexpected(reader.error);
  return rules;
}

Rules rules_normalised(Rules rules) {
  if (rules.idle_minutes == 0) rules.idle_minutes = 1;
  if (rules.idle_minutes > 240) rules.idle_minutes = 240;
  rules.from_minute = static_cast<std::uint16_t>(rules.from_minute % 1440);
  rules.to_minute = static_cast<std::uint16_t>(rules.to_minute % 1440);
  return rules;
}

std::optional<Settings> settings_from_text(std::string_view text) {
  // nlohmann would skip a byte-order mark; the file must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  StrictBuilder builder;
  if (!json::sax_parse(text, &builder, json::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  Reader reader{builder.repeated, {}};
  Settings settings;
  if (!reader.settings(builder.root, settings)) return std::nullopt;
  return settings;
}

Settings settings_parse(const std::string& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return {};
  return settings_from_text(*bytes).value_or(Settings{});
}

base::Result<std::string> settings_text(const Settings& s) {
  std::string quorl = "null";
  if (s.quorl) {
    auto id = json_text(s.quorl->id);
    if (!id) return id;
    auto name = json_text(s.quorl->name);
    if (!name) return name;
    quorl = "{\n    \"id\": " + *id + ",\n    \"name\": " + *name + "\n  }";
  }
  const Rules& r = s.rules;
  return fmt::format(
      "{{\n"
      "  \"quorl\": {},\n"
      "  \"rules\": {{\n"
      "    \"paused_by_hand\": {},\n"
      "    \"only_idle\": {},\n"
      "    \"idle_minutes\": {},\n"
      "    \"only_mains\": {},\n"
      "    \"only_hours\": {},\n"
      "    \"from_minute\": {},\n"
      "    \"to_minute\": {}\n"
      "  }},\n"
      "  \"no_crash_reports\": {}\n"
      "}}",
      quorl, boolean(r.paused_by_hand), boolean(r.only_idle), r.idle_minutes, boolean(r.only_mains),
      boolean(r.only_hours), r.from_minute, r.to_minute, boolean(s.no_crash_reports));
}

base::Status settings_write(const std::string& path, const Settings& settings) {
  std::lock_guard lock(settings_mutex());
  return write_locked(path, settings);
}

base::Status settings_change(const std::string& path,
                             const std::function<bool(Settings&)>& change) {
  std::lock_guard lock(settings_mutex());
  Settings settings = settings_parse(path);
  if (!change(settings)) return {};
  return write_locked(path, settings);
}

std::expected<void, api::Failure> settings_rename_quorl(const std::string& path,
                                                        std::string_view id,
                                                        std::string_view name) {
  auto done = settings_change(path, [&](Settings& s) {
    if (!s.quorl || s.quorl->id != id || s.quorl->name == name) return false;
    s.quorl->name = std::string(name);
    return true;
  });
  if (!done) return std::unexpected(api::Failure::of("settings"));
  return {};
}

std::expected<Quorl, api::Failure> settings_joined_quorl(const std::string& path) {
  auto s = settings_parse(path);
  if (!s.quorl) return std::unexpected(api::Failure::of("no_quorl"));
  return *s.quorl;
}

}  // namespace tarnwick::desktop::pairing
