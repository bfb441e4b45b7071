// Session keys in authorized_keys, the SSH settings, the relay address and
// the terms file, on real files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/access/access.hpp"
#include "base/files.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::access {
namespace {

const std::string kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIL/K6gmqQYf6SUga3ei1ETqMUu5Tv4YpbCSMAvmAKa5b";
const std::string kS1 = "11111111-0000-4000-8000-000000000001";
const std::string kS2 = "11111111-0000-4000-8000-000000000002";

Clock::time_point Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

std::string Read(const std::string& path) {
  auto text = base::read_file(path);
  return text ? *text : "<missing>";
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class Keys : public ::testing::Test {
 protected:
  std::string file() const { return dir_.path() + "/authorized_keys"; }
  tarnwick::testing::TempDir dir_;
};

TEST_F(Keys, TheLineForcesTheTenantShellAndExpires) {
  const auto end = Local(2031, 3, 2, 14, 5, 9);
  auto line = keyLine("/opt/tarnwick/tarnwick-agent", kS1, kKey + " customer@laptop", end);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line,
            "restrict,pty,expiry-time=\"20310302140509\",command=\"/opt/tarnwick/"
            "tarnwick-agent tenant-shell --session " +
                kS1 + "\" " + kKey + " tarnwick-session-" + kS1);
  struct Case {
    std::string path, id, key, error;
  };
  const std::vector<Case> refused = {
      {"/opt/a", "11111111-0000-4000-8000-00000000000A", kKey,
       "the session is not named as the server names sessions"},
      {"/opt/a", "s1", kKey, "the session is not named as the server names sessions"},
      {"/opt/a", kS1, "ssh-ed25519 AAAA", "not an OpenSSH public key the agent would install"},
      // sshd splits at spaces and tabs only: such a line would be no key to it.
      {"/opt/a", kS1, "ssh-ed25519\u00a0" + kKey.substr(12),
       "not an OpenSSH public key the agent would install"},
      {"/opt/a", kS1, kKey + "\u00a0me", "not an OpenSSH public key the agent would install"},
      {"/opt/my agent", kS1, kKey, "the agent's own path cannot be written into a forced command"},
      {"opt/a", kS1, kKey, "the agent's own path cannot be written into a forced command"},
      {"/opt/a\"b", kS1, kKey, "the agent's own path cannot be written into a forced command"},
  };
  for (const auto& c : refused) {
    auto got = keyLine(c.path, c.id, c.key, end);
    ASSERT_FALSE(got) << c.path << " " << c.id;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(Keys, InstallReplacesTheSessionsLineAndRemoveLeavesOthers) {
  const auto end = Clock::now() + std::chrono::hours(1);
  Write(file(), "ssh-ed25519 AAAAother owner@desk\n");
  ASSERT_TRUE(InstallKey(file(), "/opt/a", kS1, kKey, end));
  ASSERT_TRUE(InstallKey(file(), "/opt/a", kS2, kKey, end));
  ASSERT_TRUE(InstallKey(file(), "/opt/a", kS1, kKey, end));
  const std::string l1 = *keyLine("/opt/a", kS1, kKey, end);
  const std::string l2 = *keyLine("/opt/a", kS2, kKey, end);
  EXPECT_EQ(Read(file()), "ssh-ed25519 AAAAother owner@desk\n" + l2 + "\n" + l1 + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(RemoveKey(file(), kS2));
  EXPECT_EQ(Read(file()), "ssh-ed25519 AAAAother owner@desk\n" + l1 + "\n");
  // Nothing to remove, one final line feed: the file is not rewritten.
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  ASSERT_TRUE(RemoveKey(file(), kS2));
  struct stat again {};
  ASSERT_EQ(::stat(file().c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
  // Without the final line feed it is rewritten with one.
  Write(file(), "ssh-ed25519 AAAAother owner@desk");
  ASSERT_TRUE(RemoveKey(file(), kS2));
  EXPECT_EQ(Read(file()), "ssh-ed25519 AAAAother owner@desk\n");
  EXPECT_FALSE(RemoveKey(file(), "S2"));
  // A file that does not exist is created.
  ASSERT_TRUE(RemoveKey(dir_.path() + "/new_keys", kS1));
  EXPECT_EQ(Read(dir_.path() + "/new_keys"), "");
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".authorized_keys-")) << e.path();
  }
}

TEST_F(Keys, TheRewrittenFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_FAIL() << "changing a file's owner needs the superuser";
  Write(file(), "");
  ASSERT_EQ(::chown(file().c_str(), 4321, 4322), 0);
  ASSERT_TRUE(InstallKey(file(), "/opt/a", kS1, kKey, Clock::now() + std::chrono::hours(1)));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u) << "sshd reads the file as the tenant: it must stay the tenant's";
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A new file takes its folder's owner.
  const std::string sub = dir_.path() + "/ssh";
  ASSERT_TRUE(base::make_dirs(sub, 0700));
  ASSERT_EQ(::chown(sub.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(InstallKey(sub + "/authorized_keys", "/opt/a", kS1, kKey,
                         Clock::now() + std::chrono::hours(1)));
  ASSERT_EQ(::stat((sub + "/authorized_keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
}

TEST_F(Keys, PruneDropsOnlyExpiredSessionLines) {
  const auto now = Clock::now();
  const std::string past = *keyLine("/opt/a", kS1, kKey, now - std::chrono::hours(1));
  const std::string exact = *keyLine("/opt/a", kS2, kKey, now);
  const std::string future =
      *keyLine("/opt/a", "11111111-0000-4000-8000-000000000003", kKey, now + std::chrono::hours(1));
  const std::string unreadable =
      "restrict,expiry-time=\"2031x302140509\" " + kKey + " tarnwick-session-" + kS1;
  const std::string foreign = "expiry-time=\"20000101000000\" " + kKey + " someone@else";
  // Past the clock's reach: the farthest time it holds, not a wrapped one.
  const std::string far =
      "restrict,pty,expiry-time=\"99991231235959\" ssh-ed25519 AAAA tarnwick-session-x";
  Write(file(), past + "\n" + future + "\n" + exact + "\n" + unreadable + "\n" + foreign + "\n" +
                    far + "\n");
  ASSERT_TRUE(PruneKeys(file(), now));
  EXPECT_EQ(Read(file()), future + "\n" + unreadable + "\n" + foreign + "\n" + far + "\n");
}

TEST_F(Keys, SessionLinesEndingInACarriageReturnAreFoundRemovedAndPruned) {
  const auto now = Clock::now();
  const std::string owner = "ssh-ed25519 AAAAother owner@desk\r";
  const std::string live = *keyLine("/opt/a", kS1, kKey, now + std::chrono::hours(1));
  const std::string past = *keyLine("/opt/a", kS2, kKey, now - std::chrono::hours(1));
  struct Case {
    const char* name;
    std::function<base::Status()> change;
    std::string after;  // the file once changed
  };
  const std::string fresh = *keyLine("/opt/a", kS1, kKey, now + std::chrono::hours(2));
  const std::vector<Case> cases = {
      {"removed", [&] { return RemoveKey(file(), kS1); }, owner + "\n" + past + " \r\n"},
      {"replaced",
       [&] { return InstallKey(file(), "/opt/a", kS1, kKey, now + std::chrono::hours(2)); },
       owner + "\n" + past + " \r\n" + fresh + "\n"},
      {"pruned", [&] { return PruneKeys(file(), now); }, owner + "\n" + live + "\r\n"},
  };
  for (const auto& c : cases) {
    Write(file(), owner + "\n" + live + "\r\n" + past + " \r\n");
    ASSERT_TRUE(c.change()) << c.name;
    EXPECT_EQ(Read(file()), c.after) << c.name;
  }
}

TEST(SSHSettings, TheEndpointAndReadiness) {
  struct Case {
    std::string address;
    bool ok;
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"ssh.example-1.org:22", true, "ssh.example-1.org", 22},
      {"[::1]:2222", true, "::1", 2222},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"host:0", false, "", 0},
      {"host:70000", false, "", 0},
      {"-host:22", false, "", 0},
      {"host", false, "", 0},
      {"host:", false, "", 0},
      {"ho st:22", false, "", 0},
      {"::1:22", false, "", 0},
      {"[::1:22", false, "", 0},
      {"::1]:22", false, "", 0},
  };
  for (const auto& c : cases) {
    SSH s{c.address, "/home/t/.ssh/authorized_keys", "/opt/a"};
    auto e = s.endpoint();
    EXPECT_EQ(e.has_value(), c.ok) << c.address;
    if (!c.ok) {
      EXPECT_EQ(e.error().message(), "TARNWICK_SSH_ADDRESS is not host:port");
      continue;
    }
    EXPECT_EQ(e->first, c.host);
    EXPECT_EQ(e->second, c.port);
  }
  struct Ready {
    SSH s;
    std::string error;
  };
  const std::vector<Ready> ready = {
      {{"", "/k", "/opt/a"},
       "this machine is not set up for SSH (TARNWICK_SSH_ADDRESS is not set)"},
      {{"h:0", "/k", "/opt/a"}, "TARNWICK_SSH_ADDRESS is not host:port"},
      {{"h:22", "", "/opt/a"}, "this machine has no tarnwick-tenant account to install keys for"},
      {{"h:22", "/k", "/opt/my agent"},
       "the agent's own path cannot be written into a forced command"},
      {{"h:22", "/k", "/opt/a"}, ""},
  };
  for (const auto& r : ready) {
    auto got = r.s.Ready();
    EXPECT_EQ(got ? std::string() : got.error().message(), r.error);
  }
}

TEST(Relay, AddressesAndOpenSessions) {
  struct Case {
    std::string server, url;
  };
  const std::vector<Case> cases = {
      {"https://tarnwick.example/base/path/", "wss://tarnwick.example/device/relay"},
      {"http://127.0.0.1:4000", "ws://127.0.0.1:4000/device/relay"},
      // A scheme is the same in any case.
      {"HTTP://127.0.0.1:4000", "ws://127.0.0.1:4000/device/relay"},
      {"HttpS://tarnwick.example/", "wss://tarnwick.example/device/relay"},
      {"FTP://tarnwick.example",
       "server address \"FTP://tarnwick.example\" is not an http(s) address"},
      {"ftp://tarnwick.example",
       "server address \"ftp://tarnwick.example\" is not an http(s) address"},
      {"not an address", "server address \"not an address\" is not valid"},
  };
  for (const auto& c : cases) {
    auto got = relayURL(c.server);
    EXPECT_EQ(got ? *got : got.error().message(), c.url);
  }
  const std::vector<std::pair<std::string, bool>> open = {
      {"http://localhost:4000", true}, {"http://127.0.0.1", true},
      {"https://localhost", false},    {"http://[::1]:4000", false},
      {"http://127.0.0.2", false},     {"HTTP://127.0.0.1:4000", true},
      {"Http://LocalHost", true},      {"HTTPS://localhost", false},
  };
  for (const auto& [server, ok] : open) {
    Runner r;
    r.Server = server;
    auto got = r.AllowOpenSessions();
    EXPECT_EQ(got.has_value(), ok) << server;
    EXPECT_EQ(r.open(), ok);
    if (!ok) {
      EXPECT_EQ(got.error().message(),
                "sessions run in the open only against a server on this machine "
                "(http://localhost or http://127.0.0.1)");
    }
  }
}

// The terms of session kS1 in a state folder of their own.
void SaveTerms(const std::string& state) {
  ::setenv("TARNWICK_STATE_DIR", state.c_str(), 1);
  guard::Order o;
  o.session_id = kS1;
  o.lease_id = "lease";
  o.limits = {120, 256, false, 1, 0};
  o.session_expires_at = 1900000000;
  ASSERT_TRUE(saveTerms(o));
}

TEST(Terms, TheBoxedShellTrustsOnlyTermsTheSuperuserKeeps) {
  if (::geteuid() != 0) GTEST_FAIL() << "the terms belong to the superuser";
  tarnwick::testing::TempDir dir;
  SaveTerms(dir.path() + "/state");
  EXPECT_EQ(Read(termsFile(kS1)),
            "{\"session_id\":\"" + kS1 +
                "\",\"lease_id\":\"lease\",\"isolation\":\"sandbox\",\"image\":null,\"volumes\":"
                "null,\"limits\":{\"max_seconds\":120,\"mem_mb\":256,\"network\":false,\"cpu_"
                "cores\":1,\"disk_mb\":0},\"expires_at\":1900000000}");
  auto loaded = loadTerms(kS1);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->lease_id, "lease");
  EXPECT_EQ(loaded->limits.mem_mb, 256);
  EXPECT_EQ(loaded->session_expires_at, 1900000000);

  const std::string unsafe = "the session's terms are not kept safely by this machine";
  const std::string folder = dir.path() + "/state/sessions";
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
  };
  const std::vector<Case> cases = {
      {"a file others may read", [&] { ::chmod(termsFile(kS1).c_str(), 0644); },
       [&] { ::chmod(termsFile(kS1).c_str(), 0600); }},
      {"a file of another owner", [&] { (void)::chown(termsFile(kS1).c_str(), 4321, 0); },
       [&] { (void)::chown(termsFile(kS1).c_str(), 0, 0); }},
      {"a folder others may write", [&] { ::chmod(folder.c_str(), 0777); },
       [&] { ::chmod(folder.c_str(), 0700); }},
      {"a folder of another owner", [&] { (void)::chown(folder.c_str(), 4321, 0); },
       [&] { (void)::chown(folder.c_str(), 0, 0); }},
  };
  for (const auto& c : cases) {
    c.spoil();
    auto got = loadTerms(kS1);
    EXPECT_FALSE(got) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().message(), unsafe) << c.name;
    }
    c.mend();
  }
  ASSERT_TRUE(loadTerms(kS1));
  EXPECT_FALSE(loadTerms(kS2));
  EXPECT_FALSE(loadTerms("../x"));

  // The terms are one JSON text: nothing but white space after them, and no
  // byte-order mark before them.
  const std::string kept = Read(termsFile(kS1));
  for (const auto& [what, text] : std::vector<std::pair<const char*, std::string>>{
           {"a NUL and junk after", kept + '\0' + "junk"},
           {"junk after", kept + " x"},
           {"a byte-order mark before", "\xEF\xBB\xBF" + kept},
       }) {
    Write(termsFile(kS1), text);
    auto got = loadTerms(kS1);
    EXPECT_FALSE(got) << what;
    if (!got) {
      EXPECT_EQ(got.error().message(), "the session's terms could not be read") << what;
    }
  }
  Write(termsFile(kS1), kept + " \r\n\t");
  EXPECT_TRUE(loadTerms(kS1)) << "white space after the terms";
  ::unsetenv("TARNWICK_STATE_DIR");
}

TEST(TenantVerbs, RefuseBadSessionsAndTheEndTime) {
  for (const auto& id : {std::string("S1"), std::string("11111111-0000-4000-8000-00000000000A"),
                         std::string("../../etc/passwd")}) {
    auto shell = TenantShell(id);
    ASSERT_FALSE(shell);
    EXPECT_EQ(shell.error().message(), "the session is not named as the server names sessions");
    auto box = TenantBox(id);
    ASSERT_FALSE(box);
    EXPECT_EQ(box.error().message(), "the session is not named as the server names sessions");
  }
  if (::geteuid() != 0) GTEST_FAIL() << "tenant-box runs as the superuser";
  tarnwick::testing::TempDir dir;
  SaveTerms(dir.path());
  auto late = TenantBox(kS1, Clock::from_time_t(1900000000));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "this session is over");
  auto gone = TenantBox(kS2);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "this session is not open on this machine");
  ::unsetenv("TARNWICK_STATE_DIR");
}

}  // namespace
}  // namespace tarnwick::access
