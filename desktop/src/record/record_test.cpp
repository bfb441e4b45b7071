#include "desktop/src/record/record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "desktop/src/api/account.hpp"

namespace tarnwick::desktop::record {
namespace {

struct Inner {
  std::string name;
  std::optional<std::uint32_t> count;

  static constexpr auto fields() {
    return table("Inner", required("name", &Inner::name), optional("count", &Inner::count));
  }
};

struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::optional<Inner> inner;
  std::uint16_t port = 8080;
  std::int64_t amount = 0;
  std::uint32_t small = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  nlohmann::json extra;

  static constexpr auto fields() {
    return table("Sample", required("id", &Sample::id), optional("note", &Sample::note),
                 optional("inner", &Sample::inner), defaulted("port", &Sample::port),
                 defaulted("amount", &Sample::amount), defaulted("small", &Sample::small),
                 defaulted("ratio", &Sample::ratio), defaulted("tags", &Sample::tags),
                 defaulted("extra", &Sample::extra));
  }
};

// A record every one of whose fields has a default, none included.
struct Open {
  std::string id;
  std::optional<std::string> note;
  std::optional<Inner> inner;

  static constexpr auto fields() {
    return table("Open", required("id", &Open::id), optional("note", &Open::note),
                 optional("inner", &Open::inner))
        .optional_tail();
  }
};

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Record, ReadsGoodDocuments) {
  const std::string bom_free_space = " \t\r\n";
  const struct {
    std::string text;
    std::string want;  // the record written back
  } cases[] = {
      {R"({"id":"a"})",
       R"({"id":"a","note":null,"inner":null,"port":8080,"amount":0,"small":0,"ratio":0.0,"tags":[],"extra":null})"},
      // JSON white space around the value; keys matched after their escapes.
      {bom_free_space + R"({"i\u0064":"a"})" + bom_free_space,
       R"({"id":"a","note":null,"inner":null,"port":8080,"amount":0,"small":0,"ratio":0.0,"tags":[],"extra":null})"},
      // Unnamed keys are skipped whatever they hold, also when repeated.
      {R"({"x":{"deep":[1,{"y":null}]},"x":2,"id":"a","ID":5})",
       R"({"id":"a","note":null,"inner":null,"port":8080,"amount":0,"small":0,"ratio":0.0,"tags":[],"extra":null})"},
      {R"({"id":"a","note":null,"inner":{"name":"n"},"port":65535,"amount":-9223372036854775808,"small":4294967295,"ratio":1e3,"tags":["t","u"]})",
       R"({"id":"a","note":null,"inner":{"name":"n","count":null},"port":65535,"amount":-9223372036854775808,"small":4294967295,"ratio":1000.0,"tags":["t","u"],"extra":null})"},
      {R"({"id":"a","port":-0,"ratio":2,"inner":["n",7]})",
       R"({"id":"a","note":null,"inner":{"name":"n","count":7},"port":0,"amount":0,"small":0,"ratio":2.0,"tags":[],"extra":null})"},
      // The array form; trailing defaulted fields may be left out.
      {R"(["a","n",null,1,2,3,0.5,["t"],{"k":1}])",
       R"({"id":"a","note":"n","inner":null,"port":1,"amount":2,"small":3,"ratio":0.5,"tags":["t"],"extra":{"k":1}})"},
      {R"(["a",null,null])",
       R"({"id":"a","note":null,"inner":null,"port":8080,"amount":0,"small":0,"ratio":0.0,"tags":[],"extra":null})"},
      // 128 levels deep is still read.
      {R"({"id":"a","extra":)" + nested(127) + "}",
       R"({"id":"a","note":null,"inner":null,"port":8080,"amount":0,"small":0,"ratio":0.0,"tags":[],"extra":)" +
           nested(127) + "}"},
  };
  for (const auto& c : cases) {
    auto got = read<Sample>(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(write_text(*got), c.want) << c.text;
  }
}

TEST(Record, RefusesBadDocuments) {
  const std::string cases[] = {
      // Named keys twice, missing, null where not optional, case counts.
      R"({"id":"a","id":"b"})",
      R"({"id":"a","note":"x","note":null})",
      R"({"note":"x"})",
      R"({"ID":"a"})",
      R"({"id":null})",
      R"({"id":"a","port":null})",
      R"({"id":"a","tags":null})",
      // Widths, signs, fractions and exponents.
      R"({"id":"a","port":65536})",
      R"({"id":"a","port":-1})",
      R"({"id":"a","port":1.0})",
      R"({"id":"a","port":1e2})",
      R"({"id":"a","amount":9223372036854775808})",
      R"({"id":"a","amount":-9223372036854775809})",
      R"({"id":"a","small":4294967296})",
      R"({"id":"a","inner":{"name":"n","count":-1}})",
      // No conversions.
      R"({"id":1})",
      R"({"id":"a","ratio":"1"})",
      R"({"id":"a","tags":"t"})",
      R"({"id":"a","tags":[null]})",
      R"({"id":"a","tags":[1]})",
      R"({"id":"a","inner":"n"})",
      // The array form: too few values, too many, null for a defaulted one.
      R"(["a",null])",
      R"({"id":"a","inner":["n"]})",
      R"({"id":"a","inner":["n",1,2]})",
      R"(["a",null,null,1,2,3,0.5,[],{},5])",
      R"(["a",null,null,null])",
      R"([])",
      // Not exactly one JSON value.
      "",
      " ",
      "null",
      R"("a")",
      R"({"id":"a"} x)",
      R"({"id":"a"}{})",
      std::string(R"({"id":"a"})") + '\0',
      std::string(R"({"id":"a")") + '\0' + "}",
      "\xEF\xBB\xBF"
      R"({"id":"a"})",
      "\xC2\xA0"
      R"({"id":"a"})",
      R"({"id":"a",})",
      R"({'id':'a'})",
      R"({"id":"a","ratio":NaN})",
      R"({"id":"a","amount":+1})",
      R"({"id":"a","amount":01})",
      "{\"id\":\"\xFF\"}",
      "{\"id\":\"a\",\"x\":\"\xC3\"}",
      "{\"id\":\"a\tb\"}",
      // 129 levels, also under a key that is skipped.
      R"({"id":"a","extra":)" + nested(128) + "}",
      R"({"id":"a","x":)" + nested(128) + "}",
  };
  for (const auto& text : cases) {
    auto got = read<Sample>(text);
    EXPECT_FALSE(got) << text;
  }
}

TEST(Record, PassThroughIsWrittenCompactWithSortedKeys) {
  auto got = read<Sample>(
      R"({"id":"a","extra":{"b":1,"a":[{"d":1,"c":2.5}],"b":2,"big":18446744073709551615,"neg":-1,"z":null}})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(dump(write(got->extra)),
            R"({"a":[{"c":2.5,"d":1}],"b":2,"big":18446744073709551615,"neg":-1,"z":null})");
}

TEST(Record, ReasonsNameTheRecordAndTheField) {
  auto got = read<Sample>(R"({"id":"a","inner":{"name":5}})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Sample: inner: Inner: name: expected a string, found a number");
  EXPECT_EQ(read<Sample>(R"({"id":"a","id":"a"})").error().message(),
            "Sample: the key \"id\" is given twice");
}

// A table with its own wording: the texts name the key, no place is put in
// front, a record it holds shares the wording, and arrays may be refused.
constexpr Wording kTerse{.boolean = "{0}: yes or no, not {1}",
                         .text = "{0}: a text, not {1}",
                         .whole = "{0}: a count, not {1}",
                         .below = "{0}: below zero",
                         .above = "{0}: at most {2}",
                         .missing = "{0} is missing",
                         .repeated = "{0} twice",
                         .not_record = "not a box",
                         .too_many = "too many",
                         .too_few = "too few",
                         .arrays = false};

struct Box {
  std::string label;
  std::uint8_t size = 0;
  bool open = false;
  std::optional<Inner> inner;

  static constexpr auto fields() {
    return table("Box", required("label", &Box::label), defaulted("size", &Box::size),
                 defaulted("open", &Box::open), optional("inner", &Box::inner))
        .worded(kTerse);
  }
};

TEST(Record, AWordedTableUsesItsOwnTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"size":1})", "label is missing"},
      {R"({"label":"a","label":"b"})", "label twice"},
      {R"({"label":7})", "label: a text, not a number"},
      {R"({"label":null})", "label: a text, not null"},
      {R"({"label":"a","size":-1})", "size: below zero"},
      {R"({"label":"a","size":256})", "size: at most 255"},
      {R"({"label":"a","size":1.5})", "size: a count, not a number"},
      {R"({"label":"a","open":"no"})", "open: yes or no, not a string"},
      {R"({"label":"a","inner":{"name":1}})", "name: a text, not a number"},
      {R"(["a"])", "not a box"},
      {R"("a")", "not a box"},
  };
  for (const auto& [text, reason] : cases) {
    auto got = read<Box>(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), reason) << text;
  }
  EXPECT_TRUE(read<Box>(R"({"label":"a","size":255,"inner":null})"));
  // Outside any table the wording given to the read applies.
  EXPECT_EQ(read_parsed<bool>(nlohmann::json("x"), &kTerse).error().message(),
            ": yes or no, not a string");
  EXPECT_EQ(read_parsed<bool>(nlohmann::json("x")).error().message(),
            "expected true or false, found a string");
}

TEST(Record, ParsedValuesFollowTheSameRules) {
  using nlohmann::json;
  auto ok = read_parsed<Inner>(json{{"name", "n"}, {"count", 3}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count, 3u);
  EXPECT_FALSE(read_parsed<Inner>(json{{"name", "n"}, {"count", -3}}));
  EXPECT_FALSE(read_parsed<Inner>(json{{"name", "n"}, {"count", 3.0}}));
  EXPECT_FALSE(read_parsed<Inner>(json{{"name", "\xFF"}}));
  EXPECT_FALSE(read_parsed<Inner>(json::array({"n"})));
  json deep = json::array();
  for (int i = 0; i < 200; ++i) deep = json::array({deep});
  EXPECT_FALSE(read_parsed<nlohmann::json>(deep));
}

TEST(Record, TopLevelValueKinds) {
  EXPECT_TRUE(read<nlohmann::json>("null"));
  EXPECT_TRUE(read<std::optional<Inner>>("null"));
  EXPECT_FALSE(read<Inner>("null"));
  auto list = read<std::vector<Inner>>(R"([{"name":"a"},["b",1]])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].name, "b");
  EXPECT_FALSE(read<std::vector<Inner>>(R"([{"name":"a"},null])"));
}

TEST(Record, AccountsAndErrorBodies) {
  using api::Account;
  using api::ErrorBody;
  auto sparse = read<Account>(R"({"id":"acc-1"})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(write_text(*sparse),
            R"({"id":"acc-1","email":null,"display_name":null,"confirmed":false})");
  EXPECT_FALSE(read<Account>(R"({"id":"acc-1","confirmed":null})"));
  EXPECT_FALSE(read<Account>(R"({"email":"a@b"})"));
  auto both = read<ErrorBody>(R"(["rate_limited",90000])");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->error, "rate_limited");
  EXPECT_EQ(both->retry_ms, 90000u);
  EXPECT_FALSE(read<ErrorBody>(R"(["rate_limited"])"));
}

TEST(Record, AnOpenTailLetsTheArrayEndBeforeOptionalFields) {
  const std::pair<std::string, std::string> good[] = {
      {R"(["a"])", R"({"id":"a","note":null,"inner":null})"},
      {R"(["a","n"])", R"({"id":"a","note":"n","inner":null})"},
      {R"(["a",null,["x",3]])", R"({"id":"a","note":null,"inner":{"name":"x","count":3}})"},
  };
  for (const auto& [text, want] : good) {
    auto got = read<Open>(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(write_text(*got), want);
  }
  // The required field still counts, nothing extra is taken, and a record
  // held inside keeps its own rule.
  for (const char* text : {"[]", R"(["a",null,null,1])", R"(["a",null,["x"]])", R"([null])"}) {
    EXPECT_FALSE(read<Open>(text)) << text;
  }
}

}  // namespace
}  // namespace tarnwick::desktop::record
