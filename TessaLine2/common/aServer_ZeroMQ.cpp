#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "aDefs.h"
#include "aDiscovery.h"
#include "aDiscoveryInternal.h"
#include "aLink.h"
#include "aLinkKeysInternal.h"
#include "aLinkSpec.h"
#include "aMulticast.h"
#include "aPacket.h"
#include "aTime.h"
#include "aUEI.h"
#include "aZeroMQ.h"
#include "packetfifo.h"
#include "zBeaconInterface.h"

namespace {

constexpr uint16_t kServerCheck = 0x5E5E;
constexpr int kTaskWaitMs = 1000;
constexpr uint32_t kAnswerSliceMs = 100;  // the request task notices a stop this often
constexpr uint8_t kFlushSignal = 5;
constexpr size_t kBatchFlushAbove = aSERVER_STREAM_BATCH - aPACKET_MAX_WIRE - 1;  // 4065
constexpr int kMaxClientMessage = 4096;  // larger messages close the client's connection
constexpr int kClientHighWater = 64;     // messages queued per client and direction

// Stream enable, as a client sends it: command 93 with option 0x81 and a 32-bit key.
constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kStreamEnableSize = 7;

// The first byte of every frame on the request pair says what follows, so that no packet (a
// one-byte answer makes a three-byte packet frame) is ever read as a server command.
enum FrameKind : uint8_t {
    kRequestNoAnswer = 0x10,  // broker -> request task: a packet; nobody waits for its answer
    kRequestAnswer = 0x11,    // broker -> request task: a packet; its client is queued
    kReplyCommand = 0x20,     // request task -> broker: command, 16-bit count (big-endian)
    kReplyPacket = 0x21,      // request task -> broker: an answer packet
};

using Identity = std::string;  // a client's routing identity, as the router gives it

// One multi-packet entity-interface set being collected from one client.
struct Pool {
    Identity client;
    std::vector<std::vector<uint8_t>> packets;  // wire bytes, in sequence
    uint8_t lastSequence = 0;
    uint32_t life = aSERVER_POOL_LIFE;
};

// What one client asked for, as the module is to get it: one packet, or every packet of a
// multi-packet set, back to back. `answered`: the client waits for the answer to the last one.
struct Job {
    std::vector<std::vector<uint8_t>> packets;  // wire bytes
    bool answered = false;
    uint64_t queuedAt = 0;  // millisecond tick
};

std::vector<uint8_t> sWireOf(const aPacket* packet) {
    std::vector<uint8_t> bytes{packet->address, packet->dataSize};
    bytes.insert(bytes.end(), packet->data, packet->data + packet->dataSize);
    return bytes;
}

// A packet from its wire bytes; null unless they are exactly one packet (2 to 30 bytes, the
// length byte matching).
aPacket* sPacketOf(const uint8_t* bytes, size_t size) {
    if (size < 2 || size > aPACKET_MAX_WIRE || bytes[1] != size - 2) return nullptr;
    static const uint8_t kNone = 0;
    return aPacket_CreateWithData(bytes[0], bytes[1], bytes[1] ? bytes + 2 : &kNone);
}

// A full entity-interface packet with more-follows set: part of a set, answered only at its end.
bool sIsSetPart(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) &&
           aUEI_getBytesContinue(packet);
}

// Where a client may send a packet: a module (a non-zero even address) or the identify probe.
// Any other address byte can't be framed at the far end: a module reading it loses its step in
// the byte stream, with no way back, since the wire has no start marker.
bool sIsClientAddress(uint8_t address) {
    return (address != 0 && address % 2 == 0) || address == aLINK_PROBE_ADDRESS;
}

bool sNeedsAnswer(const aPacket* packet) {
    return packet->address != cmdFORCEROUTE && !sIsSetPart(packet);
}

void sPrintPacket(const aPacket* packet) {
    if (packet->dataSize < 2) {
        aDefs_Trace(aDEBUG_SERVER, "Weird Packet: Address: %d, Size: %d\n", packet->address,
                    packet->dataSize);
        return;
    }
    std::string text;
    char hex[8];
    for (uint8_t i = 0; i < packet->dataSize; ++i) {
        snprintf(hex, sizeof hex, "0x%X ", packet->data[i]);
        text += hex;
    }
    aDefs_Trace(aDEBUG_SERVER, "Address: %d, Size: %d Data: %s\n", packet->address,
                packet->dataSize, text.c_str());
}

bool sSend(zsock_t* socket, const void* bytes, size_t size, int flags = 0) {
    zframe_t* frame = zframe_new(bytes, size);
    if (!frame) return false;
    if (zframe_send(&frame, socket, flags | ZFRAME_DONTWAIT) == 0) return true;
    zframe_destroy(&frame);
    return false;
}

}  // namespace

struct aServer {
    std::atomic<uint16_t> checkValue{0};
    uint32_t linkId = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = true;
    uint32_t interfaceAddress = 0;
    uint32_t advertisedAddress = 0;
    uint16_t port = 0;
    bool started = false;
    std::atomic<bool> stopping{false};
    uint32_t serialNumber = 0;
    bool keyed = false;  // the router speaks CURVE and the authenticator runs for it

    // Discovery: a beacon actor (beacon mode, polled by the broker) or the multicast task.
    bool beaconMode = false;
    zactor_t* beacon = nullptr;
    zactor_t* multicast = nullptr;
    std::atomic<int> multicastSlot{-1};  // the slot the multicast task holds
    bool beaconPublishing = false;       // broker only
    uint64_t beaconStart = 0;            // broker only

    zsock_t* router = nullptr;          // broker
    zsock_t* requestBroker = nullptr;   // broker
    zsock_t* requestTask = nullptr;     // request task
    zsock_t* streamBroker = nullptr;    // broker
    zsock_t* streamLink = nullptr;      // the link's input thread (stream filter)
    zactor_t* broker = nullptr;
    zactor_t* request = nullptr;
    std::mutex control;  // sends on the broker's pipe

    // Stream batch: the link's input thread only.
    uint8_t batch[aSERVER_STREAM_BATCH];
    uint16_t batchFill = 0;

    // Broker task only. Requests wait in one queue per client and reach the request task one at
    // a time, taking turns between clients: see "Request scheduling" below.
    std::unordered_map<Identity, std::deque<Job>> waiting;
    std::deque<Identity> turns;  // clients with waiting requests, in the order they are served
    std::optional<Identity> inFlight;  // the client of the request the request task has
    bool inFlightForgotten = false;    // its answer goes nowhere (flushed)
    bool busy = false;                 // the request task has a request that is answered
    std::vector<Identity> subscribers;
    std::vector<Pool> pools;
    uint16_t expectedReplies = 0;
};

namespace {

bool sValid(const aServer* server) {
    return server && server->checkValue == kServerCheck;
}

// A field of a valid server into `*out`.
template <typename Field>
aErr sRead(const aServer* server, Field aServer::*field, Field* out) {
    if (!sValid(server) || !out) return aErrParam;
    *out = server->*field;
    return aErrNone;
}

// `value` into a field of a valid server (a plain or an atomic one).
template <typename Field, typename Value>
aErr sWrite(aServer* server, Field aServer::*field, Value value) {
    if (!sValid(server)) return aErrParam;
    server->*field = value;
    return aErrNone;
}

// --- Request task -----------------------------------------------------------------------------

// Replies to the request in flight as one message, so the broker gets the command and every
// answer packet together or not at all: the command frame, then one frame per answer packet.
void sReply(aServer* server, uint8_t command, const std::vector<aPacketPtr>& answers = {}) {
    const auto count = static_cast<uint16_t>(answers.size());
    std::vector<std::vector<uint8_t>> frames{
        {kReplyCommand, command, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)}};
    for (const aPacketPtr& reply : answers) {
        frames.push_back({kReplyPacket});
        std::vector<uint8_t> wire = sWireOf(reply.get());
        frames.back().insert(frames.back().end(), wire.begin(), wire.end());
    }
    // ZeroMQ takes the parts of a message whole or not at all, so only the first can fail.
    bool sent = true;
    for (size_t i = 0; i < frames.size() && sent; ++i) {
        sent = sSend(server->requestTask, frames[i].data(), frames[i].size(),
                     i + 1 < frames.size() ? ZFRAME_MORE : 0);
    }
    if (!sent) {
        aDefs_Trace(aDEBUG_SERVER, command == SERVER_CMD_DROPPED_PACKET
                                       ? "Failed to SEND SERVER_CMD_DROPPED_PACKET!\n"
                                       : "Failed to SEND SERVER_CMD_INCOMING_PACKETS\n");
    }
}

// Awaits one packet for up to aSERVER_ANSWER_WAIT_MS, in slices, so that a stop is noticed.
aPacket* sAwaitAnswer(aServer* server) {
    for (uint32_t waited = 0; waited < aSERVER_ANSWER_WAIT_MS && !server->stopping;
         waited += kAnswerSliceMs) {
        aPacket* packet = aLink_AwaitPacket(server->linkId, kAnswerSliceMs);
        if (packet) return packet;
    }
    return nullptr;
}

bool sAcceptAll(const aPacket*, void*) {
    return true;
}

// One request: put it on the link and, when its client is queued, reply with its answer
// packets or "dropped", exactly once.
void sHandleRequest(aServer* server, zframe_t* frame) {
    const uint8_t* bytes = zframe_data(frame);
    const size_t size = zframe_size(frame);
    const bool answer = size > 0 && bytes[0] == kRequestAnswer;
    aPacketPtr packet(size > 0 ? sPacketOf(bytes + 1, size - 1) : nullptr);
    if (!packet) {
        aDefs_Trace(aDEBUG_SERVER, "bad-packet\n");
        if (answer) sReply(server, SERVER_CMD_DROPPED_PACKET);
        return;
    }
    // Whatever is queued now came before this request and can't be its answer: a late answer to
    // an earlier, dropped request would otherwise go to this request's client.
    if (answer) aLink_DrainPackets(server->linkId, sAcceptAll, nullptr);
    aErr err = aLink_PutPacket(server->linkId, packet.get());
    if (err != aErrNone) {
        sPrintPacket(packet.get());
        aDefs_Trace(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", err);
        if (answer) sReply(server, SERVER_CMD_DROPPED_PACKET);
        return;
    }
    if (!answer) {
        aDefs_Trace(aDEBUG_SERVER, "don't wait on this packet\n");
        return;
    }
    std::vector<aPacketPtr> answers;
    while (answers.empty() || sIsSetPart(answers.back().get())) {
        aPacketPtr next(sAwaitAnswer(server));
        if (!next) break;
        answers.push_back(std::move(next));
    }
    if (answers.empty()) {
        sPrintPacket(packet.get());
        aDefs_Trace(aDEBUG_SERVER, "Failed to AWAIT packet\n");
        sReply(server, SERVER_CMD_DROPPED_PACKET);
        return;
    }
    sReply(server, SERVER_CMD_INCOMING_PACKETS, answers);
}

void sRequestTask(zsock_t* pipe, void* argument) {
    auto* server = static_cast<aServer*>(argument);
    zpoller_t* poller = zpoller_new(pipe, server->requestTask, nullptr);
    zsock_signal(pipe, 0);
    aDefs_Trace(aDEBUG_SERVER, "sync task start\n");
    while (poller) {
        void* which = zpoller_wait(poller, kTaskWaitMs);
        if (which == pipe || zpoller_terminated(poller)) break;
        if (which != server->requestTask) continue;
        zframe_t* frame = zframe_recv(server->requestTask);
        if (!frame) continue;
        sHandleRequest(server, frame);
        zframe_destroy(&frame);
    }
    zpoller_destroy(&poller);
    aDefs_Trace(aDEBUG_SERVER, "sync task exit\n");
}

// --- Discovery -------------------------------------------------------------------------------

// The discovery answer: the server's AWEAVE specifier, as it lies in memory. False while the
// model is not known: such a server answers no search.
bool sDiscoveryAnswer(const aServer* server, linkSpec* answer) {
    *answer = linkSpec{};
    const uint8_t model = server->model;
    if (model == 0) return false;
    answer->type = AWEAVE;
    answer->serialNumber = server->serialNumber;
    answer->model = model;
    answer->t.ip.ipAddress = server->advertisedAddress;
    answer->t.ip.ipPort = server->port;
    return true;
}

uint32_t sGroupAddress() {
    struct in_addr group;
    inet_pton(AF_INET, aDISCOVERY_SERVER_GROUP, &group);
    return group.s_addr;
}

// Takes the first free slot: a receiver on its request port (held for the server's life, so every
// server on a host has its own slot) and a sender to its reply port.
int sTakeSlot(aMulticastRef* receiver, aMulticastRef* sender) {
    const uint32_t group = sGroupAddress();
    for (unsigned slot = 0; slot < aDISCOVERY_SERVER_SLOTS; ++slot) {
        *receiver = aMulticast_Create(0, group, aDISCOVERY_SLOT_REQUEST_PORT + slot, false);
        if (!*receiver) continue;
        *sender = aMulticast_Create(0, group, aDISCOVERY_SLOT_REPLY_PORT + slot, true);
        if (*sender) return static_cast<int>(slot);
        aMulticast_Destroy(receiver);
    }
    return -1;
}

bool sIsRequestMagic(const uint8_t* bytes, int size) {
    return size == 4 && static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                              static_cast<uint32_t>(bytes[3]) << 24) ==
                            aDISCOVERY_SERVER_MAGIC;
}

void sMulticastTask(zsock_t* pipe, void* argument) {
    auto* server = static_cast<aServer*>(argument);
    aMulticastRef receiver = nullptr;
    aMulticastRef sender = nullptr;
    const int slot = sTakeSlot(&receiver, &sender);
    server->multicastSlot = slot;
    zsock_signal(pipe, 0);
    aDefs_Trace(aDEBUG_SERVER, "multicast task start\n");
    aDefs_Trace(aDEBUG_SERVER, "Discovery port offset: %d\n", slot);
    zpoller_t* poller = zpoller_new(pipe, nullptr);
    while (slot >= 0 && poller && !server->stopping) {
        uint8_t request[4];
        const int size = aMulticast_Receive(receiver, request, sizeof request);  // up to 1 s
        if (sIsRequestMagic(request, size)) {
            aDefs_Trace(aDEBUG_SERVER, "We got the multicast magic value\n");
            linkSpec answer;
            if (sDiscoveryAnswer(server, &answer)) {
                // From the slot's request port, which only this server holds: searchers take
                // no answer from anywhere else.
                const int sent = aMulticast_Reply(
                    receiver, static_cast<uint16_t>(aDISCOVERY_SLOT_REPLY_PORT + slot), &answer,
                    sizeof answer);
                aDefs_Trace(aDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
            } else {
                aDefs_Trace(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
            }
        } else if (size > 0) {
            aDefs_Trace(aDEBUG_SERVER, "We something else on multicast\n");
        }
        // The receive paces the loop; the pipe is only looked at.
        if (zpoller_wait(poller, 0) == pipe || zpoller_terminated(poller)) break;
    }
    zpoller_destroy(&poller);
    aMulticast_Destroy(&receiver);
    aMulticast_Destroy(&sender);
    aDefs_Trace(aDEBUG_SERVER, "multicast task exit\n");
}

// Lets the multicast task's receive go at once: a datagram to its own request port.
void sWakeMulticastTask(aServer* server) {
    const int slot = server->multicastSlot;
    if (slot < 0) return;
    aMulticastRef waker =
        aMulticast_Create(0, sGroupAddress(), aDISCOVERY_SLOT_REQUEST_PORT + slot, true);
    const uint8_t wake = 0;
    aMulticast_Send(waker, &wake, 1);
    aMulticast_Destroy(&waker);
}

// Beacon mode: a beacon actor on the serving interface, listening for searchers' service text.
bool sStartBeacon(aServer* server, const std::string& interfaceText) {
    if (!zBeaconInterface_setAndLock(interfaceText.c_str())) return false;
    server->beacon = zactor_new(zbeacon, nullptr);
    zBeaconInterface_unlock();
    aDefs_Trace(aDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n",
                interfaceText.c_str(), server->beacon != nullptr);
    if (!server->beacon) return false;
    zsock_send(server->beacon, "si", "CONFIGURE", static_cast<int>(aDISCOVERY_BEACON_PORT));
    char* hostname = zstr_recv(server->beacon);
    aDefs_Trace(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n",
                hostname ? hostname : "", aDISCOVERY_BEACON_PORT);
    struct in_addr host{};
    const bool usable = hostname && *hostname && inet_pton(AF_INET, hostname, &host) == 1;
    zstr_free(&hostname);
    if (!usable) return false;
    zsock_send(server->beacon, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_SERVICE,
               static_cast<size_t>(aDISCOVERY_BEACON_SERVICE_SIZE));
    zsock_set_rcvtimeo(server->beacon, static_cast<int>(aDISCOVERY_BEACON_WAIT_MS));
    server->advertisedAddress = host.s_addr;
    server->beaconMode = true;
    return true;
}

// Discovery set-up: beacon mode on a real interface unless the server is local only (or the host
// has no interface), else the multicast task on loopback.
bool sConfigureDiscovery(aServer* server) {
    uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
    const int count = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
    aDefs_Trace(aDEBUG_DISCOVERY, "_configureInterface found count: %d\n", count);
    if (!server->localOnly && count > 0) {
        if (server->interfaceAddress == htonl(INADDR_LOOPBACK)) {
            server->interfaceAddress = interfaces[0];
        }
        char text[INET_ADDRSTRLEN + 1];
        aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text);
        return sStartBeacon(server, text);
    }
    server->advertisedAddress = htonl(INADDR_LOOPBACK);
    server->beaconMode = false;
    return true;
}

// The multicast task, once the port it announces is known.
bool sStartMulticast(aServer* server) {
    if (server->beaconMode) return true;
    server->multicast = zactor_new(sMulticastTask, server);
    return server->multicast != nullptr;
}

// A beacon heard by the broker: a searcher's service text starts a 2-second answer burst.
void sOnBeacon(aServer* server) {
    char* sender = zstr_recv(server->beacon);
    zframe_t* content = sender ? zframe_recv(server->beacon) : nullptr;
    linkSpec answer;
    if (!sDiscoveryAnswer(server, &answer)) {
        aDefs_Trace(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
    } else if (content && zframe_size(content) >= aDISCOVERY_BEACON_SERVICE_SIZE &&
               memcmp(zframe_data(content), aDISCOVERY_BEACON_SERVICE,
                      aDISCOVERY_BEACON_SERVICE_SIZE) == 0 &&
               !server->beaconPublishing) {
        zsock_send(server->beacon, "sbi", "PUBLISH", &answer, sizeof answer,
                   static_cast<int>(aDISCOVERY_BEACON_INTERVAL_MS));
        server->beaconStart = aTime_GetMSTicks();
        server->beaconPublishing = true;
    }
    zframe_destroy(&content);
    zstr_free(&sender);
}

// The broker's next wait: while a burst runs, no longer than until it is due to end, so that it
// ends on time and not up to a whole wait later.
int sBrokerWaitMs(const aServer* server) {
    if (!server->beaconPublishing) return kTaskWaitMs;
    const uint64_t end = server->beaconStart + aSERVER_BEACON_BURST_MS + 1;
    const uint64_t now = aTime_GetMSTicks();
    return now >= end ? 1 : static_cast<int>(std::min<uint64_t>(end - now, kTaskWaitMs));
}

void sSilenceBeaconWhenDue(aServer* server) {
    if (!server->beaconPublishing ||
        aTime_GetMSTicks() - server->beaconStart <= aSERVER_BEACON_BURST_MS) {
        return;
    }
    zstr_send(server->beacon, "SILENCE");
    server->beaconPublishing = false;
    aDefs_Trace(aDEBUG_SERVER, "Beacon silenced\n");
}

// --- Broker task ------------------------------------------------------------------------------

// Sends (identity, bytes) through the router. False when it could not be sent; `gone` is set
// when the client is no longer connected.
bool sSendToClient(aServer* server, const Identity& client, const void* bytes, size_t size,
                   bool* gone = nullptr) {
    if (!sSend(server->router, client.data(), client.size(), ZFRAME_MORE)) {
        if (gone) *gone = zmq_errno() == EHOSTUNREACH;
        return false;
    }
    return sSend(server->router, bytes, size);
}

// --- Request scheduling ---------------------------------------------------------------------
//
// Each client's requests wait in a queue of their own (at most aSERVER_CLIENT_QUEUE; more are
// dropped unanswered, so a flood costs only its sender). The request task gets one answered
// request at a time; when it has replied, the next client in turn gets its oldest request served.
// So a client waits for at most one request of every other client with requests waiting, however
// many each has queued, and a request the module never answers costs one answer wait only.
// Requests that need no answer go out at their client's turn too, without holding the turns up.

// Hands one packet to the request task; `answer` when a client waits for its answer.
bool sForward(aServer* server, const std::vector<uint8_t>& wire, bool answer) {
    std::vector<uint8_t> out{answer ? kRequestAnswer : kRequestNoAnswer};
    out.insert(out.end(), wire.begin(), wire.end());
    return sSend(server->requestBroker, out.data(), out.size());
}

// Hands a job to the request task, its packets back to back. True when the task is now busy with
// an answered request (nothing more is handed over until it replies).
bool sStartJob(aServer* server, const Identity& client, const Job& job) {
    bool sent = true;
    for (size_t i = 0; i < job.packets.size() && sent; ++i) {
        const bool last = i + 1 == job.packets.size();
        if (job.packets.size() > 1) aDefs_Trace(aDEBUG_SERVER, "Pool Packet: %zu\n", i);
        sent = sForward(server, job.packets[i], last && job.answered);
    }
    if (!sent) {
        aDefs_Trace(aDEBUG_SERVER, job.packets.size() > 1 ? "Failed to send setUEIBytes!\n"
                                                          : "Failed to send packet out!\n");
        return false;
    }
    if (!job.answered) return false;
    server->inFlight = client;
    server->inFlightForgotten = false;
    server->busy = true;
    return true;
}

// While the request task is free: serve the next client in turn, its oldest job first. A client
// whose answered request is in flight takes its next turn only once that request is done, behind
// every client that came meanwhile: so nobody waits for two of its requests in a row.
void sServeNext(aServer* server) {
    while (!server->busy && !server->turns.empty()) {
        const Identity client = std::move(server->turns.front());
        server->turns.pop_front();
        auto waiting = server->waiting.find(client);
        if (waiting == server->waiting.end()) continue;
        const Job job = std::move(waiting->second.front());
        waiting->second.pop_front();
        const bool more = !waiting->second.empty();
        if (!more) server->waiting.erase(waiting);
        const bool stale = aTime_GetMSTicks() - job.queuedAt > aSERVER_REQUEST_LIFE_MS;
        if (stale) aDefs_Trace(aDEBUG_SERVER, "request waited too long, dropped\n");
        const bool answered = !stale && sStartJob(server, client, job);
        if (more && !answered) server->turns.push_back(client);
    }
}

void sQueueJob(aServer* server, const Identity& client, Job job) {
    auto [waiting, added] = server->waiting.try_emplace(client);
    if (waiting->second.size() >= aSERVER_CLIENT_QUEUE) {
        aDefs_Trace(aDEBUG_SERVER, "client queue full, request dropped\n");
        return;
    }
    job.queuedAt = aTime_GetMSTicks();
    waiting->second.push_back(std::move(job));
    if (added && server->inFlight != client) server->turns.push_back(client);
    sServeNext(server);
}

// One answer packet from the request task, to the client in flight.
void sSendAnswer(aServer* server, zframe_t* packet) {
    aDefs_Trace(aDEBUG_SERVER, "Processing PACKET\n");
    if (server->expectedReplies > 0) {
        --server->expectedReplies;
    } else {
        aDefs_Trace(aDEBUG_SERVER, "Error, sending more packets then expected\n");
        return;
    }
    if (server->inFlightForgotten || zframe_size(packet) < 2 ||
        zframe_data(packet)[0] != kReplyPacket) {
        return;
    }
    if (!sSendToClient(server, *server->inFlight, zframe_data(packet) + 1,
                       zframe_size(packet) - 1)) {
        aDefs_Trace(aDEBUG_SERVER, "Failed to SENDY-SEND!\n");
    }
}

// The request task has replied to the request in flight: its client goes to the back of the
// turns (when it has more waiting), and the next client in turn is served.
void sFinishJob(aServer* server) {
    if (server->inFlight && server->waiting.count(*server->inFlight)) {
        server->turns.push_back(*server->inFlight);
    }
    server->busy = false;
    server->inFlight.reset();
    server->expectedReplies = 0;
    sServeNext(server);
}

void sForwardRequest(aServer* server, const Identity& client, const aPacket* packet) {
    sQueueJob(server, client, Job{{sWireOf(packet)}, sNeedsAnswer(packet), 0});
}

// Multi-packet set pooling. True when the packet was taken (pooled, sent as part of a complete
// set, or dropped as out of sequence); false when it is to be forwarded on its own.
bool sHandleSetUEIBytes(aServer* server, const Identity& client, const aPacket* packet) {
    if (!aUEI_isUEIPayload(packet)) return false;
    auto& pools = server->pools;
    pools.erase(std::remove_if(pools.begin(), pools.end(),
                               [](Pool& pool) {
                                   if (pool.life == 0) {
                                       aDefs_Trace(aDEBUG_SERVER,
                                                   "setUEIBytes is stale, destroying\n");
                                       return true;
                                   }
                                   --pool.life;
                                   return false;
                               }),
                pools.end());

    auto pool = std::find_if(pools.begin(), pools.end(),
                             [&](const Pool& p) { return p.client == client; });
    const uint8_t sequence = aUEI_getBytesSequence(packet);
    if (pool == pools.end()) {
        if (packet->dataSize != aPACKET_MAX_DATA || !sIsSetPart(packet) || sequence != 0) {
            return false;
        }
        pools.push_back(Pool{client, {sWireOf(packet)}, 0, aSERVER_POOL_LIFE});
        aDefs_Trace(aDEBUG_SERVER, "UEIBytes\n");
        return true;
    }
    if (sequence != static_cast<uint8_t>(pool->lastSequence + 1)) {
        aDefs_Trace(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
        return true;
    }
    pool->packets.push_back(sWireOf(packet));
    if (sIsSetPart(packet)) {
        pool->lastSequence = sequence;
        return true;
    }
    // The set is complete: the module gets every packet back to back, and the client one answer.
    Job job{std::move(pool->packets), true, 0};
    pools.erase(pool);
    sQueueJob(server, client, std::move(job));
    return true;
}

void sAddSubscriber(aServer* server, const Identity& client, const aPacket* packet) {
    if (packet->data[1] != kStreamEnableOption) {
        aDefs_Trace(aDEBUG_SERVER, "unknown stream enable: %d\n", packet->data[1]);
        return;
    }
    auto& subscribers = server->subscribers;
    if (std::find(subscribers.begin(), subscribers.end(), client) != subscribers.end()) return;
    subscribers.push_back(client);
    aDefs_Trace(aDEBUG_SERVER, "Added stream entry\n");
}

void sOnClientMessage(aServer* server) {
    zmsg_t* message = zmsg_recv(server->router);
    if (!message) return;
    // A client message is its identity and one packet frame; anything else is dropped.
    zframe_t* identityFrame = zmsg_first(message);
    zframe_t* packetFrame = zmsg_next(message);
    aPacketPtr packet;
    if (zmsg_size(message) == 2) packet.reset(sPacketOf(zframe_data(packetFrame), zframe_size(packetFrame)));
    if (!packet) {
        aDefs_Trace(aDEBUG_SERVER, "Bad content packet: dSize: %zu\n",
                    packetFrame ? zframe_size(packetFrame) : 0);
        zmsg_destroy(&message);
        return;
    }
    const Identity client(reinterpret_cast<const char*>(zframe_data(identityFrame)),
                          zframe_size(identityFrame));
    zmsg_destroy(&message);

    if (packet->address == cmdFORCEROUTE) {
        aDefs_Trace(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
        return;
    }
    if (!sIsClientAddress(packet->address)) {
        aDefs_Trace(aDEBUG_SERVER, "Refusing packet to address %d\n", packet->address);
        return;
    }
    if (packet->dataSize == kStreamEnableSize && packet->data[0] == kStreamCommand) {
        sAddSubscriber(server, client, packet.get());
    }
    if (sHandleSetUEIBytes(server, client, packet.get())) return;
    sForwardRequest(server, client, packet.get());
}

// The request task's reply to the request in flight: one message, the command frame and then
// the answer packets, if any. The answers go to the client that asked, unless it was forgotten.
void sOnReply(aServer* server) {
    zmsg_t* message = zmsg_recv(server->requestBroker);
    if (!message) return;
    zframe_t* command = zmsg_first(message);
    const uint8_t* bytes = zframe_data(command);
    if (!server->busy) {
        aDefs_Trace(aDEBUG_SERVER, "no id to pop\n");
    } else if (zframe_size(command) == 4 && bytes[0] == kReplyCommand) {
        const uint16_t count = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
        if (bytes[1] == SERVER_CMD_DROPPED_PACKET) {
            aDefs_Trace(aDEBUG_SERVER, "dropping id: fifo size: %zu\n", server->turns.size());
        } else if (bytes[1] == SERVER_CMD_INCOMING_PACKETS) {
            aDefs_Trace(aDEBUG_SERVER, "Num packets coming: %d\n", count);
            server->expectedReplies = count;
            for (zframe_t* packet = zmsg_next(message); packet; packet = zmsg_next(message)) {
                sSendAnswer(server, packet);
            }
        } else {
            aDefs_Trace(aDEBUG_SERVER, "Unknown Server cmd: %d\n", bytes[1]);
        }
    }
    zmsg_destroy(&message);
    if (server->busy) sFinishJob(server);
}

void sOnStreamBatch(aServer* server) {
    zframe_t* frame = zframe_recv(server->streamBroker);
    if (!frame) return;
    auto& subscribers = server->subscribers;
    for (auto it = subscribers.begin(); it != subscribers.end();) {
        bool gone = false;
        if (!sSendToClient(server, *it, zframe_data(frame), zframe_size(frame), &gone)) {
            aDefs_Trace(aDEBUG_SERVER, "failed to send id\n");
            // A client that has disconnected never comes back under the same identity.
            if (gone) {
                it = subscribers.erase(it);
                continue;
            }
        }
        ++it;
    }
    zframe_destroy(&frame);
}

// Every client waiting for an answer is forgotten: its requests not yet served are dropped, and
// the answer to the request in flight, when it comes, goes nowhere.
void sForgetWaitingClients(aServer* server) {
    server->waiting.clear();
    server->turns.clear();
    server->inFlightForgotten = true;
}

// True when the task is to end.
bool sOnControl(aServer* server, zsock_t* pipe) {
    zmsg_t* message = zmsg_recv(pipe);
    if (!message) return true;
    const bool flush = zmsg_signal(message) == kFlushSignal;
    zmsg_destroy(&message);
    if (!flush) {
        aDefs_Trace(aDEBUG_SERVER, "pre exit 1\n");
        return true;
    }
    aDefs_Trace(aDEBUG_SERVER, "Flushing FIFO\n");
    sForgetWaitingClients(server);
    return false;
}

void sBrokerTask(zsock_t* pipe, void* argument) {
    auto* server = static_cast<aServer*>(argument);
    // The poller answers with the first ready socket in this order: replies and stream batches
    // come first, so clients flooding the router can't hold up the answers of others.
    zpoller_t* poller = zpoller_new(pipe, server->requestBroker, server->streamBroker, nullptr);
    if (poller && server->beacon) zpoller_add(poller, server->beacon);
    if (poller) zpoller_add(poller, server->router);
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = zpoller_wait(poller, sBrokerWaitMs(server));
        if (zpoller_terminated(poller)) {
            aDefs_Trace(aDEBUG_SERVER, "pre exit 2\n");
            break;
        }
        if (which == pipe) {
            if (sOnControl(server, pipe)) break;
        } else if (which == server->router) {
            sOnClientMessage(server);
        } else if (which == server->requestBroker) {
            sOnReply(server);
        } else if (which == server->streamBroker) {
            sOnStreamBatch(server);
        } else if (server->beacon && which == server->beacon) {
            sOnBeacon(server);
        }
        if (server->beacon) sSilenceBeaconWhenDue(server);
    }
    zpoller_destroy(&poller);
    sForgetWaitingClients(server);
    server->subscribers.clear();
    aDefs_Trace(aDEBUG_SERVER, "broker task exit\n");
}

// --- Stream filter (the link's input thread) --------------------------------------------------

void sFlushBatch(aServer* server) {
    if (server->batchFill == 0) return;
    if (!sSend(server->streamLink, server->batch, server->batchFill)) {
        aDefs_Trace(aDEBUG_SERVER, "Failed to send stream batch\n");
    }
    server->batchFill = 0;
}

bool sStreamFilter(const aPacket* packet, void* reference) {
    auto* server = static_cast<aServer*>(reference);
    const bool stream = aUEI_isStreamPacket(packet);
    if (stream) {
        const size_t wire = 2u + packet->dataSize;
        if (server->batchFill + wire > aSERVER_STREAM_BATCH) sFlushBatch(server);
        uint8_t* at = server->batch + server->batchFill;
        at[0] = packet->address;
        at[1] = packet->dataSize;
        std::copy(packet->data, packet->data + packet->dataSize, at + 2);
        server->batchFill = static_cast<uint16_t>(server->batchFill + wire);
    }
    const bool heartbeat = packet->dataSize == 2 && packet->data[0] == aLINK_HEARTBEAT_COMMAND;
    if (heartbeat || server->batchFill > kBatchFlushAbove) sFlushBatch(server);
    return stream;
}

// --- Start-up ---------------------------------------------------------------------------------

// A pair of dealers inside this process (`bound`, and `connected` to it) on an endpoint of its
// own. In-process sockets can't be reached by any other process, and cost less than a loopback
// connection. Endpoint names are never reused: a closed socket's endpoint is released in the
// background, after its close returns.
bool sMakePair(const char* role, zsock_t** bound, zsock_t** connected) {
    static std::atomic<uint64_t> pairs{0};
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (!*bound || !*connected) return false;
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "inproc://tessaline-server-%llu-%s",
             static_cast<unsigned long long>(++pairs), role);
    return zsock_bind(*bound, "%s", endpoint) == 0 && zsock_connect(*connected, "%s", endpoint) == 0;
}

std::string sAddressText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {0};
    struct in_addr in;
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

bool sBindRouter(aServer* server) {
    server->router = zsock_new(ZMQ_ROUTER);
    if (!server->router) return false;
    // Sends to a client that has gone fail (and tell so) instead of vanishing silently.
    zsock_set_router_mandatory(server->router, 1);
    zsock_set_maxmsgsize(server->router, kMaxClientMessage);
    // Per client, at most this many messages wait in either direction: a client that floods
    // requests is held back by its own connection, and one that never reads loses its own
    // answers and stream batches (sends to it fail) while the others' go on.
    zsock_set_rcvhwm(server->router, kClientHighWater);
    zsock_set_sndhwm(server->router, kClientHighWater);
    const std::string text =
        server->localOnly ? std::string("127.0.0.1") : sAddressText(server->interfaceAddress);
    const bool beyondLoopback =
        !server->localOnly && (ntohl(server->interfaceAddress) >> 24) != IN_LOOPBACKNET;
    if (!aLinkKeys_SecureServer(server->router, beyondLoopback, text.c_str(), &server->keyed))
        return false;
    const int port = zsock_bind(server->router, "tcp://%s:*", text.c_str());
    aDefs_Trace(aDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, text.c_str());
    if (port <= 0) return false;
    server->port = static_cast<uint16_t>(port);
    return true;
}

// Signals the broker task; false when it is not running.
bool sSignalBroker(aServer* server, uint8_t status) {
    std::lock_guard<std::mutex> guard(server->control);
    if (!server->broker) return false;
    return zsock_signal(zactor_sock(server->broker), status) == 0;
}

void sStopTasks(aServer* server) {
    server->stopping = true;
    std::lock_guard<std::mutex> guard(server->control);
    zactor_destroy(&server->request);  // signals the task and waits for it to end
    zactor_destroy(&server->broker);
    if (server->multicast) {
        sWakeMulticastTask(server);
        zactor_destroy(&server->multicast);
    }
    zactor_destroy(&server->beacon);
}

}  // namespace

aServerRef aServer_Create(aServerLink served, uint32_t interfaceAddress, bool localOnly) {
    if (aLink_GetStatus(served.linkId) == LINK_NO_STREAM) {
        aDefs_Trace(aDEBUG_SERVER, "Could not find device Item\n");
        return nullptr;
    }
    auto* server = new (std::nothrow) aServer;
    if (!server) return nullptr;
    server->checkValue = kServerCheck;
    server->linkId = served.linkId;
    server->serialNumber = served.serialNumber;
    server->localOnly = localOnly;
    server->interfaceAddress = interfaceAddress ? interfaceAddress : htonl(INADDR_LOOPBACK);
    server->advertisedAddress = htonl(INADDR_LOOPBACK);
    return server;
}

aErr aServer_Start(aServerRef server) {
    if (!sValid(server)) return aErrParam;
    if (server->started) return aErrBusy;
    aDefs_Trace(aDEBUG_SERVER, "_initServer:\n");
    aZeroMQ_LeaveSignalsAlone();
    server->started = true;
    server->expectedReplies = 0;
    const bool made = sConfigureDiscovery(server) && sBindRouter(server) &&
                      sMakePair("stream", &server->streamBroker, &server->streamLink) &&
                      sMakePair("request", &server->requestBroker, &server->requestTask) &&
                      (server->broker = zactor_new(sBrokerTask, server)) != nullptr &&
                      (server->request = zactor_new(sRequestTask, server)) != nullptr &&
                      sStartMulticast(server);
    if (!made) {
        aDefs_Trace(aDEBUG_SERVER, "Could not find open port\n");
        return aErrResource;
    }
    if (aLink_InstallUserPacketFilter(server->linkId, sStreamFilter, server) != aErrNone) {
        return aErrResource;
    }
    aLink_DrainPackets(server->linkId, sAcceptAll, nullptr);
    return aErrNone;
}

aErr aServer_Destroy(aServerRef* reference) {
    if (!reference || !sValid(*reference)) return aErrParam;
    aServer* server = *reference;
    *reference = nullptr;
    aDefs_Trace(aDEBUG_SERVER, "PIPE! - Task\n");
    // Stopping first: once the filter is gone, a stream packet lands on the link's queue, and the
    // request task must not take it for an answer.
    server->stopping = true;
    // Waits for a filter call in progress: afterwards the input thread never touches the server.
    aLink_InstallUserPacketFilter(server->linkId, nullptr, nullptr);
    sStopTasks(server);
    zsock_destroy(&server->router);
    zsock_destroy(&server->requestBroker);
    zsock_destroy(&server->requestTask);
    zsock_destroy(&server->streamBroker);
    zsock_destroy(&server->streamLink);
    if (server->keyed) aLinkKeys_ReleaseServer();
    server->pools.clear();
    server->checkValue = 0;
    delete server;
    aDefs_Trace(aDEBUG_SERVER, "server task exit\n");
    return aErrNone;
}

aErr aServer_GetPort(aServerRef server, uint16_t* port) {
    return sRead(server, &aServer::port, port);
}

aErr aServer_GetInterface(aServerRef server, uint32_t* interfaceAddress) {
    return sRead(server, &aServer::interfaceAddress, interfaceAddress);
}

aErr aServer_SetModuleAddress(aServerRef server, uint8_t address) {
    return sWrite(server, &aServer::moduleAddress, address);
}

aErr aServer_SetModel(aServerRef server, uint8_t model) {
    return sWrite(server, &aServer::model, model);
}

aErr aServer_FlushFIFO(aServerRef server) {
    aDefs_Trace(aDEBUG_SERVER, "aServer_FlushFIFO\n");
    if (!sValid(server)) return aErrParam;
    return sSignalBroker(server, kFlushSignal) ? aErrNone : aErrNotReady;
}
