// Prints the identity of one TessaLine module reached over TCP/IP: serial number, model,
// firmware version and build. A small program built only on the installed device library.
//
//   module_info PORT [IPV4-ADDRESS]      (the address defaults to 127.0.0.1)
//
// Exit status 0 when the module answered every question, 1 otherwise.

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <tessaline2/Module.h>
#include <tessaline2/SystemClass.h>
#include <tessaline2/aError.h>
#include <tessaline2/aVersion.h>

using namespace Quillmet::TessaLine;

namespace {

bool ReadSpec(int argc, char** argv, linkSpec* spec) {
    if (argc < 2 || argc > 3) return false;
    char* end = nullptr;
    const unsigned long port = std::strtoul(argv[1], &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) return false;
    in_addr address{};
    if (inet_pton(AF_INET, argc == 3 ? argv[2] : "127.0.0.1", &address) != 1) return false;
    *spec = linkSpec{};
    spec->type = TCPIP;
    spec->t.ip.ipAddress = address.s_addr;
    spec->t.ip.ipPort = static_cast<uint32_t>(port);
    return true;
}

int Report(const char* what, aErr err) {
    std::fprintf(stderr, "module_info: %s failed: error %d\n", what, static_cast<int>(err));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    linkSpec spec;
    if (!ReadSpec(argc, argv, &spec)) {
        std::fprintf(stderr, "usage: module_info PORT [IPV4-ADDRESS]\n");
        return 1;
    }
    Module module(2, true, 0);
    aWeaveConfig direct;
    direct.enabled = false;  // a plain client: no link server, no fallback
    direct.fallback = false;
    module.setConfig(direct);
    if (aErr err = module.connectFromSpec(spec); err != aErrNone) return Report("connect", err);

    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0, version = 0, build = 0;
    uint8_t model = 0;
    aErr err = system.getSerialNumber(&serial);
    if (err == aErrNone) err = system.getModel(&model);
    if (err == aErrNone) err = system.getVersion(&version);
    if (err == aErrNone) err = module.getBuild(&build);
    module.disconnect();
    if (err != aErrNone) return Report("reading the identity", err);

    std::printf("serial %08X model %u firmware %u.%u.%u build %u\n", serial, model,
                aVersion_ParseMajor(version), aVersion_ParseMinor(version),
                aVersion_ParsePatch(version), build);
    return 0;
}
