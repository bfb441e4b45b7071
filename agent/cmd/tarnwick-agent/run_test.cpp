// The run verb end to end: the agent program with a manifest signed by the
// test, boxed in the systemd box, in podman, and in the open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/cmd/tarnwick-agent/boxing.hpp"
#include "agent/guard/box.hpp"
#include "agent/guard/test/job.hpp"
#include "agent/guard/test/sign.hpp"
#include "base/child.hpp"
#include "base/files.hpp"
#include "testing/isolation/isolation.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::agentcmd {
namespace {

namespace fs = std::filesystem;
using guard::testjob::Job;

const std::string kAgent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";

std::string Hex(const std::string& bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  out.pop_back();
  return out;
}

class RunVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    iso_ = testing::IsolationEnv::load();
    ASSERT_TRUE(iso_.ok()) << iso_.error();
    dir_ = iso_.root() + "/run-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "-" + std::to_string(getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes the job and its manifest, then runs the verb on them.
  testing::Ran Run(const Job& job, const std::string& folder, std::vector<std::string> extra) {
    return testing::run_program(Command(job, folder, std::move(extra)), Env());
  }
  testing::EnvChanges Env() const {
    auto env = iso_.child_env();
    env["TARNWICK_VOLUMES_DIR"] = dir_ + "/volumes";
    return env;
  }
  // Writes the job and its manifest; the verb's command line for them.
  std::vector<std::string> Command(const Job& job, const std::string& folder,
                                   std::vector<std::string> extra) {
    const std::string code = dir_ + "/" + folder;
    const std::string name = folder.ends_with('/') ? folder.substr(0, folder.size() - 1) : folder;
    const std::string manifest = dir_ + "/" + name + ".manifest";
    std::ofstream(manifest) << job.Write(code, signer_);
    std::vector<std::string> argv = {
        kAgent,     "run",     "--manifest",   manifest,
        "--dir",    code,      "--server-key", Hex(signer_.PublicKey()),
        "--device", job.device};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // The verb left running in a process group of its own, its output kept in
  // files (standard output in a pipe when no file is named).
  base::Result<base::Child> Start(const Job& job, const std::string& folder,
                                  std::vector<std::string> extra, const std::string& out_file,
                                  const std::string& err_file) {
    base::Fd out(out_file.empty()
                     ? -1
                     : ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::Fd err(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::ChildSpec spec{Command(job, folder, std::move(extra)), testing::environment_with(Env())};
    spec.out = out_file.empty() ? base::Stream::pipe : base::Stream::fd;
    spec.err = base::Stream::fd;
    spec.fds[1] = out.get();
    spec.fds[2] = err.get();
    return base::Child::start(spec);
  }
  // The job's first line of output, once it has written it.
  static std::string FirstLine(const std::string& out_file) {
    std::string out;
    for (int i = 0; i < 600 && out.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      out = base::read_file(out_file).value_or("");
    }
    return out.substr(0, out.find('\n'));
  }
  static std::string FirstLine(const base::Fd& pipe) {
    std::string out;
    char c = 0;
    while (out.find('\n') == std::string::npos && ::read(pipe.get(), &c, 1) == 1) out += c;
    return out.substr(0, out.find('\n'));
  }
  // Nothing of a run is left beside its code folder, nor the folder itself.
  void ExpectNothingLeft(const std::string& folder) {
    EXPECT_EQ(base::read_file("/proc/mounts")->find(dir_ + "/"), std::string::npos)
        << "nothing of the run stays mounted";
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".tarnwick-work-")) << e.path();
    }
    EXPECT_FALSE(fs::exists(dir_ + "/" + folder)) << "the code folder goes";
  }

  testing::IsolationEnv iso_;
  std::string dir_;
  guard::testsign::Signer signer_;
};

TEST_F(RunVerb, RunsAJobEachWayAndPassesItsStatusOn) {
  struct Case {
    const char* name;
    std::string isolation;
    std::string code;
    std::vector<std::string> flags;
    int status;
    std::string out;
    std::string folder = "";  // the --dir given, when not the case's name
  };
  const std::string exits7 = "import os\nprint('inside ' + os.getcwd())\nraise SystemExit(7)\n";
  const std::vector<Case> cases = {
      {"sandbox", "", exits7, {"--python", "/usr/bin/python3"}, 7, "inside /job/work\n"},
      {"container", "container", exits7, {}, 7, "inside /job/work\n"},
      {"open",
       "",
       "import os\nprint('inside ' + os.path.basename(os.getcwd()))\nraise SystemExit(7)\n",
       {"--no-isolation", "--python", "/usr/bin/python3"},
       7,
       "inside work\n"},
      // No exit of its own: outside what a status can carry.
      {"killed",
       "",
       "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n",
       {"--no-isolation", "--python", "/usr/bin/python3"},
       255,
       ""},
      // A folder named with a trailing slash is the same folder: the run's
      // own folder stays beside it.
      {"slash",
       "",
       "import os\nprint(sorted(os.listdir(os.path.dirname(os.path.abspath(__file__)))))\n",
       {"--no-isolation", "--python", "/usr/bin/python3"},
       0,
       "['main.py']\n",
       "slash/"},
  };
  for (const auto& c : cases) {
    Job job;
    job.id = std::string("run-") + c.name;
    job.isolation = c.isolation;
    if (c.isolation == "container") job.image = guard::testjob::ImageOf(iso_.python_image());
    job.files = {{"main.py", c.code}};
    auto ran = Run(job, c.folder.empty() ? c.name : c.folder, c.flags);
    EXPECT_EQ(ran.status, c.status) << c.name << ": " << ran.err;
    EXPECT_EQ(ran.out, c.out) << c.name;
    EXPECT_NE(ran.err.find("tarnwick-agent: exit "), std::string::npos)
        << c.name << ": " << ran.err;
    EXPECT_FALSE(fs::exists(dir_ + "/" + c.name)) << c.name << ": the code folder goes";
  }
}

TEST_F(RunVerb, TimeLimitEndsWith124AndKeepCodeKeepsTheFolder) {
  Job job;
  job.id = "run-slow";
  job.limits["max_seconds"] = 1;
  job.files = {{"main.py", "import time\ntime.sleep(60)\n"}};
  auto ran = Run(job, "slow", {"--python", "/usr/bin/python3", "--keep-code"});
  EXPECT_EQ(ran.status, 124) << ran.err;
  EXPECT_NE(ran.err.find("tarnwick-agent: job reached its time limit\n"), std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("tarnwick-agent: exit -1 after "), std::string::npos) << ran.err;
  EXPECT_TRUE(fs::exists(dir_ + "/slow/main.py"));
}

// An interrupt, a termination request, a hang-up (the terminal closed) or a
// quit request (Ctrl-\), to the agent or to its whole process group, and an
// output whose reader has gone (`run ... | head -1`), stop the job as its
// time limit does: nothing of it is left running, mounted or on disk, and the
// agent ends by itself with the signal's status.
TEST_F(RunVerb, AStopSignalEndsTheJobAndClearsWhatItMade) {
  enum class To { agent, group, output };
  struct Case {
    const char* name;
    int sig;
    bool open;
    int status;
    std::string line;
    To to = To::agent;  // the signal goes to the agent, to its whole process
                        // group, or the reader of its output goes
  };
  const std::string hangup = "tarnwick-agent: stopped by a hang-up\n";
  const std::string quit = "tarnwick-agent: stopped by a quit request\n";
  const std::string pipe = "tarnwick-agent: stopped by a broken pipe\n";
  const std::vector<Case> cases = {
      {"open-int", SIGINT, true, 130, "tarnwick-agent: stopped by an interrupt\n"},
      {"open-term", SIGTERM, true, 143, "tarnwick-agent: stopped by a termination request\n"},
      {"boxed-int", SIGINT, false, 130, "tarnwick-agent: stopped by an interrupt\n"},
      {"boxed-term", SIGTERM, false, 143, "tarnwick-agent: stopped by a termination request\n"},
      {"open-hup", SIGHUP, true, 129, hangup},
      {"open-hup-group", SIGHUP, true, 129, hangup, To::group},
      {"boxed-hup", SIGHUP, false, 129, hangup},
      {"boxed-hup-group", SIGHUP, false, 129, hangup, To::group},
      {"open-quit-group", SIGQUIT, true, 131, quit, To::group},
      {"boxed-quit-group", SIGQUIT, false, 131, quit, To::group},
      {"open-pipe", SIGPIPE, true, 141, pipe, To::output},
      {"boxed-pipe", SIGPIPE, false, 141, pipe, To::output},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A process the job starts, found again by its unusual argument.
    const std::string marker = std::to_string(900000 + n++) + "." + std::to_string(getpid());
    Job job;
    job.id = std::string("run-stop-") + c.name;
    job.limits["max_seconds"] = 600;
    job.limits["disk_mb"] = 4;
    job.files = {{"main.py",
                  "import os, subprocess, time\n"
                  "subprocess.Popen(['/bin/sleep', '" +
                      marker +
                      "'])\n"
                      "print('pgid=%d' % os.getpgid(0), flush=True)\n"
                      "while True:\n"
                      "    time.sleep(0.1)\n"
                      "    print('still here', flush=True)\n"}};
    std::vector<std::string> flags = {"--python", "/usr/bin/python3"};
    if (c.open) flags.push_back("--no-isolation");
    const std::string out_file = c.to == To::output ? "" : dir_ + "/" + c.name + ".out";
    const std::string err_file = dir_ + "/" + c.name + ".err";
    auto running = Start(job, c.name, flags, out_file, err_file);
    ASSERT_TRUE(running) << running.error().message();
    const std::string out = c.to == To::output ? FirstLine(running->out()) : FirstLine(out_file);
    ASSERT_TRUE(out.starts_with("pgid=")) << out << *base::read_file(err_file);
    const std::string pgid = out.substr(5);
    EXPECT_NE(base::read_file("/proc/mounts")->find(dir_ + "/"), std::string::npos)
        << "the scratch disk is mounted while the job runs";
    EXPECT_EQ(testing::run_program({"pgrep", "-f", "sleep " + marker}).status, 0);

    switch (c.to) {
      case To::agent:
        running->signal(c.sig);
        break;
      case To::group:
        running->signal_group(c.sig);
        break;
      case To::output:
        running->out().reset();
        break;
    }
    const base::Ended ended = running->reap();
    EXPECT_EQ(ended.signal, 0) << "the signal's default action ended the agent";
    EXPECT_EQ(ended.code, c.status);
    const std::string err = *base::read_file(err_file);
    EXPECT_TRUE(err.ends_with(c.line)) << err;
    EXPECT_NE(err.find("tarnwick-agent: exit -1 after "), std::string::npos) << err;
    EXPECT_EQ(testing::run_program({"pgrep", "-f", "sleep " + marker}).status, 1)
        << "no process of the job is left";
    if (c.open) {
      EXPECT_EQ(testing::living_in_group(std::stoi(pgid)), 0)
          << "nothing is left in the job's process group " << pgid;
    } else {
      const auto unit = testing::run_program({"systemctl", "is-active", guard::unitName(job.id)},
                                             iso_.child_env());
      EXPECT_NE(unit.out, "active\n") << "the job's unit is stopped";
    }
    ExpectNothingLeft(c.name);
  }
}

// What the job's entry started in its process group ends before the run
// returns, whether it holds the job's output or not, deaf to SIGTERM or not,
// and whether the run ends by itself, at its time limit or by an interrupt
// that comes once the entry has ended.
TEST_F(RunVerb, WhatTheEntryLeftInItsGroupEndsWithTheRun) {
  struct Case {
    const char* name;
    bool holds_output;  // the process the entry left writes where the job does
    bool deaf;          // and ignores SIGTERM
    int max_seconds;
    int sig;  // sent to the agent once the entry has ended; 0 for none
    int status;
    bool boxed = false;
  };
  const std::vector<Case> cases = {
      {"holds-output", true, false, 600, 0, 3},
      {"output-elsewhere", false, false, 600, 0, 3},
      {"deaf-holds-output", true, true, 600, 0, 3},
      {"deaf-output-elsewhere", false, true, 600, 0, 3},
      {"time-limit-holds-output", true, true, 2, 0, 124},
      {"time-limit-output-elsewhere", false, true, 2, 0, 124},
      {"interrupt-holds-output", true, true, 600, SIGINT, 130},
      {"interrupt-output-elsewhere", false, true, 600, SIGINT, 130},
      {"boxed-holds-output", true, false, 600, 0, 3, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = std::to_string(910000 + n++) + "." + std::to_string(getpid());
    Job job;
    job.id = std::string("run-left-") + c.name;
    job.limits["max_seconds"] = c.max_seconds;
    job.files = {{"main.py", std::string("import os, signal, subprocess, sys\n") +
                                 (c.deaf ? "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" : "") +
                                 "subprocess.Popen(['/bin/sleep', '" + marker + "']" +
                                 (c.holds_output ? ""
                                                 : ", stdout=subprocess.DEVNULL, "
                                                   "stderr=subprocess.DEVNULL") +
                                 ")\n"
                                 "print('pgid=%d' % os.getpgid(0), flush=True)\n"
                                 "sys.exit(3)\n"}};
    std::vector<std::string> flags = {"--python", "/usr/bin/python3"};
    if (!c.boxed) flags.push_back("--no-isolation");
    const std::string out_file = dir_ + "/" + c.name + ".out";
    const std::string err_file = dir_ + "/" + c.name + ".err";
    auto running = Start(job, c.name, flags, out_file, err_file);
    ASSERT_TRUE(running) << running.error().message();
    const std::string out = FirstLine(out_file);
    ASSERT_TRUE(out.starts_with("pgid=")) << out << *base::read_file(err_file);
    const pid_t pgid = std::stoi(out.substr(5));
    if (c.sig != 0) {
      // In the open the entry leads its group: once it has exited it waits
      // for the agent to reap it.
      for (int i = 0; i < 3000; ++i) {
        const std::string stat =
            base::read_file("/proc/" + std::to_string(pgid) + "/stat").value_or("");
        if (stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      running->signal(c.sig);
    }
    const base::Ended ended = running->reap();
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.code, c.status);
    const std::string err = *base::read_file(err_file);
    if (c.sig == SIGINT) {
      EXPECT_TRUE(err.ends_with("tarnwick-agent: stopped by an interrupt\n")) << err;
      EXPECT_NE(err.find("tarnwick-agent: exit 3 after "), std::string::npos)
          << "the entry's own exit: " << err;
    }
    EXPECT_EQ(testing::run_program({"pgrep", "-f", "sleep " + marker}).status, 1)
        << "the process the entry left is gone: " << err;
    if (!c.boxed) {
      EXPECT_EQ(testing::living_in_group(pgid), 0)
          << "nothing is left in the job's process group " << pgid;
    }
    ExpectNothingLeft(c.name);
  }
}

TEST_F(RunVerb, RefusalsEndWithTheFailureLine) {
  Job job;
  job.files = {{"main.py", "print(1)\n"}};
  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::string> extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not hex", "a", {"--server-key", "zz"}, "tarnwick-agent: server key is not hex\n"},
      {"other key",
       "b",
       {"--server-key", std::string(64, '0')},
       "tarnwick-agent: refused: manifest is not signed by the server\n"},
      {"other device",
       "c",
       {"--device", "dev-2"},
       "tarnwick-agent: refused: manifest is for another device\n"},
      {"blank in the folder",
       "my job",
       {},
       "tarnwick-agent: refused: the job's folder \"" + dir_ +
           "/my job\" holds a character the box cannot carry in a path (a colon, a blank, a "
           "quote, a backslash, a percent sign or a control character)\n"},
  };
  for (const auto& c : cases) {
    auto ran = Run(job, c.folder, c.extra);  // later flags win
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.err, c.message) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
  }
}

// The hardware report's isolation fields as the connected agent fills them.
TEST_F(RunVerb, ReportSaysWhatTheBoxGives) {
  for (const auto& [key, value] : iso_.child_env()) ::setenv(key.c_str(), value->c_str(), 1);
  inspect::Sources sources;
  sources.isolation = [](const base::Context& ctx) {
    return BoxIsolation(ctx, BoxProbe().get().tiers);
  };
  const auto report = nlohmann::json::parse(
      inspect::ToJSON(inspect::Collect(base::Context::background(), sources)));
  EXPECT_EQ(report["isolation"], nlohmann::json({"sandbox", "container"}));
  EXPECT_TRUE(report["container_runtime"].get<std::string>().starts_with("podman "))
      << report["container_runtime"];
  EXPECT_EQ(report["kvm"], guard::KVM());
}

}  // namespace
}  // namespace tarnwick::agentcmd
