/*
 * Client for the update server's operations. Each public method builds a query map and runs one
 * bounded GET through sExchange, which checks the status and the "ok" line. sExchange then hands
 * the rest of the body to a ServerAnswer reader that fills the caller's outputs. The reason for a
 * failure is kept per thread in sLastFailure and is returned by LastFailure until the next
 * exchange on that thread clears it. SortBuildsByVersion orders the map that GetBuildList fills by
 * the three-part versions in its values.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "HTTPRequest.h"
#include "Log.h"
#include "PrintableText.h"
#include "ServerAnswer.h"

#ifndef UPDATER_DEFAULT_SERVER_HOST
#error "UPDATER_DEFAULT_SERVER_HOST is set by the build"
#endif

const char kDefaultUpdateServerHost[] = UPDATER_DEFAULT_SERVER_HOST;
// Adjacent literals join at compile time, so the default URL is the build's host followed by the
// fixed path.
const char kDefaultUpdateServerUrl[] = "http://" UPDATER_DEFAULT_SERVER_HOST "/cgi/u";

namespace {

using Query = std::map<std::string, std::string>;

thread_local std::string sLastFailure;

std::string sSerialText(uint32_t serial) {
    char text[16];
    // Eight upper-case hex digits, zero-padded: 0x1A2B becomes "00001A2B".
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

std::string sFingerprintText(const Fingerprint& fingerprint) {
    char text[64];
    // "%%20" prints "%20", an encoded space, because BuildUrl encodes nothing. Four 8-digit words
    // and three separators take 41 of the 64 bytes.
    snprintf(text, sizeof(text), "%08X%%20%08X%%20%08X%%20%08X", fingerprint.words[0],
             fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
    return text;
}

// The common procedure of every operation: one GET of at most `max_answer` body bytes, then status
// 200 and a first line "ok", then `parse` on the rest of the answer (its result is the
// operation's). Each failure is logged once.
template <typename Parse>
bool sExchange(const char* name, const char* url, const Query& query, size_t max_answer,
               Parse&& parse) {
    std::optional<HTTPResponse> response;
    sLastFailure.clear();
    try {
        // A null url means the default server. max_answer caps the body, and HTTPRequest's
        // process-wide bound applies as a further limit.
        response.emplace(HTTPRequest::GET(url ? url : kDefaultUpdateServerUrl, query, max_answer));
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        sLastFailure = e.what();
        // For a refused connection, for example, the system's error text is added after libcurl's
        // own.
        if (const int osErrno = HTTPRequest::LastOsErrno())
            sLastFailure += std::string(" (") + strerror(osErrno) + ")";
        return false;
    }
    // Any status other than 200 fails the call even when the body is readable; that body is
    // logged.
    if (response->get_status() != 200) {
        sLastFailure = "HTTP status " + std::to_string(response->get_status());
        const std::string body = _printable_lines(response->get_response());
        if (std::string_view(name) == "ping")
            Log::log(DEBUG_ServerComm, "PING ==> [%ld] [%s]\n", response->get_status(),
                     body.c_str());
        else
            Log::log(DEBUG_ServerComm, "%s ==> [%ld] [%s]\n", name, response->get_status(),
                     body.c_str());
        return false;
    }
    std::optional<ServerAnswer::Answer> answer = ServerAnswer::Open(
        std::string_view(response->get_response(), response->get_response_size()));
    if (!answer) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                 response->get_request());
        sLastFailure = "the server did not answer \"ok\"";
        return false;
    }
    // Only here can the body's content decide the result: readers that always return true make any
    // "ok" answer a success.
    const bool parsed = parse(*answer);
    if (!parsed) sLastFailure = "the server's answer could not be read";
    return parsed;
}

using Version = std::array<int, 3>;

// Major, minor and patch, each cut to its low 8 bits as the module reports them.
std::optional<Version> sParseVersion(const std::string& text) {
    const std::vector<std::string> parts = UpdateServerRequest::SplitTessaLineVersion(text);
    if (parts.size() != 3) return std::nullopt;
    Version v{};
    try {
        // Each field is masked: "1.2.300" gives {1, 2, 44}. stoi throws on a field with no leading
        // digits, such as the empty one in "1..3", and that makes the version unusable.
        for (size_t i = 0; i < 3; ++i) v[i] = std::stoi(parts[i]) & 0xFF;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                 e.what());
        return std::nullopt;
    }
    return v;
}

}  // namespace

std::string UpdateServerRequest::LastFailure() { return sLastFailure; }

bool UpdateServerRequest::ping(const char* url) {
    // std::map orders its keys, so the query always reads "?op=hi&rv=2&" whatever order the list
    // gives.
    return sExchange("ping", url, {{"op", "hi"}, {"rv", "2"}}, AnswerBounds::kShort,
                     [](ServerAnswer::Answer&) { return true; });
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware,
                                     const char* url) {
    return sExchange("QueryBuild", url, {{"op", "qu"}, {"sn", sSerialText(serial)}},
                     AnswerBounds::kShort,
                     [&](ServerAnswer::Answer& answer) {
                         ServerAnswer::ReadQueryBuild(answer, build, firmware);
                         // An answer missing these lines still counts as success, leaving build
                         // and firmware as they were.
                         return true;
                     });
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const std::string& firmware,
                                   const std::string& build, std::string& file_text,
                                   const char* url, bool noCal) {
    const Query query = {{"bld", build},
                         {"fw", firmware},
                         {"no_cal", noCal ? "true" : "false"},
                         {"op", "bird"},
                         {"sn", sSerialText(serial)}};
    // file_text is cleared only once the answer is "ok"; on any earlier failure it keeps its old
    // content.
    return sExchange("GetBuild", url, query, AnswerBounds::kBuild, [&](ServerAnswer::Answer& answer) {
        ServerAnswer::ReadBuild(answer, file_text);
        return true;
    });
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, std::map<std::string, std::string>& builds,
                                       const char* url) {
    // Cleared before the request so that a failed call leaves no stale entries.
    builds.clear();
    return sExchange("GetBuildList", url, {{"op", "builds"}, {"sn", sSerialText(serial)}},
                     AnswerBounds::kBuildList,
                     [&](ServerAnswer::Answer& answer) {
                         ServerAnswer::ReadBuildList(answer, builds);
                         return true;
                     });
}

bool UpdateServerRequest::GetRecoveryInfo(const Fingerprint& fingerprint, uint32_t& serial,
                                          uint32_t& build, const char* url) {
    const Query query = {{"brief", "true"}, {"fp", sFingerprintText(fingerprint)}, {"op", "fix"}};
    return sExchange("GetRecoveryInfo", url, query, AnswerBounds::kShort, [&](ServerAnswer::Answer& answer) {
        ServerAnswer::ReadRecoveryInfo(answer, serial, build);
        return true;
    });
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url) {
    const Query query = {{"json", "false"}, {"op", "ent_jwt"}, {"sn", sSerialText(serial)}};
    return sExchange("GetDeviceJWT", url, query, AnswerBounds::kToken, [&](ServerAnswer::Answer& answer) {
        // Unlike the other operations, a malformed token line fails the call.
        return ServerAnswer::ReadDeviceJWT(answer, token);
    });
}

std::vector<std::string> UpdateServerRequest::SplitTessaLineVersion(const std::string& version) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        // When no dot is left, dot is npos and substr takes the rest of the string. "1.2.3" gives
        // "1", "2", "3", while "1.2" gives two parts and is cleared to empty.
        size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds) {
    struct Entry {
        std::pair<std::string, std::string> item;
        std::optional<Version> version;
    };
    std::vector<Entry> entries;
    entries.reserve(builds.size());
    for (const auto& item : builds) entries.push_back({item, sParseVersion(item.second)});

    // A strict weak order: well-formed versions newest first, then the rest in map order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Versions compare as int arrays field by field, so 1.10.0 comes before 1.9.5. Equal
        // versions keep their map key order because the sort is stable.
        if (a.version && b.version) return *a.version > *b.version;
        return a.version.has_value() && !b.version.has_value();
    });

    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(entries.size());
    for (Entry& e : entries) sorted.push_back(std::move(e.item));
    return sorted;
}
