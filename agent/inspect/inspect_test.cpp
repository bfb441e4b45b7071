#include "agent/inspect/inspect.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/tools/process.hpp"

namespace tarnwick::inspect {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

const std::string kFakeSmi = std::string(TARNWICK_BIN_DIR) + "/fake/nvidia-smi";

void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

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

  put(root / "var/lib/dbus/machine-id", "abc\n");
  EXPECT_EQ(MachineID(ctx, root.path()), HashMachineID("abc"));

  put(root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(MachineID(ctx, root.path()), HashMachineID("0123456789abcdef0123456789abcdef"));
}

TEST(Rules, TextKnownNumberTotal) {
  using std::nullopt;
  const std::string a150(150, 'a');
  // 119 ASCII bytes and a two-byte character that would end at byte 121.
  const std::string split = std::string(119, 'b') + "\xc3\xa9" + "tail";
  struct TextCase {
    std::string in;
    std::optional<std::string> text, known;
  } texts[] = {
      {"  RTX 4090 \n", "RTX 4090", "RTX 4090"},
      {" \t ", nullopt, nullopt},
      {"[N/A]", "[N/A]", nullopt},
      {" [Not Supported]", "[Not Supported]", nullopt},
      {"n/A", "n/A", nullopt},
      {a150, a150.substr(0, 120), a150.substr(0, 120)},
      {split, std::string(119, 'b'), std::string(119, 'b')},
      {"bad \xff byte", "bad \xef\xbf\xbd byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : texts) {
    EXPECT_EQ(rules::Text(c.in), c.text) << c.in;
    EXPECT_EQ(rules::Known(c.in), c.known) << c.in;
  }

  struct NumberCase {
    std::string in;
    std::optional<double> out;
  } numbers[] = {{" 250.5 ", 250.5}, {"+3", 3.0},        {"1e2", 100.0},   {"0", 0.0},
                 {"-1", nullopt},    {"-0", 0.0},        {"abc", nullopt}, {"NaN", nullopt},
                 {"inf", nullopt},   {"[N/A]", nullopt}, {"", nullopt},    {"12 W", nullopt}};
  for (const auto& c : numbers) EXPECT_EQ(rules::Number(c.in), c.out) << c.in;

  EXPECT_EQ(rules::Total({}), nullopt);
  EXPECT_EQ(rules::Total({1.25, 2.0}), 3.3);  // half away from zero
  EXPECT_EQ(rules::Total({100.04, 50.0}), 150.0);
  EXPECT_EQ(rules::Total({1.0, nullopt}), nullopt);
}

TEST(CleanSerial, DropsPlaceholders) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" ABC123 ", "ABC123"},
      {"To Be Filled By O.E.M.", std::nullopt},
      {"TO BE FILLED", std::nullopt},
      {"0000-0000.00", std::nullopt},
      {"", std::nullopt},
      {"N/A", std::nullopt},
      {"OEM", std::nullopt},
      {"None", std::nullopt},
      {"unknown", std::nullopt},
      {"Default string", std::nullopt},
      {"System Serial Number", std::nullopt},
      {"Not Specified", std::nullopt},
      {"Not Applicable", std::nullopt},
      {"0A-00", "0A-00"},
      {"PF3XYZ9", "PF3XYZ9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanSerial(in), out) << in;
}

TEST(ParseCSV, FollowsTheStandardQuoting) {
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(ParseCSV("a, b,c\n\n  d\r\n"), (Rows{{"a", "b", "c"}, {"d"}}));
  EXPECT_EQ(ParseCSV("\"x, \"\"y\"\"\", z"), (Rows{{"x, \"y\"", "z"}}));
  EXPECT_EQ(ParseCSV("\"two\nlines\",1"), (Rows{{"two\nlines", "1"}}));
  EXPECT_EQ(ParseCSV("a,b\"c\n"), Rows{});    // a bare quote
  EXPECT_EQ(ParseCSV("\"open,1\n"), Rows{});  // an open quote
  EXPECT_EQ(ParseCSV("\"a\"b,1\n"), Rows{});  // text after a closing quote
}

TEST(ParseNvidia, ReadsFullAndShortRows) {
  const std::string long_name(150, 'N');
  const std::string csv =
      "NVIDIA GeForce RTX 4090, 24564, 550.54, GPU-aaaa, 1324321, 41, 250.55, 450.00\n"
      "NVIDIA A100, 81920.9, [N/A], [Not Supported], [N/A], [N/A], [N/A], 400\n"
      ", 1, 2, 3\n"
      "Too, short, row\n" +
      long_name + ", 8192, 535.1, GPU-bbbb\n";
  auto gpus = ParseNvidia(csv);
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0], (GPU{"NVIDIA GeForce RTX 4090", 24564, "550.54", "GPU-aaaa", "1324321", 41.0,
                          250.55, 450.0}));
  EXPECT_EQ(gpus[1], (GPU{"NVIDIA A100", 81920, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt, 400.0}));
  EXPECT_EQ(gpus[2], (GPU{long_name.substr(0, 120), 8192, "535.1", "GPU-bbbb"}));
  EXPECT_TRUE(ParseNvidia("\"broken, 1, 2, 3\n").empty());
}

TEST(PickDisplays, PicksTheRealAdapters) {
  auto picked = PickDisplays({
      {"Intel(R) UHD Graphics", "1073741824", "31.0.101.4502"},
      {"NVIDIA GeForce RTX 3070", "8589934592", "31.0.15.3623"},
      {"NVIDIA GeForce RTX 3070", "8589934592", "31.0.15.3623"},
      {"Microsoft Basic Display Adapter", "0", "10.0"},
      {"Microsoft Remote Display Adapter", "", ""},
      {" ", "8589934592", "1.0"},  // no name
  });
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0], (GPU{"NVIDIA GeForce RTX 3070", 8192, "31.0.15.3623"}));

  // Without memory figures every adapter stays.
  auto all = PickDisplays(
      {{" Adapter A ", " ", " 1.0 "}, {"Adapter B", "garbage", "N/A"}, {"Virtual X", "1", "1"}});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (GPU{"Adapter A", std::nullopt, "1.0"}));
  EXPECT_EQ(all[1], (GPU{"Adapter B", std::nullopt, std::nullopt}));
}

// A small Linux machine: two AMD cards (1 GiB and 8 GiB), a connector entry
// and a firmware frame buffer without PCI ids.
void make_machine(const testing::TempDir& root) {
  put(root / "proc/cpuinfo",
      "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 9 7950X 16-Core "
      "Processor\n\nprocessor\t: 1\nmodel name\t: ignored\n");
  put(root / "proc/meminfo", "MemTotal:       65536000 kB\nMemFree:         1000 kB\n");
  put(root / "proc/sys/kernel/hostname", "rig-7\n");
  put(root / "etc/os-release",
      "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  put(root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  put(root / "sys/class/dmi/id/product_serial", "To Be Filled By O.E.M.\n");
  put(root / "sys/class/drm/card0/device/vendor", "0x1002\n");
  put(root / "sys/class/drm/card0/device/device", "0x164e\n");
  put(root / "sys/class/drm/card0/device/mem_info_vram_total", "1073741824\n");
  put(root / "sys/class/drm/card0/device/uevent", "DRIVER=amdgpu\nPCI_ID=1002:164E\n");
  put(root / "sys/class/drm/card1/device/vendor", "0x1002\n");
  put(root / "sys/class/drm/card1/device/device", "0x73bf\n");
  put(root / "sys/class/drm/card1/device/mem_info_vram_total", "8589934592\n");
  put(root / "sys/class/drm/card1/device/uevent", "DRIVER=amdgpu\n");
  put(root / "sys/class/drm/card1-DP-1/status", "connected\n");
  put(root / "sys/class/drm/card2/device/uevent", "DRIVER=simple-framebuffer\n");
  put(root / "sys/module/amdgpu/version", "6.1.0\n");
  put(root / "usr/share/misc/pci.ids",
      "# comment\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t164e  Raphael\n"
      "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n\t\t1002 0e3a  subsystem\n"
      "10de  NVIDIA Corporation\n");
}

class Collecting : public ::testing::Test {
 protected:
  void SetUp() override {
    make_machine(root);
    std::filesystem::create_directories(smi.path());
    ::setenv("TARNWICK_FAKE_NVIDIA_SMI", smi.path().c_str(), 1);
    sources.root = root.path();
    sources.nvidia_smi = kFakeSmi;
  }
  void TearDown() override { ::unsetenv("TARNWICK_FAKE_NVIDIA_SMI"); }

  std::string calls() {
    std::ifstream in(smi / "calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::TempDir root, smi;
  Sources sources;
  base::Context ctx = base::Context::background();
};

TEST_F(Collecting, FullReportFromTheFixtureTree) {
  put(smi / "full.csv",
      "NVIDIA GeForce RTX 4090, 24564, 550.54, GPU-aaaa, [N/A], 41, 250.55, 450\n"
      "NVIDIA GeForce RTX 4090, 24564, 550.54, GPU-bbbb, 1324321, 40, 100.04, 450\n");
  sources.isolation = [](const base::Context&) {
    return Isolation{{"sandbox", "container"}, "  podman 4.3.1 ", true};
  };
  Report report = Collect(ctx, sources);
  report.access = {"terminal"};
  report.models = R"({"models":[{"name":"qwen:7b"}]})";
  ordered_json got = ordered_json::parse(ToJSON(report));

  std::vector<std::string> keys;
  for (const auto& item : got.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "os", "arch", "os_version", "hostname", "machine_id", "system_serial", "cpu",
                "memory_mb", "disk_free_mb", "disk_total_mb", "network_mbps", "power_w", "gpus",
                "agent_version", "isolation", "container_runtime", "kvm", "access", "models"}));
  const int cores = got["cpu"]["cores"].get<int>();
  EXPECT_GE(cores, 1);
  json want = json::parse(R"J({
    "os": "linux", "arch": "amd64", "os_version": "Debian GNU/Linux 12 (bookworm)",
    "hostname": "rig-7", "machine_id": null, "system_serial": null,
    "cpu": {"model": "AMD Ryzen 9 7950X 16-Core Processor", "cores": 0},
    "memory_mb": 64000, "disk_free_mb": null, "disk_total_mb": null, "network_mbps": null,
    "power_w": 350.6,
    "gpus": [
      {"name": "NVIDIA GeForce RTX 4090", "memory_mb": 24564, "driver": "550.54",
       "uuid": "GPU-aaaa", "serial": null, "temperature_c": 41.0, "power_w": 250.55,
       "power_limit_w": 450.0},
      {"name": "NVIDIA GeForce RTX 4090", "memory_mb": 24564, "driver": "550.54",
       "uuid": "GPU-bbbb", "serial": "1324321", "temperature_c": 40.0, "power_w": 100.04,
       "power_limit_w": 450.0}],
    "agent_version": "0.7.0", "isolation": ["sandbox", "container"],
    "container_runtime": "podman 4.3.1", "kvm": true, "access": ["terminal"],
    "models": {"models": [{"name": "qwen:7b"}]}})J");
  want["machine_id"] = *HashMachineID("0123456789abcdef0123456789abcdef");
  want["cpu"]["cores"] = cores;
  EXPECT_EQ(json::parse(got.dump()), want);
  EXPECT_EQ(calls(), "full\n");

  // Without models the key is left out; a models text that is not JSON is null.
  report.models.reset();
  EXPECT_FALSE(json::parse(ToJSON(report)).contains("models"));
  report.models = "{not json";
  EXPECT_TRUE(json::parse(ToJSON(report))["models"].is_null());
}

TEST_F(Collecting, ShortQueryWhenTheLongOneFails) {
  put(smi / "full.fail", "");
  put(smi / "short.csv", "NVIDIA T4, 15360, 535.1, GPU-cccc\n");
  Report report = Collect(ctx, sources);
  EXPECT_EQ(calls(), "full\nshort\n");
  ASSERT_EQ(report.gpus.size(), 1u);
  EXPECT_EQ(report.gpus[0], (GPU{"NVIDIA T4", 15360, "535.1", "GPU-cccc"}));
  EXPECT_EQ(report.power_w, std::nullopt);  // a member without power
}

TEST_F(Collecting, DisplayAdaptersWithoutTheTool) {
  sources.nvidia_smi = "tarnwick-no-such-nvidia-smi";
  Report report = Collect(ctx, sources);
  ASSERT_EQ(report.gpus.size(), 1u);
  EXPECT_EQ(
      report.gpus[0],
      (GPU{"Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
           8192, "6.1.0"}));
  EXPECT_EQ(report.power_w, std::nullopt);

  // Both queries failing counts as no tool too.
  sources.nvidia_smi = kFakeSmi;
  put(smi / "full.fail", "");
  put(smi / "short.fail", "");
  EXPECT_EQ(Collect(ctx, sources).gpus.size(), 1u);
}

TEST_F(Collecting, AHangingToolIsStoppedAtTheLimit) {
  put(smi / "full.hang", "");
  put(smi / "short.hang", "");
  sources.limit = 1s;  // room for the tool to start and note its call on a busy machine
  Report report = Collect(ctx, sources);
  EXPECT_EQ(calls(), "full\nshort\n");
  ASSERT_EQ(report.gpus.size(), 1u);  // the display adapter
  EXPECT_EQ(report.gpus[0].memory_mb, 8192);
}

TEST_F(Collecting, AnEmptyTreeGivesNulls) {
  testing::TempDir empty;
  sources.root = empty.path();
  sources.nvidia_smi = "tarnwick-no-such-nvidia-smi";
  json got = json::parse(ToJSON(Collect(ctx, sources)));
  for (const char* key : {"os_version", "hostname", "machine_id", "system_serial", "memory_mb",
                          "power_w", "container_runtime"}) {
    EXPECT_TRUE(got[key].is_null()) << key;
  }
  EXPECT_TRUE(got["cpu"]["model"].is_null());
  EXPECT_EQ(got["gpus"], json::array());
  EXPECT_EQ(got["isolation"], json::array());
  EXPECT_EQ(got["kvm"], false);
}

}  // namespace
}  // namespace tarnwick::inspect
