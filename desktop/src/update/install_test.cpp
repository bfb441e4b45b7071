#include "desktop/src/update/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "desktop/src/update/test_release.hpp"

namespace tarnwick::desktop::update {
namespace {

using namespace test;
namespace fs = std::filesystem;

// A package made with tar of the folder `files` (name → text), programs
// executable.
std::string package_of(const TempDir& t, const std::string& name,
                       const std::map<std::string, std::string>& files) {
  const auto dir = t / name;
  fs::create_directories(dir);
  for (const auto& [file, text] : files) {
    fs::create_directories(fs::path(dir + "/" + file).parent_path());
    spit(dir + "/" + file, text);
    ::chmod((dir + "/" + file).c_str(), 0755);
  }
  const auto ran = run_program({"tar", "-C", dir, "-cf", dir + ".tar", "."});
  EXPECT_EQ(ran.status, 0) << ran.err;
  return slurp(dir + ".tar");
}

// A package whose entries are written as given, names unchecked: (name,
// text) for a file, (name, "->target") for a symbolic link.
std::string raw_package(const TempDir& t,
                        const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w')\n"
      "for name, text in zip(sys.argv[2::2], sys.argv[3::2]):\n"
      "    i = tarfile.TarInfo(name)\n"
      "    if text.startswith('->'):\n"
      "        i.type = tarfile.SYMTYPE; i.linkname = text[2:]; t.addfile(i)\n"
      "    else:\n"
      "        b = text.encode(); i.size = len(b); i.mode = 0o755; t.addfile(i, io.BytesIO(b))\n"
      "t.close()\n";
  std::vector<std::string> argv{"python3", "-c", script, t / "raw.tar"};
  for (const auto& [name, text] : entries) {
    argv.push_back(name);
    argv.push_back(text);
  }
  const auto ran = run_program(argv);
  EXPECT_EQ(ran.status, 0) << ran.err;
  return slurp(t / "raw.tar");
}

struct Layout {
  TempDir t;
  Keys keys;
  std::string install = t / "opt/tarnwick";
  Layout() {
    fs::create_directories(install);
    spit(install + "/tarnwick-desktop", "old desktop");
    spit(install + "/tarnwick-agent", "old agent");
  }
  Found found(const std::string& package, const std::string& version = "0.3.0",
              const std::string& url = "") {
    return {{version, std::nullopt, url, b64(keys.sign(package, "version:" + version))},
            "0.2.0",
            {keys.public_b64(), ""}};
  }
  bool old_intact() {
    return slurp(install + "/tarnwick-desktop") == "old desktop" &&
           slurp(install + "/tarnwick-agent") == "old agent" && !fs::exists(install + ".staging");
  }
};

TEST(Install, DownloadsWithProgressAndRefusesWhatDoesNotVerify) {
  Layout l;
  ReleaseHost host;
  const auto pkg = package_of(l.t, "new", {{"tarnwick-desktop", std::string(300000, 'n')}});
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
  const auto good = package_of(l.t, "good",
                               {{"tarnwick-desktop", "new desktop"},
                                {"tarnwick-agent", "new agent"},
                                {"uninstall", "#!/bin/sh\n"}});
  const auto no_program = package_of(l.t, "empty", {{"README", "nothing to run"}});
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
  };
  for (auto& c : cases) {
    EXPECT_EQ(install_package(c.found, c.package, l.install), c.want) << c.name;
    EXPECT_TRUE(l.old_intact()) << c.name;
  }

  // Signed, but with entries that would write outside the staging folder.
  const std::string desktop = "tarnwick-desktop";
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>>
      escapes = {
          {"a parent entry", {{desktop, "new"}, {"../escaped", "x"}}},
          {"a parent inside a name", {{desktop, "new"}, {"bin/../../escaped", "x"}}},
          {"an absolute entry", {{desktop, "new"}, {l.t / "escaped", "x"}}},
          {"a file through a link leading out",
           {{desktop, "new"}, {"out", "->" + l.t.path()}, {"out/escaped", "x"}}},
      };
  for (const auto& [name, entries] : escapes) {
    const auto pkg = raw_package(l.t, entries);
    EXPECT_EQ(install_package(l.found(pkg), pkg, l.install), "update_failed") << name;
    EXPECT_TRUE(l.old_intact()) << name;
    EXPECT_FALSE(fs::exists(l.t / "escaped")) << name;
    EXPECT_FALSE(fs::exists(l.t / "opt/escaped")) << name;
  }
  // Two dots inside a name are an ordinary name.
  const auto dots = raw_package(l.t, {{desktop, "new"}, {"notes..txt", "n"}});
  EXPECT_EQ(install_package(l.found(dots), dots, l.install), std::nullopt);
  EXPECT_EQ(slurp(l.install + "/notes..txt"), "n");
  EXPECT_EQ(install_package(l.found(good), good, l.install), std::nullopt);
  EXPECT_FALSE(fs::exists(l.install + "/notes..txt")) << "the whole folder is replaced";
  EXPECT_EQ(install_package(l.found(good), good, l.install), std::nullopt);
  EXPECT_EQ(slurp(l.install + "/tarnwick-desktop"), "new desktop");
  EXPECT_EQ(slurp(l.install + "/tarnwick-agent"), "new agent");
  EXPECT_TRUE(fs::exists(l.install + "/uninstall"));
  EXPECT_FALSE(fs::exists(l.install + ".staging"));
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
