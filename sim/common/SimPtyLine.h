#pragma once
// One pseudo-terminal line as the simulators serve it: the master (the simulator's end, non-
// blocking), the slave held open in raw mode, and a wake pipe that ends a poll on the master.
//
// The slave stays open for the line's life so that its settings (raw: no echo, no translation)
// hold while no host has the port open; an echoing line would send the simulator's output back
// to it. Writing one byte to the wake pipe (Wake) ends the reader's poll when the simulator stops.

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

// Writes one byte to the wake pipe when it is open (a full pipe already wakes the reader).
void WakePtyLine(int wakeWrite);

}  // namespace sim
