// Connects to one TessaLine module through the object API, prints its identity and, when asked,
// the values of one entity option as the module streams them. A worked example of sharing: with
// sharing on (the default) a module on USB is served by a local link server while the program
// runs, so a second program (a second tessaline-monitor, say) reaches the same module through
// that server instead of fighting over the USB device.
//
//   tessaline-monitor [--serial HEX] [--watch COMMAND:INDEX:OPTION] [--no-share]
//                     [--interface IPV4] [--keys] [--key-folder DIR] [--server-cert FILE]
//   tessaline-monitor --make-keys [--key-folder DIR]
//
//   --serial HEX     the module with this serial number (default: the first one found)
//   --watch C:I:O    keep the link open and print every streamed value of option O of entity
//                    C:I (e.g. 3:0:27, the system entity's temperature) until SIGINT or SIGTERM
//   --no-share       a direct USB link: the module is not served, servers are not searched
//   --interface IPV4 serve on (and search servers on) the interface with this address instead
//                    of loopback only; without --keys any host on that network may use the module
//   --keys           admission beyond loopback: serve only clients whose public certificate is
//                    in the key folder's allowed/ folder, and reach servers with the key folder's
//                    client certificate, trusting only the server certificate of --server-cert
//                    (default: server.cert of the key folder); loopback needs no keys
//   --key-folder DIR the key folder (default: $XDG_CONFIG_HOME/tessaline2, else
//                    ~/.config/tessaline2)
//   --server-cert F  the public certificate of the server to trust (implies --keys)
//   --make-keys      create the key folder with a server and a client certificate (owner-only
//                    files; existing ones are kept), say where, and end
//
// Output: how the module was reached, then "serial %08X model %u firmware X.Y.Z build %u", then
// (--watch) one "value C:I:O[:SUB-INDEX] VALUE" line per sample. Exit status 0 when the identity
// was read (and, with --watch, the program was stopped by a signal); 1 otherwise, also when the
// module stops answering while watched.

#include <arpa/inet.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tessaline2/EntityClass.h>
#include <tessaline2/Link.h>
#include <tessaline2/Module.h>
#include <tessaline2/SystemClass.h>
#include <tessaline2/aError.h>
#include <tessaline2/aLinkKeys.h>
#include <tessaline2/aVersion.h>

using namespace Quillmet::TessaLine;

namespace {

constexpr const char* kUsage =
    "usage: tessaline-monitor [--serial HEX] [--watch COMMAND:INDEX:OPTION] [--no-share]\n"
    "                         [--interface IPV4] [--keys] [--key-folder DIR]\n"
    "                         [--server-cert FILE]\n"
    "       tessaline-monitor --make-keys [--key-folder DIR]\n";
constexpr long kPollMs = 100;
constexpr int kPollsPerLivenessCheck = 10;  // one request a second while watching
// A shared module's server serves its clients in turns, and a request that another client sent
// and the module never answers holds the others for up to two seconds: one keep-alive may well
// time out (after one second) while the server is merely busy. Only this many in a row, with no
// streamed value meanwhile, mean that the module (or its server) has gone.
constexpr int kFailedKeepAlivesToGiveUp = 3;

// Set by the stop signals' handler, which the kernel may run on any of the library's threads, not
// only on the one that watches it: hence a lock-free atomic rather than a volatile flag.
std::atomic<bool> gStop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Streamed samples received so far: a sample shows that the module and its server still work.
std::atomic<unsigned long> gSamples{0};

void OnStopSignal(int) {
    gStop = true;
}

// Ctrl+C and SIGTERM end the watch loop, so that main returns and every link (and the link
// server with them) is released before the program's exit handlers run.
void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

struct Options {
    uint32_t serialNumber = 0;  // 0: the first module found
    bool watch = false;
    uint8_t command = 0, index = 0, option = 0;
    bool share = true;
    uint32_t interfaceAddress = 0;  // network order; 0: loopback only
    bool makeKeys = false;
    bool keys = false;
    std::string keyFolder;   // empty: the default one
    std::string serverCert;  // empty: server.cert of the key folder
};

bool ParseNumber(const std::string& text, int base, unsigned long limit, unsigned long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtoul(text.c_str(), &end, base);
    return errno == 0 && *end == '\0' && text[0] != '-' && *value <= limit;
}

bool ParseWatch(const std::string& text, Options* options) {
    unsigned long parts[3];
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t colon = i < 2 ? text.find(':', start) : text.size();
        if (colon == std::string::npos) return false;
        if (!ParseNumber(text.substr(start, colon - start), 10, 255, &parts[i])) return false;
        start = colon + 1;
    }
    options->watch = true;
    options->command = static_cast<uint8_t>(parts[0]);
    options->index = static_cast<uint8_t>(parts[1]);
    options->option = static_cast<uint8_t>(parts[2]);
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--no-share" || name == "--keys" || name == "--make-keys") {
            if (name == "--no-share") options->share = false;
            if (name == "--keys") options->keys = true;
            if (name == "--make-keys") options->makeKeys = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        unsigned long number = 0;
        if (name == "--serial") {
            if (value.size() > 8 || !ParseNumber(value, 16, 0xFFFFFFFFul, &number) || number == 0)
                return false;
            options->serialNumber = static_cast<uint32_t>(number);
        } else if (name == "--watch") {
            if (!ParseWatch(value, options)) return false;
        } else if (name == "--interface") {
            in_addr address{};
            if (inet_pton(AF_INET, value.c_str(), &address) != 1 || address.s_addr == 0)
                return false;
            options->interfaceAddress = address.s_addr;
        } else if (name == "--key-folder" && !value.empty()) {
            options->keyFolder = value;
        } else if (name == "--server-cert" && !value.empty()) {
            options->serverCert = value;
            options->keys = true;
        } else {
            return false;
        }
    }
    return true;
}

aWeaveConfig ConfigFor(const Options& options) {
    aWeaveConfig config;  // sharing on, loopback only
    if (!options.share) {
        config.enabled = false;
        config.fallback = false;  // there is no other transport to fall back on
    } else if (options.interfaceAddress != 0) {
        config.localOnly = false;
        config.networkInterface = options.interfaceAddress;
    }
    return config;
}

std::string AddressText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "";
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

int Fail(const char* what, aErr err) {
    std::fprintf(stderr, "tessaline-monitor: %s: %s\n", what, aError_GetErrorText(err));
    return 1;
}

// Says how the module was reached: over USB (and where it is shared), or through a link server.
void PrintRoute(Module& module) {
    linkSpec spec{};
    aWeaveConfig config;
    module.getLinkSpecifier(&spec);
    module.getConfig(&config);
    if (spec.type == AWEAVE) {
        std::printf("connected through the link server at %s:%u\n",
                    AddressText(spec.t.ip.ipAddress).c_str(), spec.t.ip.ipPort);
    } else if (spec.type == USB && config.enabled) {
        std::printf("connected over USB, sharing it on %s:%u\n",
                    AddressText(config.networkInterface).c_str(), config.port);
    } else {
        std::printf("connected over %s\n", spec.type == USB ? "USB" : "TCP/IP");
    }
}

aErr PrintIdentity(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0, version = 0, build = 0;
    uint8_t model = 0;
    aErr err = system.getSerialNumber(&serial);
    if (err == aErrNone) err = system.getModel(&model);
    if (err == aErrNone) err = system.getVersion(&version);
    if (err == aErrNone) err = module.getBuild(&build);
    if (err != aErrNone) return err;
    std::printf("serial %08X model %u firmware %u.%u.%u build %u\n", serial, model,
                aVersion_ParseMajor(version), aVersion_ParseMinor(version),
                aVersion_ParsePatch(version), build);
    std::fflush(stdout);
    return aErrNone;
}

// Runs on the link's stream worker thread, once per sample.
uint8_t PrintSample(const aPacket* packet, void* reference) {
    const Options& options = *static_cast<const Options*>(reference);
    ++gSamples;
    uint32_t value = 0;
    uint8_t subIndex = 0;
    Link::STREAM_PACKET type{};
    if (Link::getStreamSample(packet, nullptr, &value, &subIndex) != aErrNone ||
        !Link::getStreamPacketType(packet, &type)) {
        return 0;  // a byte transfer or a malformed sample: nothing to print
    }
    std::string key = std::to_string(options.command) + ":" + std::to_string(options.index) + ":" +
                      std::to_string(options.option);
    if (Link::isSubindexType(type)) key += ":" + std::to_string(subIndex);
    std::printf("value %s %u\n", key.c_str(), value);
    std::fflush(stdout);
    return 0;
}

void SleepMs(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);  // a stop signal cuts it short, which is fine
}

// Prints the streamed values until a stop signal, or until the module stops answering (a
// request a second, retried at once when it fails; the served module's server may have gone).
// 0 or 1 as the exit status.
int Watch(Module& module, const Options& options) {
    EntityClass entity;
    entity.init(&module, options.command, options.index);
    aErr err = entity.registerOptionCallback(options.option, true, PrintSample,
                                             const_cast<Options*>(&options));
    if (err != aErrNone) return Fail("subscribing to the stream", err);
    int result = 0;
    int failed = 0;  // keep-alives in a row without an answer or a streamed value
    unsigned long samples = gSamples;
    for (int poll = 1; !gStop; ++poll) {
        if (err == aErrNone) {
            SleepMs(kPollMs);
            if (gStop || poll % kPollsPerLivenessCheck != 0) continue;
        }
        uint32_t build = 0;
        err = module.getBuild(&build);
        const unsigned long sampled = gSamples;
        if (err == aErrNone || sampled != samples) {
            failed = 0;
        } else if (++failed == kFailedKeepAlivesToGiveUp) {
            result = Fail("the module stopped answering", err);
            break;
        }
        samples = sampled;
    }
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    // A program that owns the USB link ends the module's stream; a client of a server leaves it
    // on, since other clients of that server may be watching the same value.
    if (result == 0 && spec.type == USB)
        entity.registerOptionCallback(options.option, false, nullptr, nullptr);
    return result;
}

// --make-keys: the key folder with its certificates, and what to do with them.
int MakeKeys(const std::string& folder) {
    const aErr err = aLinkKeys_Create(folder.c_str());
    if (err != aErrNone) return Fail(("creating keys in " + folder).c_str(), err);
    std::printf("keys in %s\n", folder.c_str());
    std::printf("give clients %s/%s; admit a client by copying its %s into %s/%s/\n",
                folder.c_str(), aLINKKEYS_SERVER_CERT, aLINKKEYS_CLIENT_CERT, folder.c_str(),
                aLINKKEYS_ALLOWED_FOLDER);
    return 0;
}

// --keys: the server and client keys of the key folder, for every link of this program.
aErr UseKeys(const Options& options, const std::string& folder) {
    aErr err = aLinkKeys_UseServerKeys(folder.c_str());
    if (err != aErrNone) return err;
    const std::string own = folder + "/" + aLINKKEYS_CLIENT_CERT + aLINKKEYS_SECRET_SUFFIX;
    const std::string trusted = options.serverCert.empty()
                                    ? folder + "/" + aLINKKEYS_SERVER_CERT
                                    : options.serverCert;
    return aLinkKeys_UseClientKeys(own.c_str(), trusted.c_str());
}

std::string KeyFolder(const Options& options) {
    if (!options.keyFolder.empty()) return options.keyFolder;
    char folder[4096] = "";
    aLinkKeys_DefaultFolder(folder, sizeof folder);
    return folder;
}

int Run(const Options& options) {
    Module module(2, 0);  // any model; the address is learnt after connecting
    module.setConfig(ConfigFor(options));
    aErr err = module.discoverAndConnect(USB, options.serialNumber);
    if (err != aErrNone) return Fail("no module reached", err);
    CatchStopSignals();  // again: a network search may have set handlers of its own meanwhile
    PrintRoute(module);
    err = PrintIdentity(module);
    if (err != aErrNone) return Fail("reading the identity", err);
    const int result = options.watch ? Watch(module, options) : 0;
    module.disconnect();  // the link server, when this program serves the module, goes with it
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    CatchStopSignals();
    const std::string folder = KeyFolder(options);
    if (options.makeKeys || options.keys) {
        if (folder.empty()) return Fail("no key folder", aErrNotFound);
        if (options.makeKeys) return MakeKeys(folder);
        const aErr err = UseKeys(options, folder);
        if (err != aErrNone) return Fail(("reading the keys in " + folder).c_str(), err);
    }
    return Run(options);
}
