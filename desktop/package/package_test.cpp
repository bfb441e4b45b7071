// The package's own scripts, run as a person runs them: a package made by
// make-package from two small programs, unpacked, installed into private
// homes and taken off again by the uninstaller it put there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "base/context.hpp"
#include "testing/tools/child.hpp"
#include "testing/tools/process.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::testing::EnvChanges;
using tarnwick::testing::environment_with;
using tarnwick::testing::eventually;
using tarnwick::testing::Ran;
using tarnwick::testing::run_program;
using tarnwick::testing::TempDir;

const std::string kMakePackage = std::string(TARNWICK_SOURCE_DIR) + "/desktop/package/make-package";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry under `dir` (relative, links with their targets, files with
// their text, or their size when long).
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Lexically: a link is listed by its own name, not by where it leads.
    const auto relative = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      out.insert(relative + " -> " + fs::read_symlink(e.path()).string());
    } else if (e.is_regular_file()) {
      const auto text = slurp(e.path());
      out.insert(relative + " = " +
                 (text.size() <= 64 ? text : std::to_string(text.size()) + " bytes"));
    } else {
      out.insert(relative + "/");
    }
  }
  return out;
}

// A package of 0.2.0 whose desktop program writes where it was started from
// (and its arguments) to $TARNWICK_TEST_RAN, unpacked under `dir`/unpacked.
struct Package {
  explicit Package(const TempDir& dir) {
    fs::create_directories(dir / "programs");
    const std::string program =
        "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$TARNWICK_TEST_RAN\"\n";
    for (const char* name : {"tarnwick-desktop", "tarnwick-agent"}) {
      spit(dir / ("programs/" + std::string(name)), program);
      fs::permissions(dir / ("programs/" + std::string(name)), fs::perms(0755));
    }
    const auto made = run_program({"sh", kMakePackage, "--bin", dir / "programs", "--version",
                                   "0.2.0", "--out", dir / "p.tar.gz", "--fast"});
    EXPECT_EQ(made.status, 0) << made.err;
    fs::create_directories(dir / "unpacked");
    EXPECT_EQ(run_program({"tar", "-C", dir / "unpacked", "-xzf", dir / "p.tar.gz"}).status, 0);
  }
  std::string folder(const TempDir& dir) const { return dir / "unpacked/tarnwick"; }
};

// A home with files of the owner's where Tarnwick's go.
std::string make_home(const std::string& home) {
  fs::create_directories(home + "/.local/bin");
  fs::create_directories(home + "/.local/share/applications");
  spit(home + "/.local/bin/backup.sh", "mine");
  spit(home + "/.local/share/applications/editor.desktop", "mine");
  return home;
}

EnvChanges in_home(const std::string& home) {
  return {{"HOME", home}, {"XDG_DATA_HOME", std::nullopt}};
}

// What is in `now` and not in `was` ("+ "), and the other way ("- ").
std::string changes(const std::set<std::string>& was, const std::set<std::string>& now) {
  std::string out;
  for (const auto& e : now) {
    if (!was.contains(e)) out += "+ " + e + "\n";
  }
  for (const auto& e : was) {
    if (!now.contains(e)) out += "- " + e + "\n";
  }
  return out;
}

// A program in a process group of its own, as a terminal starts one.
Ran run_in_group(const std::vector<std::string>& argv, const EnvChanges& env) {
  tarnwick::base::ChildSpec spec{argv, environment_with(env)};
  spec.out = spec.err = tarnwick::base::Stream::pipe;
  auto ran = tarnwick::base::run(tarnwick::base::Context::background(), spec);
  if (!ran) throw std::runtime_error(ran.error().message());
  return Ran{ran->ended.status(), std::move(ran->out), std::move(ran->err)};
}

// A stand-in for every program on PATH, in a folder that is then the whole
// PATH, so that a script reaches no program but through them. Each use is
// counted among all of theirs; at the chosen one the stand-in signals the
// script (its group's leader) or the whole group, then runs the program.
class Shims {
 public:
  explicit Shims(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    const char* path = std::getenv("PATH");
    spit(dir + "/.path", std::string(path ? path : "/usr/bin:/bin") + "\n");
    spit(dir + "/.shim",
         "#!/bin/sh\n"
         "d=${0%/*} name=${0##*/}\n"
         "read -r PATH < \"$d/.path\"\n"
         "read -r at sig whom < \"$d/.arm\"\n"
         "printf '%s %s\\n' \"$$\" \"$name\" >> \"$d/.log\"\n"
         "n=0\n"
         "while read -r pid tool; do\n"
         "  n=$((n + 1))\n"
         "  [ \"$pid\" = \"$$\" ] && break\n"
         "done < \"$d/.log\"\n"
         "if [ \"$n\" = \"$at\" ]; then\n"
         "  read -r _ _ _ _ group _ < \"/proc/$$/stat\"\n"
         "  if [ \"$whom\" = group ]; then kill -s \"$sig\" 0; else kill -s \"$sig\" \"$group\"; "
         "fi\n"
         "fi\n"
         "exec \"$name\" \"$@\"\n");
    fs::permissions(dir + "/.shim", fs::perms(0755));
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string bin; std::getline(dirs, bin, ':');) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(bin, ec)) {
        const auto name = e.path().filename().string();
        // The stand-in reads its own name from /proc's stat line: plain names only.
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                   "._+-") != std::string::npos ||
            name.starts_with('.') || ::access(e.path().c_str(), X_OK) != 0 ||
            fs::is_directory(e.path(), ec) || fs::exists(fs::symlink_status(dir + "/" + name))) {
          continue;
        }
        fs::create_symlink(".shim", dir + "/" + name);
      }
    }
    arm(0, "", false);
  }
  // `changes` with PATH the stand-ins' folder only.
  EnvChanges env(EnvChanges changes) const {
    changes["PATH"] = dir_;
    return changes;
  }
  // Signals `sig` (its name without "SIG") at use `n` (from 1; 0: never), to
  // the group or to its leader; the count starts again.
  void arm(std::size_t n, const std::string& sig, bool group) const {
    spit(dir_ + "/.arm", std::to_string(n) + " " + (sig.empty() ? "TERM" : sig) + " " +
                             (group ? "group" : "leader") + "\n");
    spit(dir_ + "/.log", "");
  }
  // The programs used since, in order.
  std::vector<std::string> uses() const {
    std::vector<std::string> out;
    std::stringstream lines(slurp(dir_ + "/.log"));
    for (std::string pid, tool; lines >> pid >> tool;) out.push_back(tool);
    return out;
  }

 private:
  std::string dir_;
};

// A stop at one step: the signal, and whether it goes to the script alone
// (it stops after the step it waited for) or to its whole group, as a
// closed terminal's does (the step is stopped with it).
struct Stop {
  int sig;
  const char* name;  // without "SIG", as kill -s takes it
  bool group;
};

const Stop kStops[] = {
    {SIGTERM, "TERM", false},
    {SIGINT, "INT", false},
    {SIGHUP, "HUP", false},
    {SIGHUP, "HUP", true},
};

void PrintTo(const Stop& stop, std::ostream* os) {
  *os << "SIG" << stop.name << (stop.group ? " to its group" : " to the script");
}

std::string stop_name(const ::testing::TestParamInfo<Stop>& info) {
  return std::string(info.param.name) + (info.param.group ? "ToItsGroup" : "ToTheScript");
}

// Where a stop lands: "SIGTERM to the script at use 4 of 20 (mkdir)".
std::string moment(const Stop& stop, const std::vector<std::string>& uses, std::size_t n) {
  std::ostringstream out;
  PrintTo(stop, &out);
  out << " at use " << n << " of " << uses.size() << " (" << uses[n - 1] << ")";
  return out.str();
}

TEST(Uninstaller, RemovesOnlyTheInstallationItsInstallerMade) {
  TempDir dir;
  const Package package(dir);
  const auto home = make_home(dir / "home");
  const auto before = listing(home);
  const auto installed = run_program({package.folder(dir) + "/install", "--user"}, in_home(home));
  ASSERT_EQ(installed.status, 0) << installed.err;
  const auto folder = home + "/.local/lib/tarnwick";
  const auto with_tarnwick = listing(home);

  // Copies of the installation elsewhere: one whole, one whose list came
  // from an older installer that named no folder.
  ASSERT_EQ(run_program({"cp", "-a", folder, dir / "copy"}).status, 0);
  ASSERT_EQ(run_program({"cp", "-a", folder, dir / "older"}).status, 0);
  {
    std::stringstream lines(slurp(dir / "older/installed-files"));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("folder ")) kept += line + "\n";
    }
    spit(dir / "older/installed-files", kept);
  }
  const struct {
    const char* name;
    std::string folder;
    const char* says;
  } refused[] = {
      {"the unpacked package", package.folder(dir), "is not an installed Tarnwick"},
      {"a copy of the installation", dir / "copy", "is not where its installer put Tarnwick"},
      {"a copy with an older installer's list", dir / "older",
       "is not where its installer put Tarnwick"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto kept = listing(c.folder);
    const auto ran = run_program({c.folder + "/uninstall"}, in_home(home));
    EXPECT_NE(ran.status, 0);
    EXPECT_NE(ran.err.find("uninstall: " + c.folder + " " + c.says), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("nothing was removed"), std::string::npos) << ran.err;
    EXPECT_EQ(listing(c.folder), kept) << "the folder it ran from is whole";
    EXPECT_EQ(listing(home), with_tarnwick) << "the installation and its links stay";
  }

  // An installation whose list an older installer wrote is still its own.
  const auto list = slurp(folder + "/installed-files");
  spit(folder + "/installed-files", slurp(dir / "older/installed-files"));
  const auto ran = run_program({folder + "/uninstall"}, in_home(home));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(listing(home), before);

  // And one from this installer.
  ASSERT_EQ(run_program({package.folder(dir) + "/install", "--user"}, in_home(home)).status, 0);
  EXPECT_EQ(slurp(folder + "/installed-files"), list);
  const auto again = run_program({folder + "/uninstall"}, in_home(home));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(listing(home), before);
}

// The desktop entry's Exec and installation keys for homes whose names hold
// what a shell, sed or the entry's own rules give a meaning to. The launcher
// that reads the entry is GLib's, through gio; it runs the program.
TEST(Installer, WritesItsPathsAsTheyAreWhateverTheHomeIsCalled) {
  TempDir dir;
  const Package package(dir);
  for (const char c : dir.path()) {
    ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/-_.", c))
        << "the cases below write the test folder's path unescaped: " << dir.path();
  }
  const struct {
    std::string home;  // the home folder's name
    std::string exec;  // the name as Exec's value writes it
    bool quoted;       // in double quotes there: it holds a reserved character
    std::string mark;  // as the installation key's value writes it
    bool launch;       // GLib reads it (it looks for the program before it reads "%%")
  } cases[] = {
      {"my home", "my home", true, "my home", true},
      {"a&b", "a&b", true, "a&b", true},
      {"a|b", "a|b", true, "a|b", true},
      {"back\\slash", "back\\\\\\\\slash", true, "back\\\\slash", true},
      {"say \"hi\"", "say \\\\\"hi\\\\\"", true, "say \"hi\"", true},
      {"it's", "it's", true, "it's", true},
      {"cost $HOME", "cost \\\\$HOME", true, "cost $HOME", true},
      {"tick`s", "tick\\\\`s", true, "tick`s", true},
      {"Zoë", "Zoë", false, "Zoë", true},
      {"100%", "100%%", false, "100%", false},
      {"all &|\\\"'$` é", "all &|\\\\\\\\\\\\\"'\\\\$\\\\` é", true, "all &|\\\\\"'$` é", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    const auto home = make_home(dir / (std::to_string(++n) + "/" + c.home));
    const auto before = listing(home);
    const auto installed = run_program({package.folder(dir) + "/install", "--user"}, in_home(home));
    ASSERT_EQ(installed.status, 0) << installed.err;
    const auto folder = home + "/.local/lib/tarnwick";
    const auto entry = home + "/.local/share/applications/net.tarnwick.desktop.desktop";
    const auto prefix = dir / (std::to_string(n) + "/");
    const auto text = slurp(entry);
    const std::string quote = c.quoted ? "\"" : "";
    EXPECT_NE(text.find("\nExec=" + quote + prefix + c.exec +
                        "/.local/lib/tarnwick/bin/tarnwick-desktop" + quote + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nX-Tarnwick-Installation=" + prefix + c.mark + "/.local/lib/tarnwick\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nName=Tarnwick\n"), std::string::npos) << "the other lines stay";
    EXPECT_EQ(fs::read_symlink(home + "/.local/bin/tarnwick-desktop"),
              folder + "/bin/tarnwick-desktop");
    const auto list = slurp(folder + "/installed-files");
    for (const auto& line : {"link " + home + "/.local/bin/tarnwick-desktop", "entry " + entry,
                             "dir " + home + "/.local/share/icons", "folder " + folder}) {
      EXPECT_NE(list.find(line + "\n"), std::string::npos) << list;
    }
    if (c.launch) {
      const auto ran = dir / "ran";
      fs::remove(ran);
      const auto launched = run_program({"gio", "launch", entry}, {{"TARNWICK_TEST_RAN", ran}});
      EXPECT_EQ(launched.status, 0) << launched.err;
      EXPECT_TRUE(eventually([&] { return fs::exists(ran); }, std::chrono::seconds(10)));
      EXPECT_EQ(slurp(ran), folder + "/bin/tarnwick-desktop\n") << "the launcher ran the program";
    }
    const auto removed = run_program({folder + "/uninstall"}, in_home(home));
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(listing(home), before) << "the uninstaller takes everything off again";
  }
}

// The desktop entry's folder cannot be made (a file of the owner's has its
// name): the install stops after the program and icon links, and says so;
// its uninstaller takes them off.
TEST(Installer, AnInstallCutShortIsUndoneByItsUninstaller) {
  TempDir dir;
  const Package package(dir);
  const auto home = make_home(dir / "home");
  fs::create_directories(home + "/.local/share");
  fs::remove_all(home + "/.local/share/applications");
  spit(home + "/.local/share/applications", "mine");
  const auto before = listing(home);
  const auto installed = run_program({package.folder(dir) + "/install", "--user"}, in_home(home));
  EXPECT_NE(installed.status, 0);
  const auto folder = home + "/.local/lib/tarnwick";
  EXPECT_NE(installed.err.find("install: the installation did not finish; " + folder +
                               "/uninstall takes off what it made"),
            std::string::npos)
      << installed.err;
  EXPECT_TRUE(fs::is_symlink(home + "/.local/bin/tarnwick-desktop"));
  EXPECT_NE(
      slurp(folder + "/installed-files").find("link " + home + "/.local/bin/tarnwick-agent\n"),
      std::string::npos);
  const auto removed = run_program({folder + "/uninstall"}, in_home(home));
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(listing(home), before);
}

// A logout, a closed terminal or Ctrl-C at any step of an install: what the
// install had made goes again as it stops, or the uninstaller it leaves takes
// it off, and the home is as it was. A whole install and its uninstall leave
// it so too, whichever of the folders on the way were there before.
class InstallStopped : public ::testing::TestWithParam<Stop> {};

TEST_P(InstallStopped, AtAnyStepLeavesNothingBehind) {
  const auto& stop = GetParam();
  TempDir dir;
  const Package package(dir);
  const Shims shims(dir / "shims");
  const auto install = package.folder(dir) + "/install";
  const auto tmp = dir / "tmp";
  fs::create_directories(tmp);
  const auto in = [&](const std::string& home) {
    auto env = in_home(home);
    env["TMPDIR"] = tmp;
    return env;
  };

  const struct {
    const char* name;
    bool owners;  // with the owner's files and folders where Tarnwick's go
  } homes[] = {{"an empty home", false}, {"the owner's home", true}};
  std::vector<std::string> steps;  // counted in the owner's home, where the stops come
  for (const auto& h : homes) {
    SCOPED_TRACE(h.name);
    const auto home = dir / (h.owners ? "home" : "empty");
    fs::create_directories(home);
    if (h.owners) make_home(home);
    const auto before = listing(home);
    shims.arm(0, "", false);
    const auto whole = run_in_group({install, "--user"}, shims.env(in(home)));
    ASSERT_EQ(whole.status, 0) << whole.err;
    steps = shims.uses();
    EXPECT_NE(listing(home), before);
    const auto removed = run_program({home + "/.local/lib/tarnwick/uninstall"}, in(home));
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(changes(before, listing(home)), "");
  }

  const auto home = dir / "home";
  const auto folder = home + "/.local/lib/tarnwick";
  const auto before = listing(home);
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(moment(stop, steps, n));
    shims.arm(n, stop.name, stop.group);
    const auto ran = run_in_group({install, "--user"}, shims.env(in(home)));
    EXPECT_EQ(ran.status, 128 + stop.sig) << ran.err;
    const auto left = listing(home);
    if (left != before) {
      const bool has_uninstaller = fs::exists(folder + "/uninstall");
      EXPECT_TRUE(has_uninstaller) << "left with no uninstaller:\n" << changes(before, left);
      if (has_uninstaller) {
        const auto removed = run_program({folder + "/uninstall"}, in(home));
        EXPECT_EQ(removed.status, 0) << removed.err << changes(before, left);
      }
    }
    EXPECT_EQ(changes(before, listing(home)), "") << "was left after the stop:\n"
                                                  << changes(before, left);
    EXPECT_TRUE(fs::is_empty(tmp));
    if (listing(home) != before || !fs::is_empty(tmp)) {
      // The next step starts from the same home.
      run_program({"chmod", "-R", "u+rwx", home, tmp});
      fs::remove_all(home);
      for (const auto& e : fs::directory_iterator(tmp)) fs::remove_all(e.path());
      make_home(home);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Installer, InstallStopped, ::testing::ValuesIn(kStops), stop_name);

// Installing over an installation (from a new package, or running the
// installation's own installer again) stopped at any step leaves the
// installation as it was, its links leading into it.
class ReinstallStopped : public ::testing::TestWithParam<Stop> {};

TEST_P(ReinstallStopped, AtAnyStepLeavesTheInstallationWhole) {
  const auto& stop = GetParam();
  TempDir dir;
  const Package package(dir);
  const Shims shims(dir / "shims");
  const auto home = make_home(dir / "home");
  const auto folder = home + "/.local/lib/tarnwick";
  const auto before = listing(home);
  const auto first = run_program({package.folder(dir) + "/install", "--user"}, in_home(home));
  ASSERT_EQ(first.status, 0) << first.err;
  const auto installed = listing(home);

  const struct {
    const char* name;
    std::string install;  // the folder whose installer runs
  } runs[] = {{"from the package", package.folder(dir)}, {"from the installation", folder}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    const auto install = r.install + "/install";
    shims.arm(0, "", false);
    const auto whole = run_in_group({install, "--user"}, shims.env(in_home(home)));
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto steps = shims.uses();
    EXPECT_EQ(changes(installed, listing(home)), "");
    for (std::size_t n = 1; n <= steps.size(); ++n) {
      SCOPED_TRACE(moment(stop, steps, n));
      shims.arm(n, stop.name, stop.group);
      const auto ran = run_in_group({install, "--user"}, shims.env(in_home(home)));
      EXPECT_EQ(ran.status, 128 + stop.sig) << ran.err;
      ASSERT_EQ(changes(installed, listing(home)), "");
    }
  }
  const auto removed = run_program({folder + "/uninstall"}, in_home(home));
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(changes(before, listing(home)), "");
}

INSTANTIATE_TEST_SUITE_P(Installer, ReinstallStopped, ::testing::ValuesIn(kStops), stop_name);

// An uninstall once begun goes to its end, whatever signal comes on the way.
class UninstallSignalled : public ::testing::TestWithParam<Stop> {};

TEST_P(UninstallSignalled, AtAnyStepTakesEverythingOff) {
  const auto& stop = GetParam();
  TempDir dir;
  const Package package(dir);
  const Shims shims(dir / "shims");
  const auto home = make_home(dir / "home");
  const auto uninstall = home + "/.local/lib/tarnwick/uninstall";
  const auto before = listing(home);
  const auto install = [&] {
    const auto installed = run_program({package.folder(dir) + "/install", "--user"}, in_home(home));
    EXPECT_EQ(installed.status, 0) << installed.err;
  };
  install();
  shims.arm(0, "", false);
  const auto whole = run_in_group({uninstall}, shims.env(in_home(home)));
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto steps = shims.uses();
  ASSERT_EQ(changes(before, listing(home)), "");
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(moment(stop, steps, n));
    install();
    shims.arm(n, stop.name, stop.group);
    const auto ran = run_in_group({uninstall}, shims.env(in_home(home)));
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(changes(before, listing(home)), "");
    if (fs::exists(uninstall)) run_program({uninstall}, in_home(home));
    ASSERT_EQ(changes(before, listing(home)), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Uninstaller, UninstallSignalled, ::testing::ValuesIn(kStops), stop_name);

}  // namespace
