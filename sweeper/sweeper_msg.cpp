// Placeholder for the messenger: the daemon's start-up calls it at its fixed place, before the
// staging buffer exists. Until the messenger is built there is nothing to fork.
#include "sweeper_msg.h"

extern "C" void start_messenger(void) {}
