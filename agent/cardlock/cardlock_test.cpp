#include "agent/cardlock/cardlock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testing/tools/process.hpp"

extern char** environ;

namespace tarnwick::cardlock {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// The owner's own tool holding cards, as a real process of its own.
class OwnerTool {
 public:
  OwnerTool(const std::string& dir, std::vector<std::string> cards) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {std::string(TARNWICK_BIN_DIR) + "/tarnwick-fake-cardholder",
                                     dir, "owner-train"};
    args.insert(args.end(), cards.begin(), cards.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char buf[16] = {};
    EXPECT_EQ(::read(out[0], buf, 5), 5);
    EXPECT_EQ(std::string(buf), "held\n");
    ::close(out[0]);
  }
  ~OwnerTool() { kill(); }
  pid_t pid() const { return pid_; }
  // Ends as a crash would: its files stay behind.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdin_);
    pid_ = -1;
  }
  // Ends in order: it removes its files.
  void finish() {
    ::close(stdin_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Locks : public ::testing::Test {
 protected:
  void SetUp() override {
    guard.Dir = tmp / "locks";
    guard.Cards = {0, 1};
    guard.Poll = 10ms;
    guard.Settle = 30ms;
  }
  std::string card(int n) { return guard.Dir + "/card-" + std::to_string(n); }
  base::Result<Release> acquire(std::chrono::milliseconds longest = 60ms) {
    return guard.Acquire(ctx, longest);
  }
  testing::TempDir tmp;
  Guard guard;
  base::Context ctx = base::Context::background();
};

TEST(FromEnv, ReadsTheSettings) {
  auto from = [](std::map<std::string, std::string> env) {
    return FromEnv([env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  };
  auto off = from({{"TARNWICK_CARDS", "0,1"}});
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, nullptr);

  auto on = from({{"TARNWICK_CARD_LOCKS", "/run/locks"},
                  {"TARNWICK_CARDS", "0, 1"},
                  {"TARNWICK_YIELD_URL", "http://127.0.0.1:9/queue//"},
                  {"TARNWICK_YIELD_TOKEN_FILE", "/run/key"}});
  ASSERT_TRUE(on.has_value() && *on);
  EXPECT_EQ((*on)->Dir, "/run/locks");
  EXPECT_EQ((*on)->Cards, (std::vector<int>{0, 1}));
  EXPECT_EQ((*on)->Name, "tarnwick-device");
  EXPECT_EQ((*on)->YieldURL, "http://127.0.0.1:9/queue");
  EXPECT_EQ((*on)->YieldTokenFile, "/run/key");

  auto single = from({{"TARNWICK_CARD_LOCKS", "/run/locks"}});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ((*single)->Cards, std::vector<int>{0});

  for (std::string bad : {"0,,1", "-1", "one", "1,", " ", "99999999999"}) {
    auto refused = from({{"TARNWICK_CARD_LOCKS", "/run/locks"}, {"TARNWICK_CARDS", bad}});
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message(),
              "TARNWICK_CARDS must be card numbers separated by commas, not \"" + bad + "\"");
  }
}

TEST_F(Locks, SharingOffIsAlwaysFree) {
  Guard off;
  EXPECT_TRUE(off.Free(ctx));
  auto release = off.Acquire(ctx, 0ms);
  ASSERT_TRUE(release.has_value());
  (*release)();
}

TEST_F(Locks, AllCardsOrNone) {
  OwnerTool owner(guard.Dir, {"1"});
  EXPECT_FALSE(guard.Free(ctx));
  auto refused = acquire();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::is(refused.error(), ErrOwnerBusy()));
  EXPECT_EQ(refused.error().message(), "the accelerator is in use by the machine's owner");
  EXPECT_FALSE(fs::exists(card(0))) << "the card-0 file it took was given back";
  EXPECT_TRUE(fs::exists(card(1)));

  // The owner's tool finishes in order: the cards are free again.
  owner.finish();
  EXPECT_TRUE(guard.Free(ctx));
  auto release = acquire();
  ASSERT_TRUE(release.has_value());
  for (int n : {0, 1}) {
    EXPECT_EQ(json::parse(read(card(n))),
              (json{{"agent", "tarnwick-device"}, {"pid", ::getpid()}}));
    struct stat st;
    ASSERT_EQ(::stat(card(n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  EXPECT_TRUE(guard.Free(ctx));  // its own locks are no other's
  (*release)();
  EXPECT_FALSE(fs::exists(card(0)));
  EXPECT_FALSE(fs::exists(card(1)));
}

TEST_F(Locks, ADeadHoldersFilesAreRemoved) {
  OwnerTool owner(guard.Dir, {"0", "1"});
  EXPECT_FALSE(acquire().has_value());
  owner.kill();
  ASSERT_TRUE(fs::exists(card(0)));  // a crash leaves them behind
  EXPECT_TRUE(guard.Free(ctx));
  EXPECT_FALSE(fs::exists(card(0)));
  auto release = acquire();
  ASSERT_TRUE(release.has_value());
  (*release)();
}

TEST_F(Locks, HoldsNestAndReleasesCountOnce) {
  auto outer = acquire();
  auto inner = acquire();
  ASSERT_TRUE(outer.has_value() && inner.has_value());
  (*inner)();
  (*inner)();  // a repeat does not give back the outer hold
  EXPECT_TRUE(fs::exists(card(0)));
  EXPECT_TRUE(fs::exists(card(1)));
  (*outer)();
  EXPECT_FALSE(fs::exists(card(0)));
  EXPECT_FALSE(fs::exists(card(1)));
}

TEST_F(Locks, UnreadableContentCountsUntilItIsStale) {
  fs::create_directories(guard.Dir);
  std::ofstream(card(0)) << "{\"agent\": \"half-writ";
  const auto written = fs::last_write_time(card(0));
  const auto written_sys = std::chrono::file_clock::to_sys(written);
  guard.Now = [&] { return written_sys + 2s; };
  EXPECT_FALSE(guard.Free(ctx));
  EXPECT_FALSE(acquire().has_value());
  EXPECT_TRUE(fs::exists(card(0)));

  guard.Now = [&] { return written_sys + 5s; };
  EXPECT_TRUE(guard.Free(ctx));
  EXPECT_FALSE(fs::exists(card(0)));

  // Content of the wrong shape does not parse either, nor a pid beyond an
  // int64 (which must not wrap to a dead holder's), nor a dead holder's
  // content with anything but white space after it or a byte-order mark
  // before it.
  const std::string dead = R"({"agent": "owner", "pid": 0})";
  for (const std::string& bad : std::vector<std::string>{
           "[1]", R"({"agent": 7, "pid": 1})", R"({"pid": 1.5})", "{}x",
           R"({"agent": "owner", "pid": 18446744073709551615})",
           R"({"agent": "owner", "pid": 9223372036854775808})",
           R"({"agent": "owner", "pid": -9223372036854775809})", dead + '\0' + "junk", dead + " x",
           dead + dead, "\xEF\xBB\xBF" + dead}) {
    std::ofstream(card(0)) << bad;
    guard.Now = [&] { return std::chrono::file_clock::to_sys(fs::last_write_time(card(0))); };
    EXPECT_FALSE(guard.Free(ctx)) << bad;
    EXPECT_TRUE(fs::exists(card(0))) << bad;
    fs::remove(card(0));
  }
}

// A file's time may be any number: far ahead it counts as being written,
// before 1970 as long stale.
TEST_F(Locks, AnyFileTimeIsRead) {
  fs::create_directories(guard.Dir);
  guard.Now = [] { return std::chrono::system_clock::now(); };
  for (const auto& [seconds, held] : {std::pair{std::int64_t{10'000'000'000}, true},
                                      std::pair{std::int64_t{-10'000'000'000}, false}}) {
    std::ofstream(card(0)) << "{\"agent\": \"half-writ";
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, card(0).c_str(), times, 0), 0);
    EXPECT_EQ(guard.Free(ctx), !held) << seconds;
    EXPECT_EQ(fs::exists(card(0)), held) << seconds;
    fs::remove(card(0));
  }
}

TEST_F(Locks, OtherWaysACardIsHeldOrFree) {
  fs::create_directories(guard.Dir);
  // A lock file that cannot be read is somebody's.
  fs::create_directories(card(1));
  EXPECT_FALSE(guard.Free(ctx));
  EXPECT_FALSE(acquire().has_value());
  fs::remove(card(1));

  // A process id that no longer exists.
  testing::Ran gone = testing::run_program({"/bin/sh", "-c", "echo $$"});
  std::ofstream(card(0)) << R"({"agent":"owner-train","pid":)" << std::stoi(gone.out) << "}";
  EXPECT_TRUE(guard.Free(ctx));
  EXPECT_FALSE(fs::exists(card(0)));

  // A live process of another name, and this process under another name.
  for (std::string holder : {R"({"agent":"owner-train","pid":)" + std::to_string(::getppid()) + "}",
                             R"({"agent":"someone","pid":)" + std::to_string(::getpid()) + "}"}) {
    std::ofstream(card(0)) << holder;
    EXPECT_FALSE(guard.Free(ctx)) << holder;
    EXPECT_FALSE(acquire().has_value()) << holder;
    EXPECT_TRUE(fs::exists(card(0))) << holder;
    fs::remove(card(0));
  }
  // No pid or a null one: nobody alive holds it.
  std::ofstream(card(0)) << "null";
  EXPECT_TRUE(guard.Free(ctx));
}

TEST_F(Locks, AnEndedContextStopsTheWait) {
  OwnerTool owner(guard.Dir, {"0"});
  auto ended = base::Context::background().with_cancel();
  ended.cancel();
  EXPECT_FALSE(guard.Free(ended));
  auto refused = guard.Acquire(ended, 10s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::is(refused.error(), base::ErrCanceled()));
}

// The owner's job queue, a real HTTP server on loopback.
class Queue : public Locks {
 protected:
  void SetUp() override {
    Locks::SetUp();
    server.Get("/queue/jobs", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      auth = req.get_header_value("Authorization");
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content(body, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    guard.YieldURL = "http://127.0.0.1:" + std::to_string(port) + "/queue";
    guard.YieldTokenFile = tmp / "queue-key";
    std::ofstream(guard.YieldTokenFile) << "  owner-queue-key\n";
    guard.Now = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
    };
  }
  void TearDown() override {
    server.stop();
    thread.join();
  }
  void answer(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
  std::string job(const std::string& state, double gpus, double not_before) {
    return json{
        {"jobs", {{{"state", state}, {"gpus", gpus}, {"not_before", not_before}, {"x", 1}}}}}
        .dump();
  }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  int status = 200;
  std::string body = R"({"jobs":[]})";
  std::string auth;
  std::chrono::milliseconds delay{0};
};

TEST_F(Queue, TheOwnersQueueDecidesAndFailsClosed) {
  const double now = 1'000'000;
  struct Case {
    std::string what;
    int status;
    std::string body;
    bool free;
  } cases[] = {
      {"nothing queued", 200, R"({"jobs":[]})", true},
      {"null jobs", 200, R"({"jobs":null,"other":1})", true},
      {"gpu job 90 s ahead", 200, job("queued", 1, now + 90), true},
      {"gpu job 60 s ahead", 200, job("queued", 1, now + 60), false},
      {"gpu job overdue", 200, job("queued", 2, now - 600), false},
      {"cpu job", 200, job("queued", 0, now), true},
      {"running job", 200, job("running", 1, now), true},
      {"not 200", 503, R"({"jobs":[]})", false},
      {"not JSON", 200, "<html>", false},
      {"wrong shape", 200, R"({"jobs":{"state":"queued"}})", false},
      {"wrong type", 200, R"({"jobs":[{"state":"queued","gpus":"1"}]})", false},
      {"white space after", 200, "{\"jobs\":[]}\r\n", true},
      {"a NUL and junk after", 200, std::string(R"({"jobs":[]})") + '\0' + "junk", false},
      {"a second answer", 200, R"({"jobs":[]}{"jobs":[]})", false},
      {"a byte-order mark", 200, "\xEF\xBB\xBF{\"jobs\":[]}", false},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    EXPECT_EQ(guard.Free(ctx), c.free) << c.what;
    auto taken = acquire(30ms);
    EXPECT_EQ(taken.has_value(), c.free) << c.what;
    if (taken) (*taken)();
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(auth, "Bearer owner-queue-key");
}

TEST_F(Queue, NoKeyOrALateAnswerMeansYield) {
  guard.YieldTokenFile = tmp / "missing-key";
  EXPECT_FALSE(guard.Free(ctx));
  guard.YieldTokenFile.clear();
  EXPECT_FALSE(guard.Free(ctx));
  EXPECT_FALSE(acquire(30ms).has_value());

  guard.YieldTokenFile = tmp / "queue-key";
  delay = 300ms;
  base::http::Options quick;
  quick.timeout = 50ms;
  guard.Client = std::make_shared<base::http::Client>(quick);
  EXPECT_FALSE(guard.Free(ctx));

  // Nothing listening there at all.
  delay = 0ms;
  guard.YieldURL = "http://127.0.0.1:1";
  EXPECT_FALSE(guard.Free(ctx));
}

}  // namespace
}  // namespace tarnwick::cardlock
