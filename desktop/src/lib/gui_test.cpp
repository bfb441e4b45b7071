// The window, single instance, "--hidden", the bridge and the page's limits,
// in the real WebKitGTK window. The binary runs itself again under
// `xvfb-run -a dbus-run-session` so that every test has a display and a
// session bus of its own.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/standin/standin.hpp"
#include "testing/tools/child.hpp"
#include "testing/tools/loopback.hpp"
#include "testing/tools/process.hpp"

// Last: Xlib's macros clash with GoogleTest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tarnwick::testing::EnvChanges;
using tarnwick::testing::eventually;
using tarnwick::testing::living_in_group;
using tarnwick::testing::Proc;
using tarnwick::testing::TempDir;

const std::string kDesktop = std::string(TARNWICK_BIN_DIR) + "/tarnwick-desktop";
const std::string kHost = std::string(TARNWICK_BIN_DIR) + "/../tests/desktop_test_host";

class Display_ {
 public:
  Display_() : d_(XOpenDisplay(nullptr)) {
    // A window that went away between two requests is no failure here.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  }
  ~Display_() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // The top-level window titled "Tarnwick" of process `pid`.
  std::optional<Window> main_window(pid_t pid) {
    XSync(d_, False);
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n)) return {};
    std::optional<Window> found;
    const Atom pid_atom = XInternAtom(d_, "_NET_WM_PID", False);
    for (unsigned int i = 0; i < n && !found; ++i) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                             &count, &after, &data) == Success &&
          data != nullptr && count == 1) {
        const auto owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        if (owner == pid && title(children[i]) == "Tarnwick") found = children[i];
      }
      if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // How many top-level windows of any process carry `name` as their title
  // (only those shown, with `shown`). A tray icon's stand-in for a missing
  // tray (an XEmbed client, made a while after the window) is no window.
  std::size_t windows_titled(const std::string& name, bool shown = false) {
    XSync(d_, False);
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n)) return 0;
    const Atom embed = XInternAtom(d_, "_XEMBED_INFO", False);
    std::size_t count = 0;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      const bool mapped = XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable;
      int props = 0;
      Atom* list = XListProperties(d_, children[i], &props);
      const bool tray_icon =
          list != nullptr && std::find(list, list + props, embed) != list + props;
      if (list != nullptr) XFree(list);
      if (title(children[i]) == name && !tray_icon && (mapped || !shown)) ++count;
    }
    if (children != nullptr) XFree(children);
    return count;
  }

  std::string title(Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(d_, w, &name) && name != nullptr) out = name;
    if (name != nullptr) XFree(name);
    return out;
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    XSync(d_, False);
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  std::pair<int, int> size(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return {a.width, a.height};
  }
  std::pair<int, int> min_size(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(d_, w, &hints, &supplied);
    if (!(hints.flags & PMinSize)) return {0, 0};
    return {hints.min_width, hints.min_height};
  }
  // The window manager's close request (there is no window manager here).
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XFlush(d_);
  }
  // Without a window manager, minimising is the window being unmapped by
  // someone else, which GTK takes as iconified.
  void minimise(Window w) {
    XUnmapWindow(d_, w);
    XFlush(d_);
  }

  // How many colours window `win` shows (1: nothing painted but its background).
  int colours(Window win) {
    const auto [w, h] = size(win);
    XImage* img = XGetImage(d_, win, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    std::set<unsigned long> seen;
    for (int y = 0; y < h && seen.size() < 16; y += 3) {
      for (int x = 0; x < w && seen.size() < 16; x += 3) seen.insert(XGetPixel(img, x, y));
    }
    XDestroyImage(img);
    return static_cast<int>(seen.size());
  }

  void screenshot(const std::string& path) {
    const int w = DisplayWidth(d_, DefaultScreen(d_));
    const int h = DisplayHeight(d_, DefaultScreen(d_));
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), 0, 0, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    std::vector<guchar> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        guchar* o = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                          static_cast<std::size_t>(x)) *
                         3];
        o[0] = static_cast<guchar>((p >> 16) & 0xff);
        o[1] = static_cast<guchar>((p >> 8) & 0xff);
        o[2] = static_cast<guchar>(p & 0xff);
      }
    }
    XDestroyImage(img);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, h,
                                                 w * 3, nullptr, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
  }

 private:
  Display* d_;
};

// A loopback listener that counts who connects: a page that reaches it broke
// out of its policy.
class Listener {
 public:
  int port() const { return listener_.port(); }
  int hits() const { return hits_; }

 private:
  std::atomic<int> hits_{0};
  tarnwick::testing::LoopbackListener listener_{[this](int c) {
                                                  ++hits_;
                                                  ::close(c);
                                                },
                                                16};
};

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no display";
    for (const char* d : {"config", "data", "cache", "run"}) {
      ::mkdir((dir_ / d).c_str(), 0700);
    }
  }
  EnvChanges env(EnvChanges extra = {}) const {
    EnvChanges e{{"XDG_CONFIG_HOME", dir_ / "config"},
                 {"XDG_DATA_HOME", dir_ / "data"},
                 {"XDG_CACHE_HOME", dir_ / "cache"},
                 {"XDG_RUNTIME_DIR", dir_ / "run"},
                 {"NO_AT_BRIDGE", "1"},
                 {"GDK_BACKEND", "x11"},
                 {"TARNWICK_SERVER", std::nullopt},
                 {"LSAN_OPTIONS", std::string("suppressions=") + TARNWICK_SOURCE_DIR +
                                      "/testing/lsan.supp:print_suppressions=0"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  std::string script(const std::string& body) {
    const std::string path = dir_ / ("script" + std::to_string(++scripts_) + ".js");
    std::ofstream(path) << body;
    return path;
  }
  // Runs `body` in the page of a test host and gives its result.
  nlohmann::json in_page(const std::string& body, std::vector<std::string> extra_args = {}) {
    std::vector<std::string> argv{kHost, "--script", script(body)};
    for (auto& a : extra_args) argv.push_back(a);
    Proc host(argv, env());
    const auto result = host.line("result: ");
    EXPECT_TRUE(result) << "the page gave no result";
    EXPECT_EQ(host.ended(), 0);
    if (!result) return nullptr;
    return nlohmann::json::parse(*result);
  }
  Window window_of(Proc& p) {
    std::optional<Window> w;
    EXPECT_TRUE(eventually([&] { return (w = x_.main_window(p.pid())).has_value(); }))
        << "no window";
    return w.value_or(0);
  }

  TempDir dir_;
  Display_ x_;
  int scripts_ = 0;
};

TEST_F(GuiTest, WindowClosesToHiddenAndASecondLaunchShowsItAgain) {
  Proc app({kDesktop}, env());
  const Window w = window_of(app);
  ASSERT_TRUE(eventually([&] { return x_.viewable(w); }));
  EXPECT_EQ(x_.title(w), "Tarnwick");
  EXPECT_EQ(x_.size(w), std::make_pair(1040, 720));
  EXPECT_EQ(x_.min_size(w), std::make_pair(400, 520));

  x_.close(w);
  ASSERT_TRUE(eventually([&] { return !x_.viewable(w); }));
  EXPECT_TRUE(app.running());

  for (const std::vector<std::string>& second :
       {std::vector<std::string>{kDesktop}, std::vector<std::string>{kDesktop, "--hidden"}}) {
    const auto ran = tarnwick::testing::run_program(second, env());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(eventually([&] { return x_.viewable(w); }));
    x_.minimise(w);
    ASSERT_TRUE(eventually([&] { return !x_.viewable(w); }));
  }
  const auto ran = tarnwick::testing::run_program({kDesktop}, env());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(eventually([&] { return x_.viewable(w); })) << "a minimised window comes back";
  EXPECT_TRUE(app.running());
  app.terminate();
}

TEST_F(GuiTest, HiddenStartShowsNothingUntilASecondLaunch) {
  Proc app({kDesktop, "--hidden"}, env());
  const Window w = window_of(app);
  // The page loads behind the hidden window; by the time a second launch is
  // handled the start-up, which hides the window, has run.
  EXPECT_FALSE(x_.viewable(w));
  const auto ran = tarnwick::testing::run_program({kDesktop}, env());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(eventually([&] { return x_.viewable(w); }));
  app.terminate();
}

TEST_F(GuiTest, WithoutASessionBusALockFileKeepsOneInstance) {
  const auto no_bus = env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  Proc app({kDesktop}, no_bus);
  const Window w = window_of(app);
  ASSERT_TRUE(eventually([&] { return x_.viewable(w); }));
  x_.close(w);
  ASSERT_TRUE(eventually([&] { return !x_.viewable(w); }));
  const auto ran = tarnwick::testing::run_program({kDesktop}, no_bus);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(eventually([&] { return x_.viewable(w); }));
  EXPECT_TRUE(app.running());
  app.terminate();
}

TEST_F(GuiTest, ALaunchThatCannotReachTheBusStillFindsTheRunningInstance) {
  // The first instance registered on the session bus; the second launch has
  // none (one it cannot reach, or no address at all), so only the lock file
  // can tell it that one runs already. Its one window comes back, and no
  // second one is made.
  const std::optional<std::string> second_buses[] = {"unix:path=/nonexistent/bus", std::nullopt};
  for (const auto& bus : second_buses) {
    SCOPED_TRACE(bus.value_or("no bus address"));
    Proc app({kDesktop}, env());
    const Window w = window_of(app);
    ASSERT_TRUE(eventually([&] { return x_.viewable(w); }));
    EXPECT_EQ(x_.windows_titled("Tarnwick"), 1u);
    x_.close(w);
    ASSERT_TRUE(eventually([&] { return !x_.viewable(w); }));
    const auto ran =
        tarnwick::testing::run_program({kDesktop}, env({{"DBUS_SESSION_BUS_ADDRESS", bus}}));
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(eventually([&] { return x_.viewable(w); }));
    EXPECT_EQ(x_.windows_titled("Tarnwick"), 1u) << "the running instance shows its one window";
    EXPECT_EQ(x_.windows_titled("Tarnwick", true), 1u);
    EXPECT_TRUE(app.running());
    app.terminate();
    ASSERT_TRUE(eventually([&] { return x_.windows_titled("Tarnwick") == 0; }));
  }
}

TEST_F(GuiTest, ThePageShowsWhatAboutSays) {
  const std::string shot = std::string(TARNWICK_BIN_DIR) + "/../tests/desktop-window.png";
  Proc host({kHost, "--stay", "--script", script(R"(
    const footer = () => document.querySelector('main.gate > footer');
    for (let i = 0; i < 600 && !(footer() && footer().textContent); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const about = await window.__TARNWICK__.invoke('about', {});
    return { keys: Object.keys(about), about, footer: footer() && footer().textContent,
             background: getComputedStyle(document.body).backgroundColor };
  )")},
            env());
  const auto line = host.line("result: ");
  ASSERT_TRUE(line);
  const auto r = nlohmann::json::parse(*line);
  const std::vector<std::string> keys{"version",        "system",        "processor",
                                      "start_at_login", "computer_name", "crash_reports",
                                      "report_address", "can_update",    "update_as_root"};
  EXPECT_EQ(r["keys"], keys);
  EXPECT_EQ(r["about"]["version"], "0.2.0");
  EXPECT_EQ(r["about"]["system"], "linux");
  EXPECT_EQ(r["about"]["processor"], "x86_64");
  EXPECT_EQ(r["about"]["can_update"], true);
  EXPECT_EQ(r["about"]["update_as_root"], false) << "a build folder is no installation";
  EXPECT_EQ(r["about"]["report_address"], false);
  EXPECT_EQ(r["about"]["crash_reports"], true);
  EXPECT_EQ(r["footer"], "Tarnwick 0.2.0 · linux x86_64") << "the page shows what about says";
  EXPECT_EQ(r["background"], "rgb(7, 11, 26)") << "the style sheet applies";
  const Window w = window_of(host);
  ASSERT_TRUE(eventually([&] { return x_.viewable(w); }));
  EXPECT_TRUE(eventually([&] { return x_.colours(w) > 4; })) << "the page is painted";
  x_.screenshot(shot);
  host.terminate();
}

// The web processes that `parent` started, by the name WebKit gives them.
std::set<pid_t> web_processes_of(pid_t parent) {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "status");
    std::string line, comm;
    pid_t ppid = -1;
    while (std::getline(in, line)) {
      if (line.rfind("Name:\t", 0) == 0) comm = line.substr(6);
      if (line.rfind("PPid:\t", 0) == 0) ppid = std::stoi(line.substr(6));
    }
    if (ppid == parent && comm.rfind("WebKitWebProces", 0) == 0) out.insert(std::stoi(name));
  }
  return out;
}

// A web process that dies takes the page with it: the window loads the page
// again in a new one instead of staying blank.
TEST_F(GuiTest, APageWhoseWebProcessDiesIsLoadedAgain) {
  Proc host({kHost, "--stay"}, env());
  ASSERT_TRUE(host.line("page loaded"));
  const Window w = window_of(host);
  ASSERT_TRUE(eventually([&] { return x_.viewable(w) && x_.colours(w) > 4; }));
  for (int round = 0; round < 2; ++round) {
    std::set<pid_t> web;
    ASSERT_TRUE(eventually([&] { return !(web = web_processes_of(host.pid())).empty(); }));
    for (pid_t p : web) ::kill(p, SIGKILL);
    // The second death comes at once: the page waits its turn, then loads.
    EXPECT_TRUE(host.line("page loaded", 60s)) << "round " << round;
    EXPECT_TRUE(eventually([&] {
      const auto now = web_processes_of(host.pid());
      return !now.empty() && *now.begin() != *web.begin();
    })) << "round "
        << round;
    EXPECT_TRUE(eventually([&] { return x_.colours(w) > 4; })) << "the page is painted again";
    EXPECT_TRUE(host.running());
  }
  host.terminate();
}

TEST_F(GuiTest, CallsResolveOrRejectAsTheirCommandsAnswer) {
  const auto r = in_page(R"(
    const { invoke, Channel } = window.__TARNWICK__;
    const outcome = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    const got = [];
    const channel = new Channel((m) => got.push(m));
    const streamed = await invoke('test_channel', { count: 200, messages: channel });
    return {
      streamed, got, inOrder: got.every((m, i) => m === i),
      failure: await outcome(invoke('test_fail', {})),
      refused: await outcome(invoke('chat_ask', { messages: [] })),
      unknown: await outcome(invoke('abut', {})),
      upper: await outcome(invoke('About', {})),
      spaced: await outcome(invoke('about ', {})),
      missing: await outcome(invoke('set_crash_reports', {})),
      mistyped: await outcome(invoke('set_crash_reports', { on: 'yes' })),
      snakeKey: await outcome(invoke('public_chat', { quorl_id: 'q1' })),
      deep: await outcome(invoke('set_rules', { rules: JSON.parse('['.repeat(300) + ']'.repeat(300)) })),
      off: await outcome(invoke('set_crash_reports', { on: false })),
      afterOff: (await invoke('about', {})).crash_reports,
      direct: JSON.parse(await window.webkit.messageHandlers.tarnwick.postMessage(
          { token: 'guess', cmd: 'about', args: '{}' })),
    };
  )");
  EXPECT_EQ(r["streamed"], "done");
  EXPECT_EQ(r["got"].size(), 200u);
  EXPECT_EQ(r["inOrder"], true) << "every message, in order, before the answer";
  EXPECT_EQ(r["failure"]["error"],
            nlohmann::json::parse(R"({"code":"test_failure","status":418,"retry_ms":5})"));
  EXPECT_EQ(
      r["refused"]["error"],
      nlohmann::json::parse(R"({"code":"invalid","status":0,"retry_ms":null,"kind":"question"})"));
  EXPECT_EQ(r["unknown"]["error"], "command \"abut\" not found");
  EXPECT_EQ(r["upper"]["error"], "command \"About\" not found");
  EXPECT_EQ(r["spaced"]["error"], "command \"about \" not found");
  EXPECT_THAT(r["missing"]["error"].get<std::string>(),
              ::testing::StartsWith("invalid args `on` for command `set_crash_reports`"));
  EXPECT_THAT(r["mistyped"]["error"].get<std::string>(),
              ::testing::StartsWith("invalid args `on`"));
  EXPECT_THAT(r["snakeKey"]["error"].get<std::string>(),
              ::testing::StartsWith("invalid args `quorlId`"));
  EXPECT_THAT(r["deep"]["error"].get<std::string>(), ::testing::HasSubstr("nested too deeply"));
  EXPECT_EQ(r["off"]["value"], false) << "the answer is the value stored";
  EXPECT_EQ(r["afterOff"], false);
  EXPECT_EQ(r["direct"]["ok"], false) << "a call without the bridge's token is refused";
}

// The text fields as the window draws them: a text with underscores shows
// more light pixels than the same text with spaces, by its underscores,
// which lie below the baseline, among the font's descenders.
TEST_F(GuiTest, TextFieldsDrawTheUnderscoresTyped) {
  const auto r = in_page(R"(
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const until = async (what, f) => {
      for (let i = 0; i < 6000; i++) {
        const v = f();
        if (v) return v;
        await frame();
      }
      throw new Error('never came: ' + what);
    };
    await until('the gate', () => document.querySelector('form.card'));
    [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Create account').click();
    await until('the sign-up form', () => document.querySelector('input[type=text]'));
    await Promise.all(document.getAnimations()
        .filter((a) => Number.isFinite(a.effect.getComputedTiming().endTime))
        .map((a) => a.finished.catch(() => {})));
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    // The light pixels of the field once the window shows the same twice.
    const lightOf = async (input, text) => {
      input.focus();
      setter.call(input, text);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.blur();
      const r = input.getBoundingClientRect();
      let last = -1;
      for (let i = 0; i < 60; i++) {
        await frame();
        const [now] = await window.__TARNWICK__.invoke('test_drawn', { rects: [[r.x, r.y, r.width, r.height]] });
        if (now === last && i > 5) return now;
        last = now;
      }
      return last;
    };
    const out = {};
    for (const [name, selector, underscored, spaced] of [
      ['text', 'input[type=text]', 'my_lab_name_', 'my lab name '],
      ['email', 'input[type=email]', 'a_b_c@x_y.example', 'a b c@x y.example'],
    ]) {
      const input = document.querySelector(selector);
      out[name] = { underscored: await lightOf(input, underscored), spaced: await lightOf(input, spaced),
                    empty: await lightOf(input, '') };
    }
    return out;
  )");
  for (const char* field : {"text", "email"}) {
    SCOPED_TRACE(field);
    const auto& f = r[field];
    ASSERT_TRUE(f.is_object()) << r.dump();
    EXPECT_GT(f["spaced"].get<long>(), f["empty"].get<long>()) << "the letters are drawn";
    // Each underscore is a line some pixels long: four of them (three in the
    // address) show at least a dozen more light pixels between them.
    EXPECT_GE(f["underscored"].get<long>() - f["spaced"].get<long>(), 12)
        << "underscores are drawn: " << f.dump();
  }
}

TEST_F(GuiTest, ThePageCannotReachOutRunInlineScriptOrNavigateAway) {
  Listener outside;
  const std::string other = "http://127.0.0.1:" + std::to_string(outside.port()) + "/";
  const auto r = in_page(R"(
    const other = ')" + other +
                         R"(';
    const tries = {};
    tries.fetch = await fetch(other).then(() => 'reached', () => 'blocked');
    tries.image = await new Promise((done) => {
      const img = new Image();
      img.onload = () => done('reached');
      img.onerror = () => done('blocked');
      img.src = other + 'x.png';
    });
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1;';
    document.head.appendChild(s);
    tries.inline = window.__inline === 1 ? 'ran' : 'blocked';
    tries.open = window.open(other) === null ? 'blocked' : 'opened';
    const before = location.href;
    location.href = other;
    await new Promise((r) => setTimeout(r, 500));
    location.href = 'file:///etc/hostname';
    await new Promise((r) => setTimeout(r, 500));
    tries.stayed = location.href === before;
    tries.stillAnswers = (await window.__TARNWICK__.invoke('about', {})).system;
    return tries;
  )");
  EXPECT_EQ(r["fetch"], "blocked");
  EXPECT_EQ(r["image"], "blocked");
  EXPECT_EQ(r["inline"], "blocked");
  EXPECT_EQ(r["open"], "blocked");
  EXPECT_EQ(r["stayed"], true);
  EXPECT_EQ(r["stillAnswers"], "linux");
  EXPECT_EQ(outside.hits(), 0);
}

// Signs up on the stand-in service through the page, then shows every board
// in turn and asks the window (test_drawn) how much of each card, each empty
// check box and each radio button it shows as drawn content. A card whose
// layer the compositor dropped shows nothing but the page behind it.
constexpr const char* kEveryCard = R"(
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const until = async (what, f) => {
    for (let i = 0; i < 6000; i++) {
      const v = f();
      if (v) return v;
      await frame();
    }
    throw new Error('never came: ' + what);
  };
  const press = (text, within = document) =>
    [...within.querySelectorAll('button')].find((b) => b.textContent.trim() === text).click();
  const fill = (label, value) => {
    const input = [...document.querySelectorAll('label')]
        .find((l) => l.firstChild.textContent.trim() === label).querySelector('input');
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const drawn = (rects) => window.__TARNWICK__.invoke('test_drawn', { rects });
  const rectOf = (e) => { const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; };
  const settled = () => Promise.all(document.getAnimations()
      .filter((a) => Number.isFinite(a.effect.getComputedTiming().endTime))
      .map((a) => a.finished.catch(() => {})));

  await until('the gate', () => document.querySelector('form.card'));
  press('Create account');
  await until('the sign-up form', () => document.querySelector('input[autocomplete=new-password]'));
  fill('Email', 'paint@example.com');
  fill('Password', 'long enough password');
  await until('the form filled', () => !document.querySelector('form.card button.primary').disabled);
  document.querySelector('form.card').requestSubmit();
  await until('the signed-in frame', () => document.querySelector('nav.side'));

  const boards = [];
  const tabs = [...document.querySelectorAll('nav.side button.tab')];
  for (const [i, tab] of tabs.entries()) {
    tab.click();
    // The boards stand in the order of their tabs.
    const board = await until('the tab\'s board shown', () => {
      const b = document.querySelectorAll('.board')[i];
      return b && !b.hidden ? b : null;
    });
    await until('the board read', () => board.querySelector('.card') &&
        ![...board.querySelectorAll('.card')].some((c) => c.textContent.includes('Looking')));
    await frame();
    await settled();
    const cards = [];
    for (const card of board.querySelectorAll('.card')) {
      card.scrollIntoView({ block: 'nearest' });
      await frame();
      await settled();
      const heading = card.querySelector('h1, h2, h3')?.textContent ?? '';
      const boxes = [...card.querySelectorAll('input[type=checkbox]:not(:checked), input[type=radio]:not(:checked)')]
          .filter((b) => b.getBoundingClientRect().height > 0);
      let light = 0;
      let empty = [];
      // The window shows a frame a little after the page drew it.
      for (let i = 0; i < 30; i++) {
        await frame();
        const r = card.getBoundingClientRect();
        const seen = Math.min(r.height, innerHeight - Math.max(r.y, 0));
        const counts = await drawn([[r.x, Math.max(r.y, 0), r.width, seen], ...boxes.map(rectOf)]);
        light = counts[0];
        empty = counts.slice(1);
        if (light >= 40) break;
      }
      cards.push({ heading, light, empty });
    }
    const lefts = new Set([...board.querySelectorAll('.card')].map((c) => Math.round(c.getBoundingClientRect().left)));
    boards.push({ tab: tab.textContent.trim(), cards, columns: lefts.size });
    window.scrollTo(0, 0);
  }
  return boards;
)";

TEST_F(GuiTest, EveryCardOfEveryBoardIsDrawnInTheWindow) {
  tarnwick::testing::standin::Standin service;
  ASSERT_TRUE(service.start());
  tarnwick::testing::KeyringSession keyring;
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  EnvChanges extra = keyring.env();
  extra["TARNWICK_SERVER"] = service.base_url();
  // The keyring's variables drop DISPLAY, which the window needs.
  if (const char* display = std::getenv("DISPLAY")) extra["DISPLAY"] = display;
  Proc host({kHost, "--script", script(kEveryCard)}, env(extra));
  // The host prints "result: JSON" or "error: TEXT".
  const auto line = host.line("", 180s);
  ASSERT_TRUE(line) << "the page gave no result";
  ASSERT_TRUE(line->starts_with("result: ")) << *line;
  const auto boards = nlohmann::json::parse(line->substr(8));
  ASSERT_TRUE(boards.is_array());
  std::set<std::string> tabs;
  for (const auto& board : boards) {
    const std::string tab = board["tab"];
    tabs.insert(tab);
    EXPECT_FALSE(board["cards"].empty()) << tab;
    for (const auto& card : board["cards"]) {
      EXPECT_GE(card["light"].get<long>(), 40)
          << tab << ": \"" << card["heading"].get<std::string>() << "\" is not drawn";
      for (const auto& box : card["empty"]) {
        EXPECT_EQ(box.get<long>(), 0) << tab << ": an empty box in \""
                                      << card["heading"].get<std::string>() << "\" is drawn light";
      }
    }
  }
  EXPECT_TRUE(tabs.count("This computer")) << boards.dump();
  EXPECT_TRUE(tabs.count("Settings")) << boards.dump();
  for (const auto& board : boards) {
    if (board["tab"] == "This computer") {
      EXPECT_EQ(board["columns"], 2) << "the board's cards flow into two columns at 1040 pixels";
    }
  }
  EXPECT_EQ(host.ended(), 0);
}

// Where the window puts each card, in three looks, each in a window of its
// own after a sign-up: as a card grows; when a board is shown again, and
// after the window was resized and put back; and This computer, paired with
// the real agent, at every width the window allows (whether the activity grid
// stays inside its card) and after a second sign-in. Every departure is one
// line of the answer's "problems". The window's pictures of the cards that
// grew, and of This computer at 720 pixels, are saved under SHOTS.
constexpr const char* kColumnsPrelude = R"(
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const until = async (what, f, frames = 6000) => {
    for (let i = 0; i < frames; i++) {
      const v = f();
      if (v) return v;
      await frame();
    }
    throw new Error('never came: ' + what);
  };
  const buttonOf = (text, within = document) =>
    [...within.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const press = async (text, within = document) =>
    (await until('the button ' + text, () => buttonOf(text, within))).click();
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  const fill = (input, value) => {
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const labelled = (label) => [...document.querySelectorAll('label')]
      .find((l) => l.firstChild.textContent.trim() === label)?.querySelector('input');
  const invoke = window.__TARNWICK__.invoke;
  const settled = async () => {
    await frame();
    await Promise.all(document.getAnimations()
        .filter((a) => Number.isFinite(a.effect.getComputedTiming().endTime))
        .map((a) => a.finished.catch(() => {})));
    await frame();
    await frame();
  };
  const boardOf = (key) => document.querySelector('[data-board=' + key + ']');
  const show = async (key, tab) => {
    await press(tab, document.querySelector('nav.side'));
    const board = await until('the board ' + key, () => !boardOf(key).hidden && boardOf(key));
    await until('the board read', () => board.querySelector('.card') && !board.textContent.includes('Looking…'));
    await settled();
    return board;
  };
  const resize = async (width, height = 720) => {
    await invoke('test_resize', { width, height });
    await until('the window at ' + width, () => innerWidth === width, 600);
    await settled();
  };
  const layout = (key) => {
    const board = boardOf(key);
    const top = board.getBoundingClientRect().top;
    return [...board.querySelectorAll('.card')].map((c) => {
      const r = c.getBoundingClientRect();
      return { heading: c.querySelector('h1, h2')?.textContent ?? '', left: Math.round(r.left),
               top: Math.round(r.top - top) };
    });
  };
  const text = (l) => JSON.stringify(l.map((c) => [c.heading, c.left, c.top]));
  const shot = async (name, card) => {
    card?.scrollIntoView({ block: 'nearest' });
    await settled();
    for (let i = 0; i < 10; i++) await frame();
    await invoke('test_drawn', { rects: [], save: SHOTS + name });
    window.scrollTo(0, 0);
    await settled();
  };
  const problems = [];
  const checks = [];

  await until('the gate', () => document.querySelector('form.card'));
  await press('Create account');
  await until('the sign-up form', () => document.querySelector('input[autocomplete=new-password]'));
  fill(labelled('Email'), 'columns@example.com');
  fill(labelled('Password'), 'long enough password');
  await until('the form filled', () => !document.querySelector('form.card button.primary').disabled);
  document.querySelector('form.card').requestSubmit();
  await until('the signed-in frame', () => document.querySelector('nav.side'));
)";

// A card that grows keeps its column, and only the cards under it in that
// column move.
constexpr const char* kColumnsGrowing = R"(
  const grows = [
    ['settings', 'Settings', 'Uninstall Tarnwick…', () => buttonOf('Uninstall now'), 'Uninstall', 'Cancel', 'settings-uninstall.png'],
    ['settings', 'Settings', 'Delete my account…', () => labelled('Type the word delete to go on'), 'Delete my account', 'Keep my account', 'settings-delete.png'],
    ['devices', 'Devices', 'Get codes', () => document.querySelector('.list.codes li'), 'Add a computer', 'Done', 'devices-codes.png'],
  ];
  for (const [key, tab, what, shown, heading, close, picture] of grows) {
    const board = await show(key, tab);
    const before = layout(key);
    await press(what, board);
    await until(what + ' shows', shown);
    await settled();
    const after = layout(key);
    const grown = before.find((c) => c.heading === heading);
    checks.push(heading);
    if (new Set(before.map((c) => c.left)).size !== 2) problems.push(tab + ' is not in two columns: ' + text(before));
    before.forEach((was, i) => {
      const now = after[i];
      if (!now || now.heading !== was.heading) return problems.push(tab + ': the cards changed: ' + text(after));
      if (now.left !== was.left) problems.push('"' + was.heading + '" changed column as "' + heading + '" grew: ' + text(before) + ' then ' + text(after));
      const under = was.left === grown.left && was.top > grown.top;
      if (!under && now.top !== was.top) problems.push('"' + was.heading + '" moved as "' + heading + '" grew: ' + text(before) + ' then ' + text(after));
    });
    await shot(picture, [...board.querySelectorAll('.card')].find((c) => c.querySelector('h2')?.textContent === heading));
    await press(close, board);
    await settled();
  }
  return { problems, checks, pulse: [] };
)";

// A board looks the same shown again, and after a resize and back.
constexpr const char* kColumnsShownAgain = R"(
  for (const [key, tab] of [['quorls', 'Quorls'], ['devices', 'Devices'], ['settings', 'Settings']]) {
    await show(key, tab);
    const first = layout(key);
    await show('wallet', 'Wallet');
    await show(key, tab);
    checks.push(tab);
    if (text(layout(key)) !== text(first)) problems.push(tab + ' shown again: ' + text(first) + ' then ' + text(layout(key)));
    await resize(1300);
    await resize(1040);
    if (text(layout(key)) !== text(first)) problems.push(tab + ' after a resize: ' + text(first) + ' then ' + text(layout(key)));
    if (first.length > 1 && new Set(first.map((c) => c.left)).size !== 2) problems.push(tab + ' is not in two columns: ' + text(first));
  }
  return { problems, checks, pulse: [] };
)";

// This computer, paired.
constexpr const char* kColumnsComputer = R"(
  const computer = await show('computer', 'This computer');
  fill(labelled('Name for this computer'), 'columns-box');
  await press('Pair this computer', computer);
  const complete = async () => {
    await until('This computer with its cards', () => ['Public quorl', 'When this computer may work']
        .every((h) => [...computer.querySelectorAll('.card > h2')].some((e) => e.textContent === h)) &&
        computer.querySelector('dd') && !computer.textContent.includes('Looking…'), 12000);
    await settled();
    return layout('computer').map(({ heading, left }) => ({ heading, left, top: 0 }));
  };
  const paired = await complete();
  await resize(720);
  await shot('computer-720.png');
  const pulse = [];
  for (let width = 400; width <= 1040; width += 40) {
    for (const w of width === 720 ? [720, 721] : [width]) {
      await resize(w);
      const grid = computer.querySelector('.pulse');
      const card = grid.closest('.card');
      const c = card.getBoundingClientRect();
      const g = grid.getBoundingClientRect();
      const inner = c.right - parseFloat(getComputedStyle(card).paddingRight);
      const gs = getComputedStyle(grid);
      const gInner = g.right - parseFloat(gs.paddingRight) - parseFloat(gs.borderRightWidth);
      const cells = Math.max(...[...grid.children].map((e) => e.getBoundingClientRect().right));
      pulse.push(w);
      if (g.right > inner + 0.5 || cells > gInner + 0.5 || c.right > innerWidth + 0.5) {
        problems.push('at ' + w + ' pixels the grid ends at ' + g.right + ', its cells at ' + cells +
                      ', its card at ' + c.right + ' (inside ' + inner + ') in a window of ' + innerWidth);
      }
    }
  }
  await resize(1040);
  await show('settings', 'Settings');
  await press('Sign out');
  await until('the gate again', () => document.querySelector('form.card'));
  fill(labelled('Email'), 'columns@example.com');
  fill(labelled('Password'), 'long enough password');
  await until('the form filled', () => !document.querySelector('form.card button.primary').disabled);
  document.querySelector('form.card').requestSubmit();
  await until('the signed-in frame', () => document.querySelector('nav.side'));
  await settled();
  const again = await complete();
  checks.push('This computer');
  if (new Set(paired.map((c) => c.left)).size !== 2) problems.push('This computer is not in two columns: ' + text(paired));
  if (text(again) !== text(paired)) problems.push('This computer after a second sign-in: ' + text(paired) + ' then ' + text(again));
  return { problems, checks, pulse };
)";

struct ColumnsLook {
  const char* name;
  const char* body;
  std::vector<std::string> checks;
  size_t widths;  // of the activity grid
  friend void PrintTo(const ColumnsLook& l, std::ostream* os) { *os << l.name; }
};

class GuiColumns : public GuiTest, public ::testing::WithParamInterface<ColumnsLook> {};

TEST_P(GuiColumns, CardsKeepTheirColumnsAndTheActivityGridItsCard) {
  const auto& look = GetParam();
  tarnwick::testing::standin::Standin service;
  ASSERT_TRUE(service.start());
  tarnwick::testing::KeyringSession keyring;
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  EnvChanges extra = keyring.env();
  extra["TARNWICK_SERVER"] = service.base_url();
  extra["TARNWICK_AGENT"] = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";
  extra["TARNWICK_TEST_SUPERVISE"] = "1";
  if (const char* display = std::getenv("DISPLAY")) extra["DISPLAY"] = display;
  const std::string shots = std::string(TARNWICK_BIN_DIR) + "/../tests/desktop-";
  const std::string body =
      "const SHOTS = " + nlohmann::json(shots).dump() + ";\n" + kColumnsPrelude + look.body;
  Proc host({kHost, "--script", script(body)}, env(extra));
  const auto line = host.line("", 200s);
  ASSERT_TRUE(line) << "the page gave no result";
  ASSERT_TRUE(line->starts_with("result: ")) << *line;
  const auto r = nlohmann::json::parse(line->substr(8));
  EXPECT_EQ(r["checks"].get<std::vector<std::string>>(), look.checks);
  EXPECT_EQ(r["pulse"].size(), look.widths) << r["pulse"].dump();
  for (const auto& p : r["problems"]) ADD_FAILURE() << p.get<std::string>();
  EXPECT_EQ(host.ended(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Looks, GuiColumns,
    ::testing::Values(
        ColumnsLook{
            "Growing", kColumnsGrowing, {"Uninstall", "Delete my account", "Add a computer"}, 0},
        ColumnsLook{"ShownAgain", kColumnsShownAgain, {"Quorls", "Devices", "Settings"}, 0},
        ColumnsLook{"ThisComputer", kColumnsComputer, {"This computer"}, 18}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuiTest, QuitEndsTheProgramAndTheAgentItStarted) {
  Proc host({kHost, "--stay", "--fake-agent", "--script", script(R"(
    window.__TARNWICK__.invoke('quit', {});
    return 'asked';
  )")},
            env());
  const auto group = host.line("agent-group ");
  ASSERT_TRUE(group);
  const pid_t pgid = std::stoi(*group);
  EXPECT_TRUE(eventually([&] { return living_in_group(pgid) == 3; }));
  EXPECT_EQ(host.ended(), 0);
  EXPECT_EQ(living_in_group(pgid), 0) << "the agent's whole group is gone";
  struct stat st {};
  EXPECT_NE(::stat((dir_ / "config/tarnwick/control.json").c_str(), &st), 0);
}

}  // namespace
