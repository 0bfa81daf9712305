/*
 * Wraps one IPv4 UDP multicast socket as either a sender or a receiver, recognised by a check
 * value stored in the record. aMulticast_Create first resolves three addresses (the group, a bind
 * address and the interface), then opens the socket and applies its options one after another,
 * stopping at the first failure. On failure it destroys the partly built endpoint and keeps errno.
 * Senders send to the group with aMulticast_Send. Receivers wait with aMulticast_ReceiveFrom and
 * answer with aMulticast_Reply. Each call rejects the other kind of endpoint with
 * aMULTICAST_WRONG_KIND, and aMulticast_Destroy releases everything the record holds.
 */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "aDefs.h"

namespace {

// Marks a live endpoint; sIsValid compares against it, and Destroy clears it before freeing the
// record.
constexpr uint16_t kMulticastCheck = 0x3C1A;
// A time-to-live of 1 keeps datagrams from being forwarded by routers beyond the local network.
constexpr int kTimeToLive = 1;
constexpr size_t kAddressTextSize = INET_ADDRSTRLEN;
// Holds the decimal port: at most five digits plus the terminator.
constexpr size_t kPortTextSize = 8;

}  // namespace

// Creation fills these fields in order. Destroy frees or closes only the fields that were set,
// which is why each starts out null or -1.
struct aMulticast {
    uint16_t check = 0;
    int socket = -1;
    addrinfo* group = nullptr;       // the group and port datagrams go to
    addrinfo* bindAddress = nullptr;  // receivers: every local address and the port
    addrinfo* interface = nullptr;    // the interface the group is joined on
    bool sender = false;
};

namespace {

// A null pointer fails this test, and so does a record whose check was cleared or never set.
bool sIsValid(const aMulticast* endpoint) {
    return endpoint && endpoint->check == kMulticastCheck;
}

void sTrace(const char* format, int value) {
    aDefs_Trace(aDEBUG_MULTICAST, format, value);
}

// Resolves `host` (numeric; null: every local address) and `port` for an IPv4 UDP socket. The
// group and the interface are IPv4 addresses, so the bind address is resolved for IPv4 too: a
// passive IPv6 address would not bind the IPv4 socket.
addrinfo* sResolve(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (host ? 0 : AI_PASSIVE);
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &result);
    if (rc != 0) {
        aDefs_Trace(aDEBUG_MULTICAST, "Invalid address %s, getaddrinfo failed: %d\n",
                    host ? host : "(any)", rc);
        return nullptr;
    }
    return result;
}

// Only valid for an IPv4 list; every list here is resolved with AF_INET, so ai_addr is a
// sockaddr_in.
in_addr sAddressOf(const addrinfo* info) {
    return reinterpret_cast<const sockaddr_in*>(info->ai_addr)->sin_addr;
}

bool sIsLoopback(in_addr address) {
    return (ntohl(address.s_addr) >> 24) == IN_LOOPBACKNET;
}

// A monotonic clock keeps receive deadlines unaffected by wall-clock changes. For example, 2 s and
// 500,000,000 ns gives 2500 ms.
int64_t sNowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The option setters: each accepts IPv4 only and reports what failed.
bool sIsIPv4(const addrinfo* info, const char* refusal) {
    if (info->ai_family == AF_INET) return true;
    aDefs_Trace(aDEBUG_MULTICAST, "%s\n", refusal);
    return false;
}

// Sets one option of the endpoint's socket; on failure traces `failure` with errno.
bool sSetOption(const aMulticast* endpoint, int level, int name, const void* value, socklen_t size,
                const char* failure) {
    if (setsockopt(endpoint->socket, level, name, value, size) == 0) return true;
    sTrace(failure, errno);
    return false;
}

bool sJoinGroup(const aMulticast* endpoint) {
    if (!sIsIPv4(endpoint->group, "Attempting to join multicast group for invalid address family!"))
        return false;
    ip_mreq request{};
    request.imr_multiaddr = sAddressOf(endpoint->group);
    // The group is joined only on the given interface, which is loopback when the caller passed 0.
    request.imr_interface = sAddressOf(endpoint->interface);
    return sSetOption(endpoint, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request,
                      "JoinMulticastGroup: setsockopt failed with error code %d\n");
}

bool sSetSendInterface(const aMulticast* endpoint) {
    if (!sIsIPv4(endpoint->interface,
                 "Attempting to set sent interface for invalid address family!"))
        return false;
    const in_addr address = sAddressOf(endpoint->interface);
    return sSetOption(endpoint, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address,
                      "Failed to set send interface. error code %d\n");
}

bool sSetTimeToLive(const aMulticast* endpoint) {
    if (!sIsIPv4(endpoint->group, "Attempting to set TTL for invalid address family!"))
        return false;
    return sSetOption(endpoint, IPPROTO_IP, IP_MULTICAST_TTL, &kTimeToLive, sizeof kTimeToLive,
                      "SetMulticastTtl: setsockopt() failed with error code %d\n");
}

bool sSetReceiveTimeout(const aMulticast* endpoint) {
    if (!sIsIPv4(endpoint->group, "Attempting to set Timeout for invalid address family!"))
        return false;
    timeval timeout{};
    timeout.tv_sec = aMULTICAST_RECEIVE_TIMEOUT_MS / 1000;
    // Splits the millisecond constant for timeval. A value of 1500 would give tv_sec 1 and tv_usec
    // 500000.
    timeout.tv_usec = (aMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000;
    return sSetOption(endpoint, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout,
                      "SetReceivTimeout: setsockopt() failed with error code %d\n");
}

// Without this, Linux hands a receiver the datagrams of every group any socket of the host joined
// on any interface.
bool sOnlyOwnGroups(const aMulticast* endpoint) {
    // Senders skip this because they never receive, so the option matters only for group filtering
    // on receive.
    if (endpoint->sender) return true;
    const int off = 0;
    return sSetOption(endpoint, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off,
                      "IP_MULTICAST_ALL: setsockopt() failed with error code %d\n");
}

bool sSetLoopback(const aMulticast* endpoint) {
    if (!sIsIPv4(endpoint->group,
                 "Attempting to set multicast loopback for invalid address family!"))
        return false;
    const int on = 1;
    return sSetOption(endpoint, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on,
                      "SetMulticastLoopBack: setsockopt() failed with error code %d\n");
}

// Resolves the three addresses of the endpoint. False (traced) when one does not resolve.
bool sResolveAddresses(aMulticast* endpoint, uint32_t interfaceAddress, uint32_t group,
                       uint16_t port) {
    char groupText[kAddressTextSize] = {};
    char interfaceText[kAddressTextSize] = {};
    char portText[kPortTextSize] = {};
    // inet_ntop reads the raw bytes, so the group and interface are expected in network byte
    // order, while the port is printed from host order.
    inet_ntop(AF_INET, &group, groupText, sizeof groupText);
    inet_ntop(AF_INET, &interfaceAddress, interfaceText, sizeof interfaceText);
    snprintf(portText, sizeof portText, "%u", port);

    endpoint->group = sResolve(groupText, portText);
    if (!endpoint->group) {
        aDefs_Trace(aDEBUG_MULTICAST, "Unable to convert multicast address '%s - port: %s': Error %d\n",
                    groupText, portText, errno);
        return false;
    }
    // A receiver bound to the group address gets nothing sent to one of the host's addresses.
    endpoint->bindAddress = endpoint->sender ? sResolve(interfaceText, "0")
                                             : sResolve(groupText, portText);
    if (!endpoint->bindAddress) {
        aDefs_Trace(aDEBUG_MULTICAST, "Unable to convert bind address '%s': Error %d\n",
                    interfaceText, errno);
        return false;
    }
    // Port "0" because only the interface's address is used, for the join and for the send
    // interface.
    endpoint->interface = sResolve(interfaceText, "0");
    if (!endpoint->interface) {
        aDefs_Trace(aDEBUG_MULTICAST, "Unable to convert interface address '%s': Error %d\n",
                    interfaceText, errno);
        return false;
    }
    return true;
}

// Creates the socket (reuse off) and binds a receiver. False (traced) on failure.
bool sOpenSocket(aMulticast* endpoint) {
    // The family always comes out as AF_INET, because the group was resolved with IPv4 hints.
    endpoint->socket = socket(endpoint->group->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (endpoint->socket < 0) {
        sTrace("socket() failed with with error code %d\n", errno);
        return false;
    }
    const int off = 0;
    // Turning reuse off means a second receiver on the same port fails to bind with EADDRINUSE.
    // That lets a caller probe whether a port is held.
    if (setsockopt(endpoint->socket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
        sTrace("Failed to set reuse %d\n", errno);
        return false;
    }
    if (endpoint->sender) return true;
    if (bind(endpoint->socket, endpoint->bindAddress->ai_addr, endpoint->bindAddress->ai_addrlen) ==
        0)
        return true;
    // A held port is the expected answer of a slot probe, not a fault.
    if (errno != EADDRINUSE) sTrace("bind() failed with error code %d\n", errno);
    return false;
}

}  // namespace

aMulticastRef aMulticast_Create(uint32_t interfaceAddress, uint32_t group, uint16_t port,
                                bool sender) {
    auto* endpoint = new (std::nothrow) aMulticast;
    if (!endpoint) return nullptr;
    endpoint->check = kMulticastCheck;
    endpoint->sender = sender;
    // Zero selects the loopback interface, converted to network byte order like every other
    // address here.
    if (interfaceAddress == 0) interfaceAddress = htonl(INADDR_LOOPBACK);
    // The order is required: options need an open socket, and the socket needs the resolved group
    // family. The && chain stops at the first step that fails, leaving errno from that step.
    const bool ready = sResolveAddresses(endpoint, interfaceAddress, group, port) &&
                       sOpenSocket(endpoint) && sJoinGroup(endpoint) &&
                       sSetSendInterface(endpoint) && sSetTimeToLive(endpoint) &&
                       sSetReceiveTimeout(endpoint) && sSetLoopback(endpoint) &&
                       sOnlyOwnGroups(endpoint);
    if (!ready) {
        const int failure = errno;  // tells the caller why, e.g. EADDRINUSE for a held port
        // Destroy closes the socket and frees memory, either of which may overwrite errno; that is
        // why the value was saved first.
        aMulticast_Destroy(&endpoint);
        errno = failure;
    }
    // Null on failure, because Destroy clears the pointer it is given.
    return endpoint;
}

int aMulticast_Send(aMulticastRef endpoint, const void* data, uint32_t length) {
    if (!sIsValid(endpoint)) return aMULTICAST_NO_ENDPOINT;
    if (!endpoint->sender) return aMULTICAST_WRONG_KIND;
    // A null buffer is accepted only for an empty datagram.
    if (!data && length > 0) return aMULTICAST_ERROR;
    const ssize_t sent = sendto(endpoint->socket, data, length, 0, endpoint->group->ai_addr,
                                endpoint->group->ai_addrlen);
    if (sent < 0) {
        sTrace("sendto() failed with error code %d\n", errno);
        return aMULTICAST_ERROR;
    }
    return static_cast<int>(sent);
}

int aMulticast_Receive(aMulticastRef endpoint, void* buffer, int size) {
    return aMulticast_ReceiveFrom(endpoint, buffer, size, aMULTICAST_RECEIVE_TIMEOUT_MS, nullptr,
                                  nullptr);
}

int aMulticast_ReceiveFrom(aMulticastRef endpoint, void* buffer, int size, uint32_t waitMs,
                           uint32_t* senderAddress, uint16_t* senderPort) {
    if (!sIsValid(endpoint)) return aMULTICAST_NO_ENDPOINT;
    if (endpoint->sender) return aMULTICAST_WRONG_KIND;
    // Sender addresses come back through the optional out-pointers; a null pointer simply skips
    // that output.
    if (!buffer || size < 0) return aMULTICAST_ERROR;
    const bool hostOnly = sIsLoopback(sAddressOf(endpoint->interface));
    // The deadline is fixed once, so every retry only gets the time that remains. For example,
    // with waitMs 500, a foreign datagram filtered out after 200 ms leaves about 300 ms for the
    // next poll. A waitMs of 0 skips the loop entirely.
    const int64_t deadline = sNowMs() + waitMs;
    for (int64_t left = waitMs; left > 0; left = deadline - sNowMs()) {
        pollfd ready{endpoint->socket, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left));
        // An interrupted poll retries with the time that is left.
        if (polled < 0 && errno == EINTR) continue;
        // Zero means the wait timed out; any other negative result is an error. Both leave the
        // loop and return aMULTICAST_ERROR.
        if (polled <= 0) break;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // MSG_DONTWAIT keeps the call from blocking if the datagram that poll reported is gone. In
        // that case EAGAIN sends control back to poll. As with any UDP receive, a datagram longer
        // than size is cut to size.
        const ssize_t received =
            recvfrom(endpoint->socket, buffer, static_cast<size_t>(size), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            sTrace("recvfrom() failed with error code %d\n", errno);
            return aMULTICAST_ERROR;
        }
        // Another host can't speak for this one on the loopback interface.
        if (hostOnly && !sIsLoopback(from.sin_addr)) continue;
        // The address stays in network byte order, while the port is converted to host order.
        if (senderAddress) *senderAddress = from.sin_addr.s_addr;
        if (senderPort) *senderPort = ntohs(from.sin_port);
        return static_cast<int>(received);
    }
    return aMULTICAST_ERROR;  // a time-out is the ordinary end of a wait
}

int aMulticast_Reply(aMulticastRef receiver, uint16_t port, const void* data, uint32_t length) {
    if (!sIsValid(receiver)) return aMULTICAST_NO_ENDPOINT;
    if (receiver->sender) return aMULTICAST_WRONG_KIND;
    if (!data && length > 0) return aMULTICAST_ERROR;
    sockaddr_in to{};
    // The reply goes to the group address, not the sender's own address. Only the port is
    // replaced, so any receiver listening on the group at that port can get it.
    memcpy(&to, receiver->group->ai_addr, sizeof to);
    to.sin_port = htons(port);
    const ssize_t sent =
        sendto(receiver->socket, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        sTrace("sendto() failed with error code %d\n", errno);
        return aMULTICAST_ERROR;
    }
    return static_cast<int>(sent);
}

int aMulticast_Destroy(aMulticastRef* endpoint) {
    // A null handle pointer, a null handle and an unrecognised record all return
    // aMULTICAST_NO_ENDPOINT without freeing anything.
    if (!endpoint || !sIsValid(*endpoint)) return aMULTICAST_NO_ENDPOINT;
    aMulticast* record = *endpoint;
    if (record->group) freeaddrinfo(record->group);
    if (record->bindAddress) freeaddrinfo(record->bindAddress);
    if (record->interface) freeaddrinfo(record->interface);
    if (record->socket >= 0) close(record->socket);
    record->check = 0;
    delete record;
    *endpoint = nullptr;
    return 0;
}
