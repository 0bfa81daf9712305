#pragma once
// Byte stream to a link server (aServer_ZeroMQ.h) over ZeroMQ: the stream under an AWEAVE link.
//
// Each write becomes one frame to the server; the frames from the server (one packet, or a batch
// of stream packets) are handed out one byte per get, never split or merged. A forwarding task
// (a CZMQ actor) is the only user of the dealer socket connected to the server and moves frames
// between it and two internal pairs of in-process dealer sockets: the writer's thread sends on
// one, the reader's thread receives on the other. ZeroMQ connects in the background, so a stream
// to an address where no server listens is made all the same; its gets then answer aErrNotReady
// once per second.
//
// get waits up to aSTREAM_CLIENT_GET_WAIT_MS for a frame: aErrNotReady when none came, aErrIO
// when the receive failed. An empty frame is skipped. put answers aErrUnimplemented: the engine
// writes whole packets, so single bytes are never sent. write makes one frame of its bytes and
// answers aErrNone even when every send attempt failed (the failure is in the debug log, area
// 0x20): the link engine does not retry writes, and the request simply goes unanswered.
// The interrupt operation (aStream_Interrupt) lets a get in progress go at once.
//
// CZMQ's own SIGINT/SIGTERM handling is switched off the first time a stream or server is made,
// so that an application's Ctrl+C handling stays its own.
//
// Threads: one reader (get) and one writer (write) at a time, as for every stream.

#include <cstdint>

#include "aStream.h"

// Longest wait of one get for a frame from the server.
inline constexpr uint32_t aSTREAM_CLIENT_GET_WAIT_MS = 1000;

// Connects to the link server at `ipAddress` (IPv4, network byte order as in a linkSpec) and
// `port` (host order) and returns the stream in `*stream` (the caller's to destroy; null on
// failure). aErrParam for a null output pointer; aErrMemory when a socket or the poller can't be
// made; aErrConnection when an internal connect or the connect to the server fails; aErrResource
// when the task or the stream can't be made; aErrConfiguration when client keys are set
// (aLinkKeys.h) but can't be read. With client keys, a stream to an address other than a
// loopback one speaks CURVE and reaches only the server that holds the expected key.
aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStreamRef* stream);
