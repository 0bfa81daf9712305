#pragma once
// The end of a simulator program: it runs until SIGINT or SIGTERM. The signals are blocked before
// any thread starts (threads inherit the mask), so no thread of the simulator is ever interrupted,
// and one thread takes them with sigwait.

#include <cstdio>
#include <string>

namespace sim {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts from now on.
void BlockStopSignals();

// Waits for SIGINT or SIGTERM, which BlockStopSignals blocked; returns the signal.
int WaitForStopSignal();

// Writes `firstLine` and a line feed to `out` and flushes it (a parent reads the line to learn
// where the simulator is), then WaitForStopSignal.
int AnnounceAndWaitForStop(const std::string& firstLine, std::FILE* out = stdout);

}  // namespace sim
