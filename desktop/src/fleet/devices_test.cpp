#include "desktop/src/fleet/fleet_test.hpp"
