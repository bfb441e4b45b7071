// The storage service that the stand-in's links point at: a listener of its
// own on 127.0.0.1, as real storage is another host than the service. It
// serves the objects put into it, takes uploads under "/upload/" (streamed and
// hashed, never kept in memory), and records every request, with whether it
// carried an Authorization header, so a test can see that none ever does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::testing::standin {

class Storage {
 public:
  // What a path answers. For GET: `bytes` with status 200, unless `status`
  // says otherwise (then `body`); for PUT under "/upload/": `status` after
  // the body was taken.
  struct Object {
    std::string bytes{};
    int status = 200;
    std::string body{};
    std::uint32_t delay_ms = 0;              // before the answer starts
    std::optional<std::size_t> cut_after{};  // announce all, send this many bytes, close
    std::string redirect{};                  // answer 302 with this Location instead
  };
  // One request as storage saw it.
  struct Seen {
    std::string method{};
    std::string path{};
    bool authorized = false;  // an Authorization header came with it
    std::uint64_t size = 0;   // body bytes received
    std::string sha256{};     // of those bytes, lower-case hex
    int status = 0;           // what it was answered
  };

  Storage();
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  base::Status start();
  void stop();
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // Replaces what `path` (from "/", without a query) answers.
  void put(const std::string& path, Object object);
  std::vector<Seen> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing::standin
