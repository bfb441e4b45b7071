// The agent program as its callers see it: arguments in, exit status and
// output lines out, against the stand-in service and a private keyring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/enroll/enroll.hpp"
#include "agent/enroll/test/enrolled_device.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/text.hpp"
#include "testing/modelstore/modelstore.hpp"
#include "testing/standin/standin.hpp"
#include "testing/standin/test_authority.hpp"
#include "testing/tools/keyring_env.hpp"
#include "testing/tools/process.hpp"

extern char** environ;

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EnvChanges;
using testing::Ran;
using testing::standin::Scripted;
using testing::standin::Standin;
using namespace std::chrono_literals;

const std::string kAgent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";

const std::string kUsage =
    "tarnwick-agent: usage:\n"
    "  tarnwick-agent enroll --server https://HOST --code TW-XXXX-XXXX-XXXX --name NAME\n"
    "  tarnwick-agent connect [--control] [--insecure-open-sessions]\n"
    "  tarnwick-agent forget                       (remove this machine's identity, to uninstall "
    "or "
    "enroll afresh)\n"
    "  tarnwick-agent run --manifest FILE --dir DIR --server-key HEX [--python PATH]\n"
    "  tarnwick-agent bench [--seconds N] [--fill-pct N]\n"
    "  tarnwick-agent tenant-shell --session ID    (run by sshd for a customer's key, never by "
    "hand)\n"
    "  tarnwick-agent tenant-box --session ID      (run by tenant-shell through sudo)\n";

const auto* const keyring = testing::KeyringEnvironment::Install();

class Agent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.start()); }

  // Runs the agent as a user whose configuration folder is the test's own.
  Ran agent(std::vector<std::string> args, EnvChanges extra = {}, const std::string& input = "") {
    EnvChanges e = keyring->session().env();
    e["XDG_CONFIG_HOME"] = home_ / "cfg";
    e["TARNWICK_IDENTITY_PLAIN"] = std::nullopt;
    for (auto& [k, v] : extra) e[k] = v;
    args.insert(args.begin(), kAgent);
    Ran ran = testing::run_program(args, e, input);
    outputs_ += ran.out + ran.err;
    return ran;
  }
  std::string identity() const { return home_ / "cfg/tarnwick/agent.json"; }
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  void TearDown() override {
    // Nothing secret ever reaches the agent's output.
    for (const auto& d : standin_.devices()) EXPECT_EQ(outputs_.find(d.token), std::string::npos);
    for (const auto& c : codes_) EXPECT_EQ(outputs_.find(c), std::string::npos) << "code leaked";
  }
  std::string code() { return codes_.emplace_back(standin_.issue_code()); }

  Standin standin_;
  testing::TempDir home_;
  std::string outputs_;
  std::vector<std::string> codes_;
};

TEST_F(Agent, UsageAndExitStatuses) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
    std::string out;
  } cases[] = {
      {{}, 1, kUsage, ""},
      {{"help"}, 1, kUsage, ""},
      {{"Connect"}, 1, kUsage, ""},
      {{"enroll", "--server", "https://x", "--name", "n"},
       1,
       "tarnwick-agent: enroll needs --server, --code and --name\n",
       ""},
      {{"enroll", "--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of enroll:\n", ""},
      {{"enroll", "-h"},
       0,
       "Usage of enroll:\n  -code string\n    \tthe one-time code a member issued\n"
       "  -identity string\n    \twhere to keep the identity (default: the user's configuration "
       "folder)\n  -name string\n    \ta name for this machine\n  -server string\n    \tthe "
       "server's address, https://HOST\n",
       ""},
      {{"bench", "--seconds"}, 2, "flag needs an argument: -seconds\nUsage of bench:\n", ""},
      {{"connect", "--control=maybe"}, 2, "invalid boolean value \"maybe\" for -control", ""},
      {{"tenant-shell", "--session=abc"},
       1,
       "tarnwick-agent: this command is run by the machine's SSH server for a session; it is not "
       "for typing\n",
       ""},
      {{"forget"}, 0, "", "this machine's identity is removed (" + identity() + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto ran = agent(c.args);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_TRUE(ran.err.starts_with(c.err_prefix)) << ran.err;
    if (c.status == 1 || c.status == 0) {
      EXPECT_EQ(ran.err, c.err_prefix) << "nothing follows the failure line or the flag list";
    }
    EXPECT_EQ(ran.out, c.out);
  }
  auto no_home = agent({"forget"}, {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(no_home.status, 1);
  EXPECT_EQ(no_home.err,
            "tarnwick-agent: cannot find a folder to keep the identity in: neither "
            "$XDG_CONFIG_HOME nor $HOME are defined\n");
}

// The benchmark verb with a stand-in interpreter that shows what it got.
TEST_F(Agent, BenchPrintsTheResultOrEndsWithTheWorkloadsError) {
  const std::string python = home_ / "python";
  std::ofstream(python)
      << "#!/bin/sh\nshift\nprintf '{\"args\": \"%s\", \"gpu\": \"Card\"}' \"$*\"\n";
  ::chmod(python.c_str(), 0755);
  auto ran = agent({"bench", "--seconds=2.5"}, {{"TARNWICK_PYTHON", python}});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "{\n  \"args\": \"1 2.5 50.0\",\n  \"boxed\": \"no\",\n  \"gpu\": \"Card\"\n}\n");

  const struct {
    std::vector<std::string> args;
    std::string python;
    std::string err;
  } failures[] = {
      {{"bench"}, home_ / "missing", "tarnwick-agent: no Python was found for the benchmark\n"},
      {{"bench", "--seconds", "0.5"},
       python,
       "tarnwick-agent: the task's input is not valid for this workload\n"},
  };
  for (const auto& f : failures) {
    auto failed = agent(f.args, {{"TARNWICK_PYTHON", f.python}});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, f.err);
    EXPECT_EQ(failed.out, "");
  }
}

TEST_F(Agent, EnrolsWithASealedTokenOnceAndForgets) {
  const auto c = code();
  auto ran =
      agent({"enroll", "--server", standin_.base_url() + "/", "--code", "-", "--name", "rig"}, {},
            c + "\n");
  ASSERT_EQ(ran.status, 0) << ran.err;
  ASSERT_EQ(standin_.devices().size(), 1u);
  const auto device = standin_.devices()[0];
  EXPECT_EQ(ran.out, "enrolled as \"rig\", device " + device.id + "\nidentity saved to " +
                         identity() + "\n");
  EXPECT_FALSE(device.hardware_id.empty()) << "the hashed machine id goes with the code";

  EXPECT_EQ(mode_of(identity()), 0600u);
  EXPECT_EQ(mode_of(fs::path(identity()).parent_path()), 0700u);
  const auto text = *base::read_file(identity());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"device_id\": "), std::string::npos) << "two-space JSON";
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["server"], standin_.base_url());
  EXPECT_EQ(doc["token"], "");
  EXPECT_EQ(doc["token_kept"], "secret-service");
  EXPECT_EQ(text.find(device.token), std::string::npos);
  auto loaded = enroll::Load(identity());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Token, device.token);

  // The same code again: refused, and the saved identity stays as it was.
  auto again = agent({"enroll", "--server", standin_.base_url(), "--code", c, "--name", "rig2"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "tarnwick-agent: the code was not accepted: it is unknown, already used or expired\n");
  EXPECT_EQ(*base::read_file(identity()), text);

  auto forgot = agent({"forget"});
  EXPECT_EQ(forgot.status, 0);
  EXPECT_FALSE(fs::exists(identity()));
  // Its key left the keyring with it: a copy of the file opens no more.
  std::ofstream(home_ / "copy.json") << text;
  auto copy = enroll::Load(home_ / "copy.json");
  ASSERT_FALSE(copy);
  EXPECT_NE(copy.error().message().find("can be read only by the user who enrolled"),
            std::string::npos);
}

TEST_F(Agent, NoSecretServiceSpendsNoCode) {
  const EnvChanges no_bus = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus")}};
  const auto c = code();
  auto ran =
      agent({"enroll", "--server", standin_.base_url(), "--code", c, "--name", "rig"}, no_bus);
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("TARNWICK_IDENTITY_PLAIN=1"), std::string::npos) << ran.err;
  EXPECT_FALSE(standin_.code_used(c));
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_FALSE(fs::exists(identity()));

  // The owner's explicit choice of a plain token works without one.
  auto plain = agent({"enroll", "--server", standin_.base_url(), "--code", c, "--name", "rig"},
                     {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus")},
                      {"TARNWICK_IDENTITY_PLAIN", "1"}});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto doc = nlohmann::json::parse(*base::read_file(identity()));
  EXPECT_EQ(doc["token"], standin_.devices()[0].token);
  EXPECT_FALSE(doc.contains("token_kept"));
  outputs_.clear();  // the plain token is in the file on purpose, never in output
  EXPECT_EQ(plain.out.find(standin_.devices()[0].token), std::string::npos);
}

TEST_F(Agent, RefusedAddressesAndBadRepliesChangeNothing) {
  const auto port = std::to_string(standin_.port());
  auto plain_http =
      agent({"enroll", "--server", "http://127.0.0.2:" + port, "--code", code(), "--name", "rig"});
  EXPECT_EQ(plain_http.status, 1);
  EXPECT_EQ(plain_http.err,
            "tarnwick-agent: refusing to enroll over plain http: use an https address\n");
  // Shapes the URL parser cannot take end with a sentence, never an abort.
  for (const std::string server : {"http:[", "https:]", "HTTP:#"}) {
    auto ran = agent({"enroll", "--server", server, "--code", code(), "--name", "rig"});
    EXPECT_EQ(ran.status, 1) << server;
    EXPECT_EQ(ran.err,
              "tarnwick-agent: server address \"" + server + "\" is not an http(s) address\n");
  }
  EXPECT_TRUE(standin_.requests().empty());

  ASSERT_TRUE(enroll::Save(identity(), {"https://old", "dev-old", "twd_oldtoken", "old", ""}));
  const auto before = *base::read_file(identity());
  const struct {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {200, R"({"device":{"id":"dev-1","name":"rig"},"device_token":"abcd_nope"})",
       "unexpected answer from the server: status 200"},
      {200, "not json at all", "unexpected answer from the server: status 200"},
      {429, R"({"error":"rate_limited","retry_ms":1523})",
       "too many tries from this address: wait 1.523s"},
  };
  for (const auto& c : cases) {
    standin_.script("POST", "/api/v1/enrollment_codes/redeem",
                    Scripted{.status = c.status, .body = c.body, .times = 1});
    auto ran =
        agent({"enroll", "--server", standin_.base_url(), "--code", code(), "--name", "rig"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "tarnwick-agent: " + c.want + "\n");
    EXPECT_EQ(*base::read_file(identity()), before);
  }
  // An error detail that echoes the code shows "[code]" instead.
  const auto echoed = code();
  standin_.script("POST", "/api/v1/enrollment_codes/redeem",
                  Scripted{.status = 422,
                           .body = R"({"error":"invalid","detail":"bad code )" + echoed + R"("})",
                           .times = 1});
  auto ran = agent({"enroll", "--server", standin_.base_url(), "--code", echoed, "--name", "rig"});
  EXPECT_EQ(ran.err, "tarnwick-agent: the server refused the request: invalid bad code [code]\n");
}

using tarnwick::testing::Background;

// An interrupt, a termination request, a hang-up or a quit request.
TEST_F(Agent, ConnectJoinsAndStopsCleanlyOnEachStopSignal) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    auto enrolled =
        agent({"enroll", "--server", standin_.base_url(), "--code", "-", "--name", "rig"}, {},
              code() + "\n");
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    const auto device = standin_.devices().back();
    EnvChanges e = keyring->session().env();
    e["XDG_CONFIG_HOME"] = home_ / "cfg";
    const std::string err_file = home_ / "connect.err";
    Background running({kAgent, "connect"}, e, err_file);
    ASSERT_TRUE(running.running());
    // Its first readings follow the log line of the join (slow on a machine
    // busy with the rest of the suite).
    ASSERT_TRUE(standin_.wait_event(device.id, "heartbeat", std::chrono::seconds(30), 0,
                                    "device:" + device.id));
    EXPECT_EQ(running.stop(sig), 0);
    const auto err = *base::read_file(err_file);
    outputs_ += err;
    EXPECT_NE(err.find("connecting to " + standin_.base_url() + " as device " + device.id + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" connected; hardware review: pending; reporting every 30s\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("tarnwick-agent: the"), std::string::npos) << "no failure line: " << err;
    EXPECT_FALSE(standin_.channel(device.id).joined);
  }
}

// A running connect joins a service it trusts, and stays refused with the TLS
// library's own reason by one it does not.
void joined_or_refused(Standin& tls, const std::string& device, bool trusted,
                       const std::string& err_file) {
  if (trusted) {
    EXPECT_TRUE(
        tls.wait_event(device, "heartbeat", std::chrono::seconds(30), 0, "device:" + device));
    return;
  }
  std::string err;
  for (int i = 0; i < 500 && err.find("certificate verify failed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    err = base::read_file(err_file).value_or("");
  }
  EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
  EXPECT_FALSE(tls.channel(device).joined);
}

// Enrolment trusts what the link trusts: the system's authorities and the
// file or folders the environment names. Then the link joins with the same
// trust; with none named, the service's private authority is not trusted.
// Either trusts a chain only where it ends at a self-signed authority: the
// service's own certificate, or the intermediate authority that signed it,
// named alone, is refused by both.
TEST_F(Agent, EnrolAndConnectOverTlsTrustTheSameAuthorities) {
  auto ca = testing::standin::TestAuthority::create(home_.path());
  ASSERT_TRUE(ca) << ca.error().message();
  auto mid = ca->intermediate("intermediate");
  ASSERT_TRUE(mid) << mid.error().message();
  auto cert = mid->issue("service", {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().message();
  Standin tls(testing::standin::Options{.tls = *cert});
  ASSERT_TRUE(tls.start());
  const testing::TempDir hashed, empty;
  const auto hash =
      testing::run_program({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", ca->ca_file()});
  ASSERT_EQ(hash.status, 0) << hash.err;
  fs::create_symlink(ca->ca_file(), hashed / (std::string(base::trim_space(hash.out)) + ".0"));
  const std::string service_cert = home_ / "service.pem";
  // A device for the link to try where enrolment is refused, enrolled with
  // curl's own trust in the authority.
  const nlohmann::json request = {{"code", tls.issue_code()}, {"name", "rig"}};
  const auto redeemed = testing::run_program(
      {"/usr/bin/curl", "-fsS", "--cacert", ca->ca_file(), "-H", "content-type: application/json",
       "--data", request.dump(), tls.base_url() + "/api/v1/enrollment_codes/redeem"});
  ASSERT_EQ(redeemed.status, 0) << redeemed.err;
  const auto enrolled = nlohmann::json::parse(redeemed.out, nullptr, false);
  ASSERT_TRUE(enrolled.is_object()) << redeemed.out;
  const enroll::Identity refused_device{tls.base_url(), enrolled["device"]["id"],
                                        enrolled["device_token"], "rig", ""};
  struct Case {
    const char* name;
    EnvChanges trust;
    bool trusted;
  };
  for (const auto& c : std::vector<Case>{
           {"the file named",
            {{"SSL_CERT_FILE", ca->ca_file()}, {"SSL_CERT_DIR", std::nullopt}},
            true},
           {"the folders named",
            {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", empty.path() + ":" + hashed.path()}},
            true},
           {"none named", {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", empty.path()}}, false},
           {"the service's own certificate named",
            {{"SSL_CERT_FILE", service_cert}, {"SSL_CERT_DIR", empty.path()}},
            false},
           {"the intermediate authority named",
            {{"SSL_CERT_FILE", mid->ca_file()}, {"SSL_CERT_DIR", empty.path()}},
            false},
       }) {
    SCOPED_TRACE(c.name);
    (void)enroll::Remove(identity());
    EnvChanges e = c.trust;
    const auto ran = agent(
        {"enroll", "--server", tls.base_url(), "--code", tls.issue_code(), "--name", "rig"}, e);
    std::string device;
    if (c.trusted) {
      ASSERT_EQ(ran.status, 0) << ran.err;
      const auto id = enroll::Load(identity());
      ASSERT_TRUE(id) << id.error().message();
      device = id->DeviceID;
    } else {
      EXPECT_EQ(ran.status, 1);
      EXPECT_TRUE(ran.err.starts_with("tarnwick-agent: could not reach the server: ")) << ran.err;
      EXPECT_NE(ran.err.find("certificate"), std::string::npos) << ran.err;
      EXPECT_FALSE(fs::exists(identity()));
      ASSERT_TRUE(enroll::Save(identity(), refused_device));
      device = refused_device.DeviceID;
    }
    e = keyring->session().env();
    e["XDG_CONFIG_HOME"] = home_ / "cfg";
    e["TARNWICK_SENTRY_DSN"] = "off";
    e["TARNWICK_IDENTITY_PLAIN"] = std::nullopt;
    for (const auto& [k, v] : c.trust) e[k] = v;
    const std::string err_file = home_ / "connect-trust.err";
    Background running({kAgent, "connect"}, e, err_file);
    ASSERT_TRUE(running.running());
    joined_or_refused(tls, device, c.trusted, err_file);
    EXPECT_EQ(running.stop(SIGTERM), 0);
    outputs_ += *base::read_file(err_file);
  }
}

// Over wss the program joins a service whose certificate the given authority
// signed, and a service it has no trust for stays refused with the TLS
// library's own reason, for as long as it runs.
TEST_F(Agent, ConnectOverTlsJoinsOnlyATrustedService) {
  auto ca = testing::standin::TestAuthority::create(home_.path());
  ASSERT_TRUE(ca) << ca.error().message();
  auto cert = ca->issue("service", {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().message();
  Standin tls(testing::standin::Options{.tls = *cert});
  ASSERT_TRUE(tls.start());
  const nlohmann::json request = {{"code", tls.issue_code()}, {"name", "rig"}};
  const auto redeemed = testing::run_program(
      {"/usr/bin/curl", "-fsS", "--cacert", ca->ca_file(), "-H", "content-type: application/json",
       "--data", request.dump(), tls.base_url() + "/api/v1/enrollment_codes/redeem"});
  ASSERT_EQ(redeemed.status, 0) << redeemed.err;
  const auto enrolled = nlohmann::json::parse(redeemed.out, nullptr, false);
  ASSERT_TRUE(enrolled.is_object()) << redeemed.out;
  const std::string device = enrolled["device"]["id"];
  ASSERT_TRUE(
      enroll::Save(identity(), {tls.base_url(), device, enrolled["device_token"], "rig", ""}));
  const testing::TempDir no_certs;
  struct Case {
    const char* name;
    EnvChanges trust;
    bool joins;
  };
  for (const auto& c :
       std::vector<Case>{{"the authority given", {{"SSL_CERT_FILE", ca->ca_file()}}, true},
                         {"no authority",
                          {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", no_certs.path()}},
                          false}}) {
    SCOPED_TRACE(c.name);
    EnvChanges e = keyring->session().env();
    e["XDG_CONFIG_HOME"] = home_ / "cfg";
    e["TARNWICK_SENTRY_DSN"] = "off";
    for (const auto& [k, v] : c.trust) e[k] = v;
    const std::string err_file = home_ / "connect-tls.err";
    Background running({kAgent, "connect"}, e, err_file);
    ASSERT_TRUE(running.running());
    joined_or_refused(tls, device, c.joins, err_file);
    EXPECT_EQ(running.stop(SIGTERM), 0);
    const auto err = *base::read_file(err_file);
    outputs_ += err;
    EXPECT_EQ(err.find("cannot load"), std::string::npos) << err;
  }
}

TEST_F(Agent, ConnectEndsForGoodWhenTheServiceRefusesTheDevice) {
  ASSERT_TRUE(
      enroll::Save(identity(), {standin_.base_url(), "dev-gone", "twd_revokedtoken", "rig", ""}));
  const std::string dsn = "http://key@127.0.0.1:" + std::to_string(standin_.port()) + "/7";
  const std::string locks = home_ / "locks";
  auto ran = agent({"connect", "--control"},
                   {{"TARNWICK_SENTRY_DSN", dsn}, {"TARNWICK_CARD_LOCKS", locks}});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find(" this machine's accelerators are shared: locks in " + locks + "\n"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("this agent reports its own crashes to Tarnwick (set "
                         "TARNWICK_SENTRY_DSN=off to stop)\n"),
            std::string::npos)
      << ran.err;
  EXPECT_FALSE(fs::exists(home_ / "cfg/tarnwick/control.json"));
  const base::http::Client http;
  auto reports =
      http.send(base::Context::background(), {.url = standin_.base_url() + "/standin/reports"});
  ASSERT_TRUE(reports);
  EXPECT_EQ(json::parse(reports->body), json::array()) << "a refused device is not an error report";
  const std::string sentence =
      "tarnwick-agent: the server refused this device: its token is no longer valid\n";
  ASSERT_TRUE(ran.err.ends_with(sentence)) << ran.err;
  EXPECT_EQ(ran.err.find("connection lost"), std::string::npos) << "no retry: " << ran.err;
  EXPECT_EQ(ran.err.find("revokedtoken"), std::string::npos);

  // Card-sharing settings that do not read end the agent before it connects.
  auto bad = agent({"connect"}, {{"TARNWICK_CARD_LOCKS", locks}, {"TARNWICK_CARDS", "0,x"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.ends_with(
      "tarnwick-agent: TARNWICK_CARDS must be card numbers separated by commas, not \"0,x\"\n"))
      << bad.err;
  EXPECT_EQ(bad.err.find("connecting to"), std::string::npos) << bad.err;
}

// The agent of `connect --control`, with the stand-in asking for readings every
// second, seen through control.json and the stand-in's frame log.
class Connected : public Agent {
 protected:
  Connected()
      : enrolled_(testing::standin::Options{.heartbeat_sec = 1}), fast_(enrolled_.standin()) {}
  void SetUp() override {
    Agent::SetUp();
    ASSERT_TRUE(enrolled_.enroll("rig", identity()));
    device_ = fast_.devices().back();
  }
  void TearDown() override {
    for (const auto& d : fast_.devices()) EXPECT_EQ(outputs_.find(d.token), std::string::npos);
    Agent::TearDown();
  }
  std::unique_ptr<Background> start(const std::vector<std::string>& extra = {},
                                    const EnvChanges& more = {}) {
    EnvChanges e = keyring->session().env();
    for (const auto& [k, v] : more) e[k] = v;
    e["XDG_CONFIG_HOME"] = home_ / "cfg";
    e["TARNWICK_SENTRY_DSN"] = "off";
    std::vector<std::string> argv = {kAgent, "connect", "--control"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Background>(argv, e, err_file_);
  }
  std::string stop(std::unique_ptr<Background> running) {
    EXPECT_EQ(running->stop(SIGTERM), 0);
    auto err = *base::read_file(err_file_);
    outputs_ += err;
    return err;
  }
  std::string control_file() const { return home_ / "cfg/tarnwick/control.json"; }
  // `connect --control` given `sig` `moment` after it takes it, a few times:
  // it ends by itself with status 0, and its control file goes with it.
  void StopsCleanly(int sig, std::chrono::milliseconds moment) {
    constexpr int kRuns = 3;
    EnvChanges e = keyring->session().env();
    e["XDG_CONFIG_HOME"] = home_ / "cfg";
    e["TARNWICK_SENTRY_DSN"] = "off";
    e["TARNWICK_MODEL_RUNTIME"] = "/bin/true";
    e["TARNWICK_MODEL_DIR"] = home_ / "models";
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE("signal " + std::to_string(sig) + " at " + std::to_string(moment.count()) +
                   " ms, run " + std::to_string(run));
      const auto stopped = testing::stop_after({kAgent, "connect", "--control"}, e, moment, sig);
      outputs_ += stopped.err;
      EXPECT_TRUE(stopped.caught) << "it never took the signal itself";
      EXPECT_EQ(stopped.status, 0) << stopped.err;
      EXPECT_EQ(testing::sanitizer_report(stopped.err), "") << stopped.err;
      EXPECT_FALSE(fs::exists(control_file())) << "the control file outlived the agent";
    }
  }
  // control.json once it is there.
  json announced() {
    for (int i = 0; i < 1000 && !fs::exists(control_file()); ++i) std::this_thread::sleep_for(10ms);
    auto text = base::read_file(control_file());
    if (!text) return nullptr;
    EXPECT_EQ(mode_of(control_file()), 0600u);
    return json::parse(*text);
  }
  base::http::Response call(const json& file, const std::string& method, const std::string& path,
                            const std::string& bearer) {
    const base::http::Client http;
    auto got = http.send(base::Context::background(),
                         {.method = method,
                          .url = "http://" + file["address"].get<std::string>() + path,
                          .headers = {{"Authorization", "Bearer " + bearer}}});
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : base::http::Response{};
  }
  json status(const json& file) {
    auto got = call(file, "GET", "/v1/status", file["token"]);
    EXPECT_EQ(got.status, 200);
    return json::parse(got.body, nullptr, false);
  }
  // The state of the first readings at `from` or later; "" when none came.
  std::string next_state(std::size_t& from) {
    auto f = fast_.wait_event(device_.id, "heartbeat", 10s, from, "device:" + device_.id);
    if (!f) return "";
    from = f->index + 1;
    return json::parse(f->payload).value("state", "");
  }
  std::string next_state_after_change(std::size_t& from, const std::string& want) {
    // One readings message may have been on its way before the change.
    auto got = next_state(from);
    return got == want ? got : next_state(from);
  }

  testing::EnrolledDevice enrolled_;
  Standin& fast_;
  testing::standin::Device device_;
  const std::string err_file_ = home_ / "connect.err";
};

// From the moment the agent takes the signal: the rest of its start-up, the
// dial and the join, the control endpoint, the model host and the readings
// asked for every second. Each signal and moment is a test of its own, so that
// no one test holds the whole table of sanitizer-built agents on a slow
// machine.
struct StopAt {
  int sig;
  std::chrono::milliseconds at;
};

const char* sig_name(int sig) {
  return sig == SIGTERM ? "Term" : sig == SIGINT ? "Int" : sig == SIGHUP ? "Hup" : "Quit";
}

void PrintTo(const StopAt& s, std::ostream* os) {
  *os << sig_name(s.sig) << " at " << s.at.count() << " ms";
}

std::string stop_name(const ::testing::TestParamInfo<StopAt>& info) {
  return std::string(sig_name(info.param.sig)) + "_" + std::to_string(info.param.at.count()) + "ms";
}

class ConnectedStopping : public Connected, public ::testing::WithParamInterface<StopAt> {};

TEST_P(ConnectedStopping, ATerminationAtAnyMomentEndsTheAgentCleanly) {
  StopsCleanly(GetParam().sig, GetParam().at);
}

// An interrupt at a few moments only: it takes the same way.
INSTANTIATE_TEST_SUITE_P(Moments, ConnectedStopping,
                         ::testing::Values(StopAt{SIGTERM, 0ms}, StopAt{SIGTERM, 10ms},
                                           StopAt{SIGTERM, 40ms}, StopAt{SIGTERM, 120ms},
                                           StopAt{SIGTERM, 300ms}, StopAt{SIGTERM, 800ms},
                                           StopAt{SIGTERM, 2200ms}, StopAt{SIGINT, 10ms},
                                           StopAt{SIGINT, 800ms}),
                         stop_name);

// A hang-up (the terminal closed) or a quit request (Ctrl-\), in its
// start-up and once it runs.
INSTANTIATE_TEST_SUITE_P(HangUpOrQuit, ConnectedStopping,
                         ::testing::Values(StopAt{SIGHUP, 10ms}, StopAt{SIGHUP, 800ms},
                                           StopAt{SIGQUIT, 10ms}, StopAt{SIGQUIT, 800ms}),
                         stop_name);

TEST_F(Connected, ControlEndpointPausesAndThePauseSurvivesARestart) {
  auto running = start();
  const json file = announced();
  ASSERT_TRUE(file.is_object());
  ASSERT_TRUE(fast_.wait_event(device_.id, "inspect", 10s));
  std::size_t from = 0;
  EXPECT_EQ(next_state(from), "idle");

  EXPECT_EQ(call(file, "GET", "/v1/status", "wrong").status, 401);
  const json before = status(file);
  EXPECT_EQ(before,
            (json{{"version", "0.7.0"},
                  {"device_id", device_.id},
                  {"name", "rig"},
                  {"server", fast_.base_url()},
                  {"connected", true},
                  {"paused", false},
                  {"can_run_jobs", false},
                  {"models",
                   {{"runtime", false}, {"models", json::array()}, {"installs", json::array()}}}}));
  const auto paused = call(file, "POST", "/v1/pause", file["token"]);
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(json::parse(paused.body)["paused"], true);
  EXPECT_EQ(status(file)["paused"], true);
  EXPECT_TRUE(fs::exists(home_ / "cfg/tarnwick/paused"));
  EXPECT_EQ(next_state_after_change(from, "paused"), "paused");

  auto err = stop(std::move(running));
  EXPECT_FALSE(fs::exists(control_file())) << "gone with the agent";
  EXPECT_NE(err.find(" paused by this machine's owner\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("error reports"), std::string::npos) << "reports off says nothing: " << err;

  // A new agent starts paused and says so from its first readings.
  running = start();
  const json again = announced();
  ASSERT_TRUE(again.is_object());
  EXPECT_NE(again["token"], file["token"]) << "a fresh key per run";
  EXPECT_EQ(status(again)["paused"], true);
  from = fast_.channel(device_.id).frames.size();
  EXPECT_EQ(next_state(from), "paused");
  EXPECT_EQ(call(again, "POST", "/v1/resume", again["token"]).status, 200);
  EXPECT_FALSE(fs::exists(home_ / "cfg/tarnwick/paused"));
  EXPECT_EQ(next_state_after_change(from, "idle"), "idle");
  err = stop(std::move(running));
  EXPECT_NE(err.find(" this machine is paused by its owner: it answers nothing until it is "
                     "resumed\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" resumed by this machine's owner\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(control_file()));
}

TEST_F(Connected, ReportsThisMachineAndPinsTheSigningKeyOnce) {
  auto id = enroll::Load(identity());
  ASSERT_TRUE(id);
  id->ManifestKey.clear();
  ASSERT_TRUE(enroll::Save(identity(), *id));

  auto running = start();
  auto inspected = fast_.wait_event(device_.id, "inspect", 10s);
  ASSERT_TRUE(inspected);
  const json report = json::parse(inspected->payload);
  EXPECT_EQ(report["os"], "linux");
  EXPECT_EQ(report["agent_version"], "0.7.0");
  EXPECT_GT(report["cpu"]["cores"].get<int>(), 0);
  EXPECT_TRUE(report["memory_mb"].is_number()) << report.dump();
  EXPECT_FALSE(report.contains("models"));
  // The report reaches the wire in the order the agent writes it, not sorted.
  const std::vector<std::string> order = {
      "os",           "arch",          "os_version",   "hostname",
      "machine_id",   "system_serial", "cpu",          "memory_mb",
      "disk_free_mb", "disk_total_mb", "network_mbps", "power_w",
      "gpus",         "agent_version", "isolation",    "container_runtime",
      "kvm",          "access",        "models"};
  std::vector<std::string> keys, known;
  const auto ordered = nlohmann::ordered_json::parse(inspected->payload);
  for (const auto& [key, value] : ordered.items()) {
    keys.push_back(key);
  }
  for (const auto& key : order) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) known.push_back(key);
  }
  EXPECT_EQ(keys, known) << inspected->payload;
  EXPECT_TRUE(inspected->payload.starts_with(R"({"os":"linux","arch":"amd64",)"))
      << inspected->payload;
  // The key is saved before the report goes out.
  auto pinned = enroll::Load(identity());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->ManifestKey, fast_.manifest_key());
  EXPECT_EQ(pinned->Token, device_.token);
  stop(std::move(running));

  // A later join naming another key changes nothing but the log.
  id->ManifestKey = std::string(64, 'a');
  ASSERT_TRUE(enroll::Save(identity(), *id));
  const auto saved = *base::read_file(identity());
  running = start();
  ASSERT_TRUE(fast_.wait_event(device_.id, "inspect", 10s, inspected->index + 1));
  const auto err = stop(std::move(running));
  EXPECT_NE(err.find(" the server now names a different signing key; keeping the one pinned at "
                     "enrollment (enroll again to change it)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(*base::read_file(identity()), saved);
}

// The service's tasks reach the built-in workloads.
TEST_F(Connected, RunsTheBuiltInWorkloadsAsTasks) {
  auto running = start();
  std::size_t from = 0;
  auto readings = fast_.wait_event(device_.id, "heartbeat", 10s, from, "device:" + device_.id);
  ASSERT_TRUE(readings);
  EXPECT_EQ(json::parse(readings->payload)["workloads"], json({"cpu-hash@1", "gpu-bench@1"}));

  ASSERT_TRUE(fast_.push(device_.id, "task",
                         R"({"id": "t1", "workload": "cpu-hash@1", "input": {"rounds": 1}})"));
  auto result = fast_.wait_event(device_.id, "task_result", 10s);
  ASSERT_TRUE(result);
  const json answer = json::parse(result->payload);
  EXPECT_EQ(answer["task_id"], "t1");
  EXPECT_EQ(answer["result"]["digest"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(answer["result"]["ms"].is_number_integer()) << answer;

  ASSERT_TRUE(fast_.push(device_.id, "task",
                         R"({"id": "t2", "workload": "cpu-hash@1", "input": {"rounds": 0}})"));
  auto rejected = fast_.wait_event(device_.id, "task_reject", 10s);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(json::parse(rejected->payload)["reason"],
            "the task's input is not valid for this workload");
  stop(std::move(running));
}

TEST_F(Connected, ServesTheOwnersModelsBeforeTheHostedOnes) {
  const std::string file = home_ / "models.json";
  ASSERT_TRUE(base::write_file_atomic(file, R"([{"name":"own","url":"http://127.0.0.1:1"}])"));
  const std::string dir = home_ / "hosted";
  auto running = start({}, {{"TARNWICK_MODELS_FILE", file},
                            {"TARNWICK_MODEL_RUNTIME", " /bin/sleep "},
                            {"TARNWICK_MODEL_DIR", dir}});
  const json control = announced();
  ASSERT_TRUE(control.is_object());
  ASSERT_TRUE(fast_.wait_event(device_.id, "models", 10s));
  const auto inspected = fast_.wait_event(device_.id, "inspect", 10s);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(json::parse(inspected->payload)["models"],
            json::parse(R"([{"name":"own","context_tokens":null}])"))
      << "the hardware report lists what this machine serves";
  EXPECT_EQ(
      status(control)["models"],
      json::parse(
          R"({"runtime":true,"models":[{"name":"own","context_tokens":null}],"installs":[]})"));
  const auto answer = [&](const std::string& event, const std::string& payload) {
    const auto from = fast_.channel(device_.id).frames.size();
    EXPECT_TRUE(fast_.push(device_.id, event, payload));
    const auto got =
        fast_.wait_event(device_.id, event == "infer" ? "infer_result" : "model_result", 10s, from);
    return got ? json::parse(got->payload) : json();
  };
  EXPECT_EQ(answer("model_install", R"({"id":"1","order":{"name":"own"}})")["error"], "invalid");
  EXPECT_EQ(
      answer("model_install",
             R"({"id":"2","order":{"name":"own","url":"https://huggingface.co/x","sha256":")" +
                 std::string(64, 'a') + R"(","size_bytes":1}})")["error"],
      "taken");
  EXPECT_EQ(answer("model_remove", R"({"id":"3","order":{"name":"none"}})")["error"], "not_found");
  const auto unreachable = answer("infer", R"({"id":"i1","model":"own","body":{}})");
  EXPECT_EQ(unreachable["status"], 502);
  EXPECT_EQ(unreachable["body"]["error"]["type"], "tarnwick_agent");
  EXPECT_EQ(answer("infer", R"({"id":"i2","model":"nobody","body":{}})")["status"], 404);
  EXPECT_EQ(call(control, "POST", "/v1/pause", control["token"]).status, 200);
  const auto paused = answer("infer", R"({"id":"i3","model":"own","body":{}})");
  EXPECT_EQ(paused["status"], 503);
  EXPECT_EQ(paused["body"]["error"]["message"], "this machine is paused by its owner");
  EXPECT_EQ(call(control, "POST", "/v1/resume", control["token"]).status, 200);
  const auto err = stop(std::move(running));
  EXPECT_NE(err.find(" this machine serves 1 model(s) for its owner's quorl (" + file + ")\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" this machine hosts models its owner picks: runtime /bin/sleep, files in " +
                     dir + "\n"),
            std::string::npos)
      << err;

  // A models file that does not load ends the agent before it connects.
  std::string many = "[";
  for (int i = 0; i < 17; ++i) {
    many += (i ? "," : "") + std::string(R"({"name":"m)") + std::to_string(i) +
            R"(","url":"http://127.0.0.1:1"})";
  }
  ASSERT_TRUE(base::write_file_atomic(file, many + "]"));
  auto bad = agent({"connect"}, {{"TARNWICK_MODELS_FILE", file}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.ends_with("tarnwick-agent: " + file + " lists 17 models; at most 16\n"))
      << bad.err;
  EXPECT_EQ(bad.err.find("connecting to"), std::string::npos) << bad.err;
}

// An owner's server may answer as much as a whole answer may hold, 1 MiB;
// the frame that carries it would pass the service's limit on one message,
// and the service would close the connection and every call and task on it.
// The call gets a 502 that fits instead, and the link goes on.
TEST_F(Connected, AnAnswerTooLargeForTheLinkGetsA502AndTheLinkGoesOn) {
  auto server = testing::modelstore::OwnerServer::start();
  ASSERT_TRUE(server) << server.error().message();
  const std::string file = home_ / "models.json";
  json listed = json::array();
  for (const char* mode : {"exact", "blank", "json"}) {
    listed.push_back({{"name", mode}, {"url", (*server)->url(mode)}});
  }
  ASSERT_TRUE(base::write_file_atomic(file, listed.dump()));
  auto running = start({}, {{"TARNWICK_MODELS_FILE", file},
                            {"TARNWICK_MODEL_RUNTIME", home_ / "no-runtime"},
                            {"TARNWICK_MODEL_DIR", home_ / "hosted"}});
  ASSERT_TRUE(fast_.wait_event(device_.id, "models", 10s));
  struct Case {
    std::string model;
    bool stream;  // asked for a stream, answered whole
    int status;
    json body;
  };
  const json too_large = json::parse(
      R"({"error":{"type":"tarnwick_agent","message":"the model server's answer is larger than 1 MB"}})");
  const std::vector<Case> cases = {
      {"exact", false, 502, too_large},
      {"exact", true, 502, too_large},
      {"blank", false, 502, too_large},
      {"blank", true, 502, too_large},
      {"json", false, 200, json{{"whole", true}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.model + (c.stream ? ", streamed" : ""));
    const std::string id = "call-" + std::to_string(i);
    const auto from = fast_.channel(device_.id).frames.size();
    ASSERT_TRUE(fast_.push(
        device_.id, "infer",
        json{{"id", id}, {"model", c.model}, {"body", json::object()}, {"stream", c.stream}}
            .dump()));
    const auto got = fast_.wait_event(device_.id, "infer_result", 20s, from);
    ASSERT_TRUE(got) << "the call got no answer; connections: "
                     << fast_.channel(device_.id).connections;
    const json answer = json::parse(got->payload);
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["status"], c.status);
    EXPECT_EQ(answer["body"], c.body);
  }
  const auto state = fast_.channel(device_.id);
  EXPECT_EQ(state.connections, 1u) << "the link was cut";
  EXPECT_TRUE(state.joined);
  const auto err = stop(std::move(running));
  EXPECT_NE(err.find("the answer to call call-0 is 1048576 bytes, more than the server takes: it "
                     "gets 502\n"),
            std::string::npos)
      << err;
}

// Pausing stops every hosted runtime, which can take seconds (here: a helper
// the runtime left behind keeps its output open, so the agent drains it for
// its full 5 s). Meanwhile the pause is answered, the control endpoint and
// the device session keep answering, and only then does the host settle.
TEST_F(Connected, APauseIsAnsweredWhileTheRuntimesStop) {
  const std::string dir = home_ / "hosted";
  const std::string helper = home_ / "helper.pid";
  const std::string runtime = home_ / "slow-runtime";
  fs::create_directories(dir);
  ASSERT_TRUE(base::write_file_atomic(runtime,
                                      "#!/bin/sh\n"
                                      "setsid sh -c 'echo $$ > " +
                                          helper + ".tmp && mv " + helper + ".tmp " + helper +
                                          " && exec sleep 300' &\n"
                                          "exec sleep 300\n",
                                      0700));
  ASSERT_TRUE(base::write_file_atomic(dir + "/slow.gguf", std::string(64, 'g'), 0600));
  ASSERT_TRUE(base::write_file_atomic(dir + "/installed.json",
                                      json::array({{{"name", "slow"},
                                                    {"url", "https://127.0.0.1:1/slow.gguf"},
                                                    {"sha256", std::string(64, 'a')},
                                                    {"size_bytes", 64},
                                                    {"context_tokens", 512},
                                                    {"verified", true}}})
                                          .dump()));
  auto running = start({}, {{"TARNWICK_MODEL_RUNTIME", runtime},
                            {"TARNWICK_MODEL_DIR", dir},
                            {"TARNWICK_MODEL_HUB", "127.0.0.1"}});
  struct Helper {
    std::string pid_file;
    ~Helper() {
      if (auto pid = base::read_file(pid_file)) ::kill(std::stoi(*pid), SIGKILL);
    }
  } left_behind{helper};
  const json control = announced();
  ASSERT_TRUE(control.is_object());
  for (int i = 0; i < 1000 && !fs::exists(helper); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(helper)) << "the runtime started";

  const std::string paused_detail = "paused on this machine by its owner";
  const auto detail = [](const json& status) {
    const auto& installs = status["models"]["installs"];
    return installs.size() == 1 ? installs[0].value("detail", "?") : "no install";
  };
  std::size_t from = fast_.channel(device_.id).frames.size();
  const auto paused = call(control, "POST", "/v1/pause", control["token"]);
  ASSERT_EQ(paused.status, 200);
  const json answer = json::parse(paused.body);
  EXPECT_EQ(answer["paused"], true);
  EXPECT_NE(detail(answer), paused_detail) << "answered before the runtime stopped";

  // While the runtime stops: the session's readings and answers, the status.
  EXPECT_EQ(next_state_after_change(from, "paused"), "paused");
  from = fast_.channel(device_.id).frames.size();
  ASSERT_TRUE(fast_.push(device_.id, "model_remove", R"({"id":"r1","order":{"name":"none"}})"));
  const auto removed = fast_.wait_event(device_.id, "model_result", 10s, from);
  ASSERT_TRUE(removed);
  EXPECT_EQ(json::parse(removed->payload)["error"], "not_found");
  const json during = status(control);
  EXPECT_EQ(during["paused"], true);
  EXPECT_NE(detail(during), paused_detail) << "all of the above came while the runtime stopped";

  // The runtime stops in the end, and the status shows it.
  json after;
  for (int i = 0; i < 300; ++i) {
    after = status(control);
    if (detail(after) == paused_detail) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(detail(after), paused_detail) << after.dump();
  EXPECT_EQ(after["models"]["installs"][0]["state"], "starting");
  const auto err = stop(std::move(running));
  EXPECT_NE(err.find(" paused by this machine's owner\n"), std::string::npos) << err;
}

TEST_F(Agent, DamagedIdentityFilesGiveTheirSentence) {
  const std::string path = home_ / "agent.json";
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"{\"server\": \"https://s\", \"dev", path + " does not hold an identity; enroll again"},
      {R"({"server":"https://s","device_id":"d","token":"","token_kept":"dpapi","token_sealed":"AAAA"})",
       path + ": this identity was saved on another kind of system; enroll again"},
      {R"({"server":"https://s","device_id":"d","token":"","token_kept":"secret-service","token_sealed":"@@"})",
       path + ": the device's token in the identity file is damaged"},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.content;
    auto ran = agent({"connect", "--identity", path});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "tarnwick-agent: " + c.want + "\n");
    EXPECT_EQ(*base::read_file(path), c.content);
  }
}

}  // namespace
}  // namespace tarnwick
