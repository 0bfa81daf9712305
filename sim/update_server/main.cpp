// update-server-sim: a real HTTP server on 127.0.0.1 that answers the update server protocol
// from a folder of builds, with switches for the failure answers a client must survive.
// See README.md for the options and the folder layout.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SimProtocol.h"
#include "SimStopSignals.h"

namespace {

using namespace updatesim;

const char kUsage[] =
    "usage: update-server-sim [--root DIR] [--port N] [--log FILE] [--canned DIR]\n"
    "                         [--fail MODE[:OP]]... [--delay-ms N[:OP]]... [--chunk N]\n"
    "                         [--fail-every N[:MODE]] [--crlf] [--lenient]\n"
    "                         [--tls | --tls-cert FILE --tls-key FILE]\n"
    "  MODE: status500 | empty | notok | silent | cut | endless\n"
    "  OP: hi qu bird builds fix ent_jwt\n";

enum class Fail { None, Status500, Empty, NotOk, Silent, Cut, Endless };

struct Options {
    SimConfig config;
    int port = 0;
    std::string log;
    std::map<std::string, Fail> fail;      // by operation; "" applies to every operation
    std::map<std::string, long> delay_ms;  // by operation; "" applies to every operation
    size_t chunk = 0;                      // 0: the body in one piece
    long fail_every = 0;                   // every Nth request fails with fail_every_mode
    Fail fail_every_mode = Fail::Status500;
    bool tls = false;
    std::string tls_cert;  // PEM files of the certificate (chain) and key to serve with
    std::string tls_key;
};

std::atomic<bool> gStopping{false};

// "VALUE[:OP]" split into its two halves.
std::pair<std::string, std::string> sSplitOp(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return {text, ""};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

const std::map<std::string, Fail> kFailModes = {{"status500", Fail::Status500},
                                                {"empty", Fail::Empty},
                                                {"notok", Fail::NotOk},
                                                {"silent", Fail::Silent},
                                                {"cut", Fail::Cut},
                                                {"endless", Fail::Endless}};

bool sParseFail(const std::string& text, Options& options) {
    const auto [mode, op] = sSplitOp(text);
    auto found = kFailModes.find(mode);
    if (found == kFailModes.end()) return false;
    options.fail[op] = found->second;
    return true;
}

// "N[:MODE]": every Nth request, counted over all operations, fails with MODE (status500).
bool sParseFailEvery(const std::string& text, Options& options) {
    const auto [count, mode] = sSplitOp(text);
    options.fail_every = std::atol(count.c_str());
    if (options.fail_every <= 0) return false;
    if (mode.empty()) return true;
    auto found = kFailModes.find(mode);
    if (found == kFailModes.end()) return false;
    options.fail_every_mode = found->second;
    return true;
}

// The answer with everything after its first line cut to half its length, rounded down to a
// multiple of 4 characters (so that base64 text still decodes), as a dropped transfer leaves it.
SimAnswer sCut(SimAnswer answer) {
    const size_t firstLine = answer.body.find('\n');
    if (firstLine == std::string::npos) return answer;
    std::string rest = answer.body.substr(firstLine + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
    const size_t kept = rest.size() / 2 / 4 * 4;
    answer.body = answer.body.substr(0, firstLine + 1) + rest.substr(0, kept) + "\n";
    return answer;
}

bool sParseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--crlf")
            options.config.crlf = true;
        else if (arg == "--lenient")
            options.config.strict = false;
        else if (arg == "--tls")
            options.tls = true;
        else if (!has_value)
            return false;
        else if (arg == "--root")
            options.config.root = argv[++i];
        else if (arg == "--tls-cert")
            options.tls_cert = argv[++i];
        else if (arg == "--tls-key")
            options.tls_key = argv[++i];
        else if (arg == "--canned")
            options.config.canned = argv[++i];
        else if (arg == "--log")
            options.log = argv[++i];
        else if (arg == "--port")
            options.port = std::atoi(argv[++i]);
        else if (arg == "--chunk")
            options.chunk = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--fail") {
            if (!sParseFail(argv[++i], options)) return false;
        } else if (arg == "--fail-every") {
            if (!sParseFailEvery(argv[++i], options)) return false;
        } else if (arg == "--delay-ms") {
            const auto [ms, op] = sSplitOp(argv[++i]);
            options.delay_ms[op] = std::atol(ms.c_str());
        } else {
            return false;
        }
    }
    return true;
}

template <typename T>
T sForOperation(const std::map<std::string, T>& table, const std::string& op, T none) {
    auto found = table.find(op);
    if (found == table.end()) found = table.find("");
    return found == table.end() ? none : found->second;
}

// Sleeps up to `ms`, returning early when the server is stopping.
void sPause(long ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!gStopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class RequestLog {
  public:
    explicit RequestLog(const std::string& path) {
        if (!path.empty()) file_ = fopen(path.c_str(), "a");
    }
    ~RequestLog() {
        if (file_) fclose(file_);
    }
    bool Failed(const std::string& path) const { return !path.empty() && !file_; }
    void Record(const std::string& target) {
        if (!file_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        fprintf(file_, "%s\n", target.c_str());
        fflush(file_);
    }

  private:
    FILE* file_ = nullptr;
    std::mutex mutex_;
};

void sSend(const Options& options, const SimAnswer& answer, httplib::Response& response) {
    response.status = answer.status;
    if (options.chunk == 0 || answer.body.empty()) {
        response.set_content(answer.body, "text/plain");
        return;
    }
    // Pieces with pauses between them, so the client receives the body in several reads.
    auto body = std::make_shared<std::string>(answer.body);
    const size_t piece = options.chunk;
    response.set_chunked_content_provider(
        "text/plain", [body, piece](size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
                sink.done();
                return true;
            }
            if (offset > 0) sPause(20);
            const size_t n = std::min(piece, body->size() - offset);
            return sink.write(body->data() + offset, n);
        });
}

// Status 200, a first line "ok" and then "A" without end, until the client gives up; the log
// then records how many bytes went out, so a test can see where the client stopped reading.
void sSendEndless(RequestLog& log, const std::string& op, httplib::Response& response) {
    response.status = 200;
    auto sent = std::make_shared<size_t>(0);
    auto piece = std::make_shared<std::string>(size_t{64} << 10, 'A');
    response.set_chunked_content_provider(
        "text/plain",
        [sent, piece](size_t, httplib::DataSink& sink) {
            if (gStopping) return false;
            static const char kFirstLine[] = "ok\n";
            const char* bytes = *sent == 0 ? kFirstLine : piece->data();
            const size_t size = *sent == 0 ? sizeof(kFirstLine) - 1 : piece->size();
            if (!sink.write(bytes, size)) return false;
            *sent += size;
            return true;
        },
        [sent, op, &log](bool) {
            log.Record("# endless " + op + " answer ended after " + std::to_string(*sent) +
                       " bytes");
        });
}

void sHandle(const Options& options, RequestLog& log, const httplib::Request& request,
             httplib::Response& response) {
    log.Record(request.target);
    const size_t mark = request.target.find('?');
    const std::string raw = mark == std::string::npos ? "" : request.target.substr(mark + 1);
    const Query query = ParseQuery(raw);

    sPause(sForOperation(options.delay_ms, query.op, 0L));
    static std::atomic<long> requests{0};
    Fail fail = sForOperation(options.fail, query.op, Fail::None);
    if (options.fail_every > 0 && ++requests % options.fail_every == 0)
        fail = options.fail_every_mode;
    switch (fail) {
        case Fail::Silent:
            // Holds the connection without a byte until the server stops.
            while (!gStopping) sPause(1000);
            return;
        case Fail::Status500:
            return sSend(options, {500, "error: internal server error\n"}, response);
        case Fail::Empty:
            return sSend(options, {200, ""}, response);
        case Fail::NotOk:
            return sSend(options, {200, options.config.crlf ? "error\r\n" : "error\n"}, response);
        case Fail::Endless:
            return sSendEndless(log, query.op, response);
        case Fail::Cut:
            return sSend(options, sCut(Answer(options.config, request.path, query)), response);
        case Fail::None:
            break;
    }
    sSend(options, Answer(options.config, request.path, query), response);
}

// A fresh self-signed certificate for 127.0.0.1, which no client trusts.
std::unique_ptr<httplib::Server> sTlsServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) return nullptr;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    auto server = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return server;
}

// Waits for SIGINT or SIGTERM (blocked in every thread) and stops the server.
void sStopOnSignal(httplib::Server& server) {
    sim::WaitForStopSignal();
    gStopping = true;
    server.stop();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!sParseArguments(argc, argv, options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    RequestLog log(options.log);
    if (log.Failed(options.log)) {
        fprintf(stderr, "update-server-sim: cannot open log %s\n", options.log.c_str());
        return 1;
    }

    sim::BlockStopSignals();
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> server;
    if (!options.tls_cert.empty() || !options.tls_key.empty())
        server = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(),
                                                      options.tls_key.c_str());
    else if (options.tls)
        server = sTlsServer();
    else
        server = std::make_unique<httplib::Server>();
    if (!server || !server->is_valid()) {
        fputs("update-server-sim: cannot set up the server\n", stderr);
        return 1;
    }
    // Enough workers that held (silent or slow) requests never starve the others.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    server->Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        sHandle(options, log, request, response);
    });

    int port = options.port;
    if (port == 0)
        port = server->bind_to_any_port("127.0.0.1");
    else if (!server->bind_to_port("127.0.0.1", port))
        port = -1;
    if (port <= 0) {
        fprintf(stderr, "update-server-sim: cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    printf("listening on 127.0.0.1:%d\n", port);
    fflush(stdout);

    std::thread stopper(sStopOnSignal, std::ref(*server));
    server->listen_after_bind();
    if (!gStopping) {
        // listen ended on its own: wake the stopper so the process can end.
        pthread_kill(stopper.native_handle(), SIGTERM);
    }
    stopper.join();
    return 0;
}
