// Reads the appliance's state without changing it: files, /proc, and the System V objects
// attached read-only. Nothing is created when an object is missing.
#pragma once

#include "status_model.hpp"

namespace kalvorctl {

Snapshot probe();

}  // namespace kalvorctl
