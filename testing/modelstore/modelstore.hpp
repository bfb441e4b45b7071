// Peers of the model host's and the relay's tests: a download host over HTTPS
// on loopback (Range, restarts, redirects, cut and stalled bodies) and a
// stand-in for an owner's model server with the answers a relay must survive.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::testing::modelstore {

// The bytes of a file of `size` made from `seed`, the same every time.
std::string PatternBytes(std::uint64_t seed, std::uint64_t size);
// The lowercase hexadecimal SHA-256 of `bytes`.
std::string Sha256Hex(const std::string& bytes);

// How the download host answers one request for a file.
struct Answer {
  enum class Kind {
    normal,        // 206 from the asked offset, or 200 with the whole file
    ignore_range,  // 200 with the whole file whatever was asked
    cut,           // as normal, but the connection ends after `bytes` body bytes
    stall,         // as normal, but the body stops after `bytes` until the host ends
    oversize,      // 200 with the whole file and `bytes` more
    status,        // this status with a short text body
  };
  Kind kind = Kind::normal;
  std::uint64_t bytes = 0;
  int status = 0;
};

// One request the host saw.
struct Seen {
  std::string path;
  std::string range;  // the "Range" header, or empty
};

class DownloadHost {
 public:
  // Serves HTTPS on 127.0.0.1 with a certificate for "localhost" and
  // "127.0.0.1" signed by a fresh test authority in `dir` (which must exist),
  // and plain HTTP on a second port for redirects that leave https.
  static base::Result<std::unique_ptr<DownloadHost>> start(const std::string& dir);
  ~DownloadHost();

  // The authority's certificate, for the client to trust.
  const std::string& ca_file() const;
  // "https://localhost:PORT" + path, and the plain "http://127.0.0.1:PORT2" + path.
  std::string url(const std::string& path) const;
  std::string http_url(const std::string& path) const;

  void put(const std::string& path, std::string bytes);
  // A file made on the fly, for sizes tests would not hold in memory.
  void put_pattern(const std::string& path, std::uint64_t seed, std::uint64_t size);
  // The next requests for `path` are answered like this, in turn; then normally.
  void script(const std::string& path, std::vector<Answer> answers);
  // Requests for `from` get a 302 to `location` (on both ports).
  void redirect(const std::string& from, const std::string& location);
  std::vector<Seen> seen() const;
  // Lets stalled answers go (their connection then ends).
  void release();

 private:
  struct Impl;
  explicit DownloadHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the owner's server stand-in answers on POST /MODE/v1/chat/completions:
//   echo         200, the request body as it arrived
//   status418    418 with an error object of its own
//   exact        200, a JSON object of exactly 1 MiB
//   blank        200, spaces and "{}": 1 MiB in all
//   big          200, a JSON object of 1 MiB + 1 byte
//   list         200, a JSON list
//   bad          200, text that is not JSON
//   redirect     302 to /echo with a text body
//   stall        nothing until the server ends
//   sse          an event stream with CRLF and LF line ends, comments, event
//                names, "data:" without a space, empty and non-object
//                payloads, then "data: [DONE]  " and a piece after it
//   sse_nodone   two pieces, then the body ends without "[DONE]"
//   sse_big      pieces of 64 KiB past 4 MiB
//   sse_longline one line longer than 256 KiB
//   sse_cut      a piece, then the connection breaks
//   sse_stall    a piece, then nothing until the server ends
//   json         200 application/json object even when a stream was asked
class OwnerServer {
 public:
  static base::Result<std::unique_ptr<OwnerServer>> start();
  ~OwnerServer();
  // "http://127.0.0.1:PORT/" + mode
  std::string url(const std::string& mode) const;
  // The body and the "Authorization" header of the last request.
  std::string last_body() const;
  std::string last_authorization() const;
  int requests() const;

 private:
  struct Impl;
  explicit OwnerServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing::modelstore
