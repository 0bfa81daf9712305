/*
 * Maps an errno from socket setup to an aErr: permission, address in use, or aErrIO.
 */
#include "SimSocketError.h"

#include <cerrno>

namespace sim::tessaline {

aErr SimSocketError(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
            return aErrPermission;
        case EADDRINUSE:
            return aErrBusy;
        default:
            return aErrIO;
    }
}

}  // namespace sim::tessaline
