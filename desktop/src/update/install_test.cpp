#include "desktop/src/update/install.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "desktop/src/update/test/release.hpp"

namespace tarnwick::desktop::update {
namespace {

using namespace test;
namespace fs = std::filesystem;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Packages whose entries are written as given, names unchecked, all made by
// one run of Python's tarfile: (name, text) for a file, (name, "->target")
// for a symbolic link, (name, "=>target") for a hard link, (name,
// "dir:MODE") for a folder (octal mode), (name, "dev") for the device
// /dev/null is.
std::vector<std::string> raw_packages(const TempDir& t, const std::vector<Entries>& packages) {
  std::string script =
      "import io, json, sys, tarfile\n"
      "for n, entries in enumerate(json.load(open(sys.argv[1]))):\n"
      "  t = tarfile.open(sys.argv[1] + str(n), 'w')\n"
      "  for name, text in entries:\n"
      "    i = tarfile.TarInfo(name)\n"
      "    if text.startswith('->'):\n"
      "        i.type = tarfile.SYMTYPE; i.linkname = text[2:]; t.addfile(i)\n"
      "    elif text.startswith('=>'):\n"
      "        i.type = tarfile.LNKTYPE; i.linkname = text[2:]; t.addfile(i)\n"
      "    elif text == 'dev':\n"
      "        i.type = tarfile.CHRTYPE; i.devmajor = 1; i.devminor = 3; t.addfile(i)\n"
      "    elif text.startswith('dir:'):\n"
      "        i.type = tarfile.DIRTYPE; i.mode = int(text[4:], 8); t.addfile(i)\n"
      "    else:\n"
      "        b = text.encode(); i.size = len(b); i.mode = 0o755; t.addfile(i, io.BytesIO(b))\n"
      "  t.close()\n";
  spit(t / "raw.json", nlohmann::json(packages).dump());
  const auto ran = run_program({"python3", "-c", script, t / "raw.json"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> out;
  for (std::size_t n = 0; n < packages.size(); ++n) {
    out.push_back(slurp(t / ("raw.json" + std::to_string(n))));
  }
  return out;
}

std::string raw_package(const TempDir& t, const Entries& entries) {
  return raw_packages(t, {entries}).front();
}

// The entries of a whole installation of 0.3.0, then `more`.
Entries raw_layout(Entries more = {}) {
  Entries out;
  for (const auto& [file, text] : layout("0.3.0")) out.emplace_back("tarnwick/" + file, text);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// A marked installation in a home, with neighbours that are not Tarnwick's:
// a folder beside it and scripts beside the links.
struct Layout {
  TempDir t;
  Keys keys;
  std::string install = t / "home/.local/lib/tarnwick";
  Layout() {
    fs::create_directories(install + "/bin");
    for (const auto& [file, text] : layout("0.2.0", "old desktop", "old agent")) {
      spit(install + "/" + file, text);
    }
    fs::create_directories(t / "home/.local/bin");
    spit(t / "home/.local/bin/backup.sh", "mine");
    spit(t / "home/.local/lib/notes", "mine too");
  }
  Found found(const std::string& package, const std::string& version = "0.3.0",
              const std::string& url = "") {
    return {{version, std::nullopt, url, base::base64(keys.sign(package, "version:" + version))},
            "0.2.0",
            {keys.public_b64(), ""}};
  }
  bool neighbours_intact() {
    return slurp(t / "home/.local/bin/backup.sh") == "mine" &&
           slurp(t / "home/.local/lib/notes") == "mine too";
  }
  bool old_intact() {
    return slurp(install + "/bin/tarnwick-desktop") == "old desktop" &&
           slurp(install + "/bin/tarnwick-agent") == "old agent" &&
           !fs::exists(install + ".staging") && neighbours_intact();
  }
};

TEST(Install, DownloadsWithProgressAndRefusesWhatDoesNotVerify) {
  Layout l;
  ReleaseHost host;
  const auto pkg = package_of(l.t, "new", layout("0.3.0", std::string(300000, 'n')));
  host.serve("/p.tar", pkg);
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pairs;
  const auto record = [&](std::uint64_t d, std::optional<std::uint64_t> t) {
    pairs.emplace_back(d, t);
  };
  const auto ctx = base::Context::background();
  auto got = download_package(ctx, l.found(pkg, "0.3.0", host.url("/p.tar")), record);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), pkg);
  ASSERT_FALSE(pairs.empty());
  for (std::size_t i = 1; i < pairs.size(); ++i) EXPECT_LT(pairs[i - 1].first, pairs[i].first);
  EXPECT_EQ(pairs.back().first, pkg.size());
  EXPECT_EQ(pairs.back().second, pkg.size());

  // A moved package is fetched from where it went; the count and the total
  // are the package's, not the redirect's.
  ReleaseHost mirror;
  mirror.redirect("/moved.tar", host.url("/p.tar"), 307);
  pairs.clear();
  got = download_package(ctx, l.found(pkg, "0.3.0", mirror.url("/moved.tar")), record);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), pkg);
  EXPECT_EQ(pairs.back(),
            std::make_pair(std::uint64_t{pkg.size()}, std::optional<std::uint64_t>(pkg.size())));

  pairs.clear();
  got = download_package(ctx, l.found(pkg, "0.3.0", host.url("/gone.tar")), record);
  EXPECT_EQ(std::get<Refusal>(got).code, "update_network");
  EXPECT_TRUE(pairs.empty());

  // Signed for other bytes: every piece arrives, then the signature refuses.
  auto other = l.found(pkg + "x", "0.3.0", host.url("/p.tar"));
  got = download_package(ctx, other, record);
  EXPECT_EQ(std::get<Refusal>(got).code, "update_signature");
  EXPECT_EQ(pairs.back().first, pkg.size());
}

TEST(Install, SwapsTheFilesOrLeavesTheOldVersion) {
  Layout l;
  const auto good = package_of(l.t, "good", layout("0.3.0"));
  const auto no_program = package_of(l.t, "empty", {{"README", "nothing to run"}});
  auto no_agent_files = layout("0.3.0");
  no_agent_files.erase("bin/tarnwick-agent");
  const auto no_agent = package_of(l.t, "no-agent", no_agent_files);
  auto unmarked_files = layout("0.3.0");
  unmarked_files.erase("tarnwick-installation");
  const auto unmarked = package_of(l.t, "unmarked", unmarked_files);
  const auto other_version = package_of(l.t, "other-version", layout("0.2.9"));
  auto wrong_version = l.found(good, "0.3.1");
  wrong_version.release.version = "0.3.0";
  struct Case {
    const char* name;
    std::string package;
    Found found;
    const char* want;
  } cases[] = {
      {"signature refused", good, l.found(good + " "), "update_signature"},
      {"trusted comment names another version", good, wrong_version, "update_signature"},
      {"not an archive", "garbage", l.found("garbage"), "update_failed"},
      {"no program inside", no_program, l.found(no_program), "update_failed"},
      {"no agent inside", no_agent, l.found(no_agent), "update_failed"},
      {"no marker inside", unmarked, l.found(unmarked), "update_failed"},
      {"a marker of another version", other_version, l.found(other_version), "update_failed"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(install_package(c.found, c.package, l.install), c.want) << c.name;
    EXPECT_TRUE(l.old_intact()) << c.name;
  }

  // Signed, but with entries that would write outside the staging folder.
  const std::vector<std::pair<const char*, Entries>> escapes = {
      {"a parent entry", raw_layout({{"tarnwick/../escaped", "x"}})},
      {"a parent inside a name", raw_layout({{"tarnwick/bin/../../escaped", "x"}})},
      {"an absolute entry", raw_layout({{l.t / "escaped", "x"}})},
      {"an entry beside the package folder", raw_layout({{"escaped", "x"}})},
      {"a file through a link leading out",
       raw_layout({{"tarnwick/out", "->" + l.t.path()}, {"tarnwick/out/escaped", "x"}})},
  };
  std::vector<Entries> all;
  for (const auto& e : escapes) all.push_back(e.second);
  const auto packages = raw_packages(l.t, all);
  for (std::size_t i = 0; i < escapes.size(); ++i) {
    const auto& pkg = packages[i];
    const char* name = escapes[i].first;
    EXPECT_EQ(install_package(l.found(pkg), pkg, l.install), "update_failed") << name;
    EXPECT_TRUE(l.old_intact()) << name;
    EXPECT_FALSE(fs::exists(l.t / "escaped")) << name;
    EXPECT_FALSE(fs::exists(l.t / "home/.local/escaped")) << name;
  }
  // Two dots inside a name are an ordinary name.
  const auto dots = raw_package(l.t, raw_layout({{"tarnwick/notes..txt", "n"}}));
  EXPECT_EQ(install_package(l.found(dots), dots, l.install), std::nullopt);
  EXPECT_EQ(slurp(l.install + "/notes..txt"), "n");
  EXPECT_EQ(install_package(l.found(good), good, l.install), std::nullopt);
  EXPECT_FALSE(fs::exists(l.install + "/notes..txt")) << "the whole folder is replaced";
  EXPECT_EQ(install_package(l.found(good), good, l.install), std::nullopt);
  EXPECT_EQ(slurp(l.install + "/bin/tarnwick-desktop"), "new desktop");
  EXPECT_EQ(slurp(l.install + "/bin/tarnwick-agent"), "new agent");
  EXPECT_TRUE(fs::exists(l.install + "/uninstall"));
  EXPECT_FALSE(fs::exists(l.install + ".staging"));
  EXPECT_TRUE(l.neighbours_intact()) << "only the marked folder is swapped";
}

TEST(Install, OnlyAMarkedFolderIsSwappedAndItsInstallerListIsCarried) {
  Layout l;
  spit(l.install + "/installed-files", "link /home/ana/.local/bin/tarnwick-desktop\n");
  const auto good = package_of(l.t, "good", layout("0.3.0"));
  EXPECT_EQ(install_package(l.found(good), good, l.install), std::nullopt);
  EXPECT_EQ(slurp(l.install + "/installed-files"), "link /home/ana/.local/bin/tarnwick-desktop\n")
      << "the uninstaller of the new version still knows what the installer made";

  // A bin folder with other programs in it is no installation: nothing moves.
  const auto bin = l.t / "home/.local/bin";
  spit(bin + "/tarnwick-desktop", "a copy");
  EXPECT_EQ(install_package(l.found(good), good, bin), "update_failed");
  EXPECT_EQ(slurp(bin + "/backup.sh"), "mine");
  EXPECT_EQ(slurp(bin + "/tarnwick-desktop"), "a copy");
  EXPECT_FALSE(fs::exists(bin + ".staging"));
}

// What lies where the staging folder goes: the updater's own, left by a run
// that could not finish removing it, goes first; anything else stays as it
// is and the update is refused.
TEST(Install, OnlyTheUpdatersOwnStagingFolderIsRemoved) {
  Layout l;
  const auto good = package_of(l.t, "good", layout("0.3.0"));
  const auto staging = l.install + ".staging";
  const auto marker = staging + "/" + kStagingMarker;
  spit(l.t / "elsewhere-marker", kStagingText);
  fs::create_directories(l.t / "marked-elsewhere");
  spit(l.t / "marked-elsewhere/" + kStagingMarker, kStagingText);
  spit(l.t / "marked-elsewhere/mine", "mine");
  struct Case {
    const char* name;
    std::function<void()> make;
    bool ours;
  } cases[] = {
      {"a whole leftover",
       [&] {
         fs::create_directories(staging + "/bin/ro");
         spit(staging + "/bin/tarnwick-desktop", "half");
         ::chmod((staging + "/bin/ro").c_str(), 0555);
         spit(marker, kStagingText);
       },
       true},
      {"only the marker left", [&] { fs::create_directories(staging), spit(marker, kStagingText); },
       true},
      {"someone's folder",
       [&] { fs::create_directories(staging), spit(staging + "/notes", "mine"); }, false},
      {"a marker with other text",
       [&] { fs::create_directories(staging), spit(marker, "made by hand\n"); }, false},
      {"a marker that is a link",
       [&] {
         fs::create_directories(staging), fs::create_symlink(l.t / "elsewhere-marker", marker);
       },
       false},
      {"a link to a marked folder",
       [&] { fs::create_directory_symlink(l.t / "marked-elsewhere", staging); }, false},
      {"a file", [&] { spit(staging, "mine"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::set<std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(l.t / "home")) {
      before.insert(e.path().string());
    }
    const auto refusal = install_refusal(l.install);
    const auto got = install_package(l.found(good), good, l.install);
    if (c.ours) {
      EXPECT_EQ(refusal, std::nullopt);
      EXPECT_EQ(got, std::nullopt);
      EXPECT_FALSE(fs::exists(staging));
      EXPECT_EQ(slurp(l.install + "/bin/tarnwick-desktop"), "new desktop");
    } else {
      EXPECT_EQ(refusal, "staging_foreign");
      EXPECT_EQ(got, "update_failed");
      std::set<std::string> after;
      for (const auto& e : fs::recursive_directory_iterator(l.t / "home")) {
        after.insert(e.path().string());
      }
      EXPECT_EQ(after, before) << "nothing is touched";
      EXPECT_TRUE(l.neighbours_intact());
      EXPECT_EQ(slurp(l.install + "/bin/tarnwick-desktop"), "old desktop");
      EXPECT_EQ(slurp(l.t / "marked-elsewhere/mine"), "mine");
      std::error_code ec;
      fs::remove(staging, ec);
      fs::remove_all(staging, ec);
    }
    EXPECT_FALSE(fs::exists(l.install + "/" + kStagingMarker)) << "the installation carries none";
    // The next version goes in over this one, as it did before.
    for (const auto& [file, text] : layout("0.2.0", "old desktop", "old agent")) {
      spit(l.install + "/" + file, text);
    }
  }
}

TEST(Install, FindsTheMarkedInstallationOfTheRunningProgram) {
  Layout l;
  fs::create_directories(l.t / "build/bin");
  spit(l.t / "other/tarnwick-installation", "product=Other\nversion=1\n");
  fs::create_directories(l.t / "other/bin");
  struct Case {
    std::string program;
    std::optional<std::string> want;
  } cases[] = {
      {l.install + "/bin/tarnwick-desktop", l.install},
      {l.t / "build/bin/tarnwick-desktop", std::nullopt},
      {l.install + "/tarnwick-desktop", std::nullopt},
      {l.t / "other/bin/tarnwick-desktop", std::nullopt},
      {"/usr/bin/tarnwick-desktop", std::nullopt},
      {"bin/tarnwick-desktop", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(installation_of(c.program), c.want) << c.program;
  EXPECT_EQ(read_marker(l.install)->version, "0.2.0");
}

// Root may write and search any folder; the modes are to hold here as they
// do for the owner, so this thread gives up that override while it lasts.
class AsTheOwner {
 public:
  AsTheOwner() {
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct less[2];
    std::memcpy(less, saved_, sizeof less);
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      less[cap / 32].effective &= ~(1u << (cap % 32));
    }
    ::syscall(SYS_capset, &header_, less);
  }
  ~AsTheOwner() { ::syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// Packages found by fuzzing the unpacking, kept as they were found: each
// must be refused with nothing written outside, or installed with nothing
// left behind, and the next update must still work.
TEST(Install, FuzzFindingsStayFixed) {
  Layout l;
  const auto victim = l.t / "victim";
  spit(victim, "precious");
  fs::create_directories(l.t / "cwd");
  spit(l.t / "cwd/victim", "precious");
  const std::string dsk = "tarnwick/bin/tarnwick-desktop";
  struct Case {
    const char* name;
    Entries entries;
    const char* want;  // null: installed
  } cases[] = {
      {"a hard link to an absolute path, then written through",
       raw_layout({{"tarnwick/evil", "=>" + victim}, {"tarnwick/evil", "pwned"}}), "update_failed"},
      {"a hard link to a name looked up in the working folder",
       raw_layout({{"tarnwick/evil", "=>victim"}, {"tarnwick/evil", "pwned"}}), "update_failed"},
      {"a hard link climbing out of the package",
       raw_layout({{"tarnwick/evil", "=>tarnwick/../../victim"}}), "update_failed"},
      {"a hard link to an entry that comes later",
       raw_layout({{"tarnwick/early", "=>tarnwick/late"}, {"tarnwick/late", "x"}}),
       "update_failed"},
      {"a hard link to a folder of the package", raw_layout({{"tarnwick/b", "=>tarnwick/bin"}}),
       "update_failed"},
      {"a link to an absolute path", raw_layout({{"tarnwick/etc", "->/etc"}}), "update_failed"},
      {"a link climbing out", raw_layout({{"tarnwick/bin/up", "->../../.."}}), "update_failed"},
      {"a link climbing out through another link",
       raw_layout({{"tarnwick/bin/top", "->.."}, {"tarnwick/m", "->bin/top/.."}}), "update_failed"},
      {"a device entry", raw_layout({{"tarnwick/null", "dev"}}), "update_failed"},
      {"a hard link to a file of the package", raw_layout({{"tarnwick/copy", "=>" + dsk}}),
       nullptr},
      {"a link that stays inside",
       raw_layout({{"tarnwick/share/run", "->../bin/tarnwick-desktop"}}), nullptr},
      {"a folder its owner may not write or search",
       raw_layout({{"tarnwick/ro", "dir:0755"},
                   {"tarnwick/ro/inner", "x"},
                   {"tarnwick/ro/deeper", "dir:0000"},
                   {"tarnwick/ro", "dir:0555"}}),
       nullptr},
  };
  std::vector<Entries> all;
  for (const auto& c : cases) all.push_back(c.entries);
  const auto packages = raw_packages(l.t, all);
  const auto next = package_of(l.t, "next", layout("0.3.0", "next desktop"));
  const auto next_found = l.found(next);
  const auto cwd = fs::current_path();
  fs::current_path(l.t / "cwd");
  AsTheOwner owner;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& pkg = packages[i];
    const auto got = install_package(l.found(pkg), pkg, l.install);
    EXPECT_EQ(got, c.want ? std::optional<std::string>(c.want) : std::nullopt) << c.name;
    EXPECT_EQ(slurp(victim), "precious") << c.name;
    EXPECT_EQ(slurp(l.t / "cwd/victim"), "precious") << c.name;
    EXPECT_FALSE(fs::exists(l.install + ".staging")) << c.name;
    EXPECT_TRUE(l.neighbours_intact()) << c.name;
    // Whatever came before, the next update goes in and leaves nothing.
    EXPECT_EQ(install_package(next_found, next, l.install), std::nullopt) << c.name;
    EXPECT_EQ(slurp(l.install + "/bin/tarnwick-desktop"), "next desktop") << c.name;
    EXPECT_FALSE(fs::exists(l.install + "/ro")) << c.name;
    EXPECT_FALSE(fs::exists(l.install + ".staging")) << c.name;
  }
  fs::current_path(cwd);
  EXPECT_EQ(slurp(l.install + "/bin/tarnwick-desktop"), "next desktop");
}

TEST(Install, ContentLengthReadsOnlyANumber) {
  EXPECT_EQ(content_length("900"), 900u);
  EXPECT_EQ(content_length("+12"), 12u);
  EXPECT_EQ(content_length("12 "), std::nullopt);
  EXPECT_EQ(content_length("x"), std::nullopt);
  EXPECT_EQ(content_length(""), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::desktop::update
