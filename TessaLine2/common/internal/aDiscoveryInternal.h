#pragma once
// The two network searches behind aDiscovery_Enumerate_aWeaveModules, kept out of the public
// aDiscovery.h: only discovery itself and its tests include this header.
//
// In local mode a search takes only servers that advertise 127.0.0.1 (the beacon search also
// takes servers that advertise the beacon's own host address); answers that are not 128-byte
// AWEAVE specifiers are ignored, and a serial number is offered at most once per search.

#include <cstdint>
#include <vector>

#include "aDiscovery.h"
#include "aLinkSpec.h"

// The local discovery of link servers.
inline constexpr const char* aDISCOVERY_SERVER_GROUP = "224.0.0.7";
inline constexpr unsigned aDISCOVERY_SERVER_SLOTS = 50;
inline constexpr uint16_t aDISCOVERY_SLOT_REQUEST_PORT = 9850;  // + slot number
inline constexpr uint16_t aDISCOVERY_SLOT_REPLY_PORT = 9950;    // + slot number
inline constexpr uint32_t aDISCOVERY_SERVER_MAGIC = 0xABCDDCBA;  // sent little-endian

// The network discovery of link servers by beacon.
inline constexpr uint16_t aDISCOVERY_BEACON_PORT = 8585;
inline constexpr const char aDISCOVERY_BEACON_SERVICE[] = "TessaLine2-Discovery";
inline constexpr unsigned aDISCOVERY_BEACON_SERVICE_SIZE = sizeof aDISCOVERY_BEACON_SERVICE - 1;
inline constexpr unsigned aDISCOVERY_BEACON_INTERVAL_MS = 100;
inline constexpr unsigned aDISCOVERY_BEACON_WAIT_MS = 100;
inline constexpr unsigned aDISCOVERY_BEACON_WAITS = 22;

inline constexpr int aDISCOVERY_MAX_INTERFACES = 50;

// Probes the 50 slots on loopback: a slot whose request port can't be bound is held by a server,
// which gets the request magic and has 1 second to answer from that request port (datagrams from
// anywhere else are skipped, so a forged answer can't take the place of the server's own).
// Concurrent searches on the host take turns at a slot's reply port rather than fail.
uint8_t _findLinkSpecs_multicast(bool localMode, aDiscoveryModuleFoundProc callback, void* ref);

// Publishes the service beacon on the interface CZMQ is set to and collects the answers that
// arrive during 22 waits of 100 ms; every beacon that arrives in a wait is read, so beacons that
// are no answers never end the search early.
uint8_t _findLinkSpecs_beacon(bool localMode, aDiscoveryModuleFoundProc callback, void* ref);

// _findLinkSpecs_beacon on `interfaceText` (a dotted address, "" or "*"), with the beacon
// interface lock held and the former interface setting restored afterwards. 0 for a refused
// text.
uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localMode,
                                    aDiscoveryModuleFoundProc callback, void* ref);

// True when a specifier in `seen` already has the serial number of `spec`: a module offered
// before in this search (only a false result is a new module).
bool _isNewSpec(const std::vector<linkSpec>& seen, const linkSpec& spec);
