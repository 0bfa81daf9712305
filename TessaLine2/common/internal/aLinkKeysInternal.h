#pragma once
// How the link server and the client stream put the keys of aLinkKeys.h on their sockets; only
// they and the tests include this header.

#include <czmq.h>

#include <cstdint>

// Makes `router` (not yet bound) a CURVE server with the server keys when they are set and the
// server serves beyond loopback (`beyondLoopback`), and keeps the process's authenticator running
// (which admits the clients of the allowed folder) until aLinkKeys_ReleaseServer; `*keyed` tells
// whether it did. Serving beyond loopback without keys prints one warning line on standard error
// naming `where`. False when the keys are set but can't be put on the socket.
bool aLinkKeys_SecureServer(zsock_t* router, bool beyondLoopback, const char* where, bool* keyed);

// Ends what a keyed aLinkKeys_SecureServer started; the authenticator stops with the last one.
void aLinkKeys_ReleaseServer();

// Makes `socket` (not yet connected) a CURVE client with the client keys when they are set and
// `ipAddress` (IPv4, network byte order) is not a loopback address. False when the keys are set
// but can't be put on the socket.
bool aLinkKeys_SecureClient(zsock_t* socket, uint32_t ipAddress);
