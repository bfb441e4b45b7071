#include "desktop/src/lib/page/page.hpp"

namespace tarnwick::desktop::lib {

namespace {

const base::Context& calls_root() {
  // Never destroyed: detached calls may still run while the process ends.
  static const auto* root = new base::Context(base::Context::background().with_cancel());
  return *root;
}

}  // namespace

void end_calls() { calls_root().cancel(); }

namespace page {

void answer(const shell::Call& call, const api::CommandResult& result) {
  if (result) {
    call.resolver->resolve(*result);
  } else {
    call.resolver->reject(result.error().to_json());
  }
}

base::Context call_context() { return calls_root().with_cancel(); }

}  // namespace page
}  // namespace tarnwick::desktop::lib
