#include "base/lenient.hpp"

#include "base/text.hpp"

namespace tarnwick::base::lenient {

using nlohmann::json;

bool Reader::fail(std::string found, std::string_view type) {
  found_ = std::move(found);
  type_ = type;
  return false;
}

bool Reader::within(std::string_view where) {
  if (!where_.empty() && where_.front() != '[') where_.insert(0, ".");
  where_.insert(0, where);
  return false;
}

std::string Reader::error() const {
  std::string out = "cannot unmarshal " + found_ + " into ";
  out += where_.empty() ? std::string("value") : where_;
  out += " of type ";
  out += type_;
  return out;
}

std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

json parse(std::string_view text) {
  // The parser ends the text at a NUL and skips a leading byte-order mark.
  if (!json_bytes(text)) return json(json::value_t::discarded);
  return json::parse(text.begin(), text.end(), nullptr, false);
}

bool mismatch(Reader& in, const json& v, std::string_view type) { return in.fail(found(v), type); }

bool read_signed(Reader& in, const json& v, std::int64_t min, std::int64_t max,
                 std::string_view type, std::int64_t& out) {
  // Whole numbers from 0 up are parsed as unsigned, so one beyond an int64 is
  // never taken for a negative one.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) return mismatch(in, v, type);
    out = static_cast<std::int64_t>(n);
    return true;
  }
  if (!v.is_number_integer()) return mismatch(in, v, type);
  const auto n = v.get<std::int64_t>();
  if (n < min || n > max) return mismatch(in, v, type);
  out = n;
  return true;
}

bool read_unsigned(Reader& in, const json& v, std::uint64_t max, std::string_view type,
                   std::uint64_t& out) {
  if (!v.is_number_unsigned()) {
    // A negative whole number is parsed as signed; nlohmann never gives a
    // non-negative one that way, but take it where it fits.
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0) return mismatch(in, v, type);
  }
  const auto n = v.get<std::uint64_t>();
  if (n > max) return mismatch(in, v, type);
  out = n;
  return true;
}

bool Codec<std::string>::read(Reader& in, const json& v, std::string& out) {
  if (!v.is_string()) return mismatch(in, v, "string");
  out = v.get_ref<const std::string&>();
  return true;
}

bool Codec<bool>::read(Reader& in, const json& v, bool& out) {
  if (!v.is_boolean()) return mismatch(in, v, "bool");
  out = v.get<bool>();
  return true;
}

bool Codec<double>::read(Reader& in, const json& v, double& out) {
  if (!v.is_number()) return mismatch(in, v, "float64");
  out = v.get<double>();
  return true;
}

}  // namespace tarnwick::base::lenient
