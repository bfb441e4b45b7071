// The link's model calls: four at once, streamed in order, ended by their
// own id, and bodies passed on byte for byte.
#include "agent/link/test/fixture.hpp"

namespace tarnwick::link {
namespace {

TEST_F(LinkTest, InferenceTakesFourCallsStreamsInOrderAndEndsCallsByTheirOwnId) {
  for (const auto* id : {"c1", "c2", "c3", "c4", "x1", "x2"}) s_->gates[id];
  plugs_->Infer = [s = s_](const Context& ctx, const std::string& model, const std::string& body) {
    s->running.enter();
    const auto id = json::parse(body).value("id", "");
    const bool opened = s->gates.count(id) ? s->gates.at(id).wait(ctx) : true;
    s->running.leave();
    return models::Answer{opened ? 200 : 499, json{{"model", model}, {"id", id}}.dump()};
  };
  plugs_->InferStream = [](const Context&, const std::string&, const std::string&,
                           const models::Emit& forward) {
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(forward(R"({"piece": )" + std::to_string(i) + "}"));
    return models::Answer{200, R"({"done" : true})"};
  };
  connect();
  std::size_t from = frames();
  for (int i = 1; i <= 4; ++i) {
    push("infer", R"({"id":"c)" + std::to_string(i) + R"(","model":"m","body":{"id":"c)" +
                      std::to_string(i) + R"("}})");
  }
  ASSERT_TRUE(s_->running.wait(4));
  push("infer", R"({"id":"c5","model":"m","body":{}})");
  EXPECT_EQ(
      body(event("infer_result", from)),
      json::parse(
          R"({"id":"c5","status":429,"body":{"error":{"message":"this machine is answering as many calls as it takes at once","type":"tarnwick_agent"}}})"));
  push("infer_cancel", R"({"id":"c2"})");
  push("infer_cancel", R"({"id":"unknown"})");
  for (const auto* id : {"c1", "c3", "c4"}) s_->gates.at(id).open();
  ASSERT_TRUE(s_->running.wait(0));
  ASSERT_TRUE(standin_.wait_channel(
      device_,
      [&](const auto& s) {
        return std::count_if(s.frames.begin(), s.frames.end(),
                             [](const auto& f) { return f.event == "infer_result"; }) >= 5;
      },
      kWait));
  std::map<std::string, int> status;
  for (const auto& f : sent(from)) {
    if (f.event == "infer_result") status[body(f)["id"]] = body(f)["status"];
  }
  EXPECT_EQ(status, (std::map<std::string, int>{
                        {"c1", 200}, {"c2", 499}, {"c3", 200}, {"c4", 200}, {"c5", 429}}));

  // Streamed: the chunks in order, then the answer; without a stream flag, one answer.
  from = frames();
  push("infer", R"({"id":"s1","model":"m","body":{},"stream":true})");
  const auto answer = event("infer_result", from);
  std::vector<json> chunks;
  for (const auto& f : sent(from)) {
    if (f.event == "infer_chunk" && f.index < answer->index) chunks.push_back(body(f));
    if (f.event == "infer_chunk") {
      EXPECT_LT(f.index, answer->index) << "a chunk after the answer";
    }
  }
  EXPECT_EQ(chunks, (std::vector<json>{json::parse(R"({"id":"s1","data":[{"piece":1}]})"),
                                       json::parse(R"({"id":"s1","data":[{"piece":2}]})"),
                                       json::parse(R"({"id":"s1","data":[{"piece":3}]})")}));
  EXPECT_EQ(body(answer), json::parse(R"({"id":"s1","status":200,"body":{"done":true}})"));

  // Two live calls with one id: the first one's end leaves the second alone.
  from = frames();
  push("infer", R"({"id":"x","model":"first","body":{"id":"x1"}})");
  push("infer", R"({"id":"x","model":"second","body":{"id":"x2"}})");
  ASSERT_TRUE(s_->running.wait(2));
  s_->gates.at("x1").open();
  auto first = event("infer_result", from);
  EXPECT_EQ(body(first)["body"]["model"], "first");
  std::this_thread::sleep_for(50ms);
  s_->gates.at("x2").open();
  auto second = event("infer_result", first->index + 1);
  EXPECT_EQ(body(second)["status"], 200) << "the second call was not cancelled by the first's end";
  EXPECT_EQ(body(second)["body"]["model"], "second");
}

TEST_F(LinkTest, InferenceWithoutAStreamAnswersOnceAndIdsOutOfRangeAreIgnored) {
  plugs_->Infer = [](const Context&, const std::string&, const std::string& body) {
    return models::Answer{200, body};
  };
  connect();
  const std::size_t from = frames();
  push("infer", R"({"id":")" + std::string(65, 'i') + R"(","model":"m","body":{}})");
  push("infer", R"({"id":"","model":"m","body":{}})");
  push("infer", R"({"id":"a","model":"m","body":{"q":  "keep"},"stream":true})");
  const auto answer = event("infer_result", from);
  EXPECT_NE(answer->text.find(R"("body":{"q":  "keep"})"), std::string::npos)
      << "the body passes byte-exact";
  EXPECT_EQ(body(answer), json::parse(R"({"id":"a","status":200,"body":{"q":"keep"}})"));
  std::this_thread::sleep_for(kQuiet);
  for (const auto& f : sent(from)) {
    EXPECT_NE(f.event, "infer_chunk");
    if (f.event == "infer_result") {
      EXPECT_EQ(f.index, answer->index) << "one answer only";
    }
  }
}

}  // namespace
}  // namespace tarnwick::link
