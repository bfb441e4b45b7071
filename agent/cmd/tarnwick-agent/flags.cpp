#include "agent/cmd/tarnwick-agent/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/text.hpp"

namespace tarnwick::agentcmd {

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The fewest digits that read back the same; then Go's choice between the
  // exponent form (exponent below -4 or from 6 up) and the plain one.
  for (int digits = 1; digits <= 17; ++digits) {
    const std::string e = fmt::format("{:.{}e}", v, digits - 1);
    if (std::strtod(e.c_str(), nullptr) != v) continue;
    const int exp = std::atoi(e.c_str() + e.find('e') + 1);
    if (exp < -4 || exp >= 6) return e;
    return fmt::format("{:.{}f}", v, std::max(digits - 1 - exp, 0));
  }
  return fmt::format("{}", v);
}

FlagSet::Flag& FlagSet::add(const std::string& name, Kind kind, std::string usage) {
  auto& slot = flags_[name];
  slot = std::make_unique<Flag>();
  slot->kind = kind;
  slot->usage = std::move(usage);
  return *slot;
}

std::string& FlagSet::String(const std::string& name, std::string def, std::string usage) {
  auto& f = add(name, Kind::String, std::move(usage));
  f.def_text = def;
  f.s = std::move(def);
  return f.s;
}

bool& FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto& f = add(name, Kind::Bool, std::move(usage));
  f.def_text = def ? "true" : "false";
  f.b = def;
  return f.b;
}

double& FlagSet::Float(const std::string& name, double def, std::string usage) {
  auto& f = add(name, Kind::Float, std::move(usage));
  f.def_text = format_float(def);
  f.f = def;
  return f.f;
}

namespace {

bool parse_bool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes) {
    if (s == y) return out = true, true;
  }
  for (const char* n : no) {
    if (s == n) return out = false, true;
  }
  return false;
}

char lower(char c) { return base::ascii_lower(c); }

bool digit_of(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
}

// Go's rule for underscores in a number: each one between two digits, or
// between a base prefix and a digit.
bool underscores_ok(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (digit_of(s[i], hex)) {
      saw = '0';
    } else if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// "inf", "infinity" (either with a sign) and "nan", in any case.
bool special_float(std::string_view s) {
  std::string low;
  for (char c : s) low += lower(c);
  if (low == "nan") return true;
  if (!low.empty() && (low[0] == '+' || low[0] == '-')) low.erase(0, 1);
  return low == "inf" || low == "infinity";
}

// Go's syntax of a floating-point number: a sign, decimal digits with an
// optional point and "e" exponent, or "0x" hexadecimal digits with a
// mandatory "p" exponent; underscores between digits.
bool float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool dot = false, digits = false, underscores = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      underscores = true;
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else if (digit_of(s[i], hex)) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      underscores = underscores || s[i] == '_';
    }
  } else if (hex) {
    return false;
  }
  return i == s.size() && (!underscores || underscores_ok(s));
}

// 0 when the text is a number, else the error Go's flag package would name.
const char* parse_float(const std::string& s, double& out) {
  const bool special = special_float(s);
  if (!special && !float_syntax(s)) return "parse error";
  std::string plain = s;
  std::erase(plain, '_');
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(plain.c_str(), &end);
  if (end != plain.c_str() + plain.size()) return "parse error";
  if (!special && errno == ERANGE && std::isinf(v)) return "value out of range";
  out = v;
  return nullptr;
}

}  // namespace

FlagSet::Outcome FlagSet::failf(const std::string& message) {
  out_ << message << "\n";
  out_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
  return Outcome::Error;
}

bool FlagSet::set(Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::String:
      flag.s = value;
      return true;
    case Kind::Bool:
      return parse_bool(value, flag.b);
    case Kind::Float:
      return parse_float(value, flag.f) == nullptr;
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        out_ << "Usage of " << name_ << ":\n";
        PrintDefaults();
        return Outcome::Help;
      }
      return failf("flag provided but not defined: -" + name);
    }
    Flag& flag = *it->second;
    if (flag.kind == Kind::Bool) {
      if (!has_value) value = "true";
      if (!set(flag, value)) {
        return failf("invalid boolean value " + base::quote(value) + " for -" + name +
                     ": parse error");
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return failf("flag needs an argument: -" + name);
    if (flag.kind == Kind::Float) {
      double v = 0;
      if (const char* why = parse_float(value, v)) {
        return failf("invalid value " + base::quote(value) + " for flag -" + name + ": " + why);
      }
      flag.f = v;
    } else {
      set(flag, value);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (flag->kind == Kind::String) line += " string";
    if (flag->kind == Kind::Float) line += " float";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = flag->usage;
    for (std::size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    const bool zero = (flag->kind == Kind::String && flag->def_text.empty()) ||
                      (flag->kind == Kind::Bool && flag->def_text == "false") ||
                      (flag->kind == Kind::Float && flag->def_text == "0");
    if (!zero) {
      line += " (default " +
              (flag->kind == Kind::String ? base::quote(flag->def_text) : flag->def_text) + ")";
    }
    out_ << line << "\n";
  }
}

}  // namespace tarnwick::agentcmd
