// The package's own scripts, run as a person runs them: a package made by
// make-package from two small programs, unpacked, installed into private
// homes and taken off again by the uninstaller it put there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "testing/tools/child.hpp"
#include "testing/tools/process.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::testing::EnvChanges;
using tarnwick::testing::eventually;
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
    const auto relative = fs::relative(e.path(), dir).string();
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

}  // namespace
