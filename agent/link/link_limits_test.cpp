// The service takes messages of at most 1 MiB and closes the connection over
// a longer one, ending every task, job and call on it: whatever the link is
// given to send, by the rest of the agent or by a peer, goes in a frame that
// fits, or is answered by one that does.
#include <fmt/format.h>

#include "agent/link/test/fixture.hpp"

namespace tarnwick::link {
namespace {

constexpr std::size_t kLimit = std::size_t{1} << 20;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(LinkTest, ReportsAndReadingsTooLargeForOneMessageLeaveTheSessionUp) {
  const std::string inspect = json{{"pad", std::string(kLimit, 'i')}}.dump();
  const std::string models = json::array({{{"name", std::string(kLimit, 'm')}}}).dump();
  plugs_->Inspect = [inspect](const Context&) { return inspect; };
  plugs_->Models = [models] { return models; };
  plugs_->Readings = [] {
    link::Readings r{.State = "idle"};
    r.GPUs.emplace(20000, GPUReading{1, 2, 3, 4, 5});
    r.PowerW = 100;
    return r;
  };
  connect();
  EXPECT_TRUE(log_.wait(
      fmt::format("could not send the inspect report: its {} bytes are more than the server takes",
                  inspect.size())));
  EXPECT_TRUE(log_.wait(
      fmt::format("could not send the models report: its {} bytes are more than the server takes",
                  models.size())));
  const auto readings = event("heartbeat");
  ASSERT_TRUE(readings);
  EXPECT_LE(readings->text.size(), kLimit);
  const json r = body(readings);
  ASSERT_TRUE(r["gpus"].is_array()) << "the cards that fit still go";
  const std::size_t sent_cards = r["gpus"].size();
  EXPECT_GT(sent_cards, 0u);
  EXPECT_LT(sent_cards, 20000u);
  EXPECT_EQ(r["gpus"][0], json::parse(R"({"util_pct":1,"memory_used_mb":2,"memory_total_mb":3,
                                          "temperature_c":4,"power_w":5})"));
  EXPECT_EQ(r["power_w"], 100);
  EXPECT_TRUE(log_.wait(
      fmt::format("the readings name 20000 cards, more than the server takes: sending the first {}",
                  sent_cards)));
  settle();
  EXPECT_EQ(standin_.channel(device_).connections, 1u) << "the link was cut";
  EXPECT_EQ(log_.count("was not sent"), 0u) << "every sender had its own answer";
}

TEST_F(LinkTest, AnswersTooLargeForOneMessageGetAnAnswerThatFits) {
  const std::string long_error = repeat("é", kLimit);
  const std::string cut_error = repeat("é", 100);  // 200 bytes, on a character boundary
  plugs_->Workloads["big-result@1"] = [](const Context&, const std::string&) -> base::Result<json> {
    return json{{"digest", std::string(kLimit, 'd')}};
  };
  plugs_->Workloads["long-error@1"] = [long_error](const Context&,
                                                   const std::string&) -> base::Result<json> {
    return base::fail(long_error);
  };
  plugs_->ModelOrder = [long_error](const std::string&, const std::string&) -> base::Status {
    return base::fail(long_error);
  };
  // A whole answer of exactly 1 MiB: as much as the relay lets through.
  plugs_->Infer = [](const Context&, const std::string&, const std::string&) {
    return models::Answer{200, R"({"pad":")" + std::string(kLimit - 10, 'p') + R"("})"};
  };
  const std::string not_sent_on =
      R"({"error":{"type":"tarnwick_agent","message":"the answer could not be sent on"}})";
  plugs_->InferStream = [s = s_, not_sent_on](const Context&, const std::string&,
                                              const std::string&, const models::Emit& forward) {
    s->note(forward(R"({"n":1})") ? "small sent" : "small refused");
    s->note(forward(json{{"pad", std::string(kLimit, 'p')}}.dump()) ? "big sent" : "big refused");
    return models::Answer{502, not_sent_on};
  };
  connect();

  struct Case {
    std::string event, payload;  // pushed
    std::string answer;          // the event that answers it
    json body;
  };
  const std::vector<Case> cases = {
      {"task",
       R"({"id":"t1","workload":"big-result@1"})",
       "task_reject",
       {{"reason", "the task's result is larger than 1 MB"}, {"task_id", "t1"}}},
      {"task",
       R"({"id":"t2","workload":"long-error@1"})",
       "task_reject",
       {{"reason", cut_error}, {"task_id", "t2"}}},
      {"model_install",
       R"({"id":"m1","order":{}})",
       "model_result",
       {{"error", cut_error}, {"id", "m1"}, {"ok", false}}},
      {"infer",
       R"({"id":"i1","model":"m","body":{}})",
       "infer_result",
       {{"id", "i1"}, {"status", 502}, {"body", json::parse(R"({"error":{"type":"tarnwick_agent",
                                "message":"the model server's answer is larger than 1 MB"}})")}}},
      {"infer",
       R"({"id":"i2","model":"m","body":{},"stream":true})",
       "infer_result",
       {{"id", "i2"}, {"status", 502}, {"body", json::parse(not_sent_on)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::size_t from = frames();
    push(c.event, c.payload);
    const auto answer = event(c.answer, from);
    ASSERT_TRUE(answer) << "no answer; the link was cut";
    EXPECT_EQ(body(answer), c.body);
  }
  EXPECT_TRUE(log_.wait("task t1: its result of "));
  EXPECT_TRUE(log_.wait("the answer to call i1 is 1048576 bytes, more than the server takes"));
  EXPECT_EQ(s_->notes(), (std::vector<std::string>{"small sent", "big refused"}));
  std::vector<json> chunks;
  for (const auto& f : sent()) {
    if (f.event == "infer_chunk") chunks.push_back(body(f));
  }
  EXPECT_EQ(chunks, std::vector<json>{json::parse(R"({"id":"i2","data":[{"n":1}]})")});

  // A task whose id leaves no room to answer it is not run: nothing it gave
  // could reach the service.
  const std::string head =
      R"([null,null,"device:)" + device_ + R"(","task",{"workload":"big-result@1","id":")";
  const std::string tail = R"("}])";
  const std::size_t id_size = kLimit - 8 - head.size() - tail.size();
  const std::size_t from = frames();
  ASSERT_TRUE(standin_.send_raw(device_, head + std::string(id_size, 't') + tail));
  EXPECT_TRUE(log_.wait(fmt::format(
      "a task arrived whose id of {} bytes is too long to answer: it was not run", id_size)));
  settle();
  for (const auto& f : sent(from)) {
    EXPECT_NE(f.event, "task_reject");
    EXPECT_NE(f.event, "task_result");
  }
  EXPECT_EQ(log_.count("running task"), 2u);

  EXPECT_EQ(standin_.channel(device_).connections, 1u) << "the link was cut";
  EXPECT_EQ(log_.count("was not sent"), 0u) << "every sender had its own answer";
}

}  // namespace
}  // namespace tarnwick::link
