#pragma once
/// @file
/// Discovery of modules over one transport, each described as a link specifier (aLinkSpec.h).
///
/// USB: the family's devices on the USB bus (the configured vendor identifier), listed through the
/// library's shared libusb context; each is opened briefly to read its serial-number string, which
/// must be exactly eight hexadecimal digits. A device that can't be opened is not offered.
///
/// TCPIP: a one-shot UDP discovery. A listener is bound to port 9889 (any address) first; then one
/// 16-byte request (byte 0 = 1, the rest 0) goes to the multicast group 232.2.2.2, port 9888, out
/// of every IPv4 interface that is not a loopback interface. Every 16-byte reply that arrives
/// before a receive waits 2 seconds in vain is offered, in order of arrival and without removing
/// duplicates (a module that answers on two interfaces is offered twice). Reply layout:
/// @verbatim
///   byte 1      the module's address on its network (module and router)
///   bytes 2..3  the module's TCP port, little-endian
///   bytes 4..7  the module's serial number, little-endian
///   byte 12     the module's model (255 when the reply is 12 bytes or shorter)
/// @endverbatim
/// The module's IPv4 address is the reply's sender address. Bytes a short reply does not carry
/// read as 0, never as left-overs of an earlier reply.
///
/// AWEAVE: link servers that share a module (aDiscovery_Enumerate_aWeaveModules below). Any other
/// link type finds nothing.
///
/// Failures are not reported in text; they show only in the count (and in the null result of the
/// two searches).
///
/// Threads: no state is kept between calls and no lock is taken; callbacks run on the caller's
/// thread, once per module, synchronously. The USB path shares the libusb context with the USB
/// transport.

#include <cstddef>
#include <cstdint>

#include "aDefs.h"
#include "aExport.h"
#include "aLinkSpec.h"

/// The TCP/IP discovery datagrams.
inline constexpr uint16_t aDISCOVERY_REQUEST_PORT = 9888;  ///< modules listen here
inline constexpr uint16_t aDISCOVERY_REPLY_PORT = 9889;    ///< the host listens here
inline constexpr const char* aDISCOVERY_MULTICAST_GROUP = "232.2.2.2";
inline constexpr unsigned aDISCOVERY_DATAGRAM_SIZE = 16;
inline constexpr unsigned aDISCOVERY_RECEIVE_TIMEOUT_MS = 2000;
inline constexpr uint8_t aDISCOVERY_REQUEST_MARK = 1;  ///< byte 0 of a request

/// Offered one module found. `spec` belongs to the enumerator and is destroyed when the callback
/// returns (copy it to keep it). Set `*success` to true to count the module as accepted; return
/// false to stop the enumeration. `ref` is the caller's pointer, passed through.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* success, void* ref);

/// Offers every module reachable over `type` to `callback`, in the order found, until it returns
/// false. `networkInterface` is an IPv4 address in network byte order selecting the interface for
/// AWEAVE discovery (0: any; 127.0.0.1: local mode); the other transports ignore it. Returns the
/// number of modules the callback accepted (at most 255). 0 and no call for a null callback or a
/// link type other than USB, TCPIP and AWEAVE.
/// @verbatim
///   USB specifiers: type USB, serialNumber and t.usb.usbId the parsed serial number, model the
///   low byte of the product identifier, module, router and routerSerialNumber 0.
///   TCPIP specifiers: type TCPIP, serialNumber and routerSerialNumber from the reply, module and
///   router the reply's address byte, model from the reply, t.ip.ipAddress the sender's address
///   (network byte order), t.ip.ipPort the reply's port.
/// @endverbatim
TESSALINE2_API uint8_t aDiscovery_EnumerateModules(linkType type,
                                                   aDiscoveryModuleFoundProc callback, void* ref,
                                                   uint32_t networkInterface);

/// Offers every link server found to `callback` (the contract of aDiscovery_EnumerateModules) and
/// returns the number accepted. Each server answers with its own specifier: type AWEAVE, the
/// served module's serial number and model, t.ip.ipAddress and t.ip.ipPort where the server
/// listens. A serial number is offered at most once per search.
/// @verbatim
///   Local mode (`networkInterface` 0 or 127.0.0.1, or a host without a usable IPv4 interface):
///   a multicast search over the 50 server slots on the loopback interface, which takes only
///   servers that advertise 127.0.0.1. It costs next to nothing for a free slot and up to 1 second
///   for each slot whose server does not answer.
///   Otherwise: a beacon search on the interface with that address for about 2.2 seconds (22
///   waits of 100 ms, every beacon heard in them read), which takes every server on that network
///   segment that answers; it ends sooner only when the callback says stop.
/// @endverbatim
TESSALINE2_API uint8_t aDiscovery_Enumerate_aWeaveModules(aDiscoveryModuleFoundProc callback,
                                                          void* ref, uint32_t networkInterface);

/// Fills `addresses` with up to `max` IPv4 addresses (network byte order) of the host's usable
/// interfaces (up, broadcast-capable, not loopback), in the system's order. Returns the count; 0
/// for a null array or a `max` below 1.
TESSALINE2_API int aDiscovery_GetIPv4Interfaces(uint32_t* addresses, int max);

/// Writes the dotted text of `address` (network byte order) into `text`, which is zero-filled
/// first. Returns the length of the text; 0, writing nothing, when `text` is null or `size` is
/// below 16 (room for the longest address and its terminator).
TESSALINE2_API int aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int size);

/// The specifier of the module with `serialNumber` reachable over `type`, as a new heap copy the
/// caller releases with aLinkSpec_Destroy; null when no such module was found (or memory is short).
TESSALINE2_API linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber,
                                               uint32_t networkInterface);

/// The specifier of the first module with a non-zero serial number reachable over `type`, as a new
/// heap copy the caller releases with aLinkSpec_Destroy; null when none was found.
TESSALINE2_API linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

/// Fills `spec` from one TCP/IP discovery reply of `length` bytes (the layout above; only the first
/// 16 bytes count, bytes a shorter reply lacks read as 0 and the model as 255) sent from
/// `senderAddress` (IPv4, network byte order). `datagram` may be null when `length` is 0.
TESSALINE2_API void aDiscovery_ReadReply(const uint8_t* datagram, size_t length,
                                         uint32_t senderAddress, linkSpec* spec);

/// The callbacks of the two searches; `ref` is a linkSpec.
/// cbSNCallback: when the offered serial number equals that of `ref`, copies the offered specifier
/// whole into `ref`, sets `*success` and returns false (stop); otherwise returns true.
TESSALINE2_API bool cbSNCallback(const linkSpec* spec, bool* success, void* ref);
/// cbFirstCallback: when the offered serial number is not 0, copies the offered specifier whole
/// into `ref`, sets `*success` and returns false; otherwise returns true.
TESSALINE2_API bool cbFirstCallback(const linkSpec* spec, bool* success, void* ref);
