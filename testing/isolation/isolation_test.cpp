// The isolation tooling against the real thing: transient units in the
// systemd box, rootful podman pulling from the loopback registry, ext4 loop
// disks. Each check reads back from inside what the limit or option did.
#include "testing/isolation/isolation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tools/process.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

class Isolation : public ::testing::Test {
 protected:
  void SetUp() override {
    iso_ = IsolationEnv::load();
    ASSERT_TRUE(iso_.ok()) << iso_.error();
    // Under the root the box shares, so BindPaths= and disks reach it.
    dir_ = iso_.root() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "-" + std::to_string(getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      // A disk a failed test left mounted must not be removed through.
      run({iso_.tool("disk.sh"), "drop", dir_ + "/disk"});
      fs::remove_all(dir_);
    }
  }

  // Every child is bounded: a hung box or registry fails the test.
  Ran run(std::vector<std::string> argv, const std::string& input = "") const {
    argv.insert(argv.begin(), {"/usr/bin/timeout", "--kill-after=5", "90"});
    return run_program(argv, iso_.child_env(), input);
  }
  // podman writes an "oom" file into its working directory: use the test's own.
  Ran podman(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"sh", "-c", "cd \"$0\" && exec podman \"$@\"", dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  std::string unit(const std::string& what) const {
    return "tarnwick-isotest-" + what + "-" + std::to_string(getpid());
  }
  std::string work(const std::string& name) const {
    auto path = dir_ + "/" + name;
    fs::create_directories(path);
    // A dynamic user's uid is unknown beforehand.
    fs::permissions(path, fs::perms::all);
    return path;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // "key=value" lines a probe printed.
  static std::string field(const std::string& out, const std::string& key) {
    return probe_field(out, key);
  }

  IsolationEnv iso_;
  std::string dir_;
};

// Reads the unit's own limits from its cgroups, as a job would see them.
constexpr const char* kUnitProbe = R"sh(
cg() { sed -n "s/^[0-9]*:$1:\(.*\)/\1/p" /proc/self/cgroup; }
echo "uid=$(id -u)"
echo "memory=$(cat /sys/fs/cgroup/memory$(cg memory)/memory.limit_in_bytes)"
echo "pids=$(cat /sys/fs/cgroup/pids$(cg pids)/pids.max)"
echo "ifaces=$(ls /sys/class/net | tr '\n' ' ')"
echo "cwd=$(pwd)"
echo "stdin=$(cat)"
echo written-by-the-unit > out.txt && echo "write=ok"
touch /usr/x 2>/dev/null && echo "usr=rw" || echo "usr=ro"
)sh";

TEST_F(Isolation, TransientUnitRunsConfinedAsADynamicUser) {
  auto w = work("work");
  auto ran = run({"systemd-run", "--quiet",
                  "--wait",      "--collect",
                  "--pipe",      "--unit=" + unit("confined"),
                  "-p",          "DynamicUser=yes",
                  "-p",          "ProtectSystem=strict",
                  "-p",          "PrivateNetwork=yes",
                  "-p",          "MemoryMax=64M",
                  "-p",          "TasksMax=64",
                  "-p",          "BindPaths=" + w + ":/job/work",
                  "-p",          "WorkingDirectory=/job/work",
                  "--",          "sh",
                  "-c",          kUnitProbe},
                 "from-stdin");
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_GE(std::stoi(field(ran.out, "uid")), 61184) << ran.out;
  EXPECT_EQ(field(ran.out, "memory"), "67108864");
  EXPECT_EQ(field(ran.out, "pids"), "64");
  EXPECT_EQ(field(ran.out, "ifaces"), "lo ");
  EXPECT_EQ(field(ran.out, "cwd"), "/job/work");
  EXPECT_EQ(field(ran.out, "stdin"), "from-stdin");
  EXPECT_EQ(field(ran.out, "usr"), "ro");
  EXPECT_EQ(field(ran.out, "write"), "ok");
  EXPECT_EQ(slurp(w + "/out.txt"), "written-by-the-unit\n");
}

TEST_F(Isolation, MemoryMaxKillsAUnitThatGrowsPastIt) {
  auto ran =
      run({"systemd-run", "--wait", "--collect", "--pipe", "--unit=" + unit("hog"), "-p",
           "DynamicUser=yes", "-p", "MemoryMax=32M", "-p", "MemorySwapMax=0", "--",
           "/usr/bin/python3", "-c", "keep = []\nwhile True: keep.append(bytearray(4 << 20))"});
  // The memory cgroup kills it: systemd reports the signal, not an exit code.
  EXPECT_NE(ran.status, 0);
  EXPECT_NE(ran.err.find("status=KILL"), std::string::npos) << ran.out << ran.err;
}

TEST_F(Isolation, DiskMountedAfterTheBoxStartedReachesAUnit) {
  auto img = dir_ + "/disk.img";
  auto mnt = dir_ + "/disk";
  auto made = run({iso_.tool("disk.sh"), "make", img, "16", mnt});
  ASSERT_EQ(made.status, 0) << made.err;
  auto ran = run({"systemd-run", "--quiet", "--wait", "--collect", "--pipe",
                  "--unit=" + unit("disk"), "-p", "DynamicUser=yes", "-p",
                  "BindPaths=" + mnt + ":/job/work", "-p", "WorkingDirectory=/job/work", "--", "sh",
                  "-c", "echo on-disk > f.txt && stat -f -c %T ."});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out, "ext2/ext3\n");
  EXPECT_EQ(slurp(mnt + "/f.txt"), "on-disk\n");
  // The host's unmount reaches the box as well.
  auto dropped = run({iso_.tool("disk.sh"), "drop", mnt, img});
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  auto inside = run({iso_.tool("box.sh"), "exec", iso_.get("TARNWICK_ISO_BOX"), "ls", "-A", dir_});
  EXPECT_EQ(inside.status, 0) << inside.err;
  EXPECT_EQ(inside.out, "");
}

TEST_F(Isolation, PinnedImagePullsByDigestAndRunsConfined) {
  auto pinned = iso_.image();
  auto digest = pinned.substr(pinned.find('@') + 1);
  ASSERT_EQ(digest.rfind("sha256:", 0), 0u) << pinned;
  ASSERT_EQ(pinned.rfind("127.0.0.1:", 0), 0u) << pinned;
  auto pulled = podman({"pull", "--quiet", pinned});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  auto inspected = podman({"image", "inspect", "--format", "{{.Digest}}", pinned});
  EXPECT_EQ(inspected.out, digest + "\n") << inspected.err;

  auto w = work("work");
  auto ran = podman({"run",
                     "--rm",
                     "--name",
                     unit("run"),
                     "--network",
                     "none",
                     "--read-only",
                     "--cap-drop",
                     "all",
                     "--security-opt",
                     "no-new-privileges",
                     "--user",
                     "65534:65534",
                     "--memory",
                     "64m",
                     "--memory-swap",
                     "64m",
                     "--pids-limit",
                     "64",
                     "--tmpfs",
                     "/tmp",
                     "-v",
                     w + ":/job/work",
                     "-w",
                     "/job/work",
                     pinned,
                     "sh",
                     "-c",
                     "echo uid=$(id -u); echo ifaces=$(ls /sys/class/net | tr '\\n' ' ');"
                     "touch /etc/x 2>/dev/null && echo rootfs=rw || echo rootfs=ro;"
                     "touch /tmp/x && echo tmp=rw;"
                     "echo mem=$(cat /sys/fs/cgroup/memory/memory.limit_in_bytes);"
                     "echo in-container > out.txt"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(field(ran.out, "uid"), "65534");
  EXPECT_EQ(field(ran.out, "ifaces"), "lo");
  EXPECT_EQ(field(ran.out, "rootfs"), "ro");
  EXPECT_EQ(field(ran.out, "tmp"), "rw");
  EXPECT_EQ(field(ran.out, "mem"), "67108864");
  EXPECT_EQ(slurp(w + "/out.txt"), "in-container\n");
}

TEST_F(Isolation, PullOfADigestTheRegistryDoesNotHaveIsRefused) {
  auto pinned = iso_.image();
  auto at = pinned.find("@sha256:");
  ASSERT_NE(at, std::string::npos) << pinned;
  auto hex = pinned.substr(at + 8);
  std::string flipped = hex;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  for (const auto& wrong : {std::string(64, '0'), flipped}) {
    auto ref = pinned.substr(0, at) + "@sha256:" + wrong;
    auto pulled = podman({"pull", "--quiet", ref});
    EXPECT_NE(pulled.status, 0) << ref << ": " << pulled.out;
    auto exists = podman({"image", "exists", ref});
    EXPECT_NE(exists.status, 0) << ref;
  }
}

TEST_F(Isolation, ScratchDiskEndsAtItsSizeAndUnmountsCleanly) {
  for (int mib : {4, 16}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    auto img = dir_ + "/disk.img";
    auto mnt = dir_ + "/disk";
    auto made = run({iso_.tool("disk.sh"), "make", img, std::to_string(mib), mnt});
    ASSERT_EQ(made.status, 0) << made.err;
    auto opts = run({"findmnt", "-n", "-o", "FSTYPE,OPTIONS", mnt});
    EXPECT_EQ(opts.out.rfind("ext4 ", 0), 0u) << opts.out;
    EXPECT_NE(opts.out.find("nosuid"), std::string::npos) << opts.out;
    EXPECT_NE(opts.out.find("nodev"), std::string::npos) << opts.out;
    auto fill = run(
        {"dd", "if=/dev/zero", "of=" + mnt + "/fill", "bs=1M", "count=" + std::to_string(mib + 1)});
    EXPECT_NE(fill.status, 0);
    EXPECT_NE(fill.err.find("No space left on device"), std::string::npos) << fill.err;
    EXPECT_LE(fs::file_size(mnt + "/fill"), static_cast<std::uintmax_t>(mib) << 20);
    auto dropped = run({iso_.tool("disk.sh"), "drop", mnt});
    ASSERT_EQ(dropped.status, 0) << dropped.err;
    EXPECT_FALSE(fs::exists(mnt));
    // The loop device went with the mount.
    auto loops = run({"losetup", "-j", img});
    EXPECT_EQ(loops.out, "");
    fs::remove(img);
  }
}

}  // namespace
}  // namespace tarnwick::testing
