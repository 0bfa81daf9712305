#pragma once
// What the library's users of CZMQ (the link server, the client stream, the beacon interface lock)
// share about CZMQ as a whole process.

// CZMQ installs SIGINT and SIGTERM handlers of its own when it first starts, which only note the
// signal: a program that once served or reached a link server would no longer end on Ctrl+C.
// Switches that off, once per process; called before the first socket is made, it leaves the
// program's own handling (or the default) in force. Safe from any thread.
void aZeroMQ_LeaveSignalsAlone();
