// The download host of the stand-in's open models: model files from this
// machine's disk served over HTTPS on 127.0.0.1 (whole or from a Range), with
// a certificate for "127.0.0.1" and "localhost" signed by a test authority of
// its own. A file may be held after some bytes until release(), so that a
// test sees its download under way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tarnwick::testing::standin {

class ModelFiles {
 public:
  struct Served {
    std::string url;  // "https://127.0.0.1:PORT/models/NAME.gguf"
    std::string sha256;
    std::int64_t size_bytes = 0;
  };

  ModelFiles();
  ~ModelFiles();
  ModelFiles(const ModelFiles&) = delete;
  ModelFiles& operator=(const ModelFiles&) = delete;

  // Serves the file at `path` as model `name` (the listener starts with the
  // first file); the file is read at each request, so it must stay.
  // `hold_after` bytes of an answer go out, then it waits for the next
  // release().
  base::Result<Served> serve(const std::string& name, const std::string& path,
                             std::optional<std::uint64_t> hold_after);
  // Lets held answers go on; answers are not held again until a file is
  // served with `hold_after` anew.
  void release();
  // The authority's certificate, for a client to trust; "" before the first file.
  std::string ca_file() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing::standin
