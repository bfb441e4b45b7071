// Boxed runs against the real tiers: transient units in the systemd box
// (through its systemd-run and systemctl forwarders), rootful podman pulling
// from the loopback registry, and ext4 loop disks. Each job reads back from
// inside what its box did.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/guard/box.hpp"
#include "agent/guard/test/job.hpp"
#include "agent/guard/test/sign.hpp"
#include "testing/isolation/isolation.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::guard {
namespace {

namespace fs = std::filesystem;
using testing::IsolationEnv;
using testjob::Job;

constexpr const char* kVolumeA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kVolumeB = "11111111-2222-3333-4444-666666666666";

// What a job sees of its box, as key=value lines.
constexpr const char* kProbe = R"py(import os, sys
def cg(name):
    for line in open('/proc/self/cgroup'):
        parts = line.strip().split(':', 2)
        if name in parts[1].split(','):
            return parts[2]
print('uid=%d' % os.getuid())
print('ifaces=' + ' '.join(sorted(os.listdir('/sys/class/net'))))
print('cwd=' + os.getcwd())
print('home=' + os.environ.get('HOME', ''))
print('job=' + os.environ.get('TARNWICK_JOB', ''))
try:
    print('memory=' + open('/sys/fs/cgroup/memory%s/memory.limit_in_bytes' % cg('memory')).read().strip())
except Exception as e:
    print('memory=?' + str(e))
try:
    open('/job/code/x', 'w')
    print('code=rw')
except OSError as e:
    print('code=ro')
open('/job/work/out.txt', 'w').write('from the job')
print('work=ok')
sys.exit(3)
)py";

class Boxed : public ::testing::Test {
 protected:
  void SetUp() override {
    iso_ = IsolationEnv::load();
    ASSERT_TRUE(iso_.ok()) << iso_.error();
    dir_ = iso_.root() + "/guard-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& [key, value] : iso_.child_env()) ::setenv(key.c_str(), value->c_str(), 1);
    ::setenv("TARNWICK_VOLUMES_DIR", (dir_ + "/volumes").c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    for (const auto& m : mountsUnder(dir_)) (void)unmountFS(m);
    if (mountsUnder(dir_).empty()) fs::remove_all(dir_);
  }

  struct Outcome {
    RunOutcome run;
    std::string out, err;
    bool after = false, watched = false;
  };
  Outcome Run(const Job& job, bool isolate = true, const std::string& code = "code") {
    Outcome o;
    const std::string envelope = job.Write(dir_ + "/" + code, signer_);
    RunOptions options;
    options.DeviceID = job.device;
    options.Dir = dir_ + "/" + code;
    // The box has its own /usr: the host's interpreter path must be a system one.
    options.Interpreter = "/usr/bin/python3";
    options.Isolate = isolate;
    options.Stdout = [&](std::string_view s) {
      o.out += s;
      if (tap_) tap_(s);
    };
    options.Stderr = [&](std::string_view s) { o.err += s; };
    options.After = [&](const std::string&) -> base::Status {
      o.after = true;
      return {};
    };
    options.Watch = [&](const std::string&) -> std::function<void()> {
      return [&] { o.watched = true; };
    };
    o.run = RunWith(base::Context::background(), envelope, signer_.PublicKey(), options);
    return o;
  }
  static std::string field(const std::string& out, const std::string& key) {
    return testing::probe_field(out, key);
  }
  // Nothing of a run is left next to its code folder.
  void ExpectNoRunFolders() {
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".tarnwick-work-")) << e.path();
    }
    EXPECT_EQ(mountsUnder(dir_ + "/.tarnwick-work-").size(), 0u);
  }

  IsolationEnv iso_;
  std::string dir_;
  testsign::Signer signer_;
  // Sees the job's standard output as it comes.
  std::function<void(std::string_view)> tap_;
};

TEST_F(Boxed, SandboxJobSeesItsBox) {
  Job job;
  job.files = {{"main.py", kProbe}};
  job.limits["mem_mb"] = 96;
  auto o = Run(job);
  ASSERT_TRUE(o.run.status) << o.run.status.error().message() << o.err;
  ASSERT_TRUE(o.run.result);
  EXPECT_EQ(o.run.result->ExitCode, 3) << o.out << o.err;
  EXPECT_TRUE(o.run.result->Isolated);
  EXPECT_FALSE(o.run.result->TimedOut);
  EXPECT_TRUE(o.after);
  EXPECT_TRUE(o.watched);
  EXPECT_GE(std::stoi(field(o.out, "uid")), 61184) << o.out;
  EXPECT_EQ(field(o.out, "ifaces"), "lo");
  EXPECT_EQ(field(o.out, "cwd"), "/job/work");
  EXPECT_EQ(field(o.out, "home"), "/job/work");
  EXPECT_EQ(field(o.out, "job"), job.id);
  EXPECT_EQ(field(o.out, "memory"), std::to_string(96 * 1048576));
  EXPECT_EQ(field(o.out, "code"), "ro");
  EXPECT_EQ(field(o.out, "work"), "ok");
  EXPECT_FALSE(fs::exists(dir_ + "/code")) << "the code folder goes unless kept";
  ExpectNoRunFolders();
}

TEST_F(Boxed, LimitsEndTheJob) {
  struct Case {
    const char* name;
    nlohmann::json limits;
    std::string code;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"time", {{"max_seconds", 2}, {"mem_mb", 64}}, "import time\ntime.sleep(120)\n", true},
      {"memory",
       {{"max_seconds", 60}, {"mem_mb", 48}},
       "x = []\nwhile True:\n    x.append(bytearray(8 << 20))\n",
       false},
  };
  for (const auto& c : cases) {
    Job job;
    job.id = std::string("limit-") + c.name;
    job.files = {{"main.py", c.code}};
    job.limits.update(c.limits);
    auto o = Run(job, true, std::string("code-") + c.name);
    ASSERT_TRUE(o.run.result) << c.name << ": " << o.run.status.error().message();
    EXPECT_EQ(o.run.result->TimedOut, c.timed_out) << c.name;
    EXPECT_EQ(o.after, !c.timed_out) << c.name << ": a killed job still ended by itself";
    if (c.timed_out) {
      ASSERT_FALSE(o.run.status) << c.name;
      EXPECT_TRUE(base::is(o.run.status.error(), ErrTimeLimit()));
      EXPECT_TRUE(o.watched) << "the last sweep still runs";
      EXPECT_EQ(o.run.result->ExitCode, -1);
    } else {
      // The kernel's OOM killer ends the unit; systemd-run reports it.
      ASSERT_TRUE(o.run.status) << o.run.status.error().message();
      EXPECT_NE(o.run.result->ExitCode, 0) << o.out << o.err;
      EXPECT_LT(o.run.result->Seconds, 60);
    }
    auto active = testing::run_program({"systemctl", "is-active", unitName(job.id)});
    EXPECT_NE(active.out, "active\n") << c.name;
  }
  ExpectNoRunFolders();
}

TEST_F(Boxed, StopEndsAUnitByName) {
  Job job;
  job.id = "stop-me";
  job.files = {{"main.py", "import time\nprint('started', flush=True)\ntime.sleep(120)\n"}};
  job.limits["max_seconds"] = 100;
  std::promise<void> started;
  std::once_flag once;
  tap_ = [&](std::string_view) { std::call_once(once, [&] { started.set_value(); }); };
  auto running = std::async(std::launch::async, [&] { return Run(job); });
  Box box;
  box.Unit = unitName(job.id);
  box.Tier = "sandbox";
  // Stopped once the job is surely running, not merely its unit.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Stop(box);
  auto o = running.get();
  ASSERT_TRUE(o.run.result) << o.run.status.error().message();
  EXPECT_FALSE(o.run.result->TimedOut);
  EXPECT_EQ(o.out, "started\n");
  EXPECT_NE(testing::run_program({"systemctl", "is-active", box.Unit}).out, "active\n");
}

// A job deaf to SIGTERM keeps its unit stopping until systemd's own stop
// timeout: past the run's stop grace what is left in the unit is killed, and
// the run ends only once the unit has, so nothing of it runs beside the next.
TEST_F(Boxed, CancellingTheRunStopsItsUnit) {
  struct Case {
    const char* id;
    const char* prelude;
  };
  for (const Case c :
       {Case{"cancel-me", ""},
        Case{"deaf-to-term", "import signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"}}) {
    SCOPED_TRACE(c.id);
    Job job;
    job.id = c.id;
    job.files = {{"main.py", std::string(c.prelude) +
                                 "import time\nprint('started', flush=True)\ntime.sleep(120)\n"}};
    job.limits["max_seconds"] = 100;
    const std::string envelope = job.Write(dir_ + "/code-" + c.id, signer_);
    const auto ctx = base::Context::background().with_cancel();
    RunOptions options;
    options.DeviceID = job.device;
    options.Dir = dir_ + "/code-" + c.id;
    options.Interpreter = "/usr/bin/python3";
    options.StopGrace = std::chrono::milliseconds(300);
    options.Stdout = [&](std::string_view) { ctx.cancel(); };
    auto o = RunWith(ctx, envelope, signer_.PublicKey(), options);
    ASSERT_TRUE(o.result);
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(base::is(o.status.error(), base::ErrCanceled())) << o.status.error().message();
    const std::string state =
        testing::run_program({"systemctl", "is-active", unitName(job.id)}).out;
    EXPECT_NE(state, "active\n");
    EXPECT_TRUE(state == "inactive\n" || state == "failed\n") << state;
    ExpectNoRunFolders();
  }
}

TEST_F(Boxed, ContainerJobFromAPinnedImage) {
  Job job;
  job.id = "in-a-container";
  job.files = {{"main.py", kProbe}};
  job.isolation = "container";
  job.image = testjob::ImageOf(iso_.python_image());
  job.limits["mem_mb"] = 128;
  auto o = Run(job);
  ASSERT_TRUE(o.run.status) << o.run.status.error().message() << o.err;
  EXPECT_EQ(o.run.result->ExitCode, 3) << o.out << o.err;
  EXPECT_EQ(field(o.out, "uid"), "65534");
  EXPECT_EQ(field(o.out, "ifaces"), "lo");
  EXPECT_EQ(field(o.out, "cwd"), "/job/work");
  EXPECT_EQ(field(o.out, "code"), "ro");
  EXPECT_EQ(field(o.out, "work"), "ok");
  EXPECT_TRUE(o.after);
  ExpectNoRunFolders();

  // Another digest under the same name is refused before anything runs.
  Job wrong = job;
  wrong.image->digest = testjob::ImageOf(iso_.image()).digest;
  auto refused = Run(wrong, true, "code-wrong");
  ASSERT_FALSE(refused.run.status);
  EXPECT_TRUE(base::is(refused.run.status.error(), ErrImage()))
      << refused.run.status.error().message();
  EXPECT_FALSE(refused.run.result);
  ExpectNoRunFolders();
}

TEST_F(Boxed, ContainerTimeLimit) {
  Job job;
  job.id = "container-slow";
  job.files = {{"main.py", "import time\ntime.sleep(120)\n"}};
  job.isolation = "container";
  job.image = testjob::ImageOf(iso_.python_image());
  job.limits["max_seconds"] = 2;
  auto o = Run(job);
  ASSERT_TRUE(o.run.result) << o.run.status.error().message();
  EXPECT_TRUE(o.run.result->TimedOut);
  EXPECT_TRUE(base::is(o.run.status.error(), ErrTimeLimit()));
  auto ps = testing::run_program({"podman", "ps", "-a", "--format", "{{.Names}}"});
  EXPECT_EQ(ps.out.find(unitName(job.id)), std::string::npos) << ps.out;
}

TEST_F(Boxed, ScratchDiskHoldsItsSizeAndGoes) {
  Job job;
  job.id = "scratch";
  job.limits["disk_mb"] = 8;
  job.files = {{"main.py", R"py(import os, errno
try:
    with open('/job/work/big', 'wb') as f:
        for i in range(32):
            f.write(b'x' * (1 << 20))
            f.flush()
            os.fsync(f.fileno())
    print('wrote=all')
except OSError as e:
    print('wrote=' + errno.errorcode[e.errno])
)py"}};
  auto o = Run(job);
  ASSERT_TRUE(o.run.status) << o.run.status.error().message();
  EXPECT_EQ(field(o.out, "wrote"), "ENOSPC") << o.out << o.err;
  ExpectNoRunFolders();
  EXPECT_TRUE(mountsUnder(dir_).empty());
}

TEST_F(Boxed, VolumesAreSharedByCountsAndOutliveRuns) {
  auto first = AcquireVolume(base::Context::background(), kVolumeA, "ds", 16);
  ASSERT_TRUE(first) << first.error().message();
  auto second = AcquireVolume(base::Context::background(), kVolumeA, "ds", 200);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->path, second->path);
  EXPECT_EQ(volumeUsers(kVolumeA), 2);
  EXPECT_EQ(mountsUnder(first->path).size(), 1u) << "one mount for both users";

  auto busy = DeleteVolume(kVolumeA);
  EXPECT_TRUE(busy.existed);
  ASSERT_FALSE(busy.status);
  EXPECT_TRUE(base::is(busy.status.error(), ErrVolumeInUse()));
  EXPECT_TRUE(fs::exists(volumeFile(kVolumeA)));

  first->release();
  first->release();  // at most once
  EXPECT_TRUE(isMounted(first->path));
  second->release();
  EXPECT_FALSE(isMounted(first->path));
  // The first size holds.
  EXPECT_EQ(fs::file_size(volumeFile(kVolumeA)), 16u * 1048576);

  // Two jobs with their own dynamic users share what they write.
  Job writer;
  writer.id = "volume-writer";
  writer.volumes = {{{"id", kVolumeA}, {"name", "ds"}, {"size_mb", 16}}};
  writer.files = {{"main.py", R"py(import os
os.makedirs('/job/volumes/ds/sub', exist_ok=True)
open('/job/volumes/ds/sub/data.txt', 'w').write('one\n')
print('volumes=' + os.environ['TARNWICK_VOLUMES'])
)py"}};
  auto w = Run(writer, true, "code-w");
  ASSERT_TRUE(w.run.status) << w.run.status.error().message();
  EXPECT_EQ(w.run.result->ExitCode, 0) << w.err;
  EXPECT_EQ(field(w.out, "volumes"), "/job/volumes");
  Job reader = writer;
  reader.id = "volume-reader";
  reader.files = {{"main.py", R"py(
with open('/job/volumes/ds/sub/data.txt', 'a') as f:
    f.write('two\n')
print('read=' + open('/job/volumes/ds/sub/data.txt').read().replace('\n', ','))
)py"}};
  auto r = Run(reader, true, "code-r");
  ASSERT_TRUE(r.run.status) << r.run.status.error().message();
  EXPECT_EQ(r.run.result->ExitCode, 0) << r.err;
  EXPECT_EQ(field(r.out, "read"), "one,two,");
  EXPECT_FALSE(isMounted(volumeMount(kVolumeA)));

  auto gone = DeleteVolume(kVolumeA);
  EXPECT_TRUE(gone.existed);
  EXPECT_TRUE(gone.status) << gone.status.error().message();
  EXPECT_FALSE(fs::exists(volumeFile(kVolumeA)));
  auto never = DeleteVolume(kVolumeA);
  EXPECT_FALSE(never.existed);
  EXPECT_TRUE(never.status);
}

TEST_F(Boxed, CrashedJobLeavesNothingMounted) {
  Job job;
  job.id = "crash";
  job.limits["disk_mb"] = 4;
  job.volumes = {{{"id", kVolumeB}, {"name", "keep"}, {"size_mb", 4}}};
  job.files = {{"main.py",
                "import os, signal\nopen('/job/work/x', 'w')\nos.kill(os.getpid(), "
                "signal.SIGSEGV)\n"}};
  auto o = Run(job);
  ASSERT_TRUE(o.run.result) << o.run.status.error().message();
  EXPECT_NE(o.run.result->ExitCode, 0);
  EXPECT_TRUE(mountsUnder(dir_).empty());
  ExpectNoRunFolders();
  EXPECT_TRUE(fs::exists(volumeFile(kVolumeB))) << "a volume outlives its runs";
}

TEST_F(Boxed, InTheOpen) {
  Job job;
  job.id = "open";
  job.volumes = {{{"id", kVolumeB}, {"name", "keep"}, {"size_mb", 4}}};
  job.files = {{"main.py", R"py(import os
print('job=' + os.environ['TARNWICK_JOB'])
print('home=' + os.environ.get('HOME', 'none'))
v = os.environ['TARNWICK_VOLUMES']
print('link=' + str(os.path.islink(os.path.join(v, 'keep'))))
open(os.path.join(v, 'keep', 'open.txt'), 'w').write('x')
)py"}};
  auto o = Run(job, false);
  ASSERT_TRUE(o.run.status) << o.run.status.error().message();
  EXPECT_EQ(o.run.result->ExitCode, 0) << o.err;
  EXPECT_FALSE(o.run.result->Isolated);
  EXPECT_EQ(field(o.out, "job"), "open");
  EXPECT_EQ(field(o.out, "home"), "none") << "nothing else of the agent's environment";
  EXPECT_EQ(field(o.out, "link"), "True");
  EXPECT_TRUE(mountsUnder(dir_).empty());

  Job boxed_only = job;
  boxed_only.isolation = "container";
  boxed_only.image = testjob::ImageOf(iso_.python_image());
  auto refused = Run(boxed_only, false, "code-c");
  ASSERT_FALSE(refused.run.status);
  EXPECT_EQ(refused.run.status.error().message(),
            "this machine cannot give the isolation the lease requires: a job that requires "
            "\"container\" cannot be run in the open");
  EXPECT_TRUE(base::is(refused.run.status.error(), ErrCannotGive()));
}

TEST_F(Boxed, RefusedBeforeAnythingStarts) {
  Job job;
  job.files = {{"main.py", "print(1)\n"}};
  // One file more than the manifest lists.
  const std::string envelope = job.Write(dir_ + "/code", signer_);
  std::ofstream(dir_ + "/code/extra.py") << "x";
  RunOptions options;
  options.DeviceID = job.device;
  options.Dir = dir_ + "/code";
  auto o = RunWith(base::Context::background(), envelope, signer_.PublicKey(), options);
  ASSERT_FALSE(o.status);
  EXPECT_TRUE(base::is(o.status.error(), ErrFilesDiffer()));
  EXPECT_TRUE(o.manifest);
  EXPECT_FALSE(o.result);

  // A folder whose path the unit's bind syntax would split.
  const std::string spaced = dir_ + "/my job";
  const std::string env2 = job.Write(spaced, signer_);
  options.Dir = spaced;
  o = RunWith(base::Context::background(), env2, signer_.PublicKey(), options);
  ASSERT_FALSE(o.status);
  EXPECT_NE(o.status.error().message().find("cannot carry"), std::string::npos)
      << o.status.error().message();
  EXPECT_FALSE(o.result);
  ExpectNoRunFolders();

  // An interpreter that is not there: the start error, with a result.
  options.Dir = dir_ + "/code2";
  const std::string env3 = job.Write(options.Dir, signer_);
  options.Isolate = false;
  options.Interpreter = dir_ + "/no-python";
  o = RunWith(base::Context::background(), env3, signer_.PublicKey(), options);
  ASSERT_FALSE(o.status);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.result->ExitCode, -1);
}

// /proc/mounts writes a blank in a mount point as \040.
TEST_F(Boxed, MountPointsWithBlanksAreKnown) {
  const std::string image = dir_ + "/a disk.img", point = dir_ + "/a place";
  ASSERT_TRUE(makeFS(base::Context::background(), image, 2));
  fs::create_directories(point);
  ASSERT_TRUE(mountFS(base::Context::background(), image, point));
  EXPECT_TRUE(isMounted(point));
  EXPECT_FALSE(isMounted(dir_ + "/a"));
  EXPECT_EQ(mountsUnder(dir_), std::vector<std::string>{point});
  EXPECT_TRUE(mountsUnder("").empty()) << "no answer for an empty path";
  ASSERT_TRUE(unmountFS(point));
  EXPECT_FALSE(isMounted(point));
  auto again = unmountFS(point);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("umount failed: ")) << again.error().message();
}

// A scratch disk still held by a process the job left behind cannot be
// unmounted: it stays whole, never emptied through its mount point.
TEST_F(Boxed, BusyScratchDiskIsNeverRemovedThrough) {
  Job job;
  job.id = "leaves-a-holder";
  job.limits["disk_mb"] = 4;
  job.files = {{"main.py", R"py(import os, subprocess
open('keep.txt', 'w').write('still here')
p = subprocess.Popen(['sleep', '60'], start_new_session=True, cwd=os.getcwd())
open('holder.pid', 'w').write(str(p.pid))
print('work=' + os.getcwd())
)py"}};
  auto o = Run(job, false);
  ASSERT_TRUE(o.run.status) << o.run.status.error().message() << o.err;
  const std::string work = field(o.out, "work");
  ASSERT_TRUE(work.starts_with(dir_ + "/.tarnwick-work-")) << o.out;
  EXPECT_TRUE(isMounted(work));
  EXPECT_TRUE(fs::exists(work + "/keep.txt")) << "the run folder was removed through the mount";
  pid_t holder = 0;
  std::ifstream(work + "/holder.pid") >> holder;
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);
  base::Status unmounted = unmountFS(work);
  for (int i = 0; i < 100 && !unmounted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unmounted = unmountFS(work);
  }
  EXPECT_TRUE(unmounted) << unmounted.error().message();
  EXPECT_FALSE(isMounted(work));
}

// Whether the system manager runs is asked once per process, not per start;
// a refusal is not kept. Each systemctl in front of the box's notes its calls.
TEST_F(Boxed, TheSystemManagerIsAskedOnceAndARefusalAgain) {
  const std::string shims = iso_.get("TARNWICK_ISO_SHIMS");
  const std::string path = std::getenv("PATH");
  struct Case {
    const char* name;
    std::string body;  // of the systemctl script, after its note
    bool isolates;
    int asks;  // of the manager, over three probes and a run
  };
  const std::vector<Case> cases = {
      {"a manager that is not up", "echo offline; exit 1", false, 4},
      {"the box's manager", "exec " + shims + "/systemctl \"$@\"", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bin = dir_ + "/asks-" + std::to_string(&c - cases.data());
    const std::string log = bin + "/asked";
    fs::create_directories(bin);
    std::ofstream(bin + "/systemctl") << "#!/bin/sh\necho \"$*\" >> " << log << "\n"
                                      << c.body << "\n";
    fs::permissions(bin + "/systemctl", fs::perms::owner_all);
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(static_cast<bool>(CanIsolate()), c.isolates);
    EXPECT_EQ(static_cast<bool>(CanGive("sandbox")), c.isolates);
    Job job;
    job.files = {{"main.py", "print('ran')\n"}};
    auto o = Run(job);
    EXPECT_EQ(static_cast<bool>(o.run.status), c.isolates) << o.err;
    if (c.isolates) {
      EXPECT_EQ(o.out, "ran\n") << "exit " << (o.run.result ? o.run.result->ExitCode : -2) << "; "
                                << o.err;
    }
    ::setenv("PATH", path.c_str(), 1);
    std::ifstream in(log);
    std::vector<std::string> asked;
    for (std::string line; std::getline(in, line);) {
      if (line == "is-system-running") asked.push_back(line);
    }
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(c.asks));
  }
}

TEST_F(Boxed, ProbesThroughTheBox) {
  EXPECT_TRUE(CanIsolate()) << CanIsolate().error().message();
  EXPECT_EQ(Tiers(), (std::vector<std::string>{"sandbox", "container"}));
  EXPECT_TRUE(CanGive("sandbox"));
  EXPECT_TRUE(CanGive("container"));
  for (auto [tier, text] : {std::pair{"vm", "this agent cannot start a tenant virtual machine"},
                            std::pair{"Sandbox", "\"Sandbox\" is not a tier"}}) {
    auto given = CanGive(tier);
    ASSERT_FALSE(given) << tier;
    EXPECT_TRUE(base::is(given.error(), ErrCannotGive()));
    EXPECT_EQ(given.error().message(), ErrCannotGive().message() + ": " + text);
  }
  const std::string runtime = ContainerRuntime(base::Context::background());
  EXPECT_TRUE(runtime.starts_with("podman ")) << runtime;
  EXPECT_GT(runtime.size(), 7u);
}

}  // namespace
}  // namespace tarnwick::guard
