#include "agent/enroll/enroll.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/keyring_env.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::enroll {
namespace {

namespace fs = std::filesystem;
using testing::standin::Scripted;
using testing::standin::Standin;

const auto* const keyring = testing::KeyringEnvironment::Install();

class Redeeming : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.start()); }
  base::Result<Identity> redeem(const std::string& server, const std::string& code,
                                std::optional<std::string> hw = std::nullopt) {
    return Redeem(base::Context::background(), client_, server, code, "rig", hw);
  }
  Standin standin_;
  base::http::Client client_{base::http::Options{.timeout = std::chrono::seconds(10)}};
};

TEST_F(Redeeming, ACodeGivesAnIdentityOnce) {
  const auto code = standin_.issue_code();
  auto id = redeem(standin_.base_url() + "//", code, "ab12");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Server, standin_.base_url()) << "trailing slashes are dropped";
  EXPECT_TRUE(id->Token.starts_with("twd_"));
  EXPECT_EQ(id->Name, "rig");
  EXPECT_EQ(id->ManifestKey, standin_.manifest_key());
  ASSERT_EQ(standin_.devices().size(), 1u);
  EXPECT_EQ(standin_.devices()[0].id, id->DeviceID);

  const auto requests = standin_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/enrollment_codes/redeem");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body,
            nlohmann::json(
                {{"code", code}, {"name", "rig"}, {"platform", "linux"}, {"hardware_id", "ab12"}}));

  auto again = redeem(standin_.base_url(), code);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrCodeRejected()));
  EXPECT_EQ(again.error().message(),
            "the code was not accepted: it is unknown, already used or expired");
}

TEST_F(Redeeming, RepliesThatAreNotAnIdentityGiveTheirSentence) {
  const struct {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {429, R"({"error":"rate_limited","retry_ms":90000})",
       "too many tries from this address: wait 1m30s"},
      // Waits past what a clock can count are held at about 73 years.
      {429, R"({"retry_ms":1000000000000000})",
       "too many tries from this address: wait 640511h56m49.213s"},
      {429, R"({"retry_ms":-9223372036854775808})",
       "too many tries from this address: wait -640511h56m49.213s"},
      // A wait that fits no int64 does not read: no wait is named.
      {429, R"({"retry_ms":18446744073709551615})", "too many tries from this address: wait 0s"},
      {429, R"({"retry_ms":9223372036854775808})", "too many tries from this address: wait 0s"},
      {429, R"({"retry_ms":1.5})", "too many tries from this address: wait 0s"},
      {200, R"({"device":{"id":"dev-1","name":"rig"},"device_token":"tok_abcdef"})",
       "unexpected answer from the server: status 200"},
      {200, R"({"device":{"id":"dev-1"},"device_token":"twd"})",
       "unexpected answer from the server: status 200"},
      {200, R"({"device":{"name":"rig"},"device_token":"twd_abc","error":"odd","detail":"no id"})",
       "the server refused the request: odd no id"},
      {422, R"({"error":"invalid","detail":"name is required"})",
       "the server refused the request: invalid name is required"},
      {500, "<html>oops</html>", "unexpected answer from the server: status 500"},
      {200, R"({"device":{"id":"dev-1"},"device_token":"twd_x"} trailing)",
       "unexpected answer from the server: status 200"},
      {404, R"({"error":"whatever"})",
       "the code was not accepted: it is unknown, already used or expired"},
  };
  for (const auto& c : cases) {
    standin_.script("POST", "/api/v1/enrollment_codes/redeem",
                    Scripted{.status = c.status, .body = c.body, .times = 1});
    auto id = redeem(standin_.base_url(), "TW-AAAA-BBBB-CCCC");
    ASSERT_FALSE(id) << c.body;
    EXPECT_EQ(id.error().message(), c.want) << c.body;
  }
}

TEST_F(Redeeming, AddressesAreCheckedBeforeAnyRequest) {
  const std::string port = std::to_string(standin_.port());
  const struct {
    std::string server;
    std::string want;  // empty: accepted (and then reaches, or fails to reach, the server)
  } cases[] = {
      {"ftp://127.0.0.1:" + port,
       "server address \"ftp://127.0.0.1:" + port + "\" is not an http(s) address"},
      {"127.0.0.1:" + port, "server address \"127.0.0.1:" + port + "\" is not an http(s) address"},
      {"https://", "server address \"https://\" is not an http(s) address"},
      {"http://bad\\host/", "server address \"http://bad\\\\host/\" is not an http(s) address"},
      {"http://127.0.0.2:" + port, "refusing to enroll over plain http: use an https address"},
      {"http://10.1.2.3", "refusing to enroll over plain http: use an https address"},
      {"http://localhost.example:" + port,
       "refusing to enroll over plain http: use an https address"},
      // Characters no URI holds never reach the parser.
      {"https:<", "server address \"https:<\" is not an http(s) address"},
      {"h:{", "server address \"h:{\" is not an http(s) address"},
      {"https://127.0.0.1/a b",
       "server address \"https://127.0.0.1/a b\" is not an http(s) address"},
      // Nor do shapes the parser cannot take.
      {"http:#", "server address \"http:#\" is not an http(s) address"},
      {"https:?", "server address \"https:?\" is not an http(s) address"},
      {"http:[", "server address \"http:[\" is not an http(s) address"},
      {"http:]", "server address \"http:]\" is not an http(s) address"},
      {"HTTPS:[", "server address \"HTTPS:[\" is not an http(s) address"},
      {"HTTP://10.1.2.3", "refusing to enroll over plain http: use an https address"},
      {"https://127.0.0.1:44c3/x",
       "server address \"https://127.0.0.1:44c3/x\" is not an http(s) address"},
  };
  for (const auto& c : cases) {
    auto id = redeem(c.server, "TW-AAAA-BBBB-CCCC");
    ASSERT_FALSE(id) << c.server;
    EXPECT_EQ(id.error().message(), c.want);
  }
  EXPECT_TRUE(standin_.requests().empty()) << "refused addresses must not be contacted";

  // Local plain-http hosts pass the check; [::1] then fails only to connect.
  auto local = redeem("http://localhost:" + port, standin_.issue_code());
  EXPECT_TRUE(local) << local.error().message();
  // A scheme is the same in any case.
  for (const std::string scheme : {"HTTP", "Http", "hTTp"}) {
    auto cased = redeem(scheme + "://127.0.0.1:" + port, standin_.issue_code());
    EXPECT_TRUE(cased) << scheme << ": " << cased.error().message();
  }
  auto v6 = redeem("http://[::1]:1", "TW-AAAA-BBBB-CCCC");
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().message().starts_with("could not reach the server: "))
      << v6.error().message();
}

class Files : public ::testing::Test {
 protected:
  void TearDown() override { Sealer() = Sealing{secret::Keep, secret::Fetch, secret::Forget}; }
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  testing::TempDir dir_;
  const Identity id_{"https://svc.test", "dev-0123", "twd_secretsecret", "rig \"one\"", ""};
};

TEST_F(Files, SavedFileIsSealedTwoSpaceJsonAndLoadsBack) {
  const auto path = dir_ / "cfg/tarnwick/agent.json";
  ASSERT_TRUE(Save(path, id_));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir_ / "cfg/tarnwick"), 0700u);
  const auto text = *base::read_file(path);
  EXPECT_EQ(text.find("twd_secretsecret"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(
      text.starts_with("{\n  \"server\": \"https://svc.test\",\n  \"device_id\": \"dev-0123\",\n"
                       "  \"token\": \"\",\n  \"name\": \"rig \\\"one\\\"\",\n"
                       "  \"token_kept\": \"secret-service\",\n  \"token_sealed\": \""))
      << text;
  auto loaded = Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Token, id_.Token);
  EXPECT_EQ(loaded->Name, id_.Name);

  ASSERT_TRUE(Remove(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(Remove(path)) << "a missing file counts as removed";
}

TEST_F(Files, PlainTokenOnlyOnRequest) {
  Sealer().seal = [](const std::string&, const std::string&) {
    return base::Result<secret::Kept>();
  };
  const auto path = dir_ / "agent.json";
  Identity with_key = id_;
  with_key.ManifestKey = "ab";
  ASSERT_TRUE(Save(path, with_key));
  EXPECT_EQ(
      *base::read_file(path),
      "{\n  \"server\": \"https://svc.test\",\n  \"device_id\": \"dev-0123\",\n  \"token\": "
      "\"twd_secretsecret\",\n  \"name\": \"rig \\\"one\\\"\",\n  \"manifest_key\": \"ab\"\n}");
  EXPECT_EQ(Load(path)->Token, id_.Token);
}

TEST_F(Files, FailedSaveKeepsTheEarlierFileAndTightensAStaleTmp) {
  const auto path = dir_ / "agent.json";
  ASSERT_TRUE(Save(path, id_));
  const auto before = *base::read_file(path);

  Sealer().seal = [](const std::string&, const std::string&) -> base::Result<secret::Kept> {
    return base::fail("the Secret Service did not keep the token's key: gone");
  };
  auto failed = Save(path, Identity{"https://other", "dev-9", "twd_other", "x", ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(*base::read_file(path), before);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  write(path + ".tmp", "stale");
  ::chmod((path + ".tmp").c_str(), 0644);
  Sealer() = Sealing{secret::Keep, secret::Fetch, secret::Forget};
  ASSERT_TRUE(Save(path, id_));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(Files, BadFilesGiveTheirSentence) {
  const auto path = dir_ / "agent.json";
  const std::string not_identity = path + " does not hold an identity; enroll again";
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"{\"server\":\"https://s\",\"device_id\":\"d\",\"token\":\"", not_identity},
      {"[]", not_identity},
      {R"({"server":"https://s","device_id":"d"})", not_identity},
      {R"({"server":"https://s","device_id":"","token":"twd_x"})", not_identity},
      {R"({"server":"https://s","device_id":"d","token":7})", not_identity},
      // One identity and nothing after it but white space; no byte-order mark.
      {std::string(R"({"server":"https://s","device_id":"d","token":"twd_x"})") + '\0' + "junk",
       not_identity},
      {R"({"server":"https://s","device_id":"d","token":"twd_x"} x)", not_identity},
      {"\xEF\xBB\xBF"
       R"({"server":"https://s","device_id":"d","token":"twd_x"})",
       not_identity},
      {R"({"server":"https://s","device_id":"d","token":"","token_kept":"dpapi","token_sealed":"AAAA"})",
       path + ": this identity was saved on another kind of system; enroll again"},
      {R"({"server":"https://s","device_id":"d","token":"","token_kept":"secret-service","token_sealed":"%%%"})",
       path + ": the device's token in the identity file is damaged"},
  };
  for (const auto& c : cases) {
    write(path, c.content);
    auto loaded = Load(path);
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_EQ(loaded.error().message(), c.want);
    EXPECT_EQ(*base::read_file(path), c.content) << "loading never changes the file";
  }
  auto missing = Load(dir_ / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir_ / "none.json") + ": no such file or directory");

  write(path, "not json");
  ASSERT_TRUE(Remove(path)) << "an unreadable file is removed all the same";
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tarnwick::enroll
