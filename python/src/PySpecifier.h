#pragma once
// Where a module is: the library's link specifier as Python sees it, its constructors from an
// address, and discovery.

#include <tessaline2/aDefs.h>
#include <tessaline2/aLinkSpec.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaline2_python {

struct Specifier {
    linkSpec spec{};

    std::string transport() const;               // "USB", "TCP", "serial", "served"
    std::optional<std::string> address() const;  // dotted IPv4 of TCP and served modules
    std::optional<uint32_t> port() const;
    std::string repr() const;
};

Specifier UsbSpecifier(uint32_t serialNumber, uint8_t model);
// `address` is dotted IPv4 text (ValueError otherwise); `type` TCPIP or AWEAVE.
Specifier NetworkSpecifier(linkType type, const std::string& address, uint32_t port,
                           uint32_t serialNumber, uint8_t model, uint8_t module);

// Every module found over `type` (USB, TCPIP or AWEAVE) on the interface with the dotted IPv4
// address `interfaceAddress` (empty: the library's default). The GIL is released meanwhile.
std::vector<Specifier> Discover(linkType type, const std::string& interfaceAddress);

// `text` as an IPv4 address in network byte order; ValueError for anything else.
uint32_t ParseIPv4(const std::string& text);

}  // namespace tessaline2_python
