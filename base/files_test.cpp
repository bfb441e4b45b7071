#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace tarnwick::base {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  std::string dir_;
};

TEST_F(Files, AtomicWriteReplacesWholeAndTightensAStaleTmp) {
  const auto path = dir_ + "/state.json";
  ASSERT_TRUE(write_file_atomic(path, "old"));
  // A stale sibling left readable by everyone must not keep its mode.
  {
    auto stale = path + ".tmp";
    ASSERT_TRUE(write_file_atomic(dir_ + "/x", "junk"));
    fs::rename(dir_ + "/x", stale);
    ::chmod(stale.c_str(), 0644);
  }
  ASSERT_TRUE(write_file_atomic(path, "new"));
  EXPECT_EQ(*read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(Files, FailedWriteLeavesTheOldFile) {
  const auto path = dir_ + "/state.json";
  ASSERT_TRUE(write_file_atomic(path, "keep me"));
  // A folder in place of the .tmp makes the write fail before the rename.
  fs::create_directory(path + ".tmp");
  auto r = write_file_atomic(path, "lost?");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(path + ".tmp"), std::string::npos);
  EXPECT_EQ(*read_file(path), "keep me");
}

TEST_F(Files, UniqueWriteIgnoresAStaleTmpAndLeavesNoTemporary) {
  const auto path = dir_ + "/settings.json";
  ASSERT_TRUE(write_file_unique(path, "old"));
  // The fixed name that blocks the other writer means nothing here.
  fs::create_directory(path + ".tmp");
  ASSERT_TRUE(write_file_unique(path, "new"));
  EXPECT_EQ(*read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u) << "the file and the stale folder, no temporary";
  // A folder that cannot be written into: the old file stays.
  auto r = write_file_unique(dir_ + "/missing/settings.json", "x");
  EXPECT_FALSE(r);
}

TEST_F(Files, MakeDirsAndMissingFiles) {
  const auto deep = dir_ + "/a/b/c";
  ASSERT_TRUE(make_dirs(deep));
  EXPECT_EQ(mode_of(dir_ + "/a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  ASSERT_TRUE(make_dirs(deep)) << "existing folders are fine";

  auto missing = read_file(deep + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist()));
  EXPECT_EQ(missing.error().message(), "open " + deep + "/none: no such file or directory");
  EXPECT_TRUE(is(remove_file(deep + "/none").error(), ErrNotExist()));
}

TEST(Paths, ParentAndJoin) {
  EXPECT_EQ(parent_dir("/a/b/c.json"), "/a/b");
  EXPECT_EQ(parent_dir("/c.json"), "/");
  EXPECT_EQ(parent_dir("c.json"), "");
  EXPECT_EQ(parent_dir("a//b"), "a");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
}

}  // namespace
}  // namespace tarnwick::base
