// A stand-in of tarnwick-agent for the desktop's failure tables. What it does
// comes from the JSON plan named by TARNWICK_FAKE_AGENT_PLAN:
//
//   {"folder": the agent folder (control.json, agent.json),
//    "log": a file that gets one JSON line per start:
//           {"argv", "stdin", "pid", "fds" (descriptors open above 2)},
//    "enroll" | "forget" | "connect": {
//       "stderr": [lines], "exit": status (0),
//       "identity": true (enroll writes agent.json, forget removes it),
//       "control": "ok" | "stall" | "500" | "garbage" | "none" (connect only),
//       "status": the status object answered (connect; "paused" follows calls),
//       "linger_ms": how long the verb runs before it exits (connect: forever),
//       "stdout": text written to standard output first,
//       "flood": bytes written to standard output and standard error in turns
//                before anything else, far more than a pipe holds}}
//
// The control endpoint answers GET /v1/status, POST /v1/pause and /v1/resume
// and appends "METHOD PATH" lines to "<log>.calls".
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

json plan;
std::string folder;

void append_line(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

std::vector<int> open_fds() {
  std::vector<int> out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != own) out.push_back(fd);
    }
    ::closedir(d);
  }
  return out;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path + ".tmp");
  out << text;
  out.close();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

std::string read_request(int fd) {
  std::string got;
  char buf[2048];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

void answer(int fd, int status, const std::string& body) {
  std::ostringstream out;
  out << "HTTP/1.1 " << status
      << " X\r\nContent-Type: application/json\r\nContent-Length: " << body.size()
      << "\r\nConnection: close\r\n\r\n"
      << body;
  const std::string text = out.str();
  (void)!::write(fd, text.data(), text.size());
}

void serve(int listener, const json& verb, const std::string& token) {
  const std::string mode = verb.value("control", "ok");
  json status = verb.value("status", json::object());
  const std::string calls = plan.value("log", "") + ".calls";
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    const std::string request = read_request(fd);
    const std::string line = request.substr(0, request.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    const std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    append_line(calls, method + " " + path);
    if (mode == "stall") {
      std::thread([fd] {
        std::this_thread::sleep_for(std::chrono::seconds(600));
        ::close(fd);
      }).detach();
      continue;
    }
    if (request.find("Authorization: Bearer " + token + "\r\n") == std::string::npos) {
      answer(fd, 401, R"({"error":"the key in control.json is needed"})");
    } else if (mode == "500") {
      answer(fd, 500, R"({"error":"the change could not be saved on this computer"})");
    } else if (mode == "garbage") {
      answer(fd, 200, verb.value("garbage", std::string("{\"version\": 7")));
    } else {
      if (method == "POST" && path == "/v1/pause") status["paused"] = true;
      if (method == "POST" && path == "/v1/resume") status["paused"] = false;
      answer(fd, 200, status.dump() + "\n");
    }
    ::close(fd);
  }
}

int connect_verb(const json& verb) {
  const std::string mode = verb.value("control", "ok");
  if (mode != "none") {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::cerr << "tarnwick-agent: cannot listen\n";
      return 1;
    }
    const std::string token(64, 'a');
    const json file = {{"address", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))},
                       {"token", token},
                       {"pid", ::getpid()}};
    write_file(folder + "/control.json", file.dump());
    std::thread(serve, listener, verb, token).detach();
  }
  if (verb.contains("linger_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(verb["linger_ms"].get<int>()));
    return verb.value("exit", 0);
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const char* plan_path = std::getenv("TARNWICK_FAKE_AGENT_PLAN");
  if (plan_path == nullptr) {
    std::cerr << "tarnwick-agent: no plan\n";
    return 3;
  }
  {
    std::ifstream in(plan_path);
    plan = json::parse(in, nullptr, false);
  }
  if (plan.is_discarded()) plan = json::object();
  folder = plan.value("folder", ".");
  const std::string verb_name = argc > 1 ? argv[1] : "";

  std::string input;
  if (verb_name == "enroll") std::getline(std::cin, input);
  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  append_line(
      plan.value("log", ""),
      json{{"argv", args}, {"stdin", input}, {"pid", ::getpid()}, {"fds", open_fds()}}.dump());

  const json verb = plan.value(verb_name, json::object());
  if (const std::size_t flood = verb.value("flood", std::size_t{0}); flood > 0) {
    const std::string block(64 * 1024, ' ');
    for (std::size_t sent = 0; sent < flood; sent += block.size()) {
      std::cout << block << std::flush;
      std::cerr << block << std::flush;
    }
  }
  std::cout << verb.value("stdout", std::string()) << std::flush;
  for (const auto& line : verb.value("stderr", json::array())) {
    std::cerr << line.get<std::string>() << "\n";
  }
  const int status = verb.value("exit", 0);
  if (verb_name == "connect") return status != 0 ? status : connect_verb(verb);
  if (verb.contains("linger_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(verb["linger_ms"].get<int>()));
  }
  if (status == 0 && verb.value("identity", true)) {
    if (verb_name == "enroll") write_file(folder + "/agent.json", "{}");
    if (verb_name == "forget") std::remove((folder + "/agent.json").c_str());
  }
  return status;
}
