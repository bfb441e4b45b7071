// Hosted models on the real local runtime (llama.cpp's llama-server, built by
// scripts/setup-runtime) with a tiny random model, answering the service's
// calls through the link over the device session: ready, whole and streamed,
// not ready while downloading, a lost key, the owner's pause, and a second
// real runtime as an owner's own server.
#include <fcntl.h>
#include <gmock/gmock.h>

#include <filesystem>

#include "agent/cmd/tarnwick-agent/inference_port.hpp"
#include "agent/cmd/tarnwick-agent/models_port.hpp"
#include "agent/link/test/fixture.hpp"
#include "agent/modelhost/test/fixture.hpp"
#include "base/child.hpp"
#include "base/http.hpp"
#include "base/text.hpp"
#include "testing/modelstore/tiny_model.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::modelhost {
namespace {

using agentcmd::InferencePort;
using agentcmd::ModelsPort;
using link::LinkTest;

using testing::modelstore::Tiny;

bool healthy(int port) {
  const base::http::Client client(base::http::Options{.timeout = std::chrono::seconds(3)});
  const auto got =
      client.send(Context::background(), {.url = fmt::format("http://127.0.0.1:{}/health", port)});
  return got && got->status == 200;
}

class RuntimeTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    program_ = testing::modelstore::RuntimeProgram();
    ASSERT_EQ(::access(program_.c_str(), X_OK), 0)
        << program_ << " is missing: run scripts/setup-runtime";
    ASSERT_EQ(Tiny().error, "");
    char tmpl[] = "/tmp/runtime-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(base::make_dirs(base::join_path(dir_, "ca")));
    auto started = DownloadHost::start(base::join_path(dir_, "ca"));
    ASSERT_TRUE(started) << started.error().message();
    store_ = std::move(*started);
    store_->put("/tiny.gguf", Tiny().bytes);

    host_ = std::make_unique<Host>();
    host_->Dir = base::join_path(dir_, "models");
    host_->Runtime = program_;
    host_->RuntimeArgs = {"-ngl", "999", "-t", "1"};
    host_->AllowedHosts = {"localhost"};
    host_->CAFile = store_->ca_file();
    host_->Logf = [this](std::string_view l) { lines_.add(l); };
    host_->Progress = 1ms;
    host_->StartWait = 60s;
  }
  void TearDown() override {
    LinkTest::TearDown();
    host_.reset();
    owner_run_.reset();
    store_.reset();
    for (const auto& secret : secrets_) {
      for (const auto& line : lines_.all()) EXPECT_EQ(line.find(secret), std::string::npos);
      for (const auto& line : log_.lines()) EXPECT_EQ(line.find(secret), std::string::npos);
      for (const auto& f : sent()) {
        EXPECT_EQ(f.text.find(secret), std::string::npos) << "a key reached the service";
      }
    }
    (void)std::system(("rm -rf " + dir_).c_str());
  }

  // A second real runtime, run by hand as the owner's own server with a key.
  std::string start_owner_server() {
    const auto key = base::join_path(dir_, "owner.key");
    const std::string secret = "sk-owner-" + std::to_string(::getpid());
    EXPECT_TRUE(base::write_file_atomic(key, secret + "\n"));
    secrets_.push_back(secret);
    const int port = 20000 + ::getpid() % 20000;
    base::ChildSpec spec;
    spec.argv = {
        program_,  "-m",  Tiny().path, "--host", "127.0.0.1",      "--port", std::to_string(port),
        "--alias", "own", "-c",        "512",    "--api-key-file", key,      "-t",
        "1"};
    spec.out = spec.err = base::Stream::null;
    auto child = base::Child::start(spec);
    EXPECT_TRUE(child);
    owner_run_ = std::make_unique<base::Child>(std::move(*child));
    EXPECT_TRUE(eventually([&] { return healthy(port); }));
    return fmt::format(
        R"([{{"name":"own","url":"http://127.0.0.1:{}/","context_tokens":512,"api_key_file":"{}"}}])",
        port, key);
  }

  void start_with_ports() {
    client_ = std::make_unique<link::Client>(identity_, ports_, time_, &runtime_pool());
    ctx_ = Context::background().with_cancel();
    done_ = std::make_unique<std::promise<base::Status>>();
    ended_ = done_->get_future();
    base::async::spawn(runtime_.executor(), link::run_client(client_.get(), ctx_, done_.get()),
                       "test");
    joined();
  }
  base::async::Pool& runtime_pool() { return LinkTest::runtime_.pool(); }

  // The answer of one call pushed as an "infer" event, and its chunks.
  struct Called {
    json result;
    std::vector<json> chunks;
  };
  Called call(
      const std::string& id, const std::string& model, bool stream,
      const std::string& body = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":6})") {
    const auto from = frames();
    push("infer", fmt::format(R"({{"id":"{}","model":"{}","body":{},"stream":{}}})", id, model,
                              body, stream ? "true" : "false"));
    return collect(id, from);
  }
  Called collect(const std::string& id, std::size_t from) {
    Called out;
    EXPECT_TRUE(standin_.wait_channel(
        device_,
        [&](const auto& s) {
          for (const auto& f : s.frames) {
            if (f.index >= from && f.event == "infer_result" && json::parse(f.payload)["id"] == id)
              return true;
          }
          return false;
        },
        120s))
        << "no answer to " << id;
    for (const auto& f : sent(from)) {
      const auto p = json::parse(f.payload);
      if (!p.is_object() || p.value("id", "") != id) continue;
      if (f.event == "infer_chunk") out.chunks.push_back(p["data"][0]);
      if (f.event == "infer_result") out.result = p;
    }
    return out;
  }
  static std::string message(const Called& c) {
    EXPECT_EQ(c.result["body"]["error"]["type"], "tarnwick_agent") << c.result.dump();
    return c.result["body"]["error"].value("message", "");
  }
  bool wait_host(const std::string& state) {
    return eventually(
        [&] {
          const auto r = host_->Report();
          return !r.installs.empty() && r.installs[0].state == state;
        },
        120s);
  }

  // The runtime processes serving this test's hosted models.
  int runtimes() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto cmdline = base::read_file(entry.path().string() + "/cmdline");
      if (cmdline && cmdline->find(host_->Dir) != std::string::npos &&
          cmdline->starts_with(program_))
        ++n;
    }
    return n;
  }

  std::string program_, dir_;
  std::unique_ptr<DownloadHost> store_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<base::Child> owner_run_;
  Lines lines_;
  std::vector<std::string> secrets_;
  link::Ports ports_;
};

TEST_F(RuntimeTest, AHostedModelAnswersThroughTheLinkAndTheOwnersServerToo) {
  const auto file = base::join_path(dir_, "models.json");
  ASSERT_TRUE(base::write_file_atomic(file, start_owner_server()));
  auto owner = models::Set::Load(file);
  ASSERT_TRUE(owner) << owner.error().message();
  std::atomic<bool> paused{false};
  host_->IsTaken = [&](const std::string& n) { return owner->Has(n); };
  ASSERT_TRUE(host_->Start(Context::background()));
  ports_.Models = std::make_shared<ModelsPort>(host_.get(), *owner);
  ports_.Inference =
      std::make_shared<InferencePort>(host_.get(), *owner, [&] { return paused.load(); });
  ports_.Logf = [this](std::string_view l) { log_.add(l); };
  start_with_ports();

  // Ordered over the session; the first answer stalls, so the model is not ready.
  store_->script("/tiny.gguf", {{Answer::Kind::stall, 1 << 20}});
  const std::string order =
      fmt::format(R"({{"name":"tiny","url":"{}","sha256":"{}","size_bytes":{}}})",
                  store_->url("/tiny.gguf"), Sha256Hex(Tiny().bytes), Tiny().bytes.size());
  auto from = frames();
  push("model_install", R"({"id":"o1","order":)" + order + "}");
  EXPECT_EQ(body(event("model_result", from)), json::parse(R"({"id":"o1","ok":true})"));
  push("model_install", R"({"id":"o2","order":{"name":"own","url":"x"}})");
  EXPECT_EQ(body(event("model_result", from))["id"], "o1");
  ASSERT_TRUE(eventually([&] { return host_->Report().installs.at(0).done_bytes > 0; }));
  const auto waiting = call("w1", "tiny", true);
  EXPECT_EQ(waiting.result["status"], 503);
  EXPECT_EQ(message(waiting), "this model is not ready on the machine yet");
  EXPECT_TRUE(waiting.chunks.empty());

  // The stalled download ends; ordered again, it goes on from where it stopped.
  store_->release();
  ASSERT_TRUE(wait_host("failed"));
  from = frames();
  push("model_install", R"({"id":"o3","order":)" + order + "}");
  ASSERT_TRUE(wait_host("ready")) << host_->Report().installs.at(0).detail;
  EXPECT_EQ(store_->seen().back().range, fmt::format("bytes={}-", 1 << 20));

  // The models report: the owner's model first, then the hosted one.
  ASSERT_TRUE(standin_.wait_channel(
      device_,
      [&](const auto& s) {
        for (const auto& f : s.frames) {
          if (f.index >= from && f.event == "models" &&
              json::parse(f.payload)["models"].size() == 2)
            return true;
        }
        return false;
      },
      kWait));
  json report;
  for (const auto& f : sent(from)) {
    if (f.event == "models") report = body(f);
  }
  EXPECT_EQ(report["runtime"], true);
  EXPECT_EQ(report["models"], json::parse(R"([{"name":"own","context_tokens":512},
                                              {"name":"tiny","context_tokens":4096}])"));
  EXPECT_EQ(report["installs"][0]["state"], "ready");
  EXPECT_EQ(report["installs"][0]["total_bytes"], Tiny().bytes.size());

  // Whole and streamed, hosted and the owner's.
  for (const std::string model : {"tiny", "own"}) {
    SCOPED_TRACE(model);
    const auto whole = call("a-" + model, model, false);
    EXPECT_EQ(whole.result["status"], 200) << whole.result.dump();
    EXPECT_TRUE(whole.result["body"].contains("choices")) << whole.result.dump();
    EXPECT_TRUE(whole.chunks.empty());
    const auto streamed = call("s-" + model, model, true);
    EXPECT_EQ(streamed.result["status"], 200);
    EXPECT_EQ(streamed.result["body"], json::parse(R"({"done":true})"));
    ASSERT_FALSE(streamed.chunks.empty());
    EXPECT_TRUE(streamed.chunks[0].contains("choices")) << streamed.chunks[0].dump();
  }
  const auto unknown = call("u1", "nobody", false);
  EXPECT_EQ(unknown.result["status"], 404);
  EXPECT_EQ(message(unknown), "this machine does not serve that model");

  // Four streams at once all finish.
  from = frames();
  for (int i = 1; i <= 4; ++i) {
    push(
        "infer",
        fmt::format(
            R"({{"id":"p{}","model":"tiny","body":{{"messages":[{{"role":"user","content":"go"}}],"max_tokens":8}},"stream":true}})",
            i));
  }
  for (int i = 1; i <= 4; ++i) {
    const auto c = collect("p" + std::to_string(i), from);
    EXPECT_EQ(c.result["status"], 200) << c.result.dump();
    EXPECT_FALSE(c.chunks.empty());
  }

  // A stream cancelled mid-answer ends at once with its own answer, and the
  // runtime serves the next call.
  from = frames();
  push(
      "infer",
      R"({"id":"long","model":"tiny","body":{"messages":[{"role":"user","content":"go"}],"max_tokens":4000,"ignore_eos":true},"stream":true})");
  ASSERT_TRUE(standin_.wait_channel(
      device_,
      [&](const auto& s) {
        for (const auto& f : s.frames) {
          if (f.index >= from && f.event == "infer_chunk") return true;
        }
        return false;
      },
      120s));
  push("infer_cancel", R"({"id":"long"})");
  const auto cut = collect("long", from);
  EXPECT_EQ(cut.result["status"], 502) << cut.result.dump();
  EXPECT_THAT(message(cut), ::testing::AnyOf("the answer could not be sent on",
                                             "the model server's answer stopped before its end"));
  EXPECT_LT(cut.chunks.size(), 4000u) << "the stream ran to its end";
  EXPECT_EQ(call("after-cut", "tiny", true).result["status"], 200);

  // The owner's pause answers 503 and stops the runtime; a resume brings it back.
  secrets_.push_back(
      std::string(base::trim_space(*base::read_file(base::join_path(host_->Dir, "tiny.key")))));
  EXPECT_EQ(runtimes(), 1);
  paused = true;
  host_->Pause();
  EXPECT_EQ(runtimes(), 0) << "the pause left a runtime running";
  const auto refused = call("z1", "tiny", false);
  EXPECT_EQ(refused.result["status"], 503);
  EXPECT_EQ(message(refused), "this machine is paused by its owner");
  EXPECT_EQ(host_->Report().installs.at(0).detail, "paused on this machine by its owner");
  paused = false;
  host_->Resume();
  ASSERT_TRUE(wait_host("ready"));
  EXPECT_EQ(runtimes(), 1);
  secrets_.push_back(
      std::string(base::trim_space(*base::read_file(base::join_path(host_->Dir, "tiny.key")))));
  EXPECT_EQ(call("r1", "tiny", false).result["status"], 200);

  // A key file gone while ready: 502, and the runtime is not reached.
  ASSERT_TRUE(base::remove_file(base::join_path(host_->Dir, "tiny.key")));
  const auto keyless = call("k1", "tiny", false);
  EXPECT_EQ(keyless.result["status"], 502);
  EXPECT_EQ(message(keyless), "this model's key could not be read on the machine");
  EXPECT_EQ(lines_.count("model tiny is answering on this machine"), 2u);
}

}  // namespace
}  // namespace tarnwick::modelhost
