// What the link computes without a peer: frames, the address, hiding the token, and the
// payloads read from and written to the service.
#include "agent/link/frame.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/link/address.hpp"
#include "agent/link/detail/payload.hpp"
#include "base/rawjson.hpp"

namespace tarnwick::link {
namespace {

using nlohmann::json;

TEST(Frame, WritesReferencesAsTextOrNullAndThePayloadAsGiven) {
  const struct {
    Frame frame;
    std::string want;
  } cases[] = {
      {{"", "", "phoenix", "heartbeat", ""}, R"([null,null,"phoenix","heartbeat",{}])"},
      {{"1", "1", "device:d-1", "phx_join", "{}"}, R"(["1","1","device:d-1","phx_join",{}])"},
      {{"1", "12", "device:x", "infer_result", R"({"id":"a",  "body": [1, 2]})"},
       R"(["1","12","device:x","infer_result",{"id":"a",  "body": [1, 2]}])"},
      {{"", "3", "t\"q\\\n\x01", "", "null"}, R"([null,"3","t\"q\\\n\u0001","",null])"},
      {{"", "", "bad\xff", "e", "{}"}, "[null,null,\"bad\\ufffd\",\"e\",{}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalJSON(c.frame), c.want);
    EXPECT_TRUE(base::rawjson::Valid(MarshalJSON(c.frame)));
  }
}

TEST(Frame, ReadsArraysLenientlyAndKeepsThePayloadByteExact) {
  const struct {
    std::string message;
    std::optional<Frame> want;
  } cases[] = {
      {R"(["1","7","device:d","task",{"id" : "t1", "input":{"b":1.50,"a":"\u00e9"}}])",
       Frame{"1", "7", "device:d", "task", R"({"id" : "t1", "input":{"b":1.50,"a":"\u00e9"}})"}},
      {R"( [ 1 , 7 , "phoenix" , "phx_reply" , {"status":"ok"} ] )",
       Frame{"", "", "phoenix", "phx_reply", R"({"status":"ok"})"}},
      {R"([null,"2","t","e"])", Frame{"", "2", "t", "e", ""}},
      {R"([])", Frame{}},
      {R"(["1","2","t","e",[1],"extra",{"x":[]}])", Frame{"1", "2", "t", "e", "[1]"}},
      {R"(["a\ud83d\ude00\u0041","b\ud800","t","e",0])", Frame{"a\xf0\x9f\x98\x80"
                                                               "A",
                                                               "b\xef\xbf\xbd", "t", "e", "0"}},
      {R"({"topic":"device:d","event":"task"})", std::nullopt},
      {R"(["1","2","t","e",{}] trailing)", std::nullopt},
      {R"(["1","2","t","e",{]])", std::nullopt},
      {R"(["1","2","t","e",01])", std::nullopt},
      {R"(["1","2","t","e","tab	inside"])", std::nullopt},
      {"", std::nullopt},
      {"42", std::nullopt},
      {std::string(20000, '[') + std::string(20000, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    const auto got = UnmarshalJSON(c.message);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->JoinRef, c.want->JoinRef);
    EXPECT_EQ(got->Ref, c.want->Ref);
    EXPECT_EQ(got->Topic, c.want->Topic);
    EXPECT_EQ(got->Event, c.want->Event);
    EXPECT_EQ(got->Payload, c.want->Payload);
  }
  // Deep but allowed nesting is still a frame, without exhausting the stack.
  const std::string deep =
      R"(["1","2","t","e",)" + std::string(5000, '[') + std::string(5000, ']') + "]";
  ASSERT_TRUE(UnmarshalJSON(deep));
  EXPECT_EQ(UnmarshalJSON(deep)->Payload.size(), 10000u);
}

TEST(Address, BuildsTheWebSocketAddressOrSaysWhyNot) {
  const struct {
    std::string server;
    std::string want;  // the address, or the error
    bool ok;
  } cases[] = {
      {"https://tarnwick.example",
       "wss://tarnwick.example/device/websocket?token=twd_a%2Bb+c&vsn=2.0.0", true},
      {"https://tarnwick.example/some/path///",
       "wss://tarnwick.example/device/websocket?token=twd_a%2Bb+c&vsn=2.0.0", true},
      {"HTTP://user:pw@127.0.0.1:4000/x?y=1#frag",
       "ws://user:pw@127.0.0.1:4000/device/websocket?token=twd_a%2Bb+c&vsn=2.0.0", true},
      {"http://[::1]:80", "ws://[::1]:80/device/websocket?token=twd_a%2Bb+c&vsn=2.0.0", true},
      {"ftp://host", "server address \"ftp://host\" is not an http(s) address", false},
      {"//host", "server address \"//host\" is not an http(s) address", false},
      {"https://", "server address \"https://\" is not valid", false},
      {"host.example", "server address \"host.example\" is not valid", false},
      {"https://ho st", "server address \"https://ho st\" is not valid", false},
      {"https://host\\evil", "server address \"https://host\\\\evil\" is not valid", false},
      {"https://host\r\n", "server address \"https://host\\r\\n\" is not valid", false},
      {"https:<", "server address \"https:<\" is not valid", false},
      {"h:{", "server address \"h:{\" is not valid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const auto got = SocketURL(c.server, "twd_a+b c");
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(Address, RedactHidesThePlainAndTheEscapedToken) {
  const std::string token = "twd_s3cr/t+x";
  const auto url = *SocketURL("http://127.0.0.1:1", token);
  const base::Error cause("dial " + url + ": refused (token " + token + ")");
  const auto hidden = Redact(cause, token);
  EXPECT_EQ(
      hidden.message(),
      "dial ws://127.0.0.1:1/device/websocket?token=[token]&vsn=2.0.0: refused (token [token])");
  EXPECT_FALSE(base::is(hidden, cause)) << "a new plain error takes its place";
  EXPECT_TRUE(Redact(cause, "").same(cause));
}

TEST(Payload, RepliesKeepWhatCanBeRead) {
  auto r = payload::ReadReply(
      R"({"status":"ok","response":{"heartbeat_sec":15,"approval":"approved","reconcile":true,)"
      R"("tasks":[{"id":"t1","workload":"cpu-hash@1","input":{"n":1}},"odd",{"id":5}],)"
      R"("drop":["t1",null,3],"job":  null ,"manifest_key":"ab12","retry_ms":90000,"reason":"x"}})");
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.HeartbeatSec, 15);
  EXPECT_EQ(r.Approval, "approved");
  EXPECT_TRUE(r.Reconcile);
  ASSERT_EQ(r.Tasks.size(), 3u);
  EXPECT_EQ(r.Tasks[0].ID, "t1");
  EXPECT_EQ(r.Tasks[0].Input, R"({"n":1})");
  EXPECT_EQ(r.Tasks[1].ID, "");
  EXPECT_EQ(r.Tasks[2].ID, "");
  EXPECT_EQ(r.Drop, (std::vector<std::string>{"t1", "", ""}));
  EXPECT_EQ(r.Job, "null");
  EXPECT_EQ(r.ManifestKey, "ab12");
  EXPECT_EQ(r.RetryMs, 90000);
  EXPECT_EQ(r.Reason, "x");

  // Wrong types leave their fields empty and the rest stands.
  r = payload::ReadReply(
      R"({"status":1,"response":{"heartbeat_sec":"15","approval":2,"reason":"why","retry_ms":1.5,"tasks":{}}})");
  EXPECT_EQ(r.Status, "");
  EXPECT_EQ(r.HeartbeatSec, 0);
  EXPECT_EQ(r.Approval, "");
  EXPECT_EQ(r.Reason, "why");
  EXPECT_EQ(r.RetryMs, 0);
  EXPECT_TRUE(r.Tasks.empty());
  r = payload::ReadReply(R"({"status":"ok","response":"none"})");
  EXPECT_EQ(r.Status, "ok");
  r = payload::ReadReply(R"({"status":"ok",)");
  EXPECT_EQ(r.Status, "") << "broken JSON gives nothing";
  r = payload::ReadReply(R"({"status":"ok","response":{"heartbeat_sec":99999999999999999999}})");
  EXPECT_EQ(r.HeartbeatSec, 0);
}

TEST(Payload, ReadingsCarryTheKeysTheirValuesAllow) {
  const std::vector<std::string> names = {"cpu-hash@1", "gpu-bench@1"};
  const struct {
    Readings r;
    std::vector<std::string> workloads;
    bool jobs;
    std::string want;
  } cases[] = {
      {{.State = "idle"}, {}, false, R"({"can_run_jobs":false,"state":"idle","workloads":[]})"},
      {{.State = "running",
        .SharePct = 40,
        .GPUs = std::vector<GPUReading>{{.UtilPct = 97.5,
                                         .MemoryUsedMB = 1024,
                                         .MemoryTotalMB = 24576,
                                         .TemperatureC = 71,
                                         .PowerW = 250.25},
                                        {}},
        .NetRxKbps = 12.5},
       names,
       true,
       R"({"can_run_jobs":true,"gpus":[{"util_pct":97.5,"memory_used_mb":1024,"memory_total_mb":24576,)"
       R"("temperature_c":71,"power_w":250.25},{"util_pct":null,"memory_used_mb":null,)"
       R"("memory_total_mb":null,"temperature_c":null,"power_w":null}],"power_w":null,"share_pct":40,)"
       R"("state":"running","workloads":["cpu-hash@1","gpu-bench@1"]})"},
      {{.State = "paused",
        .GPUs = std::vector<GPUReading>{},
        .PowerW = 1e21,
        .NetRxKbps = 0.000000125,
        .NetTxKbps = 3},
       {},
       false,
       R"({"can_run_jobs":false,"gpus":[],"net_rx_kbps":1.25e-7,"net_tx_kbps":3,"power_w":1e+21,"state":"paused","workloads":[]})"},
  };
  for (const auto& c : cases) {
    const auto got = payload::WriteReadings(c.r, c.workloads, c.jobs);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(json::accept(got));
  }
}

TEST(Payload, AnswersAreWrittenInTheirOrder) {
  EXPECT_EQ(payload::TaskReject("t1", "this agent cannot run it now"),
            R"({"reason":"this agent cannot run it now","task_id":"t1"})");
  EXPECT_EQ(payload::TaskResult("t1", json{{"z", 1}, {"a", "\xff"}}),
            "{\"result\":{\"a\":\"\xef\xbf\xbd\",\"z\":1},\"task_id\":\"t1\"}");
  EXPECT_EQ(payload::Reconcile({}), R"({"tasks":[]})");
  EXPECT_EQ(payload::ModelResult("m1", std::nullopt), R"({"id":"m1","ok":true})");
  EXPECT_EQ(payload::ModelResult("m1", "no_runtime"),
            R"({"error":"no_runtime","id":"m1","ok":false})");
  EXPECT_EQ(*payload::InferChunk("c", R"({"choices": []})"),
            R"({"id":"c","data":[{"choices": []}]})");
  EXPECT_EQ(*payload::InferResult("c", 200, ""), R"({"id":"c","status":200,"body":null})");
  EXPECT_FALSE(payload::InferResult("c", 200, "{oops"));
  EXPECT_FALSE(payload::InferChunk("c", ""));
  EXPECT_EQ(payload::ChatError("busy"), R"({"error":{"type":"tarnwick_agent","message":"busy"}})");
}

}  // namespace
}  // namespace tarnwick::link
