// tarnwick-desktop: the windowed application that supervises the agent.
#include "desktop/src/lib/start.hpp"
#include "desktop/src/update/install.hpp"

int main(int argc, char** argv) {
  const int code = tarnwick::desktop::lib::app_main(argc, argv);
  // After an update the new version takes this process's place.
  tarnwick::desktop::update::restart_if_asked();
  return code;
}
