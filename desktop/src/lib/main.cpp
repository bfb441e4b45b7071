// tarnwick-desktop: the windowed application that supervises the agent.
#include "desktop/src/lib/start.hpp"

int main(int argc, char** argv) { return tarnwick::desktop::lib::app_main(argc, argv); }
