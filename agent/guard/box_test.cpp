// The box's command lines as values, and what the box says on a machine
// that has no system manager (this test's own, without the box's shims); the
// mount table as read, and the notes on what work holds.
#include "agent/guard/box.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/guard/notes.hpp"

namespace tarnwick::guard {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

Box Sandbox() {
  Box b;
  b.Unit = unitName("job-1");
  b.Tier = "sandbox";
  b.Limits = {.max_seconds = 60, .mem_mb = 2048, .network = false, .cpu_cores = 0, .disk_mb = 0};
  b.Work = "/w/work";
  return b;
}

Box Container() {
  Box b = Sandbox();
  b.Tier = "container";
  b.Image = guard::Image{"127.0.0.1:5000/t/py", "sha256:" + std::string(64, 'a')};
  return b;
}

// Every optional place a box can show.
void Furnish(Box& b) {
  b.Code = "/w/code";
  b.Data = "/w/data";
  b.Volumes = {{"/v/mnt/1", "ds"}};
  b.Binds = {{"/opt/x", "/job/x", true}, {"/opt/y", "/job/y", false}};
}

// The values that follow each "-p" (or any other flag) in order.
Args after(const Args& args, const std::string& flag) {
  Args out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) out.push_back(args[i + 1]);
  }
  return out;
}

bool has(const Args& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(BoxUnit, NameKeepsAsciiLettersDigitsAndDashes) {
  EXPECT_EQ(unitName("Job_1.a-B\xc3\xa9x9"), "tarnwick-job-Job1a-Bx9");
  EXPECT_EQ(unitName("session-s1"), "tarnwick-job-session-s1");
}

TEST(BoxSandbox, WholeArgumentListInOrder) {
  Box b = Sandbox();
  Furnish(b);
  b.Limits.cpu_cores = 3;
  b.Env = jobEnv("job-1", "lease-1");
  auto args = b.SandboxArgs({"/usr/bin/python3", "/job/code/main.py"});
  ASSERT_TRUE(args) << args.error().message();
  // clang-format off
  const Args want = {
      "--quiet", "--wait", "--collect", "--pipe", "--unit=tarnwick-job-job-1",
      "-p", "DynamicUser=yes", "-p", "NoNewPrivileges=yes", "-p", "CapabilityBoundingSet=",
      "-p", "AmbientCapabilities=", "-p", "ProtectSystem=strict", "-p", "ProtectHome=yes",
      "-p", "PrivateTmp=yes", "-p", "ProtectKernelTunables=yes", "-p", "ProtectKernelModules=yes",
      "-p", "ProtectKernelLogs=yes", "-p", "ProtectControlGroups=yes", "-p", "ProtectClock=yes",
      "-p", "ProtectHostname=yes", "-p", "RestrictSUIDSGID=yes", "-p", "RestrictNamespaces=yes",
      "-p", "RestrictRealtime=yes", "-p", "LockPersonality=yes", "-p", "KeyringMode=private",
      "-p", "UMask=0077", "-p", "TasksMax=512", "-p", "MemorySwapMax=0", "-p", "MemoryMax=2048M",
      "-p", "RuntimeMaxSec=65", "-p", "BindPaths=/w/work:/job/work",
      "-p", "WorkingDirectory=/job/work", "-p", "CPUQuota=300%",
      "-p", "BindReadOnlyPaths=/w/code:/job/code", "-p", "PrivateNetwork=yes",
      "-p", "RestrictAddressFamilies=AF_UNIX", "-p", "BindReadOnlyPaths=/w/data:/job/data",
      "-p", "BindPaths=/v/mnt/1:/job/volumes/ds", "-p", "BindReadOnlyPaths=/opt/x:/job/x",
      "-p", "BindPaths=/opt/y:/job/y",
      "--setenv=TARNWICK_JOB=job-1", "--setenv=TARNWICK_LEASE=lease-1",
      "--setenv=PYTHONDONTWRITEBYTECODE=1", "--setenv=PYTHONUNBUFFERED=1",
      "--setenv=PATH=/usr/local/bin:/usr/bin:/bin", "--setenv=HOME=/job/work",
      "--setenv=TMPDIR=/tmp", "--setenv=TARNWICK_DATA=/job/data",
      "--setenv=TARNWICK_VOLUMES=/job/volumes",
      "--", "/usr/bin/python3", "/job/code/main.py"};
  // clang-format on
  EXPECT_EQ(*args, want);
}

TEST(BoxSandbox, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Box&)> change;
    Args present, absent;
  };
  const std::vector<Case> cases = {
      {"no cpu quota at 0 cores",
       [](Box&) {},
       {"RuntimeMaxSec=65", "MemoryMax=2048M"},
       {"CPUQuota=0%"}},
      {"network off", [](Box&) {}, {"PrivateNetwork=yes", "RestrictAddressFamilies=AF_UNIX"}, {}},
      {"network on",
       [](Box& b) { b.Limits.network = true; },
       {},
       {"PrivateNetwork=yes", "RestrictAddressFamilies=AF_UNIX"}},
      {"network off with netlink",
       [](Box& b) { b.Netlink = true; },
       {"PrivateNetwork=yes", "RestrictAddressFamilies=AF_UNIX AF_NETLINK"},
       {"RestrictAddressFamilies=AF_UNIX"}},
      {"network on with netlink",
       [](Box& b) {
         b.Limits.network = true;
         b.Netlink = true;
       },
       {},
       {"PrivateNetwork=yes", "RestrictAddressFamilies=AF_UNIX AF_NETLINK"}},
      {"runtime limit even at 0 s",
       [](Box& b) { b.Limits.max_seconds = 0; },
       {"RuntimeMaxSec=5"},
       {}},
  };
  for (const auto& c : cases) {
    Box b = Sandbox();
    c.change(b);
    auto args = b.SandboxArgs({"true"});
    ASSERT_TRUE(args) << c.name << ": " << args.error().message();
    const Args props = after(*args, "-p");
    for (const auto& p : c.present) EXPECT_TRUE(has(props, p)) << c.name << ": " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(has(props, p)) << c.name << ": " << p;
    for (const auto& p : props) EXPECT_FALSE(p.starts_with("CPUQuota=")) << c.name;
  }
  Box tty = Sandbox();
  tty.TTY = true;
  auto args = tty.SandboxArgs({"sh"});
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)[3], "--pty");
  EXPECT_EQ(*(args->end() - 3), "--setenv=TERM=xterm-256color");
}

TEST(BoxSandbox, RefusesPathsSystemdCannotCarry) {
  const std::vector<std::pair<std::string, std::function<void(Box&)>>> cases = {
      {"colon in work", [](Box& b) { b.Work = "/w/a:b"; }},
      {"space in code", [](Box& b) { b.Code = "/w/my code"; }},
      {"relative data", [](Box& b) { b.Data = "data"; }},
      {"newline in volume",
       [](Box& b) {
         b.Volumes = {{"/v/a\nb", "ds"}};
       }},
      {"percent in bind",
       [](Box& b) {
         b.Binds = {{"/opt/%h", "/job/x", true}};
       }},
      {"relative bind target",
       [](Box& b) {
         b.Binds = {{"/opt/x", "job/x", true}};
       }},
      {"empty work", [](Box& b) { b.Work = ""; }},
  };
  for (const auto& [name, change] : cases) {
    for (Box b : {Sandbox(), Container()}) {
      change(b);
      auto args = b.Tier == "container" ? b.ContainerArgs({"true"}) : b.SandboxArgs({"true"});
      EXPECT_FALSE(args) << name << " (" << b.Tier << ")";
      auto p = Command(b, base::Context::background(), {"true"});
      ASSERT_FALSE(p) << name;
      EXPECT_NE(p.error().message().find("the box"), std::string::npos) << p.error().message();
    }
  }
}

TEST(BoxContainer, WholeArgumentListInOrder) {
  Box b = Container();
  Furnish(b);
  b.Limits.cpu_cores = 2;
  b.Env = {"TARNWICK_JOB=job-1"};
  b.TTY = true;
  b.GPU = true;
  auto args = b.ContainerArgs({"python3", "/job/code/main.py"});
  ASSERT_TRUE(args) << args.error().message();
  // clang-format off
  const Args want = {
      "run", "--rm", "--name", "tarnwick-job-job-1", "-it", "-e", "TERM=xterm-256color",
      "--network", "none", "--read-only", "--cap-drop", "all", "--security-opt", "no-new-privileges",
      "--user", "65534:65534", "--pids-limit", "512", "--cpus", "2", "--memory", "2048m",
      "--memory-swap", "2048m", "--timeout", "65", "--tmpfs", "/tmp",
      "-v", "/w/code:/job/code:ro", "-v", "/w/work:/job/work",
      "-v", "/w/data:/job/data:ro", "-e", "TARNWICK_DATA=/job/data",
      "-v", "/v/mnt/1:/job/volumes/ds", "-e", "TARNWICK_VOLUMES=/job/volumes",
      "-v", "/opt/x:/job/x:ro", "-v", "/opt/y:/job/y",
      "-w", "/job/work", "-e", "HOME=/job/work", "-e", "TMPDIR=/tmp",
      "-e", "TARNWICK_JOB=job-1", "--device", "nvidia.com/gpu=all",
      "127.0.0.1:5000/t/py@sha256:" + std::string(64, 'a'), "python3", "/job/code/main.py"};
  // clang-format on
  EXPECT_EQ(*args, want);

  Box plain = Container();
  plain.Limits.max_seconds = 0;
  plain.Limits.network = true;
  auto p = plain.ContainerArgs({"true"});
  ASSERT_TRUE(p);
  EXPECT_FALSE(has(*p, "--timeout"));
  EXPECT_FALSE(has(*p, "--device"));
  EXPECT_FALSE(has(*p, "--network"));
  EXPECT_EQ(after(*p, "--memory"), after(*p, "--memory-swap"));
}

TEST(BoxCommand, ProgramsAndCancelSteps) {
  auto sandbox = Command(Sandbox(), base::Context::background(), {"true"});
  ASSERT_TRUE(sandbox);
  EXPECT_EQ(sandbox->spec.argv[0], "systemd-run");
  EXPECT_TRUE(sandbox->cancel);
  auto container = Command(Container(), base::Context::background(), {"true"});
  ASSERT_TRUE(container);
  EXPECT_EQ(container->spec.argv[0], "podman");
  EXPECT_EQ(container->spec.dir, "/w");  // conmon's "oom" file stays out of the work folder
  Box other = Sandbox();
  other.Tier = "anything";
  EXPECT_EQ(Command(other, base::Context::background(), {"true"})->spec.argv[0], "systemd-run");

  auto builtin = BoxCommand(base::Context::background(), "bench_1", "/w/code", "/w/work",
                            {"python3", "b.py"}, 30, 256);
  ASSERT_TRUE(builtin);
  EXPECT_FALSE(builtin->cancel);
  const Args props = after(builtin->spec.argv, "-p");
  EXPECT_TRUE(has(props, "RuntimeMaxSec=35"));
  EXPECT_TRUE(has(props, "MemoryMax=256M"));
  EXPECT_TRUE(has(props, "PrivateNetwork=yes"));
  EXPECT_TRUE(has(builtin->spec.argv, "--unit=tarnwick-job-bench1"));
  EXPECT_TRUE(has(builtin->spec.argv, "--setenv=TARNWICK_LEASE="));
}

// Puts PATH back after a test that changes it; makes temporary folders.
class KeepsPath : public ::testing::Test {
 protected:
  KeepsPath() {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
  }
  ~KeepsPath() override { ::setenv("PATH", saved_path_.c_str(), 1); }
  static bool temp(const std::string& prefix, std::string& out) {
    std::string tmpl = prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    out = tmpl;
    return true;
  }
  std::string saved_path_;
};

// Interpreters under a home folder: a temporary tree under /root, which
// ProtectHome=yes hides, with a virtual environment and a private install.
class Interpreters : public KeepsPath {
 protected:
  void SetUp() override { ASSERT_TRUE(temp("/root/.tarnwick-interp-", root_)); }
  void TearDown() override { fs::remove_all(root_); }
  void exe(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  void path(const fs::path& dir) {
    ::setenv("PATH", (dir.string() + ":" + saved_path_).c_str(), 1);
  }
  std::string root_;
};

TEST_F(Interpreters, SystemInterpreterIsLeftAlone) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  InBox in = interpreterInBox("python3");
  EXPECT_EQ(in.command, "python3");
  EXPECT_TRUE(in.properties.empty());
  EXPECT_TRUE(in.env.empty());
  auto args = Sandbox().SandboxArgs({"python3", "main.py"});
  ASSERT_TRUE(args);
  EXPECT_EQ(Args(args->end() - 3, args->end()), (Args{"--", "python3", "main.py"}));
}

TEST_F(Interpreters, VenvUnderHomeOverSystemPython) {
  const fs::path venv = fs::path(root_) / "venv";
  fs::create_directories(venv / "bin");
  fs::create_directories(venv / "lib" / "python3.11" / "site-packages");
  std::ofstream(venv / "pyvenv.cfg") << "home = /usr/bin\n";
  fs::create_symlink("/usr/bin/python3", venv / "bin" / "python3");
  path(venv / "bin");
  const std::string real = fs::canonical("/usr/bin/python3").string();
  InBox in = interpreterInBox("python3");
  EXPECT_EQ(in.command, real);
  EXPECT_EQ(in.properties, Args{"BindReadOnlyPaths=" + venv.string() + ":/job/venv"});
  EXPECT_EQ(in.env, Args{"PYTHONPATH=/job/venv/lib/python3.11/site-packages"});
  auto args = Sandbox().SandboxArgs({"python3", "main.py"});
  ASSERT_TRUE(args);
  EXPECT_EQ(Args(args->end() - 6, args->end()),
            (Args{"--", "/bin/sh", "-c", "exec \"$0\" \"$@\"", real, "main.py"}));
  EXPECT_TRUE(has(*args, "--setenv=PYTHONPATH=/job/venv/lib/python3.11/site-packages"));
}

TEST_F(Interpreters, PrivateInstallUnderHome) {
  const fs::path install = fs::path(root_) / "py";
  exe(install / "bin" / "python3.12");
  fs::create_symlink("python3.12", install / "bin" / "python3");
  path(install / "bin");
  InBox in = interpreterInBox("python3");
  EXPECT_EQ(in.command, "/job/python/bin/python3.12");
  EXPECT_EQ(in.properties, Args{"BindReadOnlyPaths=" + install.string() + ":/job/python"});
  EXPECT_TRUE(in.env.empty());
  EXPECT_EQ(interpreterInBox("no-such-interpreter-here").command, "no-such-interpreter-here");
}

// The host's own answer, without the box's forwarders: a machine booted with
// systemd gives the sandbox, any other gives nothing.
// The mount table as the kernel writes it: octal escapes undone in the names,
// a line too short for a mount point passed over, no file an empty table.
TEST(BoxMounts, ReadsTheTableAsTheKernelWritesIt) {
  const std::string file = ::testing::TempDir() + "/box_mounts_" + std::to_string(::getpid());
  std::ofstream(file) << "tmpfs /run tmpfs rw,nosuid 0 0\n"
                         "/dev/loop7 /srv/a\\040b\\011c ext4 rw 0 0\n"
                         "srv\\134x /srv/back\\134slash xfs rw 0 0\n"
                         "odd /srv/not\\8ok\\04 ext4 rw 0 0\n"
                         "lonely\n"
                         "\n"
                         "none /srv/untyped\n";
  const auto table = ReadMounts(file);
  ::unlink(file.c_str());
  struct Want {
    std::string device, point, type;
  };
  const std::vector<Want> want = {
      {"tmpfs", "/run", "tmpfs"},
      {"/dev/loop7", "/srv/a b\tc", "ext4"},
      {"srv\\x", "/srv/back\\slash", "xfs"},
      {"odd", "/srv/not\\8ok\\04", "ext4"},
      {"none", "/srv/untyped", ""},
  };
  ASSERT_EQ(table.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table[i].device, want[i].device) << i;
    EXPECT_EQ(table[i].point, want[i].point) << i;
    EXPECT_EQ(table[i].type, want[i].type) << i;
  }
  EXPECT_TRUE(ReadMounts(file).empty()) << "no file, no mounts";
}

// A note is on disk, whole, from its first holding until its work ends, and
// reads back as written; a damaged note is listed as damaged, other files not.
TEST(HeldNotes, WrittenWhileHeldAndReadBack) {
  const fs::path folder =
      fs::path(::testing::TempDir()) / ("held_notes_" + std::to_string(::getpid())) / "jobs";
  fs::remove_all(folder.parent_path());
  {
    HeldNote note(folder.string(), "job-1", {{"job", "job-1"}, {"unit", "tarnwick-job-job-1"}});
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    note.Hold("volumes", std::vector<std::string>{"v-1", "v-2"});
    note.Hold("key", true);
    std::ofstream(folder / "other.txt") << "not a note";
    std::ofstream(folder / "broken.json") << R"({"job": 7})";
    auto notes = ReadLeftNotes(folder.string());
    std::sort(notes.begin(), notes.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].first, (folder / "broken.json").string());
    EXPECT_FALSE(notes[0].second) << "a member of another type";
    EXPECT_EQ(notes[1].first, (folder / "job-1.json").string());
    ASSERT_TRUE(notes[1].second);
    EXPECT_EQ(notes[1].second->text("unit"), "tarnwick-job-job-1");
    EXPECT_EQ(notes[1].second->list("volumes"), (std::vector<std::string>{"v-1", "v-2"}));
    EXPECT_TRUE(notes[1].second->flag("key"));
    EXPECT_FALSE(notes[1].second->has("folder"));
  }
  EXPECT_FALSE(fs::exists(folder / "job-1.json")) << "the note goes when its work ends";
  EXPECT_TRUE(ReadLeftNotes((folder.parent_path() / "missing").string()).empty());
  fs::remove_all(folder.parent_path());
}

TEST(BoxProbes, TheHostsOwnSystemManagerDecides) {
  if (fs::exists("/run/systemd/system")) {
    EXPECT_TRUE(CanIsolate()) << CanIsolate().error().message();
    EXPECT_EQ(Tiers().at(0), "sandbox");
    return;
  }
  auto can = CanIsolate();
  ASSERT_FALSE(can);
  EXPECT_TRUE(base::is(can.error(), ErrCannotIsolate())) << can.error().message();
  EXPECT_TRUE(Tiers().empty());
  for (const char* tier : {"sandbox", "container", "vm"}) {
    auto given = CanGive(tier);
    ASSERT_FALSE(given) << tier;
    EXPECT_TRUE(base::is(given.error(), ErrCannotIsolate())) << tier;
  }
}

TEST(BoxProbes, ImageNamesAreCheckedBeforeAnyPull) {
  for (auto [ref, digest] : {std::pair{"bad ref", "sha256:" + std::string(64, 'a')},
                             std::pair{"127.0.0.1:5000/t/py", std::string("sha256:abc")}}) {
    auto ok = EnsureImage(base::Context::background(), ref, digest);
    ASSERT_FALSE(ok);
    EXPECT_TRUE(base::is(ok.error(), ErrImage()));
    EXPECT_EQ(ok.error().message(),
              "the image could not be verified against its digest: it is not named by a digest");
  }
}

}  // namespace
}  // namespace tarnwick::guard

namespace tarnwick::guard {
namespace {

// Answers podman's calls from a table: the failures a real registry and
// podman do not give on demand.
class ScriptedPodman final : public Commander {
 public:
  std::map<std::string, Ran> answers;  // first argument to the answer
  base::Result<std::string> LookPath(const std::string& name) override {
    if (name == "podman") return std::string("/usr/bin/podman");
    return base::fail("not found");
  }
  Ran Run(const base::Context&, const std::string&, const std::vector<std::string>& args) override {
    auto it = answers.find(args.empty() ? "" : args[0]);
    if (it == answers.end()) return {"", base::fail("exit status 125")};
    return {it->second.output, it->second.status};
  }
};

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override { setCommander(podman_); }
  void TearDown() override { setCommander(nullptr); }
  std::shared_ptr<ScriptedPodman> podman_ = std::make_shared<ScriptedPodman>();
};

TEST_F(Scripted, EnsureImageRefusals) {
  const std::string digest = "sha256:" + std::string(64, 'b');
  struct Case {
    const char* name;
    std::map<std::string, Commander::Ran> answers;
    std::string detail;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"pull fails", {}, "it could not be pulled"},
      {"inspect fails", {{"pull", {"id", {}}}}, "it could not be inspected"},
      {"another digest",
       {{"pull", {"id", {}}}, {"image", {"sha256:" + std::string(64, 'c'), {}}}},
       "what was pulled has another digest"},
      {"the digest", {{"pull", {"id", {}}}, {"image", {digest, {}}}}, ""},
  };
  for (const auto& c : cases) {
    podman_->answers = c.answers;
    auto ok = EnsureImage(base::Context::background(), "127.0.0.1:5000/t/py", digest);
    if (c.detail.empty()) {
      EXPECT_TRUE(ok) << c.name;
      continue;
    }
    ASSERT_FALSE(ok) << c.name;
    EXPECT_TRUE(base::is(ok.error(), ErrImage())) << c.name;
    EXPECT_EQ(ok.error().message(), ErrImage().message() + ": " + c.detail) << c.name;
  }
}

TEST_F(Scripted, ContainerRuntimeNamesTheVersion) {
  podman_->answers = {{"--version", {"podman version 4.3.1", {}}}};
  EXPECT_EQ(ContainerRuntime(base::Context::background()), "podman 4.3.1");
  podman_->answers = {{"--version", {"", {}}}};
  EXPECT_EQ(ContainerRuntime(base::Context::background()), "podman");
  podman_->answers = {};
  EXPECT_EQ(ContainerRuntime(base::Context::background()), "podman");
}

// Disks as root on this machine, without the box.
class Grounds : public KeepsPath {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp("/tmp/tarnwick-ground-", dir_));
    ::setenv("TARNWICK_VOLUMES_DIR", (dir_ + "/volumes").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TARNWICK_VOLUMES_DIR");
    for (const auto& m : mountsUnder(dir_)) (void)unmountFS(m);
    if (mountsUnder(dir_).empty()) fs::remove_all(dir_);
  }
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  std::string dir_;
};

TEST_F(Grounds, FailuresLeaveNothingBehind) {
  ::setenv("PATH", "/usr/bin:/bin", 1);  // mkfs.ext4 lives in /usr/sbin
  auto no_mkfs = Prepare(base::Context::background(), dir_, {.disk_mb = 512}, {});
  ASSERT_FALSE(no_mkfs);
  EXPECT_TRUE(base::is(no_mkfs.error(), ErrDiskLimit()));
  EXPECT_EQ(no_mkfs.error().message(), ErrDiskLimit().message() + ": mkfs.ext4 was not found");
  EXPECT_TRUE(left().empty());
  ::setenv("PATH", saved_path_.c_str(), 1);

  // The scratch disk made first is undone when a volume fails.
  auto bad_volume =
      Prepare(base::Context::background(), dir_, {.disk_mb = 4},
              {{"11111111-2222-3333-4444-555555555555", "ok", 4}, {"Not-An-Id!", "bad", 4}});
  ASSERT_FALSE(bad_volume);
  EXPECT_EQ(bad_volume.error().message(),
            ErrVolume().message() + ": it is not named as the server names volumes");
  EXPECT_TRUE(mountsUnder(dir_).empty());
  EXPECT_EQ(left(), std::vector<std::string>{"volumes"}) << "only the volume's image stays";
  EXPECT_EQ(volumeUsers("11111111-2222-3333-4444-555555555555"), 0);

  auto plain = Prepare(base::Context::background(), dir_, {.disk_mb = 0}, {});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Work, dir_ + "/work");
  EXPECT_EQ(fs::status(plain->Work).permissions(), fs::perms::owner_all);

  auto never = DeleteVolume("22222222-2222-3333-4444-555555555555");
  EXPECT_FALSE(never.existed);
  EXPECT_TRUE(never.status);
  fs::create_directories(volumeFile("33333333-2222-3333-4444-555555555555"));
  auto folder = DeleteVolume("33333333-2222-3333-4444-555555555555");
  EXPECT_TRUE(folder.existed);
  EXPECT_EQ(folder.status.error().message(), "the volume's place holds a folder, not a file");
}

TEST_F(Grounds, ReleaseUndoesInReverseOnce) {
  auto ground = Prepare(base::Context::background(), dir_, {.disk_mb = 4},
                        {{"11111111-2222-3333-4444-555555555555", "a", 4}});
  ASSERT_TRUE(ground) << ground.error().message();
  EXPECT_TRUE(isMounted(ground->Work));
  EXPECT_EQ(fs::status(ground->Work).permissions(), fs::perms::all);
  EXPECT_FALSE(fs::exists(ground->Work + "/lost+found"));
  ASSERT_EQ(ground->Volumes.size(), 1u);
  EXPECT_TRUE(isMounted(ground->Volumes[0].Path));
  std::vector<int> order;
  ground->add_undo([&] { order.push_back(1); });
  ground->add_undo([&] { order.push_back(2); });
  ground->Release();
  ground->Release();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_TRUE(mountsUnder(dir_).empty());
  EXPECT_FALSE(fs::exists(dir_ + "/work.img"));
}

}  // namespace
}  // namespace tarnwick::guard
