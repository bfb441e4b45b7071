#include "desktop/src/shell/call.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/assets.hpp"
#include "desktop/src/shell/params.hpp"
#include "desktop/ui/ui_assets.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::shell {
namespace {

std::string dist_file(const std::string& rel) {
  std::ifstream in(std::string(TARNWICK_BIN_DIR) + "/../desktop/ui/dist" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Assets, ServesEveryBuiltFileAsBuiltAndNothingElse) {
  const auto& table = ui::ui_assets();
  ASSERT_EQ(table.assets.size(), 3u);
  for (const auto& asset : table.assets) {
    const auto served = serve_asset(table, asset.path);
    EXPECT_EQ(served.status, 200) << asset.path;
    EXPECT_EQ(served.body, dist_file(std::string(asset.path))) << asset.path;
  }
  EXPECT_EQ(serve_asset(table, "/").body, dist_file("/index.html"));
  for (const char* path : {"/index.htm", "/../index.html", "/etc/passwd", "//index.html",
                           "/assets/", "", "/INDEX.HTML"}) {
    EXPECT_EQ(serve_asset(table, path).status, 404) << path;
  }
}

// Records what a call answers.
struct Recorder final : Responder {
  std::mutex mu;
  std::vector<std::string> events;
  void message(std::uint64_t channel, std::uint64_t index, std::string json) override {
    std::lock_guard lock(mu);
    events.push_back("m" + std::to_string(channel) + "." + std::to_string(index) + " " + json);
  }
  void answer(bool ok, std::string json,
              std::vector<std::pair<std::uint64_t, std::uint64_t>> sent) override {
    std::lock_guard lock(mu);
    std::string counts;
    for (auto [c, n] : sent) counts += " " + std::to_string(c) + ":" + std::to_string(n);
    events.push_back(std::string(ok ? "ok " : "err ") + json + counts);
  }
};

TEST(Resolver, AnswersOnceAfterEveryChannelMessage) {
  auto rec = std::make_shared<Recorder>();
  {
    auto resolver = std::make_shared<Resolver>(rec);
    Channel a(resolver, 3), b(resolver, 9);
    EXPECT_TRUE(a.send(nlohmann::json("x")));
    EXPECT_TRUE(b.send(nlohmann::json(1)));
    // Records keep their field order on the way to the page, in messages and
    // answers alike.
    a.sink()(nlohmann::ordered_json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}});
    resolver->resolve(nlohmann::ordered_json{{"z", 1}, {"a", 2}});
    resolver->reject_text("late");
    EXPECT_FALSE(a.send(nlohmann::json("after")));
    EXPECT_TRUE(resolver->answered());
  }
  EXPECT_EQ(rec->events, (std::vector<std::string>{"m3.0 \"x\"", "m9.0 1",
                                                   "m3.1 {\"z\":1,\"a\":{\"y\":2,\"b\":3}}",
                                                   "ok {\"z\":1,\"a\":2} 3:2 9:1"}));

  auto dropped = std::make_shared<Recorder>();
  { Resolver r(dropped); }
  EXPECT_EQ(dropped->events,
            (std::vector<std::string>{"err \"the command ended without an answer\""}));

  auto bad = std::make_shared<Recorder>();
  Resolver(bad).resolve(nlohmann::json("caf\xff"));
  EXPECT_EQ(bad->events, (std::vector<std::string>{"ok \"caf\xEF\xBF\xBD\""}))
      << "text that is not UTF-8 reaches the page replaced, never as an exception";
}

class NoApp final : public AppHandle {
 public:
  const config::AppContext& context() const override { std::abort(); }
  States& states() override { return states_; }
  const std::vector<std::string>& args() const override { return args_; }
  const platform::StartAtLogin& start_at_login() const override { std::abort(); }
  void exit(int) override {}
  void show_main_window() override {}
  void hide_main_window() override {}
  States states_;
  std::vector<std::string> args_;
};

struct Outcome {
  std::string error;  // empty when every parameter was taken
  nlohmann::json value;
};

template <class T>
Outcome take(const std::string& args, const char* param = "quorl_id") {
  NoApp app;
  Call call{"cmd", args, std::make_shared<Resolver>(nullptr), {}};
  Params p(call, app);
  T v = p.template arg<T>(param);
  Outcome o{p.error(), nullptr};
  if (p.ok()) {
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      o.value = v ? nlohmann::json(*v) : nlohmann::json();
    } else {
      o.value = v;
    }
  }
  return o;
}

TEST(Params, PageArgumentsAreFoundByTheirCamelCaseKeyAndConvertedStrictly) {
  EXPECT_EQ(camel_key("quorl_id"), "quorlId");
  EXPECT_EQ(camel_key("display_name"), "displayName");
  EXPECT_EQ(camel_key("on"), "on");

  EXPECT_EQ(take<std::string>(R"({"quorlId":"q1"})").value, "q1");
  EXPECT_EQ(take<std::string>(R"({"quorl_id":"q1"})").error,
            "invalid args `quorlId` for command `cmd`: missing required key quorlId");
  EXPECT_EQ(take<std::string>(R"({"quorlId":5})").error,
            "invalid args `quorlId` for command `cmd`: expected a string, got a number");
  EXPECT_EQ(take<bool>(R"({"on":true})", "on").value, true);
  EXPECT_EQ(take<bool>(R"({"on":"true"})", "on").error,
            "invalid args `on` for command `cmd`: expected a boolean, got a string");
  EXPECT_EQ(take<bool>(R"({"on":null})", "on").error,
            "invalid args `on` for command `cmd`: expected a boolean, got null");
  EXPECT_EQ(take<std::uint32_t>(R"({"count":4294967295})", "count").value, 4294967295u);
  EXPECT_NE(take<std::uint32_t>(R"({"count":4294967296})", "count").error, "");
  EXPECT_NE(take<std::uint32_t>(R"({"count":-1})", "count").error, "");
  EXPECT_NE(take<std::uint32_t>(R"({"count":1.5})", "count").error, "");
  EXPECT_EQ(take<std::int64_t>(R"({"count":-1})", "count").value, -1);
  EXPECT_EQ(take<nlohmann::json>(R"({"rules":null})", "rules").value, nullptr);
  EXPECT_NE(take<nlohmann::json>(R"({})", "rules").error, "");
  EXPECT_EQ(take<std::optional<std::string>>(R"({})", "guest").value, nullptr);
  EXPECT_EQ(take<std::optional<std::string>>(R"({"guest":null})", "guest").value, nullptr);
  EXPECT_NE(take<std::optional<std::string>>(R"({"guest":1})", "guest").error, "");

  for (const std::string& whole :
       {std::string("[]"), std::string("{"), std::string("{\"a\":\"\xff\"}"),
        std::string(130, '[') + std::string(130, ']'),
        "{\"a\":\"" + std::string(kMaxArgsBytes, 'x') + "\"}"}) {
    EXPECT_TRUE(take<std::string>(whole).error.starts_with("invalid args for command `cmd`: "))
        << whole.substr(0, 20);
  }
  EXPECT_EQ(take<nlohmann::json>(
                "{\"rules\":" + std::string(120, '[') + std::string(120, ']') + "}", "rules")
                .error,
            "");
}

TEST(Params, TheFirstParameterThatCannotBeTakenIsTheError) {
  NoApp app;
  app.states_.manage(std::make_shared<int>(7));
  auto rec = std::make_shared<Recorder>();
  Call call{"cmd",
            R"({"on":1,"pieces":{"__TARNWICK_CHANNEL__":4}})",
            std::make_shared<Resolver>(rec),
            {}};
  Params p(call, app);
  EXPECT_EQ(*p.state<int>("number"), 7);
  EXPECT_EQ(p.channel("pieces").id(), 4u);
  EXPECT_FALSE(p.state<double>("settings"));
  p.arg<bool>("on");
  EXPECT_EQ(p.error(), "state not managed for field `settings` on command `cmd`");
  EXPECT_TRUE(p.refuse());
  EXPECT_EQ(rec->events.size(), 1u);

  Call bad{
      "cmd", R"({"pieces":{"__TARNWICK_CHANNEL__":"4"}})", std::make_shared<Resolver>(nullptr), {}};
  Params q(bad, app);
  q.channel("pieces");
  EXPECT_EQ(q.error(),
            "invalid args `pieces` for command `cmd`: expected a channel, got an object");
}

TEST(Policy, TheGlobalHashJoinsDefaultSrc) {
  EXPECT_EQ(page_policy("default-src 'self'; img-src 'self'", "'sha256-x'"),
            "default-src 'self' 'sha256-x'; img-src 'self'");
  EXPECT_EQ(page_policy("img-src 'self'", "'h'"), "default-src 'self' 'h'; img-src 'self'");
  EXPECT_EQ(page_policy("default-src 'self'", ""), "default-src 'self'");
  const auto hash = ui::ui_assets().csp_hash;
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='"));
}

TEST(Policy, OnlyTheApplicationsOriginIsItsOwn) {
  const std::pair<const char*, bool> cases[] = {
      {"tarnwick://localhost/index.html", true}, {"tarnwick://localhost", true},
      {"tarnwick://localhost/?a", true},         {"tarnwick://localhost#x", true},
      {"tarnwick://localhost.evil/", false},     {"tarnwick://localhost@evil/", false},
      {"tarnwick://localhost:80/", false},       {"tarnwick://other/", false},
      {"TARNWICK://LOCALHOST/", false},          {"http://localhost/", false},
      {"file:///etc/hostname", false},           {"about:blank", false},
  };
  for (const auto& [uri, own] : cases) EXPECT_EQ(is_app_uri(uri), own) << uri;
}

// A GPU counts only through a render node: a card node alone (a display
// without a renderer) or a render node's name as a folder elsewhere does not.
TEST(RenderNode, OnlyARenderNodeInTheFolderCounts) {
  const tarnwick::testing::TempDir temp;
  const std::filesystem::path root(temp.path());
  const struct {
    const char* name;
    std::vector<std::string> entries;  // a trailing "/" makes a folder
    bool has;
  } cases[] = {
      {"no entries", {}, false},
      {"a card only", {"card0"}, false},
      {"a card and a render node", {"card0", "renderD128"}, true},
      {"a render node only", {"renderD129"}, true},
      {"the name deeper down", {"by-path/", "by-path/renderD128"}, false},
  };
  for (const auto& c : cases) {
    const auto dir = root / c.name;
    std::filesystem::create_directories(dir);
    for (const auto& e : c.entries) {
      if (e.ends_with('/')) {
        std::filesystem::create_directories(dir / e);
      } else {
        std::ofstream(dir / e) << "";
      }
    }
    EXPECT_EQ(has_render_node(dir.string()), c.has) << c.name;
  }
  EXPECT_FALSE(has_render_node((root / "missing").string()));
}

}  // namespace
}  // namespace tarnwick::desktop::shell
