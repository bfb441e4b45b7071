#include "base/rawjson.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::base::rawjson {
namespace {

TEST(RawJSON, ObjectFieldsFollowTheServiceDecoder) {
  using K = Field::Kind;
  const struct {
    std::string raw;
    bool ok;
    std::string id, envelope;
    bool flag;
  } cases[] = {
      {R"({"id":"j1","envelope":{"m": "x" },"stream":true,"other":[1]})", true, "j1",
       R"({"m": "x" })", true},
      {R"({"id":null,"envelope":null})", true, "", "null", false},
      {R"({"id":"a","id":"b"})", true, "b", "", false},
      {"null", true, "", "", false},
      {R"({"id":7})", false, "", "", false},
      {R"({"id":"x","stream":"yes"})", false, "x", "", false},
      {R"(["id","x"])", false, "", "", false},
      {R"({"id":"x")", false, "", "", false},
      // Where the service's decoder differs from a strict parser: texts are
      // decoded lossily, and a duplicate of the wrong type fails even when a
      // later one fits.
      {"{\"id\":\"a\xff\"}", true, "a\xEF\xBF\xBD", "", false},
      {R"({"id":"\ud800x"})", true, "\xEF\xBF\xBDx", "", false},
      {R"({"id":7,"id":"b"})", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string id, envelope;
    bool flag = false;
    EXPECT_EQ(Read(c.raw, {{"id", K::Text, &id},
                           {"envelope", K::Raw, &envelope},
                           {"stream", K::Flag, nullptr, &flag}}),
              c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(envelope, c.envelope);
    EXPECT_EQ(flag, c.flag);
  }
}

}  // namespace
}  // namespace tarnwick::base::rawjson
