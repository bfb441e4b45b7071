#include "agent/inspect/inspect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/tools/process.hpp"

namespace tarnwick::inspect {
namespace {

TEST(MachineID, HashIsOfTheTrimmedId) {
  // sha256("abc")
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(HashMachineID("abc"), abc);
  EXPECT_EQ(HashMachineID(" abc\n"), abc);
  EXPECT_EQ(HashMachineID(" \n"), std::nullopt);
  EXPECT_EQ(HashMachineID(""), std::nullopt);
}

TEST(MachineID, ReadsTheFixtureTreeAndFallsBack) {
  testing::TempDir root;
  auto ctx = base::Context::background();
  EXPECT_EQ(MachineID(ctx, root.path()), std::nullopt);

  std::filesystem::create_directories(root / "var/lib/dbus");
  std::ofstream(root / "var/lib/dbus/machine-id") << "abc\n";
  EXPECT_EQ(MachineID(ctx, root.path()), HashMachineID("abc"));

  std::filesystem::create_directories(root / "etc");
  std::ofstream(root / "etc/machine-id") << "0123456789abcdef0123456789abcdef\n";
  EXPECT_EQ(MachineID(ctx, root.path()), HashMachineID("0123456789abcdef0123456789abcdef"));
}

}  // namespace
}  // namespace tarnwick::inspect
