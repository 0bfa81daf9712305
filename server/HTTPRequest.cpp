#include "HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "Log.h"
#include "PrintableText.h"

namespace {

std::atomic<long> sConnectTimeout{HTTPBounds{}.connect_timeout_s};
std::atomic<long> sLowSpeedLimit{HTTPBounds{}.low_speed_bytes_per_s};
std::atomic<long> sLowSpeedTime{HTTPBounds{}.low_speed_time_s};
std::atomic<long> sTotalTime{HTTPBounds{}.total_time_s};
std::atomic<size_t> sMaxBody{HTTPBounds{}.max_body_bytes};

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// The value of the environment variable `name` when it is set and not empty.
const char* sEnvironment(const char* name) {
    const char* value = getenv(name);
    return value && *value ? value : nullptr;
}

// The certificate authorities the server's certificate is verified against. The standard
// variables let a user trust a private update server: CURL_CA_BUNDLE or SSL_CERT_FILE names a
// PEM file, SSL_CERT_DIR a hashed folder of certificates. When any is set, the ones given are
// the whole set; when none is, libcurl's default store of the system is used. An empty
// variable counts as not set.
CURLcode sTrustedAuthorities(CURL* curl) {
    const char* file = sEnvironment("CURL_CA_BUNDLE");
    if (!file) file = sEnvironment("SSL_CERT_FILE");
    const char* folder = sEnvironment("SSL_CERT_DIR");
    if (!file && !folder) return CURLE_OK;
    CURLcode code = curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_CAPATH, folder);
    return code;
}

thread_local HTTPProgress* sWatcher = nullptr;

int sReportProgress(void* watcher, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    auto* progress = static_cast<HTTPProgress*>(watcher);
    progress->received = static_cast<uint64_t>(std::max<curl_off_t>(received, 0));
    progress->total = static_cast<uint64_t>(std::max<curl_off_t>(total, 0));
    return 0;  // never aborts the transfer
}

// Sets the progress report of the transfer when the calling thread watches one.
CURLcode sProgressReport(CURL* curl) {
    if (!sWatcher) return CURLE_OK;
    using ProgressFunction = int (*)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    const ProgressFunction report = sReportProgress;
    CURLcode code = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, report);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_XFERINFODATA, sWatcher);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    return code;
}

// Sets every option of the transfer, stopping at the first one libcurl refuses.
CURLcode sConfigure(CURL* curl, HTTPResponse& response, size_t max_body) {
    using WriteFunction = size_t (*)(void*, size_t, size_t, void*);
    const WriteFunction write = _rcv_data;
    CURLcode code = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_URL, response.get_request());
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The peer's certificate is always verified (against the system's CA store or the set the
    // user names): an update server that cannot prove who it is must not hand out firmware.
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (code == CURLE_OK) code = sTrustedAuthorities(curl);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYSTATUS, 0L);
    // Bounded waits: a server that never accepts or stops sending fails the request instead
    // of hanging the tool. No signals, because GET may run on a worker thread.
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, sConnectTimeout.load());
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, sLowSpeedLimit.load());
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, sLowSpeedTime.load());
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_TIMEOUT, sTotalTime.load());
    // A body announced as too large is refused before it comes; one sent without its length is
    // cut off by the write callback.
    const size_t limit = std::min(max_body, sMaxBody.load());
    if (code == CURLE_OK)
        code = curl_easy_setopt(
            curl, CURLOPT_MAXFILESIZE_LARGE,
            static_cast<curl_off_t>(std::min<size_t>(limit, static_cast<size_t>(INT64_MAX))));
    if (code == CURLE_OK) code = sProgressReport(curl);
    response.set_limit(limit);
    return code;
}

}  // namespace

std::string HTTPRequest::BuildUrl(const std::string& url,
                                  const std::map<std::string, std::string>& params) {
    std::string full = url;
    if (params.empty()) return full;
    full += '?';
    for (const auto& [key, value] : params) {
        full += key;
        full += '=';
        full += value;
        full += '&';
    }
    return full;
}

namespace {
thread_local int sLastOsErrno = 0;
}  // namespace

int HTTPRequest::LastOsErrno() { return sLastOsErrno; }

void HTTPRequest::WatchProgress(HTTPProgress* progress) { sWatcher = progress; }

HTTPResponse HTTPRequest::GET(const std::string& url,
                              const std::map<std::string, std::string>& params, size_t max_body) {
    CurlHandle curl(curl_easy_init());
    if (!curl) throw std::runtime_error("Could not create curl instance");
    HTTPResponse response(BuildUrl(url, params));

    CURLcode code = sConfigure(curl.get(), response, max_body);
    long status = 0;
    if (code == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request());
        code = curl_easy_perform(curl.get());
    }
    if (code == CURLE_OK) code = curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    sLastOsErrno = 0;
    if (code != CURLE_OK) {
        long osErrno = 0;
        if (curl_easy_getinfo(curl.get(), CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK)
            sLastOsErrno = static_cast<int>(osErrno);
        throw std::runtime_error(curl_easy_strerror(code));
    }

    response.set_status(status);
    return response;
}

void HTTPRequest::SetBounds(const HTTPBounds& bounds) {
    sConnectTimeout = bounds.connect_timeout_s;
    sLowSpeedLimit = bounds.low_speed_bytes_per_s;
    sLowSpeedTime = bounds.low_speed_time_s;
    sTotalTime = bounds.total_time_s;
    sMaxBody = bounds.max_body_bytes;
}

HTTPBounds HTTPRequest::Bounds() {
    return HTTPBounds{sConnectTimeout.load(), sLowSpeedLimit.load(), sLowSpeedTime.load(),
                      sTotalTime.load(), sMaxBody.load()};
}

size_t _rcv_data(void* bytes, size_t size, size_t count, void* target) {
    auto* response = static_cast<HTTPResponse*>(target);
    const size_t total = size * count;
    const char* chunk = static_cast<const char*>(bytes);
    // The chunk is not NUL-terminated: show at most its first 100 bytes, padded to 100 columns.
    if (Log::ActivePackages() & DEBUG_ServerComm) {
        const std::string shown = _printable_lines(std::string(chunk, std::min<size_t>(total, 100)));
        Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100s]\n",
                 static_cast<int>(size), static_cast<int>(count),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(target) & 0xFFFFFFFFu),
                 shown.c_str());
    }
    if (!response->process(chunk, total)) {
        Log::log(DEBUG_ServerComm, "rcv_data: body beyond its limit, transfer aborted\n");
        return 0;
    }
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(total));
    return total;
}
