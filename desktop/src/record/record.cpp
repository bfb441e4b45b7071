#include "desktop/src/record/record.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarnwick::desktop::record {

namespace {

using nlohmann::json;

// Collects nlohmann's SAX events. The lexer already gives what the rules need:
// decoded keys, UTF-8 checked inside strings, and numbers told apart by form
// (a fraction, an exponent or a 64-bit overflow arrive as floating point).
class Collector final : public nlohmann::json_sax<json> {
 public:
  explicit Collector(std::vector<Event>& out) : out_(out) {}

  bool null() override { return push(Token::null); }
  bool boolean(bool v) override {
    push(Token::boolean);
    out_.back().boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    push(Token::integer);
    out_.back().integer = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    push(Token::unsigned_integer);
    out_.back().unsigned_integer = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    push(Token::floating);
    out_.back().floating = v;
    return true;
  }
  bool string(string_t& v) override { return push(Token::string, std::move(v)); }
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Token::begin_object); }
  bool key(string_t& v) override { return push(Token::key, std::move(v)); }
  bool end_object() override { return close(Token::end_object); }
  bool start_array(std::size_t) override { return open(Token::begin_array); }
  bool end_array() override { return close(Token::end_array); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (error_.empty()) error_ = "not valid JSON";
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool push(Token t, std::string text = {}) {
    out_.push_back(Event{t, false, 0, 0, 0, std::move(text)});
    return true;
  }
  bool open(Token t) {
    if (++depth_ > kMaxDepth) {
      error_ = fmt::format("nested more than {} deep", kMaxDepth);
      return false;
    }
    return push(t);
  }
  bool close(Token t) {
    --depth_;
    return push(t);
  }

  std::vector<Event>& out_;
  std::size_t depth_ = 0;
  std::string error_;
};

bool walk(const json& v, std::size_t depth, std::vector<Event>& out, std::string& error) {
  const auto push = [&](Token t, std::string text = {}) {
    out.push_back(Event{t, false, 0, 0, 0, std::move(text)});
    return true;
  };
  switch (v.type()) {
    case json::value_t::null:
      return push(Token::null);
    case json::value_t::boolean:
      push(Token::boolean);
      out.back().boolean = v.get<bool>();
      return true;
    case json::value_t::number_integer:
      push(Token::integer);
      out.back().integer = v.get<std::int64_t>();
      // Written as a non-negative integer it would have been unsigned.
      if (out.back().integer >= 0) {
        out.back().token = Token::unsigned_integer;
        out.back().unsigned_integer = static_cast<std::uint64_t>(out.back().integer);
      }
      return true;
    case json::value_t::number_unsigned:
      push(Token::unsigned_integer);
      out.back().unsigned_integer = v.get<std::uint64_t>();
      return true;
    case json::value_t::number_float:
      push(Token::floating);
      out.back().floating = v.get<double>();
      return true;
    case json::value_t::string:
      if (!base::valid_utf8(v.get_ref<const std::string&>())) {
        error = "a text is not valid UTF-8";
        return false;
      }
      return push(Token::string, v.get<std::string>());
    case json::value_t::array:
    case json::value_t::object: {
      if (depth + 1 > kMaxDepth) {
        error = fmt::format("nested more than {} deep", kMaxDepth);
        return false;
      }
      const bool object = v.is_object();
      push(object ? Token::begin_object : Token::begin_array);
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (object) {
          if (!base::valid_utf8(it.key())) {
            error = "a key is not valid UTF-8";
            return false;
          }
          push(Token::key, it.key());
        }
        if (!walk(it.value(), depth + 1, out, error)) return false;
      }
      return push(object ? Token::end_object : Token::end_array);
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  error = "not a JSON value";
  return false;
}

// Rebuilds one value; keys repeated in an object keep their last value.
json build(Reader& in) {
  const Event& e = in.take();
  switch (e.token) {
    case Token::null:
      return nullptr;
    case Token::boolean:
      return e.boolean;
    case Token::integer:
      return e.integer;
    case Token::unsigned_integer:
      return e.unsigned_integer;
    case Token::floating:
      return e.floating;
    case Token::string:
      return e.text;
    case Token::begin_object: {
      json obj = json::object();
      while (in.at(Token::key)) {
        const std::string& key = in.take().text;
        obj[key] = build(in);
      }
      in.take();
      return obj;
    }
    case Token::begin_array: {
      json arr = json::array();
      while (!in.at(Token::end_array)) arr.push_back(build(in));
      in.take();
      return arr;
    }
    case Token::key:
    case Token::end_object:
    case Token::end_array:
      break;
  }
  return nullptr;  // unreachable on events from tokenize
}

}  // namespace

base::Result<std::vector<Event>> tokenize(std::string_view text) {
  // nlohmann skips a byte order mark and stops at a NUL byte as at the end.
  if (text.starts_with("\xEF\xBB\xBF")) return base::fail("a byte order mark precedes the value");
  if (text.find('\0') != std::string_view::npos) return base::fail("not valid JSON");
  std::vector<Event> events;
  Collector collector(events);
  if (!json::sax_parse(text.begin(), text.end(), &collector, json::input_format_t::json,
                       /*strict=*/true)) {
    return base::fail(collector.error().empty() ? std::string("not valid JSON")
                                                : collector.error());
  }
  return events;
}

base::Result<std::vector<Event>> tokenize(const nlohmann::json& value) {
  std::vector<Event> events;
  std::string error;
  if (!walk(value, 0, events, error)) return base::fail(error);
  return events;
}

const Event& Reader::peek() const {
  static const Event kEnd{Token::end_array, false, 0, 0, 0, {}};
  return pos_ < events_.size() ? events_[pos_] : kEnd;
}

const Event& Reader::take() {
  const Event& e = peek();
  if (pos_ < events_.size()) ++pos_;
  return e;
}

void Reader::skip_value() {
  std::size_t open = 0;
  do {
    const Token t = take().token;
    if (t == Token::begin_object || t == Token::begin_array) ++open;
    if (t == Token::end_object || t == Token::end_array) --open;
  } while (open > 0 && !finished());
}

bool Reader::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

bool Reader::within(std::string_view where) {
  // A wording's texts name their key themselves.
  if (wording_ != nullptr) return false;
  error_ = fmt::format("{}: {}", where, error_);
  return false;
}

std::string_view found(const Event& e) {
  switch (e.token) {
    case Token::null:
      return "null";
    case Token::boolean:
      return "a boolean";
    case Token::integer:
    case Token::unsigned_integer:
    case Token::floating:
      return "a number";
    case Token::string:
      return "a string";
    case Token::begin_object:
      return "an object";
    case Token::begin_array:
      return "an array";
    case Token::key:
    case Token::end_object:
    case Token::end_array:
      break;
  }
  return "the end";
}

bool Reader::fail_worded(std::string_view Wording::*text, std::string default_text,
                         std::uint64_t largest) {
  if (wording_ == nullptr) return fail(std::move(default_text));
  const std::string_view named =
      wording_->found != nullptr ? wording_->found(peek()) : record::found(peek());
  return fail(fmt::format(fmt::runtime(wording_->*text), key_, named, largest));
}

namespace {
bool expected_but(Reader& in, std::string_view Wording::*text, std::string_view what) {
  return in.fail_worded(text, fmt::format("expected {}, found {}", what, found(in.peek())));
}
bool not_whole(Reader& in) {
  if (in.at(Token::floating)) {
    return in.fail_worded(
        &Wording::whole,
        "expected a whole number, found a fraction, an exponent or a number too large");
  }
  return expected_but(in, &Wording::whole, "a whole number");
}
bool out_of_range(Reader& in, bool below, std::string default_text, std::uint64_t largest) {
  return in.fail_worded(below ? &Wording::below : &Wording::above, std::move(default_text),
                        largest);
}
}  // namespace

bool Codec<bool>::read(Reader& in, bool& out) {
  if (!in.at(Token::boolean)) return expected_but(in, &Wording::boolean, "true or false");
  out = in.take().boolean;
  return true;
}

bool Codec<std::string>::read(Reader& in, std::string& out) {
  if (!in.at(Token::string)) return expected_but(in, &Wording::text, "a string");
  out = in.take().text;
  return true;
}

bool Codec<double>::read(Reader& in, double& out) {
  const Event& e = in.peek();
  switch (e.token) {
    case Token::integer:
      out = static_cast<double>(e.integer);
      break;
    case Token::unsigned_integer:
      out = static_cast<double>(e.unsigned_integer);
      break;
    case Token::floating:
      out = e.floating;
      break;
    default:
      return expected_but(in, &Wording::whole, "a number");
  }
  in.take();
  return true;
}

bool Codec<nlohmann::json>::read(Reader& in, nlohmann::json& out) {
  out = build(in);
  return true;
}

bool read_signed(Reader& in, std::int64_t min, std::int64_t max, std::int64_t& out) {
  const Event& e = in.peek();
  if (e.token == Token::integer && e.integer >= min && e.integer <= max) {
    out = e.integer;
  } else if (e.token == Token::unsigned_integer &&
             e.unsigned_integer <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(e.unsigned_integer);
  } else if (e.token == Token::integer || e.token == Token::unsigned_integer) {
    return out_of_range(in, e.token == Token::integer && e.integer < min,
                        fmt::format("expected a whole number from {} to {}", min, max),
                        static_cast<std::uint64_t>(max));
  } else {
    return not_whole(in);
  }
  in.take();
  return true;
}

bool read_unsigned(Reader& in, std::uint64_t max, std::uint64_t& out) {
  const Event& e = in.peek();
  if (e.token == Token::unsigned_integer && e.unsigned_integer <= max) {
    out = e.unsigned_integer;
  } else if (e.token == Token::integer && e.integer == 0) {
    out = 0;  // "-0"
  } else if (e.token == Token::integer || e.token == Token::unsigned_integer) {
    return out_of_range(in, e.token == Token::integer,
                        fmt::format("expected a whole number from 0 to {}", max), max);
  } else {
    return not_whole(in);
  }
  in.take();
  return true;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarnwick::desktop::record
