/*
 * Builds the SIGINT and SIGTERM set on each call and uses it both to block the signals with
 * pthread_sigmask and to take them synchronously with sigwait.
 */
#include "SimStopSignals.h"

#include <pthread.h>
#include <signal.h>

namespace sim {

namespace {

sigset_t sStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    return stop;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t stop = sStopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

int WaitForStopSignal() {
    const sigset_t stop = sStopSignals();
    int signal = 0;
    // sigwait takes only signals that are blocked, so BlockStopSignals must have run first.
    sigwait(&stop, &signal);
    return signal;
}

int AnnounceAndWaitForStop(const std::string& firstLine, std::FILE* out) {
    std::fprintf(out, "%s\n", firstLine.c_str());
    std::fflush(out);
    return WaitForStopSignal();
}

}  // namespace sim
