#pragma once
// One HTTP GET of the update server: a URL plus a query built from a key/value map, answered by
// a text body. Every call owns its own transfer; nothing is shared between calls, so GET may run
// on any thread.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

// The outcome of one GET: the URL that was requested, the HTTP status and the body.
class HTTPResponse {
  public:
    explicit HTTPResponse(std::string request) : request_(std::move(request)) {}

    // The complete URL that was requested, query string included.
    const char* get_request() const { return request_.c_str(); }
    // The body, NUL-terminated. The mutable form lets a parser tokenise it in place.
    char* get_response() { return response_.data(); }
    const char* get_response() const { return response_.c_str(); }
    // The number of body bytes (the body may itself hold NUL bytes).
    size_t get_response_size() const { return response_.size(); }
    // The HTTP status code; 0 until a transfer completed.
    long get_status() const { return status_; }

    void set_status(long status) { status_ = status; }
    // The most body bytes process accepts; unlimited until set.
    void set_limit(size_t limit) { limit_ = limit; }
    // Appends `count` bytes to the body; false (appending nothing) when the body would grow
    // beyond the limit.
    bool process(const char* bytes, size_t count) {
        if (count > limit_ - response_.size()) return false;
        response_.append(bytes, count);
        return true;
    }

  private:
    std::string request_;
    long status_ = 0;
    std::string response_;
    size_t limit_ = SIZE_MAX;
};

// Bounds that keep a dead, stalled, trickling or endless server from holding a request (or the
// memory) for ever. A transfer that exceeds them fails like any other transport failure.
struct HTTPBounds {
    long connect_timeout_s = 10;        // to establish the connection (TLS included)
    long low_speed_bytes_per_s = 1024;  // a transfer slower than this on average ...
    long low_speed_time_s = 30;         // ... over this many seconds is aborted
    long total_time_s = 30 * 60;        // no transfer lasts longer, however it goes
    // The largest body accepted: room for the base64 text of the largest firmware file the
    // reader takes (BIRD_FILE_MAX_SIZE, about 683 MiB encoded) and the lines around it.
    size_t max_body_bytes = size_t{700} << 20;
};

// How far the body of a transfer has come: bytes received and the total the server announced
// (0 until it is known). Written by the transfer's thread, read by any other.
struct HTTPProgress {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> total{0};
};

class HTTPRequest {
  public:
    // Performs one GET of `url` with the query built from `params` (see BuildUrl). Any HTTP
    // status, error statuses included, is a normal return. Throws std::runtime_error with the
    // text "Could not create curl instance", or with libcurl's description of its error code,
    // when the transfer itself fails (option refused, name resolution, connection, TLS peer
    // verification, bounds exceeded, response code unreadable).
    // A body longer than `max_body` bytes (or than the process-wide bound, whichever is smaller)
    // fails the transfer as soon as it passes that size.
    static HTTPResponse GET(const std::string& url,
                            const std::map<std::string, std::string>& params,
                            size_t max_body = SIZE_MAX);

    // `url`, followed when `params` is not empty by "?" and "key=value&" for every entry in
    // byte-wise key order. Keys and values are used verbatim: nothing is percent-encoded.
    static std::string BuildUrl(const std::string& url,
                                const std::map<std::string, std::string>& params);

    // Every later GET of the calling thread reports its progress into `progress` (null: no
    // longer). The caller keeps `progress` alive until it stops watching.
    static void WatchProgress(HTTPProgress* progress);

    // The system's error number behind the last failed GET of the calling thread (a refused
    // connection: ECONNREFUSED); 0 when it had none or the last GET succeeded.
    static int LastOsErrno();

    // The bounds applied to every later GET, process-wide. Tests shorten them; the program keeps
    // the defaults.
    static void SetBounds(const HTTPBounds& bounds);
    static HTTPBounds Bounds();
};

// The transfer's write callback: appends size * count bytes to the HTTPResponse `target` and
// returns that number; returns 0, which aborts the transfer, when the body would outgrow the
// response's limit.
size_t _rcv_data(void* bytes, size_t size, size_t count, void* target);
