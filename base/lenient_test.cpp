#include "base/lenient.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::base {
namespace {

using nlohmann::json;

struct Inner {
  std::string name;
  std::int32_t count = 0;
  static constexpr auto fields() {
    return lenient::table(lenient::field("name", &Inner::name),
                          lenient::field("count", &Inner::count));
  }
};

struct Sample {
  std::string text = "kept";
  bool flag = false;
  double ratio = 0;
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  std::int16_t i16 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  std::vector<std::int32_t> list;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  json raw;
  static constexpr auto fields() {
    using lenient::field;
    return lenient::table(
        field("text", &Sample::text), field("flag", &Sample::flag), field("ratio", &Sample::ratio),
        field("i8", &Sample::i8), field("u8", &Sample::u8), field("i16", &Sample::i16),
        field("u16", &Sample::u16), field("i32", &Sample::i32), field("u32", &Sample::u32),
        field("i64", &Sample::i64), field("u64", &Sample::u64), field("list", &Sample::list),
        field("inner", &Sample::inner), field("inners", &Sample::inners),
        field("raw", &Sample::raw));
  }
};

// What a read gave, as JSON, to compare whole records in one line.
json shown(const Sample& s) {
  const auto inner = [](const Inner& i) { return json{{"name", i.name}, {"count", i.count}}; };
  json inners = json::array();
  for (const auto& i : s.inners) inners.push_back(inner(i));
  return json{{"text", s.text},
              {"flag", s.flag},
              {"ratio", s.ratio},
              {"i8", s.i8},
              {"u8", s.u8},
              {"i16", s.i16},
              {"u16", s.u16},
              {"i32", s.i32},
              {"u32", s.u32},
              {"i64", s.i64},
              {"u64", s.u64},
              {"list", s.list},
              {"inner", s.inner ? inner(*s.inner) : json()},
              {"inners", inners},
              {"raw", s.raw}};
}

// The fields of a sample that differ from a fresh one.
json changed(const Sample& s) {
  const json fresh = shown(Sample{}), got = shown(s);
  json out = json::object();
  for (const auto& [key, value] : got.items()) {
    if (fresh[key] != value) out[key] = value;
  }
  return out;
}

TEST(Lenient, ReadsAsTheServicesDecoderDoes) {
  struct Case {
    const char* text;
    const char* want;  // the fields changed from a fresh record; nullptr: refused
    const char* error = "";
  };
  const Case cases[] = {
      // What is not named, and null, change nothing.
      {R"({})", "{}"},
      {R"(null)", "{}"},
      {R"({"other": [1, {"x": "y"}], "Text": "no"})", "{}"},
      {R"({"text": null, "flag": null, "i64": null, "list": null, "inner": null})", "{}"},
      {R"({"text": "a", "flag": true, "ratio": 1.5})",
       R"({"text": "a", "flag": true, "ratio": 1.5})"},
      {R"({"ratio": 3})", R"({"ratio": 3.0})"},
      {R"({"text": "a", "text": "b"})", R"({"text": "b"})"},
      // Wrong types.
      {R"([])", nullptr, "cannot unmarshal array into value of type object"},
      {R"("x")", nullptr, "cannot unmarshal string into value of type object"},
      {R"({"text": 1})", nullptr, "cannot unmarshal number 1 into text of type string"},
      {R"({"flag": "true"})", nullptr, "cannot unmarshal string into flag of type bool"},
      {R"({"flag": 1})", nullptr, "cannot unmarshal number 1 into flag of type bool"},
      {R"({"ratio": "1"})", nullptr, "cannot unmarshal string into ratio of type float64"},
      {R"({"i64": "1"})", nullptr, "cannot unmarshal string into i64 of type int64"},
      {R"({"i64": true})", nullptr, "cannot unmarshal bool into i64 of type int64"},
      {R"({"list": {}})", nullptr, "cannot unmarshal object into list of type array"},
      {R"({"inner": []})", nullptr, "cannot unmarshal array into inner of type object"},
      // Integers: whole, and within their width and sign.
      {R"({"i8": -128, "u8": 255})", R"({"i8": -128, "u8": 255})"},
      {R"({"i8": 127})", R"({"i8": 127})"},
      {R"({"i8": 128})", nullptr, "cannot unmarshal number 128 into i8 of type int8"},
      {R"({"i8": -129})", nullptr, "cannot unmarshal number -129 into i8 of type int8"},
      {R"({"u8": 256})", nullptr, "cannot unmarshal number 256 into u8 of type uint8"},
      {R"({"u8": -1})", nullptr, "cannot unmarshal number -1 into u8 of type uint8"},
      {R"({"i16": -32768, "u16": 65535})", R"({"i16": -32768, "u16": 65535})"},
      {R"({"i16": 32768})", nullptr, "cannot unmarshal number 32768 into i16 of type int16"},
      {R"({"i16": -32769})", nullptr, "cannot unmarshal number -32769 into i16 of type int16"},
      {R"({"u16": 65536})", nullptr, "cannot unmarshal number 65536 into u16 of type uint16"},
      {R"({"i32": -2147483648, "u32": 4294967295})", R"({"i32": -2147483648, "u32": 4294967295})"},
      {R"({"i32": 2147483648})", nullptr,
       "cannot unmarshal number 2147483648 into i32 of type int32"},
      {R"({"i32": -2147483649})", nullptr,
       "cannot unmarshal number -2147483649 into i32 of type int32"},
      {R"({"u32": 4294967296})", nullptr,
       "cannot unmarshal number 4294967296 into u32 of type uint32"},
      {R"({"i64": -9223372036854775808})", R"({"i64": -9223372036854775808})"},
      {R"({"i64": 9223372036854775807})", R"({"i64": 9223372036854775807})"},
      {R"({"i64": 9223372036854775808})", nullptr,
       "cannot unmarshal number 9223372036854775808 into i64 of type int64"},
      {R"({"i64": 18446744073709551615})", nullptr,
       "cannot unmarshal number 18446744073709551615 into i64 of type int64"},
      {R"({"i64": -9223372036854775809})", nullptr,
       "cannot unmarshal number -9.223372036854776e+18 into i64 of type int64"},
      {R"({"u64": 18446744073709551615})", R"({"u64": 18446744073709551615})"},
      {R"({"u64": 18446744073709551616})", nullptr,
       "cannot unmarshal number 1.8446744073709552e+19 into u64 of type uint64"},
      {R"({"u64": -1})", nullptr, "cannot unmarshal number -1 into u64 of type uint64"},
      {R"({"i64": -0})", "{}"},
      {R"({"i64": 1.0})", nullptr, "cannot unmarshal number 1.0 into i64 of type int64"},
      {R"({"i64": 1.5})", nullptr, "cannot unmarshal number 1.5 into i64 of type int64"},
      {R"({"i64": 1e3})", nullptr, "cannot unmarshal number 1000.0 into i64 of type int64"},
      // Nested records and arrays; a null element is the element's zero value.
      {R"({"inner": {"name": "n", "count": 2, "more": 1}})",
       R"({"inner": {"name": "n", "count": 2}})"},
      {R"({"inner": {}})", R"({"inner": {"name": "", "count": 0}})"},
      {R"({"inner": {"count": 2147483648}})", nullptr,
       "cannot unmarshal number 2147483648 into inner.count of type int32"},
      {R"({"list": [1, null, 3]})", R"({"list": [1, 0, 3]})"},
      {R"({"list": []})", "{}"},
      {R"({"list": [1, "2"]})", nullptr, "cannot unmarshal string into list[1] of type int32"},
      {R"({"inners": [{"name": "a"}, null, {"count": 1}]})",
       R"({"inners": [{"name": "a", "count": 0}, {"name": "", "count": 0},
                      {"name": "", "count": 1}]})"},
      {R"({"inners": [{}, {"name": 1}]})", nullptr,
       "cannot unmarshal number 1 into inners[1].name of type string"},
      {R"({"inners": [1]})", nullptr, "cannot unmarshal number 1 into inners[0] of type object"},
      // Any value passes through as parsed.
      {R"({"raw": {"a": [1, null]}})", R"({"raw": {"a": [1, null]}})"},
      {R"({"raw": null})", "{}"},
  };
  for (const auto& c : cases) {
    const auto got = lenient::read_text<Sample>(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.text << " read as " << shown(*got).dump();
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(changed(*got), json::parse(c.want)) << c.text;
    }
  }
}

// One text is one value: JSON white space alone may stand around it. The
// parser underneath ends a text at a NUL and skips a byte-order mark, so
// neither may slip a second text, or junk, past the reader.
TEST(Lenient, ATextIsOneValueWithWhiteSpaceAroundItAlone) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"the value alone", R"({"text":"a"})", true},
      {"white space after", "{\"text\":\"a\"} \t\r\n \n", true},
      {"white space before", " \t\r\n{\"text\":\"a\"}", true},
      {"a NUL and junk after", "{\"text\":\"a\"}\0junk"s, false},
      {"a NUL and junk after white space", "{\"text\":\"a\"}\n\0 x"s, false},
      {"a NUL alone after", "{\"text\":\"a\"}\0"s, false},
      {"a NUL before", "\0{\"text\":\"a\"}"s, false},
      {"a NUL in a text", "{\"text\":\"a\0b\"}"s, false},
      {"a NUL after null", "null\0[]"s, false},
      {"junk after", R"({"text":"a"}junk)", false},
      {"junk after white space", "{\"text\":\"a\"} \n x", false},
      {"a second value", R"({"text":"a"} {"text":"b"})", false},
      {"a second value without space", R"({"text":"a"}{"text":"b"})", false},
      {"a second null", "null null", false},
      {"a byte-order mark before", "\xEF\xBB\xBF{\"text\":\"a\"}", false},
      {"a byte-order mark after white space", " \xEF\xBB\xBF{\"text\":\"a\"}", false},
      {"a byte-order mark after", "{\"text\":\"a\"}\xEF\xBB\xBF", false},
      {"a form feed after", "{\"text\":\"a\"}\f", false},
      {"a vertical tab after", "{\"text\":\"a\"}\v", false},
      {"a no-break space after", "{\"text\":\"a\"}\xC2\xA0", false},
      {"a line separator after", "{\"text\":\"a\"}\xE2\x80\xA8", false},
      {"an end-of-file mark after", "{\"text\":\"a\"}\x1A", false},
      {"a comment after", R"({"text":"a"} // more)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = lenient::read_text<Sample>(c.text);
    EXPECT_EQ(lenient::parse(c.text).is_discarded(), !c.read);
    if (c.read) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->text, "a");
    } else if (got) {
      ADD_FAILURE() << "read as " << shown(*got).dump();
    } else {
      EXPECT_EQ(got.error().message(), "not a JSON value");
    }
  }
}

// Reading into a record already filled keeps what the text leaves out, and
// a text that is no JSON at all is refused.
TEST(Lenient, ReadIntoKeepsWhatIsNotGiven) {
  Sample s;
  s.text = "before";
  s.i64 = 7;
  ASSERT_TRUE(lenient::read_into(json::parse(R"({"flag": true, "text": null})"), s));
  EXPECT_EQ(s.text, "before");
  EXPECT_EQ(s.i64, 7);
  EXPECT_TRUE(s.flag);
  for (const char* text : {"", "{", "{} {}", "nul"}) {
    EXPECT_FALSE(lenient::read_text<Sample>(text)) << text;
  }
}

}  // namespace
}  // namespace tarnwick::base
