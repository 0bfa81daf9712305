// The Updater's side of the update server: build lists, the device token and the download of a
// build into the local store.

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "BuildPath.h"
#include "HTTPRequest.h"
#include "Log.h"
#include "NextStep.h"
#include "PrintableText.h"
#include "TransferProgress.h"
#include "Updater.h"
#include "UpdateServerRequest.h"
#include "UpdaterStore.h"
#include "base64.h"

namespace {

using namespace MessageLevels;
constexpr auto kSpinnerPeriod = std::chrono::milliseconds(100);
const char kDownloadLabel[] = "Downloading";

}  // namespace

std::optional<uint32_t> LeadingBuildNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size() || !isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

uint32_t BuildNumberOrZero(const std::string& text) {
    if (std::optional<uint32_t> n = LeadingBuildNumber(text)) return *n;
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", _printable(text).c_str());
    return 0;
}

namespace {

bool sIsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when the server lists `build` for the device.
bool _valid_build(uint32_t serial, uint32_t build, const char* url) {
    std::map<std::string, std::string> builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url)) return false;
    for (const auto& entry : builds)
        if (BuildNumberOrZero(entry.first) == build) return true;
    return false;
}

// Every file the build answer can hold is one the reader can inflate, and the HTTP layer's own
// ceiling never cuts a build answer short.
static_assert(AnswerBounds::kBuildFileBytes <= BIRD_FILE_MAX_SIZE);
static_assert(HTTPBounds{}.max_body_bytes >= AnswerBounds::kBuild);

// Why the downloaded `bytes` may not be stored as `build` of the device `serial`; nullptr when
// they may. Only a file that can be installed on that device replaces a stored build, so that a
// cut, garbled or misdirected answer never takes the place of a good file:
// - a whole BIRD file: what ReadBirdFile accepts, a body that inflates, a block list read
//   without mismatch;
// - something to install: a firmware block (a loader block for the default recovery image,
//   which is the live loader alone);
// - for that device: a generic image whose serial-number locations lie in its firmware, or one
//   whose info block names this serial number;
// - an info block, when there is one, naming `build` and the device's model (`knownModel`,
//   when the store knows it). A file without an info block contradicts neither.
const char* sDownloadRefusal(const uint8_t* bytes, size_t length, uint32_t build, uint32_t serial,
                             const std::string& knownModel) {
    BirdFile bird;
    if (length > AnswerBounds::kBuildFileBytes) return "too large";
    if (!bird.LoadBytes(bytes, length)) return "not readable";
    if (bird.signature != BIRD_FILE_SIGNATURE || (bird.version >> 8) == 0 ||
        (bird.version & 0xFF) == 0)
        return "not a BIRD file";
    if (!bird.scanMatched) return "its block list does not match its content";
    const bool liveLoader = serial == Updater::kDefaultRecoverySerial;
    if (bird.FindBlocks(liveLoader ? BirdFile::BLOCK_LOADER : BirdFile::BLOCK_FIRMWARE).empty())
        return liveLoader ? "it has no loader block" : "it has no firmware block";
    if (bird.hasSerialOffsets && !bird.ReplaceSerialNumber(serial))
        return "its serial-number locations lie outside its firmware";
    if (!bird.HasInfo()) return nullptr;
    if (bird.GetBuild() != build) return "it holds another build";
    if (!bird.hasSerialOffsets && !bird.ValidateSerialNumber(serial))
        return "it is for another serial number";
    if (!knownModel.empty() && bird.GetModel() != knownModel) return "it is for another model";
    return nullptr;
}

// The model of the device as far as the store knows it: named by the stored file the download
// would replace, else by the latest download. Empty when neither names one.
std::string sStoredModel(const UpdaterStoreItem& device, const std::string& fileName) {
    std::vector<std::string> names = {fileName};
    if (const char* latest = device.settings["LATEST_DOWNLOAD"]) names.emplace_back(latest);
    for (const std::string& name : names) {
        try {
            std::string model = device.ReadBirdFile(name.c_str()).GetModel();
            if (!model.empty()) return model;
        } catch (const std::exception&) {
            // not stored, or not readable: it tells nothing about the device
        }
    }
    return std::string();
}

}  // namespace

std::map<std::string, std::string> Updater::Get_BuildList(uint32_t serial, bool* answered) {
    std::map<std::string, std::string> builds;
    bool ok = ping_server();
    if (ok && !UpdateServerRequest::GetBuildList(serial, builds, server_url.c_str())) {
        display.message(ERROR, "Failed to retrieve builds for %08X", serial);
        ok = false;
    }
    if (answered) *answered = ok;
    return builds;
}

std::string Updater::Get_JWT(uint32_t serial, bool* answered) {
    std::string token;
    bool ok = ping_server();
    if (ok && !UpdateServerRequest::GetDeviceJWT(serial, token, server_url.c_str())) {
        display.message(ERROR, "Failed to retrieve jwt for %08X", serial);
        ok = false;
    }
    if (answered) *answered = ok;
    return token;
}

bool Updater::ping_server() {
    if (UpdateServerRequest::ping(server_url.c_str())) return true;
    display.message(ERROR, "Server request failed for %s", server_url.c_str());
    display.message(ERROR, "%s",
                    NextStep_Server(server_url, UpdateServerRequest::LastFailure()).c_str());
    return false;
}

std::map<std::string, std::string> Updater::Get_BuildListLocal(uint32_t serial) {
    std::map<std::string, std::string> builds;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Get_BuildListLocal");
    if (!store) return builds;
    std::vector<UpdaterStoreItem> items;
    (void)store->FindLocalBuilds(serial, items);  // always true: no folder is no builds
    for (const UpdaterStoreItem& item : items) {
        // Only a regular file can be a build: a named pipe, a device node or a folder is none.
        if (!sIsRegularFile(item.Path())) continue;
        const std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string version;
        if (item.IsValid()) {
            const std::string path = item.Path();
            if (BirdFile::VerifyFile(path)) {
                Log::log(DEBUG_Updater, "Reading version of birdfile: %s\n", path.c_str());
                try {
                    version = BirdFile(path).GetVersion();
                } catch (const std::exception&) {
                    version.clear();  // listed all the same, with an empty version
                }
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        builds.emplace(key, version);  // the first entry of a key wins
    }
    return builds;
}

bool Updater::fetch_build(uint32_t serial, const std::string& firmware, uint32_t build,
                          bool noCal, std::string& fileText) {
    std::promise<bool> promise;
    std::future<bool> result = promise.get_future();
    const std::string buildText = std::to_string(build);
    const std::string url = server_url;
    HTTPProgress progress;
    // The worker touches only its own copies, `progress` (atomics) and `fileText`, which is read
    // after the join.
    std::thread worker([&promise, &progress, serial, firmware, buildText, url, noCal, &fileText] {
        HTTPRequest::WatchProgress(&progress);
        promise.set_value(
            UpdateServerRequest::GetBuild(serial, firmware, buildText, fileText, url.c_str(), noCal));
        HTTPRequest::WatchProgress(nullptr);
    });
    // The spinner turns until the server announces the size; then a bar shows the bytes
    // received of it.
    const auto start = std::chrono::steady_clock::now();
    bool bar = false;
    display.update_spinner(true, kDownloadLabel);
    while (result.wait_for(kSpinnerPeriod) == std::future_status::timeout) {
        const uint64_t total = progress.total;
        const uint64_t received = std::min<uint64_t>(progress.received, total);
        if (total == 0) {
            display.update_spinner(true, kDownloadLabel);
            continue;
        }
        if (!bar) display.display_progress(true);
        bar = true;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        display.update_progress(double(received) / double(total),
                                TransferLabel(received, total, elapsed.count()).c_str());
    }
    if (bar) display.display_progress(false);
    display.update_spinner(false, kDownloadLabel);
    const bool ok = result.get();
    worker.join();
    return ok;
}

uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& buildText, bool override,
                                    bool noCal) {
    uint32_t build = 0;
    if (!buildText.empty()) {
        std::optional<uint32_t> number = LeadingBuildNumber(buildText);
        if (!number) {
            display.message(ERROR, "Build number '%s' must be an number", buildText.c_str());
            return 0;
        }
        build = *number;
    }
    if (serial == 0) {
        display.message(ERROR, "Serial Number must be non-zero");
        return 0;
    }
    if (!ping_server()) return 0;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Download_Firmware");
    if (!store) return 0;
    UpdaterStoreItem device;
    if (!store->FindDevice(serial, &device)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            device = store->AddDevice(serial);
        } catch (const std::exception&) {
            const int reason = errno;  // the folder's own failure, before anything else runs
            display.message(ERROR, "Could not create directory for storing BIRD file");
            const std::string folder = NextStep_DeviceFolder(store_path, serial);
            display.message(ERROR, "%s", NextStep_StoreFolder(folder, reason).c_str());
            return 0;
        }
    }

    std::string latest, firmware;
    if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, server_url.c_str())) {
        display.message(ERROR, "No build information for device");
        return 0;
    }
    if (build == 0) build = BuildNumberOrZero(latest);
    display.message(INFO, "Retrieving build %u", build);
    if (override) {
        display.message(INFO, "Override specified, skipping validation of build %u", build);
    } else {
        display.message(INFO, "Validating build %u with server", build);
        if (!_valid_build(serial, build, server_url.c_str())) {
            display.message(ERROR, "No valid build %u", build);
            return 0;
        }
        display.message(INFO, "Build %u is valid", build);
    }

    std::string fileText;
    if (!fetch_build(serial, firmware, build, noCal, fileText)) display.message(ERROR, "Download failed");
    if (fileText.empty()) {
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    return store_download(device, serial, build, fileText);
}

uint32_t Updater::store_download(UpdaterStoreItem& device, uint32_t serial, uint32_t build,
                                 const std::string& fileText) {
    size_t length = 0;
    unsigned char* bytes = base64_decode(fileText.data(), fileText.size(), &length);
    // An answer that does not decode, or a file that cannot be written, is a failed download:
    // nothing is recorded, so a later update never picks a file that is not there.
    if (!bytes) {
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    const std::string fileName = std::to_string(build) + ".bird";
    if (const char* refusal = sDownloadRefusal(bytes, length, build, serial,
                                               sStoredModel(device, fileName))) {
        Log::log(DEBUG_Updater, "Downloaded file for build %u refused: %s (%zu bytes).\n", build,
                 refusal, length);
        free(bytes);
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    int reason = 0;
    const aErr written = device.WriteFile(fileName.c_str(), bytes, length, &reason);
    free(bytes);
    if (written != aErrNone) {
        display.message(ERROR, "Failed to write file with %d", written);
        // The code alone says little: the path and the system's reason ("No space left on
        // device") tell the user what to fix.
        display.message(ERROR, "Could not write %s: %s",
                        BuildPath(device.Path().c_str(), fileName.c_str(), nullptr).c_str(),
                        strerror(reason));
        return 0;
    }
    // Not examined: a build number and a time text hold no line feed, so both are kept.
    (void)device.settings.Add("LATEST_DOWNLOAD", fileName);
    (void)device.settings.Add("LAST_DOWNLOAD_DATE", CurrentTimeText());
    // A download that cannot be recorded is a failure: a later update would not find it.
    if (!device.settings.Save()) {
        display.message(ERROR, "Failed to save settings file %s", device.settings.Path().c_str());
        return 0;
    }
    return build;
}

uint32_t Updater::Download_Firmware(const Fingerprint& fingerprint, const std::string& buildText,
                                    bool override) {
    uint32_t build = BuildNumberOrZero(buildText);
    uint32_t serial = 0, latest = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint, serial, latest, server_url.c_str())) {
        display.message(ERROR, "Failed to retrieve recovery information from Quillmet update server");
        return 0;
    }
    if (build == 0) build = latest;
    return Download_Firmware(serial, std::to_string(build), override, false);
}
