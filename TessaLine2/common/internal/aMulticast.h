#pragma once
// IPv4 multicast endpoints for the local discovery of link servers.
//
// An endpoint is one UDP socket with address reuse off that has joined a multicast group on one
// interface (always the loopback interface, 127.0.0.1, for link-server discovery), with a time to
// live of 1, multicast loopback on and a receive time-out of 1 second.
//   - a sender endpoint is not bound and only sends to the group and port;
//   - a receiver endpoint is bound to the group address and the port, so that only datagrams sent
//     to the group reach it (never one sent to a host address), and it only receives. It gets
//     the traffic of the groups it joined itself only (IP_MULTICAST_ALL off).
// Because reuse is off, creating a receiver fails while another socket holds its port (on any
// address): a link server holds a slot by holding a receiver on the slot's request port, and a
// search tells held slots from free ones by trying to bind.
//
// An endpoint on the loopback interface takes datagrams from the host itself only: one whose
// sender address is not a loopback address is skipped while the receive goes on waiting.
//
// Addresses are IPv4 values in network byte order (as in a socket address); ports in host order.
// Diagnostics go to standard output under debug area 0x8 (aDefs.h). An endpoint belongs to one
// thread at a time.

#include <cstdint>

struct aMulticast;
typedef aMulticast* aMulticastRef;

// Results of the send and receive operations besides a byte count.
inline constexpr int aMULTICAST_ERROR = -1;         // the system call failed (or timed out)
inline constexpr int aMULTICAST_NO_ENDPOINT = -2;   // null or destroyed endpoint
inline constexpr int aMULTICAST_WRONG_KIND = -3;    // receive on a sender, send on a receiver
inline constexpr unsigned aMULTICAST_RECEIVE_TIMEOUT_MS = 1000;

// A new endpoint on `interfaceAddress` (0 and 127.0.0.1 both mean 127.0.0.1) for `group` and
// `port`; a sender when `sender` is true, else a receiver bound to `port`. Null when any step
// fails, in particular when a receiver's port is held by another socket (errno is then
// EADDRINUSE). The caller releases it with aMulticast_Destroy.
aMulticastRef aMulticast_Create(uint32_t interfaceAddress, uint32_t group, uint16_t port,
                                bool sender);

// Sends `length` bytes of `data` as one datagram to the group and port. The number of bytes sent;
// aMULTICAST_NO_ENDPOINT, aMULTICAST_WRONG_KIND for a receiver, aMULTICAST_ERROR on failure.
int aMulticast_Send(aMulticastRef endpoint, const void* data, uint32_t length);

// Receives one datagram into `buffer` (at most `size` bytes are kept; the rest of a longer
// datagram is lost), waiting at most aMULTICAST_RECEIVE_TIMEOUT_MS. The number of bytes kept;
// aMULTICAST_NO_ENDPOINT, aMULTICAST_WRONG_KIND for a sender, aMULTICAST_ERROR on failure or
// time-out.
int aMulticast_Receive(aMulticastRef endpoint, void* buffer, int size);

// As aMulticast_Receive, waiting at most `waitMs` and telling the sender: its IPv4 address
// (network byte order) in `*senderAddress` and its port (host order) in `*senderPort` when these
// are not null.
int aMulticast_ReceiveFrom(aMulticastRef endpoint, void* buffer, int size, uint32_t waitMs,
                           uint32_t* senderAddress, uint16_t* senderPort);

// Sends `length` bytes of `data` as one datagram to the group at `port` from a receiver's own
// socket, so that it leaves from the receiver's port, which no other socket can hold: the
// receiving side can tell it from a datagram of anyone else. The number of bytes sent;
// aMULTICAST_NO_ENDPOINT, aMULTICAST_WRONG_KIND for a sender, aMULTICAST_ERROR on failure.
int aMulticast_Reply(aMulticastRef receiver, uint16_t port, const void* data, uint32_t length);

// Closes the socket, frees the endpoint `*endpoint` designates and clears `*endpoint`. 0, or
// aMULTICAST_NO_ENDPOINT when `endpoint` or `*endpoint` is null (nothing is freed then).
int aMulticast_Destroy(aMulticastRef* endpoint);
