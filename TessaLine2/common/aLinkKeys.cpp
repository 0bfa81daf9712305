#include "aLinkKeys.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "aLinkKeysInternal.h"

namespace {

constexpr mode_t kOwnerOnlyFolder = 0700;
constexpr mode_t kOwnerOnlyFile = 0600;
constexpr const char* kZapDomain = "tessaline2";
// A certificate loaded from a public file has an all-zero secret key, in Z85 forty '0's.
constexpr const char* kNoSecret = "0000000000000000000000000000000000000000";

std::mutex gMutex;
std::string gServerFolder;     // guarded by gMutex; empty: servers without keys
std::string gClientCert;       // guarded by gMutex; empty: clients without keys
std::string gServerPublicKey;  // guarded by gMutex; Z85 text of the trusted server's key
zactor_t* gAuthenticator = nullptr;  // guarded by gMutex
int gKeyedServers = 0;               // guarded by gMutex

std::string sJoin(const std::string& folder, const char* name) {
    return folder + "/" + name;
}

bool sIsLoopback(uint32_t ipAddress) {
    return (ntohl(ipAddress) >> 24) == IN_LOOPBACKNET;
}

// Makes `path` and its missing parents; `path` itself ends up owner-only whatever it was before.
bool sMakeOwnerOnlyFolder(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), kOwnerOnlyFolder) != 0 && errno != EEXIST) return false;
    }
    if (mkdir(path.c_str(), kOwnerOnlyFolder) != 0 && errno != EEXIST) return false;
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           chmod(path.c_str(), kOwnerOnlyFolder) == 0;
}

// A certificate with both keys, loaded from `path` (the "_secret" file or its public file beside
// it); null when there is none.
zcert_t* sLoadSecret(const std::string& path) {
    zcert_t* cert = zcert_load(path.c_str());
    if (cert && strcmp(zcert_secret_txt(cert), kNoSecret) == 0) zcert_destroy(&cert);
    return cert;
}

// A new certificate at `path` (and `path`_secret) unless one is there; both files owner-only.
// The folder is owner-only already, so no other user can open a file before its mode is set.
bool sMakeCertificate(const std::string& path, const char* role) {
    const std::string secret = path + aLINKKEYS_SECRET_SUFFIX;
    zcert_t* existing = sLoadSecret(secret);
    const bool present = existing != nullptr;
    zcert_destroy(&existing);
    if (!present) {
        zcert_t* cert = zcert_new();
        if (!cert) return false;
        zcert_set_meta(cert, "role", "%s", role);
        const int rc = zcert_save(cert, path.c_str());
        zcert_destroy(&cert);
        if (rc != 0) return false;
    }
    return chmod(path.c_str(), kOwnerOnlyFile) == 0 && chmod(secret.c_str(), kOwnerOnlyFile) == 0;
}

// Admits this host's own client certificate to its own servers: a program that shares a module
// is a client of its own link server.
bool sAdmitOwnClient(const std::string& folder) {
    const std::string own =
        sJoin(sJoin(folder, aLINKKEYS_ALLOWED_FOLDER), aLINKKEYS_OWN_CLIENT_CERT);
    struct stat info {};
    if (stat(own.c_str(), &info) != 0) {
        zcert_t* cert = zcert_load(sJoin(folder, aLINKKEYS_CLIENT_CERT).c_str());
        const int rc = cert ? zcert_save_public(cert, own.c_str()) : -1;
        zcert_destroy(&cert);
        if (rc != 0) return false;
    }
    return chmod(own.c_str(), kOwnerOnlyFile) == 0;
}

// Starts the process's authenticator, or points it at the allowed folder again. The caller holds
// gMutex.
bool sAdmitFrom(const std::string& allowed) {
    if (!gAuthenticator) gAuthenticator = zactor_new(zauth, nullptr);
    if (!gAuthenticator) return false;
    zstr_sendx(gAuthenticator, "CURVE", allowed.c_str(), nullptr);
    return zsock_wait(gAuthenticator) == 0;
}

}  // namespace

size_t aLinkKeys_DefaultFolder(char* text, size_t size) {
    const char* config = getenv("XDG_CONFIG_HOME");
    std::string folder;
    if (config && config[0] == '/') {
        folder = std::string(config) + "/tessaline2";
    } else {
        const char* home = getenv("HOME");
        if (!home || home[0] != '/') return 0;
        folder = std::string(home) + "/.config/tessaline2";
    }
    if (!text || size <= folder.size()) return 0;
    memcpy(text, folder.c_str(), folder.size() + 1);
    return folder.size();
}

aErr aLinkKeys_Create(const char* folder) {
    if (!folder || !*folder) return aErrParam;
    const std::string base = folder;
    const bool made = sMakeOwnerOnlyFolder(base) &&
                      sMakeOwnerOnlyFolder(sJoin(base, aLINKKEYS_ALLOWED_FOLDER)) &&
                      sMakeCertificate(sJoin(base, aLINKKEYS_SERVER_CERT), "link server") &&
                      sMakeCertificate(sJoin(base, aLINKKEYS_CLIENT_CERT), "client") &&
                      sAdmitOwnClient(base);
    return made ? aErrNone : aErrIO;
}

aErr aLinkKeys_UseServerKeys(const char* folder) {
    if (folder && !*folder) return aErrParam;
    if (folder) {
        zcert_t* cert = sLoadSecret(sJoin(folder, aLINKKEYS_SERVER_CERT));
        const bool present = cert != nullptr;
        zcert_destroy(&cert);
        if (!present) return aErrNotFound;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    gServerFolder = folder ? folder : "";
    return aErrNone;
}

aErr aLinkKeys_UseClientKeys(const char* clientCert, const char* serverCert) {
    if (!clientCert != !serverCert) return aErrParam;
    std::string serverKey;
    if (clientCert) {
        zcert_t* own = sLoadSecret(clientCert);
        zcert_t* server = zcert_load(serverCert);
        const bool present = own && server;
        if (server) serverKey = zcert_public_txt(server);
        zcert_destroy(&own);
        zcert_destroy(&server);
        if (!present) return aErrNotFound;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    gClientCert = clientCert ? clientCert : "";
    gServerPublicKey = serverKey;
    return aErrNone;
}

bool aLinkKeys_SecureServer(zsock_t* router, bool beyondLoopback, const char* where, bool* keyed) {
    *keyed = false;
    if (!beyondLoopback) return true;
    std::lock_guard<std::mutex> lock(gMutex);
    if (gServerFolder.empty()) {
        fprintf(stderr,
                "tessaline2: warning: the link server on %s has no keys: any host on that network "
                "may use the module\n",
                where);
        return true;
    }
    zcert_t* cert = sLoadSecret(sJoin(gServerFolder, aLINKKEYS_SERVER_CERT));
    if (!cert) return false;
    // The authenticator comes first: a handshake that finds none would admit anyone.
    const bool admitting = sAdmitFrom(sJoin(gServerFolder, aLINKKEYS_ALLOWED_FOLDER));
    if (admitting) {
        ++gKeyedServers;
        zsock_set_zap_domain(router, kZapDomain);
        zcert_apply(cert, router);
        zsock_set_curve_server(router, 1);
        *keyed = true;
    } else if (gKeyedServers == 0) {
        zactor_destroy(&gAuthenticator);
    }
    zcert_destroy(&cert);
    return admitting;
}

void aLinkKeys_ReleaseServer() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gKeyedServers > 0 && --gKeyedServers == 0) zactor_destroy(&gAuthenticator);
}

bool aLinkKeys_SecureClient(zsock_t* socket, uint32_t ipAddress) {
    if (sIsLoopback(ipAddress)) return true;
    std::lock_guard<std::mutex> lock(gMutex);
    if (gClientCert.empty()) return true;
    zcert_t* cert = sLoadSecret(gClientCert);
    if (!cert) return false;
    zcert_apply(cert, socket);
    zsock_set_curve_serverkey(socket, gServerPublicKey.c_str());
    zcert_destroy(&cert);
    return true;
}
