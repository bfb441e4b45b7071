// A stand-in for the owner's own tools that share the accelerator cards: it
// takes the lock file of each card named on the command line the way they do
// (exclusive creation, {"agent": NAME, "pid": PID}), prints "held", and keeps
// the cards until its standard input closes; then it removes its files.
// Killed instead, it leaves them behind, as a crashed tool would.
//   tarnwick-fake-cardholder DIR NAME CARD...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tarnwick-fake-cardholder DIR NAME CARD...\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string name = argv[2];
  ::mkdir(dir.c_str(), 0755);
  std::vector<std::string> taken;
  for (int i = 3; i < argc; ++i) {
    const std::string path = dir + "/card-" + argv[i];
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "card %s is taken\n", argv[i]);
      for (const auto& t : taken) ::unlink(t.c_str());
      return 1;
    }
    const std::string body =
        "{\"agent\":\"" + name + "\",\"pid\":" + std::to_string(::getpid()) + "}";
    if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) return 1;
    ::close(fd);
    taken.push_back(path);
  }
  std::printf("held\n");
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  for (const auto& t : taken) ::unlink(t.c_str());
  return 0;
}
