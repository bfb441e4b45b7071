// The agent's OpenSSL, loaded at its first call (see
// cmake/openssl_on_demand.cmake): an agent that only ever talks ws maps none
// of it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void cannot(const char* what, const char* name) {
  const char* why = ::dlerror();
  std::fprintf(stderr, "tarnwick-agent: cannot %s %s: %s\n", what, name,
               why ? why : "unknown reason");
  std::abort();
}

}  // namespace

// Called by a stub's first call with the function's name and its slot; fills
// the slot and gives the function. Several threads may race here: each stores
// the same address.
extern "C" void* tarnwick_openssl_resolve(const char* name, void** slot) {
  // libssl brings libcrypto; symbols are found through both.
  static void* const lib = [] {
    void* h = ::dlopen(TARNWICK_LIBSSL, RTLD_NOW | RTLD_LOCAL);
    if (!h) cannot("load", TARNWICK_LIBSSL);
    return h;
  }();
  void* fn = ::dlsym(lib, name);
  if (!fn) cannot("find the TLS library's function", name);
  __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  return fn;
}
