#pragma once
/// @file
/// Byte stream over a TCP connection to a module's network port.
///
/// The connection is made blocking, then switched to non-blocking with Nagle off, no receive
/// time-out and a zero linger (closing resets the connection). get answers at once: aErrNotReady
/// when no byte is waiting. It takes whatever the socket holds (up to 4 KiB) with one receive and
/// hands it out a byte per call, so a busy link costs one system call per block rather than two
/// per byte; bytes taken but not yet handed out go with their connection when it is replaced,
/// as unread bytes in the socket would. A connection that the peer closed (once its last byte was
/// read), reset or broke is re-established in place, by get when its peek finds it so and by write
/// when a send fails or the peer has closed its side; a failed re-connection leaves the stream
/// disconnected, and every later get and write answers aErrConnection. The wait operation
/// (aStream_WaitReadable) sleeps in poll() instead, for at most the time given, and returns as
/// soon as a byte (received already or still in the socket) or the end of the connection is there
/// for get to report.
///
/// Threads: one reader and one writer may use the stream at once. A mutex serialises each socket
/// call with the replacement of the descriptor, so neither side ever uses a descriptor that the
/// other is closing; the writer's 60 ms retry pauses are taken outside it.

#include <cstdint>

#include "aExport.h"
#include "aStream.h"

/// Connects to `ipAddress` (IPv4, network byte order as in a socket address) and `port` (host
/// order) and returns the stream in `*stream` (the caller's to destroy). aErrParam for a null
/// output pointer; aErrResource for any other failure, the refused connection included.
TESSALINE2_API aErr aStream_CreateSocket(uint32_t ipAddress, uint16_t port, aStreamRef* stream);
