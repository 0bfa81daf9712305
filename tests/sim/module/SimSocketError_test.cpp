// The errors of the network front ends' sockets, as the simulator programs and tests act on them.

#include "SimSocketError.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(SimSocketError, MapsWhatACallerCanActOnAndTheRestToIO) {
    const struct {
        int err;
        aErr expected;
    } cases[] = {
        {EACCES, aErrPermission}, {EPERM, aErrPermission}, {EADDRINUSE, aErrBusy},
        {EADDRNOTAVAIL, aErrIO},  {ENOBUFS, aErrIO},       {0, aErrIO},
    };
    for (const auto& c : cases) EXPECT_EQ(sim::tessaline::SimSocketError(c.err), c.expected) << c.err;
}

}  // namespace
