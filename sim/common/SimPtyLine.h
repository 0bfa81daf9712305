#pragma once
// One pseudo-terminal line as the simulators serve it: the master (the simulator's end, non-
// blocking), the slave held open in raw mode, and a wake pipe that ends a poll on the master.
//
// The slave stays open for the line's life so that its settings (raw: no echo, no translation)
// hold while no host has the port open; an echoing line would send the simulator's output back
// to it. Writing one byte to the wake pipe (Wake) ends the reader's poll when the simulator stops.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sim {

struct SimPtyLine {
    int master = -1;
    int slave = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::string slavePath;  // what a host opens
};

// Which step of opening failed.
enum class SimPtyOpen {
    Opened,
    NoPty,       // no pseudo-terminal to be had
    LineFailed,  // the pty could not be set up as a raw line with a non-blocking master
    NoPipe,      // no wake pipe
};

// Opens a line into `line`. On failure nothing is left open and `line` is as it was.
SimPtyOpen OpenPtyLine(SimPtyLine& line);

// Closes `fd` when open and sets it to -1.
void CloseFd(int& fd);

// Closes the line's four descriptors (its slave path stays as it was).
void ClosePtyLine(SimPtyLine& line);

// Writes one byte to the wake pipe when it is open (a full pipe already wakes the reader).
void WakePtyLine(int wakeWrite);

// The reading side of a line, run on the simulator's reader thread: waits for what the host
// writes to `master` or for a wake on `wakeRead`, and hands each chunk read (at most `chunk`
// bytes) to `deliver`. `stopped` is asked after every wake-up of the wait, before anything is
// read. Returns when `stopped` says so, when `deliver` returns false, or when the line fails.
// A wake that does not stop the reader is drained, so that the wait does not spin on it.
void ReadPtyLine(int master, int wakeRead, size_t chunk, const std::function<bool()>& stopped,
                 const std::function<bool(const uint8_t*, size_t)>& deliver);

}  // namespace sim
