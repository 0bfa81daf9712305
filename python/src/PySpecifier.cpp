/*
 * Turns the library's link specifier into a value Python can inspect and print, builds specifiers
 * from a serial number or from dotted IPv4 text, and runs discovery. Specifier only wraps a
 * linkSpec: transport, address, port and repr all read that one struct, and address and port exist
 * only for TCPIP and AWEAVE links. NetworkSpecifier and Discover both go through ParseIPv4, so bad
 * address text becomes a ValueError before anything reaches the library. Discover collects each
 * found link through sCollect into a vector that it returns once enumeration ends.
 */
#include "PySpecifier.h"

#include <arpa/inet.h>
#include <pybind11/pybind11.h>
#include <tessaline2/aDiscovery.h>

#include <cstdio>

namespace py = pybind11;

namespace tessaline2_python {

namespace {

// Formats an address held in a linkSpec as dotted text through the discovery library. The buffer
// starts empty, so if the conversion writes nothing the result is an empty string.
std::string sDotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "";
    aDiscovery_ConvertIPv4Interface(address, text, sizeof text);
    return text;
}

bool sOnNetwork(const linkSpec& spec) {
    return spec.type == TCPIP || spec.type == AWEAVE;
}

// Enumeration callback: `reference` is the vector that Discover passes in, and each linkSpec is
// copied into a new Specifier, so nothing keeps a pointer into the library's storage.
bool sCollect(const linkSpec* spec, bool* success, void* reference) {
    static_cast<std::vector<Specifier>*>(reference)->push_back(Specifier{*spec});
    *success = true;
    return true;
}

}  // namespace

std::string Specifier::transport() const {
    switch (spec.type) {
        case USB:
            return "USB";
        case TCPIP:
            return "TCP";
        case SERIAL:
            return "serial";
        case AWEAVE:
            return "served";
        // Any other link type, including one added to the library later, prints as "none" rather
        // than failing.
        default:
            return "none";
    }
}

std::optional<std::string> Specifier::address() const {
    if (!sOnNetwork(spec)) return std::nullopt;
    return sDotted(spec.t.ip.ipAddress);
}

std::optional<uint32_t> Specifier::port() const {
    if (!sOnNetwork(spec)) return std::nullopt;
    return spec.t.ip.ipPort;
}

// Example: a USB spec with serial 0x1234 and model 4 prints as "Specifier(transport='USB',
// serial_number=0x00001234, model=4)". TCP and served specs also get the address and port.
std::string Specifier::repr() const {
    char text[160];
    std::snprintf(text, sizeof text, "Specifier(transport='%s', serial_number=0x%08X, model=%u",
                  transport().c_str(), spec.serialNumber, spec.model);
    std::string result = text;
    if (sOnNetwork(spec)) {
        result += ", address='" + sDotted(spec.t.ip.ipAddress) +
                  "', port=" + std::to_string(spec.t.ip.ipPort);
    }
    return result + ")";
}

uint32_t ParseIPv4(const std::string& text) {
    in_addr address{};
    // inet_pton returns 1 only for a complete dotted quad, so text such as "10.0.0" or a hostname
    // is rejected here.
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw py::value_error("not an IPv4 address: '" + text + "'");
    return address.s_addr;
}

Specifier UsbSpecifier(uint32_t serialNumber, uint8_t model) {
    Specifier result;
    result.spec.type = USB;
    result.spec.serialNumber = serialNumber;
    // The USB link is identified by the serial number as well, so the two fields always agree.
    result.spec.t.usb.usbId = serialNumber;
    result.spec.model = model;
    return result;
}

Specifier NetworkSpecifier(linkType type, const std::string& address, uint32_t port,
                           uint32_t serialNumber, uint8_t model, uint8_t module) {
    // Ports run from 1 to 65535; 0 and anything larger raise before any field is set.
    if (port == 0 || port > 65535)
        throw py::value_error("port out of range: " + std::to_string(port));
    // Example: 2 and 4 pass, while 0 and 3 raise.
    if (module == 0 || (module & 1) != 0)
        throw py::value_error("a module address is even and not 0: " + std::to_string(module));
    Specifier result;
    result.spec.type = type;
    result.spec.serialNumber = serialNumber;
    // The router fields copy the module's own serial and address, so the spec names the module as
    // its own router.
    result.spec.routerSerialNumber = serialNumber;
    result.spec.model = model;
    result.spec.module = module;
    result.spec.router = module;
    result.spec.t.ip.ipAddress = ParseIPv4(address);
    result.spec.t.ip.ipPort = port;
    return result;
}

std::vector<Specifier> Discover(linkType type, const std::string& interfaceAddress) {
    // An empty string passes 0 to the library, which then uses its default interface. Bad text
    // raises here, before the GIL is released and before any enumeration starts.
    const uint32_t networkInterface = interfaceAddress.empty() ? 0 : ParseIPv4(interfaceAddress);
    std::vector<Specifier> found;
    py::gil_scoped_release nogil;
    if (type == AWEAVE) {
        aDiscovery_Enumerate_aWeaveModules(sCollect, &found, networkInterface);
    } else {
        aDiscovery_EnumerateModules(type, sCollect, &found, networkInterface);
    }
    return found;
}

}  // namespace tessaline2_python
