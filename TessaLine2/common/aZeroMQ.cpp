/*
 * Stops CZMQ from installing its own signal handlers, once per process.
 */
#include "aZeroMQ.h"

#include <czmq.h>

#include <mutex>

void aZeroMQ_LeaveSignalsAlone() {
    // call_once runs the setting once, even when threads call concurrently.
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}
