// `scripts/try --window` where there is no display, as on a server: it pairs
// this computer through the window under Xvfb and saves a picture of This
// computer. The picture must show the paired board where the page drew it,
// and nothing of the run may be left: no process, no private home.
#include <dirent.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "testing/tools/process.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::testing::run_program;
using tarnwick::testing::TempDir;

// The private homes scripts/try made in `tmp`, its TMPDIR: the test's own
// folder, not /tmp, where another run of the script (a second copy of the
// suite) is not this run's to count.
std::set<std::string> try_homes(const std::string& tmp) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("tarnwick-try-") && e.is_directory()) out.insert(name);
  }
  return out;
}

// Processes that carry the mark of the try run whose home is `home`.
int marked_processes(const std::string& home) {
  const auto mark = "TARNWICK_TRY_RUN=" + home + '\0';
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto pid = e.path().filename().string();
    if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "environ");
    std::stringstream text;
    text << in.rdbuf();
    if (("\0" + text.str()).find('\0' + mark) != std::string::npos) ++count;
  }
  return count;
}

// Pixels of `shot` inside `rect` {x, y, width, height} (3 pixels in from its
// edges) at least this light in one channel: drawn text, headings, lit cells.
long light_in(GdkPixbuf* shot, const nlohmann::json& rect) {
  const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  const auto at = [&](std::size_t i) { return rect[i].get<int>(); };
  const int x0 = std::max(0, at(0) + 3), y0 = std::max(0, at(1) + 3);
  const int x1 = std::min(width, at(0) + at(2) - 3), y1 = std::min(height, at(1) + at(3) - 3);
  long light = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
      if (std::max({p[0], p[1], p[2]}) >= 150) ++light;
    }
  }
  return light;
}

TEST(TryWindow, WithNoDisplayPairsAndSavesThisComputerThenLeavesNothing) {
  TempDir dir;
  const auto shot_path = dir / "this-computer.png";
  const auto tmp = dir / "tmp";
  fs::create_directory(tmp);
  const auto ran = run_program({std::string(TARNWICK_SOURCE_DIR) + "/scripts/try", "--window"},
                               {{"DISPLAY", std::nullopt},
                                {"WAYLAND_DISPLAY", std::nullopt},
                                {"TARNWICK_TRY_BUILD", std::string(TARNWICK_BIN_DIR) + "/.."},
                                {"TARNWICK_TRY_SCREENSHOT", shot_path},
                                {"TMPDIR", tmp}});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("== the screenshot of This computer: " + shot_path + "\n"),
            std::string::npos)
      << ran.out;

  // What the page showed, in its own words.
  const std::string said = "== the board, as the page shows it: ";
  const auto at = ran.out.find(said);
  ASSERT_NE(at, std::string::npos) << ran.out;
  const auto line = ran.out.substr(at + said.size(), ran.out.find('\n', at) - at - said.size());
  const auto board = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(board.is_object()) << line;
  EXPECT_EQ(board["board"], "This computer");
  EXPECT_EQ(board["pill"], "Connected");
  EXPECT_EQ(board["quorl"], "My quorl") << "paired into the account's own quorl";
  ASSERT_TRUE(board["name"].is_string());
  EXPECT_FALSE(board["name"].get<std::string>().empty());
  // The account's device list has the computer by that name.
  EXPECT_NE(ran.out.find("\"name\":\"" + board["name"].get<std::string>() + "\""),
            std::string::npos)
      << ran.out;

  // The picture: the whole window, with the card drawn where the page has it.
  GError* error = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(shot_path.c_str(), &error);
  ASSERT_NE(shot, nullptr) << (error ? error->message : "no picture");
  const auto& card = board["card"];
  ASSERT_TRUE(card.is_array() && card.size() == 4) << line;
  EXPECT_GE(gdk_pixbuf_get_width(shot), card[0].get<int>() + card[2].get<int>());
  EXPECT_GE(gdk_pixbuf_get_height(shot), card[1].get<int>() + card[3].get<int>());
  const long light = light_in(shot, card);
  EXPECT_EQ(light, board["light"].get<long>()) << "the saved picture is the one the window showed";
  // Heading, pill, the paired notice, the name list and the buttons.
  EXPECT_GE(light, 2000) << "the card is drawn";
  // Left of the card is the side bar, not the card's text.
  const nlohmann::json beside = {0, card[1], std::max(card[0].get<int>() - 20, 0), card[3]};
  EXPECT_LT(light_in(shot, beside), light) << "the card stands out from the page beside it";
  g_object_unref(shot);

  // The run's home, as it said, in its TMPDIR.
  const std::string named = "== this run's private home, removed at its end: ";
  const auto home_at = ran.out.find(named);
  ASSERT_NE(home_at, std::string::npos) << ran.out;
  const auto home =
      ran.out.substr(home_at + named.size(), ran.out.find('\n', home_at) - home_at - named.size());
  EXPECT_TRUE(home.starts_with(tmp + "/tarnwick-try-")) << home;
  EXPECT_FALSE(fs::exists(home)) << "the private home is removed";
  EXPECT_EQ(try_homes(tmp), std::set<std::string>{}) << "the private home is removed";
  EXPECT_EQ(marked_processes(home), 0) << "every process the run started has ended";
}

}  // namespace
