// Sessions in the real box: a terminal in the sandbox tier over the relay,
// and SSH sessions through the real OpenSSH server on 127.0.0.1 with the
// tenant account, sudo and the agent's tenant verbs, logged in to with the
// real ssh client and the customer's key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/access/test/fixture.hpp"
#include "agent/guard/box.hpp"
#include "base/child.hpp"
#include "base/files.hpp"
#include "testing/isolation/isolation.hpp"

namespace tarnwick::access {
namespace {

namespace fs = std::filesystem;
using testing::json;
using namespace std::chrono_literals;

const std::string kAgent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";

class Boxed : public testing::RunnerTest {
 protected:
  void SetUp() override {
    iso_ = tarnwick::testing::IsolationEnv::load();
    ASSERT_TRUE(iso_.ok()) << iso_.error();
    for (const auto& [key, value] : iso_.child_env()) ::setenv(key.c_str(), value->c_str(), 1);
    tmp_ = iso_.root() + "/access-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(getpid());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_ + "/tmp");
    ::setenv("TMPDIR", (tmp_ + "/tmp").c_str(), 1);
    ::setenv("TARNWICK_STATE_DIR", (tmp_ + "/state").c_str(), 1);
    RunnerTest::SetUp();
  }
  void TearDown() override {
    if (tmp_.empty()) return;
    EXPECT_TRUE(fs::is_empty(tmp_ + "/tmp")) << "the session's folders are removed";
    fs::remove_all(tmp_);
  }
  bool UnitActive(const std::string& unit) {
    return tarnwick::testing::run_program({"systemctl", "is-active", unit}).out == "active\n";
  }

  tarnwick::testing::IsolationEnv iso_;
  std::string tmp_;
};

TEST_F(Boxed, ATerminalRunsItsShellInTheSandbox) {
  const std::string id = "33333333-0000-4000-8000-000000000001";
  ASSERT_NE(runner_.Kinds(), std::vector<std::string>{}) << "the box gives terminals";
  EXPECT_EQ(runner_.Kinds().front(), "terminal");
  auto running = Start(id, Sign(Order(id)));
  EndOnExit ender{runner_, id};
  ASSERT_TRUE(relay().wait_open(id, 20s));
  EXPECT_EQ(NextText(id), json({{"ready", true}}));
  // systemd-run takes the terminal over (dropping what was typed before)
  // and then the shell prompts.
  ASSERT_TRUE(relay().read_until(id, "$ ", 30s));
  ASSERT_TRUE(relay().send(id, "echo uid=$(id -u):$TARNWICK_SESSION:$((1 + 1))\n", true));
  std::string seen;
  ASSERT_TRUE(relay().read_until(id, ":" + id + ":2", 30s, &seen)) << seen;
  const auto at = seen.rfind("uid=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::atoi(seen.c_str() + at + 4), 61184) << "a dynamic user: " << seen;
  const std::string unit = guard::unitName("session-" + id);
  EXPECT_TRUE(UnitActive(unit));
  ASSERT_TRUE(relay().send(id, "exit 5\n", true));
  EXPECT_EQ(NextExit(id), json({{"exit", 5}}));
  running.get();
  EXPECT_FALSE(UnitActive(unit));

  // The service's word stops the box. Interactive bash ignores SIGTERM, so
  // its unit would stop only at systemd's own timeout: past the grace it is
  // killed, and the session is over only once the unit has ended.
  runner_.StopGrace = 300ms;
  const std::string ended = "33333333-0000-4000-8000-000000000002";
  auto again = Start(ended, Sign(Order(ended)));
  EndOnExit second{runner_, ended};
  ASSERT_TRUE(relay().wait_open(ended, 20s));
  EXPECT_EQ(NextText(ended), json({{"ready", true}}));
  for (int i = 0; i < 300 && !UnitActive(guard::unitName("session-" + ended)); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  runner_.End(ended);
  again.get();
  EXPECT_FALSE(UnitActive(guard::unitName("session-" + ended)));
  const std::string state = tarnwick::testing::run_program(
                                {"systemctl", "is-active", guard::unitName("session-" + ended)})
                                .out;
  EXPECT_TRUE(state == "inactive\n" || state == "failed\n") << state;
  EXPECT_TRUE(LastLog().ends_with(": the session's time is up or it was ended")) << LastLog();
}

// tenant-box takes down the box, the scratch disk and the folders of its
// session on every stop signal: a hang-up of the SSH connection, a
// termination, an interrupt, or a quit request (Ctrl-\ while the terminal is
// not yet the box's).
TEST_F(Boxed, TenantBoxClearsItsSessionOnEachStopSignal) {
  int n = 0;
  for (const int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    const std::string id = "33333333-0000-4000-8000-00000000002" + std::to_string(n++);
    guard::Order terms;
    terms.session_id = id;
    terms.lease_id = "lease";
    terms.limits = {120, 256, false, 1, 4};
    terms.session_expires_at = testing::UnixNow() + 600;
    ASSERT_TRUE(saveTerms(terms));
    base::ChildSpec spec{{kAgent, "tenant-box", "--session", id}};
    // Held open, so that the shell in the box waits for its input.
    spec.in = base::Stream::pipe;
    spec.out = spec.err = base::Stream::null;
    auto started = base::Child::start(spec);
    ASSERT_TRUE(started) << started.error().message();
    base::Child& box = *started;
    const std::string unit = guard::unitName("session-" + id + "-" + std::to_string(box.pid()));
    for (int i = 0; i < 600 && !UnitActive(unit) && !box.wait_ended(0ms); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(UnitActive(unit));
    EXPECT_FALSE(guard::mountsUnder(tmp_ + "/tmp").empty()) << "the scratch disk is mounted";

    box.signal(sig);
    const base::Ended ended = box.reap();
    EXPECT_EQ(ended.signal, 0) << "the signal's default action ended tenant-box";
    EXPECT_FALSE(UnitActive(unit)) << "the box is stopped";
    if (UnitActive(unit)) (void)tarnwick::testing::run_program({"systemctl", "stop", unit});
    EXPECT_TRUE(guard::mountsUnder(tmp_ + "/tmp").empty()) << "nothing stays mounted";
    EXPECT_TRUE(fs::is_empty(tmp_ + "/tmp")) << "the session's folders are removed";
  }
}

// The tenant account, sudo's rule and sshd, for the length of one test.
class SSHSessions : public Boxed {
 protected:
  void SetUp() override {
    Boxed::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(tmp_ + "/sshd");
    // What tenant-box finds as root: the box's shims, and the session
    // folders where the box shares them.
    const std::string envfile = tmp_ + "/tenant.env";
    std::ofstream(envfile) << "TMPDIR=" << tmp_ << "/tmp\nTARNWICK_STATE_DIR=" << tmp_
                           << "/state\n";
    const std::string path = iso_.get("TARNWICK_ISO_SHIMS") + ":/usr/sbin:/usr/bin:/sbin:/bin";
    // The tenant account is the machine's: a second suite running beside
    // this one waits until this test has removed it again.
    tenant_lock_ =
        ::open("/tmp/tarnwick-tenant.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(tenant_lock_, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(tenant_lock_, LOCK_EX), 0) << std::strerror(errno);
    auto up = tarnwick::testing::run_program({iso_.tool("tenant.sh"), "up", kAgent, path, envfile});
    ASSERT_EQ(up.status, 0) << up.err;
    tenant_up_ = true;
    keys_ = up.out.substr(0, up.out.find('\n'));
    const std::string conf = tmp_ + "/sshd/extra.conf";
    std::ofstream(conf) << "UsePAM no\nStrictModes yes\nPermitRootLogin no\n"
                           "AllowUsers tarnwick-tenant\nLogLevel VERBOSE\n";
    auto sshd =
        tarnwick::testing::run_program({iso_.tool("sshd.sh"), "start", tmp_ + "/sshd", conf});
    ASSERT_EQ(sshd.status, 0) << sshd.err;
    sshd_up_ = true;
    port_ = std::atoi(sshd.out.c_str());
    auto keygen =
        tarnwick::testing::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                        "customer@laptop", "-f", tmp_ + "/customer"});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    public_key_ = *base::read_file(tmp_ + "/customer.pub");
    while (public_key_.ends_with('\n')) public_key_.pop_back();
    runner_.SSH = {"127.0.0.1:" + std::to_string(port_), keys_, kAgent};
  }
  void TearDown() override {
    if (sshd_up_)
      (void)tarnwick::testing::run_program({iso_.tool("sshd.sh"), "stop", tmp_ + "/sshd"});
    if (tenant_up_) {
      auto down = tarnwick::testing::run_program({iso_.tool("tenant.sh"), "down"});
      EXPECT_EQ(down.status, 0) << down.err;
    }
    if (tenant_lock_ >= 0) ::close(tenant_lock_);
    Boxed::TearDown();
  }

  // One login with the customer's key; the shell reads `input`.
  tarnwick::testing::Ran Login(const std::string& input) {
    return tarnwick::testing::run_program(
        {"sh", "-c",
         "printf '%s' \"$0\" | ssh -F /dev/null -i \"$1\" -p \"$2\" -o BatchMode=yes -o "
         "IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
         "-o LogLevel=ERROR tarnwick-tenant@127.0.0.1",
         input, tmp_ + "/customer", std::to_string(port_)});
  }
  json Order(const std::string& id, std::int64_t seconds = 600) {
    json o = RunnerTest::Order(id, "ssh", seconds);
    o["ssh"] = {{"public_key", public_key_}};
    return o;
  }
  std::vector<json> Reports(const std::string& id) {
    std::vector<json> out;
    for (const auto& r : relay().reports(id)) {
      EXPECT_TRUE(r.authorized);
      out.push_back(json::parse(r.body, nullptr, false));
    }
    return out;
  }
  bool WaitReported(const std::string& id) {
    for (int i = 0; i < 400; ++i) {
      if (!relay().reports(id).empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool tenant_up_ = false, sshd_up_ = false;
  int tenant_lock_ = -1;
  int port_ = 0;
  std::string keys_, public_key_;
};

TEST_F(SSHSessions, TheCustomersKeyLogsInToTheBoxUntilTheSessionEndsOrItsTimeIsUp) {
  ASSERT_TRUE(runner_.SSH.Ready()) << runner_.SSH.Ready().error().message();
  EXPECT_EQ(runner_.Kinds(), (std::vector<std::string>{"terminal", "notebook", "ssh"}));
  const std::string id = "44444444-0000-4000-8000-000000000001";
  auto running = Start(id, Sign(Order(id)));
  EndOnExit ender{runner_, id};
  ASSERT_TRUE(WaitReported(id)) << LastLog();
  EXPECT_EQ(Reports(id),
            (std::vector<json>{
                {{"ssh", {{"host", "127.0.0.1"}, {"port", port_}, {"user", "tarnwick-tenant"}}}}}));
  struct stat st {};
  ASSERT_EQ(::stat(keys_.c_str(), &st), 0);
  const passwd* tenant = ::getpwnam("tarnwick-tenant");
  ASSERT_NE(tenant, nullptr);
  EXPECT_EQ(st.st_uid, tenant->pw_uid) << "sshd reads the keys as the tenant";
  EXPECT_TRUE(fs::exists(termsFile(id)));

  auto in = Login("echo uid=$(id -u) session=$TARNWICK_SESSION; exit 7\n");
  EXPECT_EQ(in.status, 7) << in.out << in.err << *base::read_file(tmp_ + "/sshd/sshd.log");
  const auto at = in.out.find("uid=");
  ASSERT_NE(at, std::string::npos) << in.out << in.err;
  EXPECT_GE(std::atoi(in.out.c_str() + at + 4), 61184) << "boxed as a dynamic user: " << in.out;
  EXPECT_NE(in.out.find("session=" + id), std::string::npos) << in.out;

  runner_.End(id);
  running.get();
  EXPECT_FALSE(fs::exists(termsFile(id)));
  EXPECT_EQ(base::read_file(keys_)->find("tarnwick-session-" + id), std::string::npos);
  auto out = Login("echo in\n");
  EXPECT_EQ(out.status, 255) << "the key is removed: " << out.out << out.err;
  EXPECT_EQ(out.out.find("in"), std::string::npos);

  // A session whose end time passes: its logins stop with it. (One test: the
  // tenant account is the machine's only one.)
  const std::string brief = "44444444-0000-4000-8000-000000000002";
  // Long enough for one login on a loaded machine.
  auto short_running = Start(brief, Sign(Order(brief, 12)));
  ASSERT_TRUE(WaitReported(brief));
  auto in_time = Login("echo in=$((1 + 1))\n");
  EXPECT_NE(in_time.out.find("in=2"), std::string::npos) << in_time.out << in_time.err;
  short_running.get();
  EXPECT_EQ(base::read_file(keys_)->find(brief), std::string::npos) << "removed at the end time";
  auto late = Login("echo in=$((1 + 1))\n");
  EXPECT_NE(late.status, 0);
  EXPECT_EQ(late.out.find("in=2"), std::string::npos) << late.out;
}

// Notebook sessions: the real Jupyter server inside the sandbox tier,
// reached only through the stand-in relay's frames.
class NotebookSessions : public Boxed {
 protected:
  // The session folders in a short temporary folder: the server's socket
  // path must fit a Unix socket's limit.
  void SetUp() override {
    Boxed::SetUp();
    if (HasFatalFailure()) return;
    short_ = iso_.root() + "/nb" + std::to_string(getpid());
    fs::create_directories(short_);
    ::setenv("TMPDIR", short_.c_str(), 1);
  }
  void TearDown() override {
    if (!short_.empty()) {
      EXPECT_TRUE(fs::is_empty(short_)) << "the session's folders are removed";
      fs::remove_all(short_);
    }
    Boxed::TearDown();
  }
  json Order(const std::string& id, std::int64_t seconds = 600) {
    json o = RunnerTest::Order(id, "notebook", seconds);
    // The server and its kernel need more than a shell.
    o["limits"]["mem_mb"] = 1024;
    o["notebook"] = {{"base_url", Base(id)}};
    return o;
  }
  static std::string Base(const std::string& id) { return "/nb/" + id + "/"; }

  // The session's first text: {"ready": true} once the server answers.
  json Ready(const std::string& id) {
    auto m = relay().next(id, 120s);
    return m && !m->binary ? json::parse(m->data, nullptr, false) : json();
  }

  // The server's anti-forgery cookie and the headers that carry it.
  tarnwick::testing::standin::Relay::Headers Xsrf(const std::string& id) {
    auto page = relay().http(id, "GET", Base(id) + "tree", {}, "", 30s);
    EXPECT_TRUE(page);
    if (!page) return {};
    std::string token;
    for (const auto& [name, value] : page->headers) {
      if (name == "Set-Cookie" && value.starts_with("_xsrf=")) {
        token = value.substr(6, value.find(';') - 6);
      }
    }
    EXPECT_FALSE(token.empty()) << page->status;
    return {{"Cookie", "_xsrf=" + token}, {"X-XSRFToken", token}};
  }

  // Runs `code` in a new kernel over its channels stream; the kernel's
  // printed output once its execute_reply is "ok".
  std::string Execute(const std::string& id, const std::string& code) {
    const auto xsrf = Xsrf(id);
    auto kernel =
        relay().http(id, "POST", Base(id) + "api/kernels", xsrf, R"({"name":"python3"})", 60s);
    if (!kernel) return "no answer to the kernel's start";
    const json k = json::parse(kernel->body, nullptr, false);
    if (kernel->status != 201 || !k.contains("id")) {
      return "kernel start answered " + std::to_string(kernel->status) + ": " + kernel->body;
    }
    auto stream = relay().ws_open(
        id, Base(id) + "api/kernels/" + k["id"].get<std::string>() + "/channels?session_id=s1",
        {xsrf.front()}, {}, 60s);
    if (!stream) return "the channels stream was not opened";
    const json request = {{"header",
                           {{"msg_id", "m1"},
                            {"username", ""},
                            {"session", "s1"},
                            {"msg_type", "execute_request"},
                            {"version", "5.3"}}},
                          {"parent_header", json::object()},
                          {"metadata", json::object()},
                          {"channel", "shell"},
                          {"buffers", json::array()},
                          {"content",
                           {{"code", code},
                            {"silent", false},
                            {"store_history", false},
                            {"user_expressions", json::object()},
                            {"allow_stdin", false},
                            {"stop_on_error", true}}}};
    EXPECT_TRUE(relay().ws_send(id, *stream, request.dump(), false));
    std::string printed;
    // The reply comes on the shell channel and the output on iopub, in no
    // set order between them: the output is whole once iopub says idle.
    bool replied = false, idle = false;
    for (int i = 0; i < 200; ++i) {
      auto m = relay().ws_next(id, *stream, 60s);
      if (!m) return printed + " (the stream ended)";
      if (m->binary) continue;
      const json r = json::parse(m->data, nullptr, false);
      if (!r.is_object() || r["parent_header"].value("msg_id", "") != "m1") continue;
      const std::string type = r["header"].value("msg_type", "");
      if (type == "stream") printed += r["content"].value("text", "");
      if (type == "status" && r["content"].value("execution_state", "") == "idle") idle = true;
      if (type == "execute_reply") {
        EXPECT_EQ(r["content"].value("status", ""), "ok") << r.dump();
        replied = true;
      }
      if (replied && idle) {
        EXPECT_TRUE(relay().ws_close(id, *stream));
        bool closed = false;
        while (relay().ws_next(id, *stream, 20s, &closed)) {
        }
        EXPECT_TRUE(closed) << "the agent answers a closed stream with its own ws_close";
        return printed;
      }
    }
    return printed + " (no execute_reply and idle status)";
  }

  // Nothing of the session is mounted any more.
  void NothingMounted() {
    const std::string mounts = *base::read_file("/proc/mounts");
    EXPECT_EQ(mounts.find(tmp_ + "/"), std::string::npos) << mounts;
    EXPECT_EQ(mounts.find(short_ + "/"), std::string::npos) << mounts;
  }

  std::string short_;
};

TEST_F(NotebookSessions, CodeRunsInAKernelThroughTheRelayUntilTheServiceEnds) {
  const auto kinds = runner_.Kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "notebook"), kinds.end());
  const std::string id = "55555555-0000-4000-8000-000000000001";
  auto running = Start(id, Sign(Order(id)));
  EndOnExit ender{runner_, id};
  ASSERT_TRUE(relay().wait_open(id, 20s));
  ASSERT_EQ(Ready(id), json({{"ready", true}})) << LastLog();
  const std::string unit = guard::unitName("session-" + id);
  EXPECT_TRUE(UnitActive(unit));

  const std::string out = Execute(id,
                                  "import os\n"
                                  "open('exact', 'wb').write(b'x' * 8388608)\n"
                                  "open('over', 'wb').write(b'x' * 8388609)\n"
                                  "print(6 * 7, os.getuid())");
  ASSERT_TRUE(out.starts_with("42 ")) << out;
  EXPECT_GE(std::atoi(out.c_str() + 3), 61184) << "the kernel runs as a dynamic user: " << out;

  // Answers cross whole up to 8 MiB; one byte more is cut off clearly.
  auto exact = relay().http(id, "GET", Base(id) + "files/exact", {}, "", 60s);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body, std::string(8388608, 'x'));
  auto over = relay().http(id, "GET", Base(id) + "files/over", {}, "", 60s);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 502);
  EXPECT_EQ(over->headers, (tarnwick::testing::standin::Relay::Headers{
                               {"x-tarnwick-relay", "the answer was too large or broke off"}}));
  EXPECT_EQ(over->body, "");
  auto big =
      relay().http(id, "PUT", Base(id) + "api/contents/big", {}, std::string(8388609, 'y'), 60s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413) << "a request body past 8 MiB is refused";

  // Paths that leave the base path, however they are spelled, never reach
  // the server; nor do methods or bodies the relay does not carry.
  struct Case {
    std::string method, path;
    int status;
    tarnwick::testing::standin::Relay::Headers headers = {};
  };
  const std::string base = Base(id);
  using namespace std::string_literals;
  const std::vector<Case> refused = {
      {"GET", base.substr(0, base.size() - 1), 404},
      {"GET", "/nb/55555555-0000-4000-8000-000000000002/api", 404},
      {"GET", base + "../55555555-0000-4000-8000-000000000002/api", 404},
      {"GET", base + "%2e%2e/55555555-0000-4000-8000-000000000002/api", 404},
      {"GET", base + "api/%2E%2E/%2e%2E/..%2f/api", 404},
      {"GET", base + "api/..", 404},
      {"GET", base + "api%2f..%2f..%2fx", 404},
      {"GET", base + "api%zz", 404},
      {"GET", base + "api%2", 404},
      {"GET", base + "api%00", 404},
      {"TRACE", base + "api", 400},
      {"get", base + "api", 400},
      // Header fields a server would refuse never end the agent.
      {"GET", base + "api", 431, {{"Cookie", std::string(65536, 'c')}}},
      {"GET",
       base + "api",
       431,
       {{"X-A", std::string(40000, 'a')}, {"X-B", std::string(40000, 'b')}}},
      {"GET", base + "api", 431, {{std::string(65536, 'n'), "v"}}},
      {"GET", base + "api", 400, {{"X-A", "a\0b"s}}},
      {"GET", base + "api", 400, {{"X-A", "a\x01b"}}},
      {"GET", base + "api", 400, {{"X-A", "a\x7f"}}},
      {"GET", base + "api", 400, {{"X-A", "a\rb"}}},
      {"GET", base + "api", 400, {{"X\x01A", "b"}}},
      // Nor a target or a field name that would not read back as written.
      {"GET", base + "a b", 400},
      {"GET", base + "api?q=a b", 400},
      {"GET", base + "api\tx", 400},
      {"GET", base + "caf\xc3\xa9", 400},
      {"GET", base + "api\x7f", 400},
      {"GET", base + "api#top", 400},
      {"GET", base + "api", 400, {{"X(A", "b"}}},
      {"GET", base + "api", 400, {{"X\xc3\xa9", "b"}}},
      {"GET", base + "api", 400, {{"X A", "b"}}},
      {"GET", base + "api", 400, {{"X:A", "b"}}},
      {"GET", base + "api", 400, {{"X\"A", "b"}}},
      {"GET", base + "api", 400, {{"", "b"}}},
  };
  for (const auto& c : refused) {
    auto a = relay().http(id, c.method, c.path, c.headers, "", 20s);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.path;
    EXPECT_TRUE(a->headers.empty() && a->body.empty()) << c.path;
  }
  // What stays inside passes on: a step back that ends under the base path
  // is only refused when it is a step, and the query is not a path.
  auto api = relay().http(id, "GET", base + "api?next=../..", {}, "", 20s);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200) << api->body;
  EXPECT_NE(api->body.find("\"version\""), std::string::npos) << api->body;
  EXPECT_EQ(api->header("Content-Length"), "") << "hop-by-hop and length headers stay behind";

  // A body that is not base64 is refused, and so is a stream outside.
  const auto raw = relay().frame_id();
  ASSERT_TRUE(relay().send(
      id,
      json{{"t", "http"}, {"id", raw}, {"method", "GET"}, {"path", base + "api"}, {"body", "*"}}
          .dump(),
      false));
  auto bad = relay().frame(id, raw, 20s);
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::parse(*bad)["status"], 400) << *bad;
  // A frame with a number its member cannot hold is no frame: it is not
  // answered under a wrapped id, nor taken with a cut-down value.
  const auto fits_not = relay().frame_id();
  const struct {
    std::string frame;
    std::int64_t answer_id;  // where an answer would show a misreading
  } unfit[] = {
      {R"({"t":"http","id":18446744073709551615,"method":"GET","path":")" + base + R"(api"})", -1},
      {R"({"t":"http","id":)" + std::to_string(fits_not) +
           R"(,"status":4294967297,"method":"GET","path":")" + base + R"(api"})",
       fits_not},
  };
  for (const auto& c : unfit) {
    ASSERT_TRUE(relay().send(id, c.frame, false));
    const auto answer = relay().frame(id, c.answer_id, 3s);
    EXPECT_FALSE(answer) << c.frame << " was answered: " << *answer;
  }
  EXPECT_FALSE(relay().ws_open(id, base + "%2e%2e/x/api/kernels/k/channels", {}, {}, 20s));
  // A stream whose header fields or offered subprotocols a server would
  // refuse is not opened, and the session goes on.
  EXPECT_FALSE(relay().ws_open(id, base + "api/kernels/k/channels",
                               {{"Cookie", std::string(65536, 'c')}}, {}, 20s));
  EXPECT_FALSE(
      relay().ws_open(id, base + "api/kernels/k/channels", {{"Cookie", "a\0b"s}}, {}, 20s));
  EXPECT_FALSE(relay().ws_open(id, base + "api/kernels/k/channels", {},
                               std::vector<std::string>(2000, std::string(40, 'p')), 20s));
  EXPECT_FALSE(relay().ws_open(id, base + "api/kernels/k/channels x", {}, {}, 20s));
  EXPECT_FALSE(relay().ws_open(id, base + "api/kernels/k/channels", {{"X(A", "b"}}, {}, 20s));
  // A tab in a value, a field of 60 KiB, a name of every sign a token may
  // hold and the signs a browser leaves in a query are what a server takes.
  auto taken = relay().http(
      id, "GET", base + "api?q=[a]|^{b}`",
      {{"X-Tab", "a\tb"}, {"Cookie", std::string(60 * 1024, 'c')}, {"X!#$%&'*+-.^_`|~9", "v"}}, "",
      20s);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200) << taken->body;
  // A message for a stream that does not exist is ignored.
  EXPECT_TRUE(relay().ws_send(id, 99999, "lost", false));
  auto still = relay().http(id, "GET", base + "api", {}, "", 20s);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);

  // The customer's code can put a server of its own on the notebook's
  // socket: an answer whose header fields pass 64 KiB is no answer, and the
  // session goes on. Under "echo" the server answers with the request's
  // head as it read it, which shows what reached it.
  const std::string swapped =
      Execute(id,
              "import os, socket, threading\n"
              "os.rename('/job/run/jupyter.sock', '/job/run/real.sock')\n"
              "s = socket.socket(socket.AF_UNIX)\n"
              "s.bind('/job/run/jupyter.sock')\n"
              "s.listen()\n"
              "def serve():\n"
              "    while True:\n"
              "        c, _ = s.accept()\n"
              "        head = c.recv(65536).split(b'\\r\\n\\r\\n')[0]\n"
              "        if b'/echo' in head.split(b'\\r\\n')[0]:\n"
              "            c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n'\n"
              "                      % len(head) + head)\n"
              "        else:\n"
              "            c.sendall(b'HTTP/1.1 200 OK\\r\\nX-Big: ' + b'a' * 70000 +\n"
              "                      b'\\r\\nContent-Length: 0\\r\\n\\r\\n')\n"
              "        c.close()\n"
              "threading.Thread(target=serve, daemon=True).start()\n"
              "print('swapped')");
  ASSERT_EQ(swapped, "swapped\n");
  for (int i = 0; i < 2; ++i) {
    auto big_answer = relay().http(id, "GET", base + "api", {}, "", 20s);
    ASSERT_TRUE(big_answer);
    EXPECT_EQ(big_answer->status, 502);
  }
  auto echoed = relay().http(id, "GET", base + "echo", {{"X-A", "b"}}, "", 20s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_TRUE(echoed->body.starts_with("GET " + base + "echo HTTP/1.1\r\n")) << echoed->body;
  EXPECT_NE(echoed->body.find("\r\nX-A: b"), std::string::npos) << echoed->body;
  // What would not read back as the relay wrote it never reaches a server.
  const std::vector<Case> unread = {
      {"GET", base + "echo a b", 400},
      {"GET", base + "echo?q=a b", 400},
      {"GET", base + "echo\tx", 400},
      {"GET", base + "echo\xc3\xa9", 400},
      {"GET", base + "echo#top", 400},
      {"GET", base + "echo", 400, {{"X(A", "b"}}},
      {"GET", base + "echo", 400, {{"X\xc3\xa9", "b"}}},
      {"GET", base + "echo", 400, {{"X A", "b"}}},
  };
  for (const auto& c : unread) {
    auto a = relay().http(id, c.method, c.path, c.headers, "", 20s);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->status, c.status) << c.path;
    EXPECT_EQ(a->body, "") << "the server read: " << a->body;
  }

  runner_.End(id);
  running.get();
  bool clean = false;
  EXPECT_TRUE(relay().wait_closed(id, 20s, &clean));
  EXPECT_TRUE(clean) << "the relay is closed with a closing handshake";
  EXPECT_FALSE(UnitActive(unit));
  EXPECT_TRUE(LastLog().ends_with(": the session's time is up or it was ended")) << LastLog();
  NothingMounted();
}

TEST_F(NotebookSessions, EndsAtItsEndTimeWithItsStreams) {
  const std::string id = "55555555-0000-4000-8000-000000000003";
  // Long enough for the server to start on a loaded machine.
  auto running = Start(id, Sign(Order(id, 45)));
  EndOnExit ender{runner_, id};
  ASSERT_TRUE(relay().wait_open(id, 20s));
  ASSERT_EQ(Ready(id), json({{"ready", true}})) << LastLog();
  const auto xsrf = Xsrf(id);
  auto kernel = relay().http(id, "POST", Base(id) + "api/kernels", xsrf, "{}", 60s);
  ASSERT_TRUE(kernel);
  ASSERT_EQ(kernel->status, 201) << kernel->body;
  const std::string kid = json::parse(kernel->body)["id"];
  auto stream =
      relay().ws_open(id, Base(id) + "api/kernels/" + kid + "/channels", {xsrf.front()}, {}, 60s);
  ASSERT_TRUE(stream);
  running.get();
  bool closed = false;
  while (relay().ws_next(id, *stream, 20s, &closed)) {
  }
  EXPECT_TRUE(closed) << "the open stream is closed with the session";
  bool clean = false;
  EXPECT_TRUE(relay().wait_closed(id, 20s, &clean));
  EXPECT_TRUE(clean);
  EXPECT_FALSE(UnitActive(guard::unitName("session-" + id)));
  EXPECT_TRUE(LastLog().ends_with(": the session's time is up or it was ended")) << LastLog();
  NothingMounted();

  // The customer leaving ends a session too.
  const std::string left = "55555555-0000-4000-8000-000000000005";
  auto leaving = Start(left, Sign(Order(left)));
  EndOnExit second{runner_, left};
  ASSERT_TRUE(relay().wait_open(left, 20s));
  ASSERT_EQ(Ready(left), json({{"ready", true}})) << LastLog();
  relay().leave(left);
  leaving.get();
  EXPECT_TRUE(LastLog().ends_with(": the relay closed the session")) << LastLog();
  EXPECT_FALSE(UnitActive(guard::unitName("session-" + left)));
  NothingMounted();
}

TEST_F(NotebookSessions, ASocketPathPastTheLimitIsRefusedClearly) {
  // A temporary folder deep enough that the server's socket would not fit.
  const std::string deep = short_ + "/" + std::string(60, 'd');
  fs::create_directories(deep);
  ::setenv("TMPDIR", deep.c_str(), 1);
  const std::string id = "55555555-0000-4000-8000-000000000004";
  auto running = Start(id, Sign(Order(id)));
  EndOnExit ender{runner_, id};
  ASSERT_TRUE(relay().wait_open(id, 20s));
  const json error = NextText(id);
  running.get();
  const std::string text = error.value("error", "");
  EXPECT_TRUE(text.starts_with("the notebook's socket path is ")) << error.dump();
  EXPECT_NE(text.find("than the 107 a Unix socket can have"), std::string::npos) << text;
  EXPECT_TRUE(LastLog().ends_with(text)) << LastLog();
  EXPECT_TRUE(fs::is_empty(deep)) << "the session's folder is removed";
  fs::remove(deep);
  EXPECT_FALSE(UnitActive(guard::unitName("session-" + id)));
  NothingMounted();
}

}  // namespace
}  // namespace tarnwick::access
