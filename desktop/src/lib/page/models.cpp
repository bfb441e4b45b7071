// The models page: the models, ordering one, this computer's measurements and
// asking a model.
#include "desktop/src/lib/page/page.hpp"

namespace tarnwick::desktop::lib::page {

std::vector<CommandEntry> models_rows() {
  using A = Arg;
  return {
      {"models", Run::task},
      {"order_model", Run::task, nullptr, nullptr, {{"model", A::text}, {"install", A::boolean}}},
      {"specs", Run::task},
      {"retest", Run::task},
      {"test_computer", Run::task},
      {"ask",
       Run::task,
       nullptr,
       nullptr,
       {{"model", A::text}, {"messages", A::any}, {"pieces", A::channel}, {"guest", A::maybe}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
