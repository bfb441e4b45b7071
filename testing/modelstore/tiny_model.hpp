// The real model runtime for tests (llama.cpp's llama-server, built by
// scripts/setup-runtime into $TARNWICK_RUNTIME_CACHE, else
// ~/.cache/tarnwick/llama) and a tiny model with random weights for it,
// written once per test program by tiny_model.py from the runtime's sources.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "base/files.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::testing::modelstore {

inline std::string RuntimeHome() {
  const char* cache = std::getenv("TARNWICK_RUNTIME_CACHE");
  if (cache && *cache) return cache;
  return base::join_path(std::getenv("HOME"), ".cache/tarnwick/llama");
}

inline std::string RuntimeProgram() { return base::join_path(RuntimeHome(), "bin/llama-server"); }

struct TinyModel {
  std::string dir, path, bytes, error;
  TinyModel() {
    char tmpl[] = "/tmp/tiny-model-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = base::join_path(dir, "tiny.gguf");
    const auto made = run_program(
        {"/usr/bin/python3", std::string(TARNWICK_SOURCE_DIR) + "/testing/modelstore/tiny_model.py",
         base::join_path(RuntimeHome(), "src"), path});
    if (made.status != 0) {
      error = "the tiny model could not be made (run scripts/setup-runtime): " + made.err;
      return;
    }
    bytes = base::read_file(path).value_or("");
  }
  ~TinyModel() { (void)std::system(("rm -rf " + dir).c_str()); }
};

inline const TinyModel& Tiny() {
  static TinyModel model;
  return model;
}

}  // namespace tarnwick::testing::modelstore
