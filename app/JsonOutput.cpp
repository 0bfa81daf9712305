/*
 * Builds the JSON documents a --json run prints, and the display that keeps standard output free
 * for them. JsonRunDisplay sends every message line to standard error, counts error lines and
 * keeps the first error line of the current step. Its Print hands a finished document to
 * PrintJson, which is the only code here that writes to standard output. The device, build and
 * token documents all write serial numbers through JsonSerial as eight hexadecimal digits, the
 * same form the console listings use. SetStep must be called as each step begins, so that
 * StepError reports that step's failure rather than an earlier one.
 */
#include "JsonOutput.h"

#include <cstdio>

#include "UpdateServerRequest.h"
#include "aDefs.h"

using nlohmann::json;

namespace {

// Gives the transport name the documents use; any link type other than USB or TCPIP gives
// "Unknown".
const char* sLinkTypeName(uint32_t type) {
    switch (type) {
        case USB: return "USB";
        case TCPIP: return "TCPIP";
        default: return "Unknown";
    }
}

// Builds one device object with every key present whatever the transport, so its shape does not
// change; only ip_address varies, and it is null unless the link is TCP/IP.
json sDevice(const DeviceInfo& d) {
    const linkSpec& s = d.spec;
    char version[48];
    snprintf(version, sizeof version, "%d.%d.%u", d.version_major, d.version_minor,
             d.version_patch);
    json device = {{"serial", JsonSerial(s.serialNumber)},
                   {"transport", sLinkTypeName(s.type)},
                   {"module_address", s.module},
                   {"router_address", s.router},
                   {"network_address", d.network_address},
                   {"model", s.model},
                   {"model_name", aDefs_GetModelName(s.model)},
                   {"version", version},
                   {"build", d.build},
                   {"error", d.error}};
    if (s.type == TCPIP) {
        // Prints the address's four bytes in the order they lie in memory.
        const auto* b = reinterpret_cast<const uint8_t*>(&s.t.ip.ipAddress);
        char address[20];
        snprintf(address, sizeof address, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        device["ip_address"] = address;
    } else {
        device["ip_address"] = nullptr;
    }
    return device;
}

}  // namespace

void JsonRunDisplay::info_message(const char* text) { fprintf(stderr, "%s\n", text); }

void JsonRunDisplay::error_message(const char* text) {
    fprintf(stderr, "%s\n", text);
    ++errors_;
    // Only the first error line after SetStep is kept; later lines only raise the count.
    if (step_error_.empty()) step_error_ = text;
}

void JsonRunDisplay::SetStep(const char* name) {
    step_ = name;
    step_error_.clear();
}

void JsonRunDisplay::Print(const json& document) {
    PrintJson(document);
    printed_ = true;
}

void PrintJson(const json& document) {
    // Indents by two spaces. ensure_ascii false keeps non-ASCII text as UTF-8, and the replace
    // handler substitutes invalid UTF-8 instead of throwing.
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);
    fprintf(stdout, "%s\n", text.c_str());
    // Flushed so that a reading script gets the whole document before the process goes on.
    fflush(stdout);
}

json JsonError(const std::string& message, const std::string& step) {
    return {{"error", {{"message", message}, {"step", step}}}};
}

std::string JsonSerial(uint32_t serial) {
    char text[16];
    // For example, 0x1A prints as 0000001A; sixteen bytes hold the eight digits and the
    // terminator.
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

json JsonDeviceList(const std::list<DeviceInfo>& devices, linkType type, uint32_t router) {
    json list = json::array();
    for (const DeviceInfo& device : devices) list.push_back(sDevice(device));
    // A router of 0 is written as null rather than as "00000000".
    return {{"command", "discover"},
            {"transport", sLinkTypeName(type)},
            {"router", router != 0 ? json(JsonSerial(router)) : json(nullptr)},
            {"devices", list}};
}

json JsonBuilds(const char* command, const std::map<std::string, std::string>& builds,
                uint32_t serial) {
    json list = json::array();
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        list.push_back({{"build", build}, {"version", version}});
    return {{"command", command}, {"serial", JsonSerial(serial)}, {"builds", list}};
}

json JsonToken(const std::string& token, uint32_t serial) {
    return {{"command", "token"}, {"serial", JsonSerial(serial)}, {"token", token}};
}
