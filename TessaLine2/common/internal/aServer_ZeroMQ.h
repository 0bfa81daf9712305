#pragma once
// Link server: shares one module's link with any number of clients over ZeroMQ (CZMQ).
//
// A router socket accepts clients (client streams, aStream_ZeroMQClient.h). The broker task keeps
// each client's packet frames (address, data size, payload) in a queue of its own (at most
// aSERVER_CLIENT_QUEUE requests; more are dropped unanswered) and hands the request task one
// answered request at a time, the clients taking turns; the request task puts it on the served
// link and awaits the module's answer (up to aSERVER_ANSWER_WAIT_MS per packet), and the broker
// routes the answer to the client that asked. So one client's unanswered requests delay another
// client by one answer wait at most, whatever their number. The request task gives exactly one
// reply (the answer packets, or "dropped") per answered request, and discards anything left on
// the link's incoming FIFO before it sends a request: a late answer never reaches the next
// client. Frames between the two tasks carry a leading kind byte, so a one-byte answer is never
// taken for a server command. The two tasks and the stream filter talk over in-process sockets
// that no other process can reach; clients reach only the router. Per client and direction at
// most a few dozen messages wait in the router: a client that never reads loses its own answers
// and stream batches, nobody else's.
//
// Clients may send packets only to a module address (even, non-zero) or the identify probe:
// other address bytes, the force-route command among them, can't be framed by the module or
// are the link's own, and are dropped. The packets of a multi-packet entity-interface set (full
// packets with more-follows set, sequence 0, 1, ...) are pooled per client and sent to the module
// back to back, at the client's turn, when the set is complete; the client gets one answer for
// the whole set. Pools that are not completed are freed after
// aSERVER_POOL_LIFE further entity-interface packets.
//
// Stream packets from the module are taken off the link by the server's user filter, batched (up
// to aSERVER_STREAM_BATCH bytes) and sent, at every heartbeat or when the batch is full, to every
// client that sent the stream-enable packet (command 93, option 0x81, data size 7). A subscriber
// that has gone is forgotten.
//
// Discovery: a local-only server (or one on a host without a usable interface) holds one of the
// 50 multicast slots on loopback and answers the multicast search with its AWEAVE specifier
// (advertising 127.0.0.1); any other server runs a beacon on its interface and, on hearing a
// searcher's service beacon, publishes its specifier for aSERVER_BEACON_BURST_MS. Until the model
// is set, no search is answered.
//
// Admission: a server that serves beyond loopback while server keys are set (aLinkKeys.h) speaks
// CURVE and serves only the clients whose public certificates are in the keys' allowed folder;
// without keys it serves anyone and says so once on standard error. Loopback serving is plain.
//
// Debug output uses area 0x4 (aDEBUG_SERVER).
//
// Threads: the broker and request tasks each run on their own thread and talk only through
// sockets; the stream filter runs on the link's input thread. The operations below may be called
// from any thread, but one server is created, started and destroyed by one owner (the link
// registry), and must be destroyed before its link.

#include <cstdint>

#include "aError.h"

struct aServer;
typedef aServer* aServerRef;

inline constexpr uint32_t aSERVER_ANSWER_WAIT_MS = 2000;
inline constexpr uint32_t aSERVER_STREAM_BATCH = 4096;
inline constexpr uint32_t aSERVER_POOL_LIFE = 2000;
inline constexpr uint32_t aSERVER_CLIENT_QUEUE = 128;  // requests waiting per client, at most
// A request still waiting for its turn after this long is dropped: its client, which waits at
// most 4 s for an answer, has given up on it (or has gone).
inline constexpr uint32_t aSERVER_REQUEST_LIFE_MS = 4000;
inline constexpr uint32_t aSERVER_BEACON_BURST_MS = 2000;

// Server commands from the request task to the broker.
inline constexpr uint8_t SERVER_CMD_DROPPED_PACKET = 0;
inline constexpr uint8_t SERVER_CMD_INCOMING_PACKETS = 1;

// What a server needs of the link it serves, handed over by the link's owner (the registry), so
// the server depends on the link engine alone.
struct aServerLink {
    uint32_t linkId = 0;        // the served link (aLink.h)
    uint32_t serialNumber = 0;  // the module's, advertised in discovery answers
};

// A server record for the link `served`, serving on `interfaceAddress` (IPv4, network byte order;
// 0 means 127.0.0.1). `localOnly` binds to the loopback interface only. Null when there is no
// link with a stream of that id (aLink_GetStatus says LINK_NO_STREAM) or memory runs out.
// Nothing runs until aServer_Start.
aServerRef aServer_Create(aServerLink served, uint32_t interfaceAddress, bool localOnly);

// Binds the router socket to an ephemeral port, starts the tasks and installs the stream filter
// as the link's user filter (packets already queued on the link are discarded). aErrParam for an
// invalid server; aErrBusy when already started; aErrResource when anything can't be made (the
// caller destroys the record).
aErr aServer_Start(aServerRef server);

// Removes the stream filter, stops the tasks, closes the sockets, frees the record and sets
// `*server` to null. aErrParam for a null pointer or an invalid server.
aErr aServer_Destroy(aServerRef* server);

// The TCP port of the router socket (0 before the start); the interface address (network order).
// aErrParam for an invalid server or a null output.
aErr aServer_GetPort(aServerRef server, uint16_t* port);
aErr aServer_GetInterface(aServerRef server, uint32_t* interfaceAddress);

// The served module's address and model (0 until set: no discovery answers meanwhile).
// aErrParam for an invalid server.
aErr aServer_SetModuleAddress(aServerRef server, uint8_t address);
aErr aServer_SetModel(aServerRef server, uint8_t model);

// Forgets every client waiting for an answer. aErrParam for an invalid server; aErrNotReady when
// it is not started.
aErr aServer_FlushFIFO(aServerRef server);
