#include "base/rawjson.hpp"

#include <charconv>

#include "base/text.hpp"

namespace tarnwick::base::rawjson {

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t kMaxDepth = 10000;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t skip_string(std::string_view s, std::size_t pos) {
  // s[pos] == '"'
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return npos;
    if (c != '\\') continue;
    if (++i >= s.size()) return npos;
    switch (s[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (i + 4 >= s.size()) return npos;
        for (int k = 1; k <= 4; ++k) {
          if (hex_value(s[i + k]) < 0) return npos;
        }
        i += 4;
        break;
      default:
        return npos;
    }
  }
  return npos;
}

std::size_t skip_number(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return npos;
  if (s[i] == '0') {
    ++i;
  } else if (is_digit(s[i])) {
    while (i < s.size() && is_digit(s[i])) ++i;
  } else {
    return npos;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return npos;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return npos;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return i;
}

std::size_t skip_literal(std::string_view s, std::size_t pos, std::string_view word) {
  return s.substr(pos, word.size()) == word ? pos + word.size() : npos;
}

// One scalar, or npos.
std::size_t skip_scalar(std::string_view s, std::size_t pos) {
  switch (s[pos]) {
    case '"':
      return skip_string(s, pos);
    case 't':
      return skip_literal(s, pos, "true");
    case 'f':
      return skip_literal(s, pos, "false");
    case 'n':
      return skip_literal(s, pos, "null");
    default:
      return skip_number(s, pos);
  }
}

void append_rune(std::string& out, char32_t r) { base::append_utf8(out, r); }

}  // namespace

std::size_t SkipWS(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_ws(s[pos])) ++pos;
  return pos;
}

std::size_t SkipValue(std::string_view s, std::size_t pos) {
  // Iterative, so that deep nesting costs no stack.
  std::vector<char> open;  // '[' or '{' of each level
  for (;;) {
    pos = SkipWS(s, pos);
    if (pos >= s.size()) return npos;
    const char c = s[pos];
    if (c == '[' || c == '{') {
      if (open.size() >= kMaxDepth) return npos;
      open.push_back(c);
      pos = SkipWS(s, pos + 1);
      if (pos >= s.size()) return npos;
      if (s[pos] == (c == '[' ? ']' : '}')) {
        open.pop_back();
        ++pos;
      } else if (c == '{') {
        if (s[pos] != '"') return npos;
        pos = skip_string(s, pos);
        if (pos == npos) return npos;
        pos = SkipWS(s, pos);
        if (pos >= s.size() || s[pos] != ':') return npos;
        ++pos;
        continue;  // the member's value
      } else {
        continue;  // the first element
      }
    } else {
      pos = skip_scalar(s, pos);
      if (pos == npos) return npos;
    }
    // After a complete value: close levels or move to the next element.
    for (;;) {
      if (open.empty()) return pos;
      pos = SkipWS(s, pos);
      if (pos >= s.size()) return npos;
      const char close = open.back() == '[' ? ']' : '}';
      if (s[pos] == close) {
        open.pop_back();
        ++pos;
        continue;
      }
      if (s[pos] != ',') return npos;
      pos = SkipWS(s, pos + 1);
      if (open.back() == '{') {
        if (pos >= s.size() || s[pos] != '"') return npos;
        pos = skip_string(s, pos);
        if (pos == npos) return npos;
        pos = SkipWS(s, pos);
        if (pos >= s.size() || s[pos] != ':') return npos;
        ++pos;
      }
      break;
    }
  }
}

bool Valid(std::string_view s) {
  const std::size_t end = SkipValue(s, 0);
  return end != npos && SkipWS(s, end) == s.size();
}

std::string DecodeString(std::string_view token) {
  std::string out;
  if (token.size() < 2) return out;
  const std::string_view body = token.substr(1, token.size() - 2);
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++i;
        continue;
      }
      const auto d = base::decode_rune(body, i);
      if (d.valid) {
        out.append(body.substr(i, d.size));
      } else {
        append_rune(out, 0xFFFD);
      }
      i += d.size;
      continue;
    }
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [&](std::size_t at) {
          char32_t v = 0;
          for (std::size_t k = 0; k < 4; ++k) v = v * 16 + hex_value(body[at + k]);
          return v;
        };
        char32_t r = hex4(i);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
            const char32_t lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        append_rune(out, r);
        break;
      }
      default:  // '"', '\\', '/'
        out += e;
        break;
    }
  }
  return out;
}

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of bytes that need no escaping
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const auto d = base::decode_rune(text, i);
      if (d.valid) {
        i += d.size;
        continue;
      }
      out.append(text.substr(run, i - run));
      out += "\\ufffd";
      i += d.size;
      run = i;
      continue;
    }
    out.append(text.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    run = i;
  }
  out.append(text.substr(run));
  out += '"';
}

std::optional<std::vector<Member>> ObjectMembers(std::string_view s) {
  std::size_t pos = SkipWS(s, 0);
  if (s.substr(pos, 4) == "null" && SkipWS(s, pos + 4) == s.size()) {
    return std::vector<Member>{};
  }
  if (pos >= s.size() || s[pos] != '{') return std::nullopt;
  // Validate the whole first: a broken object yields nothing at all.
  if (!Valid(s)) return std::nullopt;
  std::vector<Member> members;
  pos = SkipWS(s, pos + 1);
  if (s[pos] == '}') return members;
  for (;;) {
    pos = SkipWS(s, pos);
    const std::size_t key_end = skip_string(s, pos);
    std::string key = DecodeString(s.substr(pos, key_end - pos));
    pos = SkipWS(s, key_end) + 1;  // past ':'
    pos = SkipWS(s, pos);
    const std::size_t value_end = SkipValue(s, pos);
    members.emplace_back(std::move(key), s.substr(pos, value_end - pos));
    pos = SkipWS(s, value_end);
    if (s[pos] == '}') return members;
    ++pos;  // ','
  }
}

std::optional<std::vector<std::string_view>> ArrayElements(std::string_view s) {
  std::size_t pos = SkipWS(s, 0);
  if (pos >= s.size() || s[pos] != '[') return std::nullopt;
  if (!Valid(s)) return std::nullopt;
  std::vector<std::string_view> elements;
  pos = SkipWS(s, pos + 1);
  if (s[pos] == ']') return elements;
  for (;;) {
    pos = SkipWS(s, pos);
    const std::size_t end = SkipValue(s, pos);
    elements.push_back(s.substr(pos, end - pos));
    pos = SkipWS(s, end);
    if (s[pos] == ']') return elements;
    ++pos;
  }
}

Kind KindOf(std::string_view value) {
  if (value.empty()) return Kind::Invalid;
  switch (value[0]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      return (value[0] == '-' || is_digit(value[0])) ? Kind::Number : Kind::Invalid;
  }
}

std::optional<std::int64_t> WholeNumber(std::string_view value) {
  if (value.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

bool Read(std::string_view object, std::initializer_list<Field> fields) {
  const auto members = ObjectMembers(object);
  if (!members) return false;
  bool ok = true;
  for (const auto& [key, value] : *members) {
    for (const auto& f : fields) {
      if (f.key != key) continue;
      const Kind k = KindOf(value);
      switch (f.kind) {
        case Field::Kind::Raw:
          f.text->assign(value);
          break;
        case Field::Kind::Text:
          if (k == Kind::String) {
            *f.text = DecodeString(value);
          } else if (k != Kind::Null) {
            ok = false;
          }
          break;
        case Field::Kind::Flag:
          if (k == Kind::Bool) {
            *f.flag = value == "true";
          } else if (k != Kind::Null) {
            ok = false;
          }
          break;
      }
    }
  }
  return ok;
}

}  // namespace tarnwick::base::rawjson
