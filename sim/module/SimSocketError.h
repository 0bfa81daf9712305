#pragma once
// The error a simulated module's network front end reports when a socket cannot be had, bound or
// joined to a group: what a caller can act on (not allowed, port taken) apart from the rest.

#include "aError.h"

namespace sim::tessaline {

// aErrPermission for EACCES and EPERM, aErrBusy for EADDRINUSE, aErrIO for any other errno.
aErr SimSocketError(int err);

}  // namespace sim::tessaline
