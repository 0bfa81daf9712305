/*
 * Tests HTTPRequest in four layers: BuildUrl's query text, GET against a simulated update server,
 * GET against raw-socket servers that stall or stream too much, and the _rcv_data write callback
 * called directly. Transport failures surface as std::runtime_error whose text is
 * curl_easy_strerror of the expected code, so expectations compare against libcurl's own wording.
 * The limits set through SetBounds and the progress watch set through WatchProgress are
 * process-wide, so each test that changes them puts them back before it ends. LogCapture on
 * DEBUG_ServerComm gives the tests the debug log text to search.
 */
#include "HTTPRequest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "Process.h"
#include "UpdateServerSim.h"

namespace {

// Failure messages name a table row by its name rather than dumping its bytes.
template <typename Case>
requires requires(const Case& c) {
    c.name;
}
// Googletest calls PrintTo to show a parameter; the constraint limits this overload to table rows
// that have a name member.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

using testsupport::LogCapture;
using servertest::SimServer;
using Params = std::map<std::string, std::string>;

// ---- URL building -------------------------------------------------------------------------

struct UrlCase {
    const char* name;
    Params params;
    std::string suffix;  // what follows the base URL
};

class BuildUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(BuildUrlTest, AppendsEveryPairInByteOrderEndingWithAmpersand) {
    const std::string base = "http://127.0.0.1:8080/cgi/u";
    EXPECT_EQ(HTTPRequest::BuildUrl(base, GetParam().params), base + GetParam().suffix);
}

// Keys come out in std::map byte order, so "B" (0x42) sorts before "_" (0x5F), which sorts before
// "a" (0x61). Every pair, the last included, is followed by "&", and an empty map adds no "?" at
// all.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildUrlTest,
    testing::Values(UrlCase{"EmptyMapLeavesUrlAlone", {}, ""},
                    UrlCase{"OnePair", {{"op", "hi"}}, "?op=hi&"},
                    UrlCase{"SortedRegardlessOfInsertion", {{"b", "2"}, {"a", "1"}}, "?a=1&b=2&"},
                    UrlCase{"ByteOrderPutsUpperCaseFirst",
                            {{"a", "3"}, {"_", "2"}, {"B", "1"}},
                            "?B=1&_=2&a=3&"},
                    UrlCase{"ValuesAreNotEscaped",
                            {{"fp", "00000001%2000000002"}, {"x", "a/b"}},
                            "?fp=00000001%2000000002&x=a/b&"},
                    UrlCase{"EmptyKeyAndValueKept", {{"", ""}, {"k", ""}}, "?=&k=&"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- GET against a real server ------------------------------------------------------------

// A simulated server that answers every "op=hi" request with a canned body and status.
class GetTest : public testing::Test {
  protected:
    // The body goes to <dir>/hi and the status to <dir>/hi.status, which the server serves for
    // op=hi.
    void Answer(const std::string& body, int status = 200) {
        std::ofstream(canned_.path() + "/hi", std::ios::binary) << body;
        std::ofstream(canned_.path() + "/hi.status") << status;
    }
    // Appends the canned folder to whatever options the test passes, so each server started here
    // serves the canned answers.
    std::unique_ptr<SimServer> Start(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--canned", canned_.path()});
        return std::make_unique<SimServer>(options);
    }

    testsupport::TempDir canned_;
    // Sent as "?op=hi&rv=2&", the suffix that ReturnsStatusAndWholeBodyForAnyStatus expects in
    // get_request.
    const Params ping_ = {{"op", "hi"}, {"rv", "2"}};
};

struct AnswerCase {
    const char* name;
    std::string body;
    int status;
};

class GetAnswerTest : public GetTest, public testing::WithParamInterface<AnswerCase> {};

// A non-200 status is not an error: GET still returns and carries the whole body. The comparison
// uses get_response_size, so the NUL bytes of BodyWithNulBytes count. get_request holds the full
// URL with the built query.
TEST_P(GetAnswerTest, ReturnsStatusAndWholeBodyForAnyStatus) {
    Answer(GetParam().body, GetParam().status);
    auto server = Start();
    const HTTPResponse response = HTTPRequest::GET(server->Url(), ping_);
    EXPECT_EQ(response.get_status(), GetParam().status);
    EXPECT_EQ(std::string(response.get_response(), response.get_response_size()), GetParam().body);
    EXPECT_EQ(std::string(response.get_request()), server->Url() + "?op=hi&rv=2&");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetAnswerTest,
    testing::Values(AnswerCase{"Ok", "ok\n", 200}, AnswerCase{"EmptyBody", "", 200},
                    AnswerCase{"ServerError", "error: internal\n", 500},
                    AnswerCase{"NotFound", "no such page\n", 404},
                    AnswerCase{"BodyWithNulBytes", std::string("ok\n\0\x01\xff", 6), 200}),
    [](const auto& info) { return std::string(info.param.name); });

// No canned answer exists for /nowhere, so the server's own 404 text comes back as the body.
TEST_F(GetTest, UnknownPathGives404WithBody) {
    auto server = Start();
    const HTTPResponse response = HTTPRequest::GET(server->Url("/nowhere"), {});
    EXPECT_EQ(response.get_status(), 404);
    EXPECT_STREQ(response.get_response(), "not found\n");
}

// The parameters are given out of order and with "%20" already in a value; the wire path and the
// logged GET line both show them sorted and passed through unchanged.
TEST_F(GetTest, WireQueryIsTheBuiltUrlAndTheRequestIsLogged) {
    Answer("ok\n");
    auto server = Start({"--lenient"});
    LogCapture log(DEBUG_ServerComm);
    HTTPRequest::GET(server->Url(), {{"rv", "2"}, {"op", "hi"}, {"b", "x%20y"}});
    ASSERT_EQ(server->Requests().size(), 1u);
    EXPECT_EQ(server->Requests()[0], "/cgi/u?b=x%20y&op=hi&rv=2&");
    EXPECT_NE(log.Text().find("GET(" + server->Url() + "?b=x%20y&op=hi&rv=2&)\n"),
              std::string::npos);
}

TEST_F(GetTest, BodyInSeveralChunksIsConcatenatedInOrder) {
    std::string body = "ok\n";
    // 40 extra lines make the body much longer than one 16-byte chunk.
    for (int i = 0; i < 40; ++i) body += std::to_string(i) + ";1.2." + std::to_string(i) + "\n";
    Answer(body);
    auto server = Start({"--chunk", "16"});
    LogCapture log(DEBUG_ServerComm);
    const HTTPResponse response = HTTPRequest::GET(server->Url(), ping_);
    EXPECT_EQ(response.get_response(), body);
    // The pieces arrive apart, so the write callback ran more than once.
    const std::string text = log.Text();
    size_t calls = 0;
    // Each search starts one byte past the last hit, so every "rcv_data called" line is counted
    // exactly once.
    for (size_t at = text.find("rcv_data called"); at != std::string::npos;
         at = text.find("rcv_data called", at + 1))
        ++calls;
    EXPECT_GT(calls, 1u);
}

// ---- transport failures -------------------------------------------------------------------

// Short bounds so that failures against stalled servers show within seconds.
class TransportFailureTest : public testing::Test {
  protected:
    // Connect timeout 1 s, with a floor of 1 byte/s over 1 s. Any stalled server is therefore
    // given up on after about a second. TearDown resets to default-constructed bounds.
    void SetUp() override { HTTPRequest::SetBounds({1, 1, 1}); }
    void TearDown() override { HTTPRequest::SetBounds(HTTPBounds{}); }

    // Runs GET and returns the text of the runtime error it throws ("" when it returns).
    static std::string FailureOf(const std::string& url, std::chrono::milliseconds* took) {
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        try {
            HTTPRequest::GET(url, {{"op", "hi"}});
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        return error;
    }
};

// The cases are a closed port (refused), a listener that accepts but never answers (the speed
// floor times out), a listener with a full backlog (the connect timeout fires), a TLS server whose
// certificate fails verification, and a scheme libcurl does not support. Each must fail with its
// own libcurl text within 10 s.
TEST_F(TransportFailureTest, FailuresThrowLibcurlTextWithinBounds) {
    servertest::SilentListener silent;
    servertest::SilentListener full(/*fill_backlog=*/true);
    auto tls = std::make_unique<SimServer>(std::vector<std::string>{"--tls"});
    struct Case {
        const char* name;
        std::string url;
        CURLcode code;
    } cases[] = {
        {"nothing listening", "http://127.0.0.1:" + std::to_string(servertest::ClosedPort()),
         CURLE_COULDNT_CONNECT},
        {"server never answers", "http://127.0.0.1:" + std::to_string(silent.port()),
         CURLE_OPERATION_TIMEDOUT},
        {"connection never established", "http://127.0.0.1:" + std::to_string(full.port()),
         CURLE_OPERATION_TIMEDOUT},
        {"untrusted certificate", tls->Url("/cgi/u", "https"), CURLE_PEER_FAILED_VERIFICATION},
        {"unknown scheme", "gopherx://127.0.0.1/", CURLE_UNSUPPORTED_PROTOCOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::chrono::milliseconds took{};
        EXPECT_EQ(FailureOf(c.url, &took), curl_easy_strerror(c.code));
        EXPECT_LT(took, std::chrono::seconds(10));
    }
}

TEST(HTTPBoundsTest, DefaultsAreFiniteAndSettable) {
    const HTTPBounds initial = HTTPRequest::Bounds();
    EXPECT_EQ(initial.connect_timeout_s, 10);
    EXPECT_EQ(initial.low_speed_bytes_per_s, 1024);
    EXPECT_EQ(initial.low_speed_time_s, 30);
    EXPECT_EQ(initial.total_time_s, 1800);
    // 700 << 20 is 700 MiB, or 734003200 bytes.
    EXPECT_EQ(initial.max_body_bytes, size_t{700} << 20);
    // The braced values fill connect_timeout_s, low_speed_bytes_per_s, low_speed_time_s,
    // total_time_s and max_body_bytes, in that order.
    HTTPRequest::SetBounds({3, 2, 4, 5, 6});
    EXPECT_EQ(HTTPRequest::Bounds().connect_timeout_s, 3);
    EXPECT_EQ(HTTPRequest::Bounds().low_speed_bytes_per_s, 2);
    EXPECT_EQ(HTTPRequest::Bounds().low_speed_time_s, 4);
    EXPECT_EQ(HTTPRequest::Bounds().total_time_s, 5);
    EXPECT_EQ(HTTPRequest::Bounds().max_body_bytes, 6u);
    HTTPRequest::SetBounds(initial);
}

// A server that answers one GET with a 200 status announcing `total` body bytes (or none, sent
// until the connection closes) and then sends `piece` bytes every `period`.
class TricklingServer {
  public:
    // The port in address is zero, so the kernel picks a free loopback port and getsockname reads
    // it back. The serving thread gets the arguments by value.
    TricklingServer(size_t total, bool announced, size_t piece, std::chrono::milliseconds period)
        : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([=, this] { Serve(total, announced, piece, period); });
    }
    // Shutting the listener down wakes an accept that is still waiting, so Serve returns and join
    // cannot hang when no client ever connected.
    ~TricklingServer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

  private:
    // Reads the request only until the blank line ending its headers. Without Content-Length the
    // body ends when the connection closes. The last piece is trimmed to total - sent, so total
    // 5000 in pieces of 500 takes ten sends. Sending stops once a send fails, and MSG_NOSIGNAL
    // keeps a closed client from raising SIGPIPE.
    void Serve(size_t total, bool announced, size_t piece, std::chrono::milliseconds period) {
        const int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        std::string request;
        char buffer[512];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, size_t(n));
        }
        std::string head = "HTTP/1.1 200 OK\r\n";
        head += announced ? "Content-Length: " + std::to_string(total) + "\r\n" : "Connection: close\r\n";
        head += "\r\n";
        bool open = send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        const std::string bytes(piece, 'A');
        for (size_t sent = 0; open && !stop_ && sent < total; sent += piece) {
            open = send(client, bytes.data(), std::min(piece, total - sent), MSG_NOSIGNAL) > 0;
            std::this_thread::sleep_for(period);
        }
        close(client);
    }

    int listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A server that keeps sending, too slowly or for too long, or more than the body may hold, is
// cut off by a bound and fails like any other transport failure, within the bound.
TEST(HTTPBoundsTest, TricklingEndlessAndOversizedBodiesAreCutOff) {
    // The cases trace as follows. 50 bytes every 100 ms is 500 B/s, below a 1024 B/s floor held
    // for 2 s. 4096 bytes every 100 ms would need 256 pieces, about 25.6 s, against a 2 s total. A
    // Content-Length of 5000 against a 1000-byte cap fails with FILESIZE_EXCEEDED, while an
    // unannounced 5000-byte body fails with WRITE_ERROR once it passes 1000. Each case must fail
    // within 6 s.
    const HTTPBounds initial = HTTPRequest::Bounds();
    struct Case {
        const char* name;
        HTTPBounds bounds;
        size_t total;
        bool announced;
        size_t piece;
        long periodMs;
        CURLcode code;
    } cases[] = {
        // 500 bytes/s passes a 1 byte/s floor but not the default floor of 1 KiB/s.
        {"trickle below the average rate", {10, 1024, 2, 1800, initial.max_body_bytes}, 100000,
         true, 50, 100, CURLE_OPERATION_TIMEDOUT},
        // 40 KiB/s is fast, but the whole answer would take 25 s.
        {"longer than the overall limit", {10, 1024, 30, 2, initial.max_body_bytes}, 1 << 20,
         true, 4096, 100, CURLE_OPERATION_TIMEDOUT},
        {"announced body too large", {10, 1024, 30, 1800, 1000}, 5000, true, 5000, 10,
         CURLE_FILESIZE_EXCEEDED},
        {"unannounced body too large", {10, 1024, 30, 1800, 1000}, 5000, false, 500, 10,
         CURLE_WRITE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPRequest::SetBounds(c.bounds);
        TricklingServer server(c.total, c.announced, c.piece, std::chrono::milliseconds(c.periodMs));
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        try {
            HTTPRequest::GET(server.Url(), {{"op", "bird"}});
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, curl_easy_strerror(c.code));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    }
    HTTPRequest::SetBounds(initial);
}

// A caller's own bound is the smaller of its bound and the process-wide one: a body that passes
// it fails the transfer, announced or not; one within both is delivered whole.
TEST(HTTPBoundsTest, TheCallersBoundCutsTheBodyOffAsWell) {
    // The server always sends 5000 bytes in 500-byte pieces, and the effective cap is min(process,
    // caller). With 1000 and 10000 the cap is 1000, so the transfer fails. With 10000 and 5000 it
    // is 5000, and the body is delivered. A body exactly equal to the cap still passes.
    const HTTPBounds initial = HTTPRequest::Bounds();
    struct Case {
        const char* name;
        size_t processBound;
        size_t callerBound;
        bool announced;
        CURLcode code;  // CURLE_OK: delivered
    } cases[] = {
        {"announced beyond the caller's bound", initial.max_body_bytes, 1000, true,
         CURLE_FILESIZE_EXCEEDED},
        {"unannounced beyond the caller's bound", initial.max_body_bytes, 1000, false,
         CURLE_WRITE_ERROR},
        {"within the caller's bound, beyond the process's", 1000, 10000, false,
         CURLE_WRITE_ERROR},
        {"within both", 10000, 5000, false, CURLE_OK},
        {"exactly the caller's bound", initial.max_body_bytes, 5000, true, CURLE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPBounds bounds = initial;
        bounds.max_body_bytes = c.processBound;
        HTTPRequest::SetBounds(bounds);
        TricklingServer server(5000, c.announced, 500, std::chrono::milliseconds(1));
        std::string error;
        size_t received = 0;
        try {
            // The third argument of GET is the caller's bound on the body size.
            received = HTTPRequest::GET(server.Url(), {{"op", "bird"}}, c.callerBound)
                           .get_response_size();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (c.code == CURLE_OK) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(received, 5000u);
        } else {
            EXPECT_EQ(error, curl_easy_strerror(c.code));
        }
    }
    HTTPRequest::SetBounds(initial);
}

// ---- write callback -----------------------------------------------------------------------

// A watched GET reports the bytes received and the announced total as they come; one without an
// announced length reports its bytes with a total of 0; a GET of another thread, or after the
// watch ended, reports nothing.
TEST(HTTPProgressTest, WatchedTransfersReportTheirBytesAndTotal) {
    const struct {
        const char* name;
        bool announced;
        uint64_t total;
    } cases[] = {
        {"announced", true, 6000},
        {"not announced", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TricklingServer server(6000, c.announced, 1000, std::chrono::milliseconds(1));
        HTTPProgress progress;
        // The watch stays set only around this one GET; received and total are read after it is
        // cleared.
        HTTPRequest::WatchProgress(&progress);
        const size_t size = HTTPRequest::GET(server.Url(), {{"op", "bird"}}).get_response_size();
        HTTPRequest::WatchProgress(nullptr);
        EXPECT_EQ(size, 6000u);
        EXPECT_EQ(progress.received.load(), 6000u);
        EXPECT_EQ(progress.total.load(), c.total);
    }
    HTTPProgress unwatched;
    HTTPRequest::WatchProgress(&unwatched);
    // The GET runs on another thread while the watch is set; the GET at the end runs after it is
    // cleared, and unwatched must stay at zero through both.
    std::thread other([] {
        TricklingServer server(3000, true, 1000, std::chrono::milliseconds(1));
        (void)HTTPRequest::GET(server.Url(), {{"op", "bird"}});
    });
    other.join();
    HTTPRequest::WatchProgress(nullptr);
    TricklingServer server(3000, true, 1000, std::chrono::milliseconds(1));
    (void)HTTPRequest::GET(server.Url(), {{"op", "bird"}});
    EXPECT_EQ(unwatched.received.load(), 0u);
    EXPECT_EQ(unwatched.total.load(), 0u);
}

TEST(RcvDataTest, AppendsEveryChunkAndReturnsItsSize) {
    HTTPResponse response("http://x/");
    char first[] = {'o', 'k'};
    char second[] = {'\n', 'a', 'b', 'c'};
    // The call follows libcurl's write-callback form (ptr, size, nmemb, userdata) and returns size
    // * nmemb: 1 * 2 = 2 here, then 2 * 2 = 4. Only the body grows; the status stays 0.
    EXPECT_EQ(_rcv_data(first, 1, sizeof(first), &response), sizeof(first));
    EXPECT_EQ(_rcv_data(second, 2, 2, &response), 4u);
    EXPECT_EQ(std::string(response.get_response()), "ok\nabc");
    EXPECT_EQ(response.get_status(), 0);
}

TEST(RcvDataTest, LogsAtMostTheFirst100BytesPaddedTo100Columns) {
    const std::vector<char> longChunk(150, 'x');  // not NUL-terminated
    const char shortChunk[] = {'a', 'b', 'c'};
    HTTPResponse response("http://x/");
    char address[16];
    // The log prints the response's address as its low 32 bits in eight upper-case hex digits.
    snprintf(address, sizeof(address), "%08X",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&response) & 0xFFFFFFFFu));
    struct Case {
        const char* data;
        size_t size;
        std::string shown;
    } cases[] = {{longChunk.data(), longChunk.size(), std::string(100, 'x')},
                 {shortChunk, sizeof(shortChunk), std::string(97, ' ') + "abc"}};
    for (const Case& c : cases) {
        LogCapture log(DEBUG_ServerComm);
        _rcv_data(const_cast<char*>(c.data), 1, c.size, &response);
        EXPECT_EQ(log.Text(), "rcv_data called (..., 1, " + std::to_string(c.size) + ", " +
                                  address + ") [" + c.shown + "]\nrcv_data returns " +
                                  std::to_string(c.size) + "\n");
    }
    // Both calls append to the same response: 150 + 3 = 153 bytes.
    EXPECT_EQ(response.get_response_size(), 153u);
}

}  // namespace
