#pragma once
// The object through which main runs every command: one operation per command, each reporting
// to the display itself. Where each operation lives:
//   Discover_Devices, Discover_TLNetwork_Devices (-D)      UpdaterDiscovery.cpp
//   Update_Firmware, load_bird (-U)                         UpdaterUpdate.cpp
//   Get_BuildList, Get_BuildListLocal, Get_JWT (-B -L -J),
//   Download_Firmware (-G)                                  UpdaterBuilds.cpp
//   Get_Fingerprint (-N), Recover_Firmware (-U -t RECOVER)  UpdaterRecovery.cpp
// Shared by several of them: reaching a module (ModuleAccess), the upgrade command set
// (UpdaterEntity).

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "Failure.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "aDefs.h"
#include "aLinkSpec.h"

// A build number in a text from the user or the update server (a build list key, the newest
// build): unsigned decimal, leading blanks skipped, read up to the first character that is not a
// digit, so "1042-rc1" is build 1042. Nothing when the text does not begin with a digit (a sign
// included) or the number does not fit 32 bits. One rule for every command that reads builds.
std::optional<uint32_t> LeadingBuildNumber(const std::string& text);
// The same, 0 (with a debug line) when the text is not a number.
uint32_t BuildNumberOrZero(const std::string& text);

// One discovered module as listed by the discover command.
struct DeviceInfo {
    linkSpec spec{};
    uint16_t network_address = 0;  // address on the router's network (routed discovery only)
    uint32_t build = 0;            // 0 when it could not be read
    uint8_t version_major = 0;
    uint8_t version_minor = 0;
    uint32_t version_patch = 0;
    std::string model_name;
    int32_t error = 0;  // aErr of the first failed query, 0 when the module answered
};

class Updater {
public:
    // The device whose build on the update server is the default recovery image: the live
    // loader alone, for a module known by nothing but its boot ROM.
    static constexpr uint32_t kDefaultRecoverySerial = 0xDEADDEAD;

    Updater(const std::string& server_url, const std::string& store_path,
            UpdaterDisplayInterface& display);
    ~Updater() = default;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void Set_UEIBytes_Load(bool on) { uei_bytes_load = on; }
    // How long the update and the recovery wait for a module that restarts (the tool's own
    // unless a test shortens them; see UpgradeTimingsFromEnvironment).
    void Set_UpgradeTimings(const Quillmet::TessaLine::UpgradeTimings& timings) {
        upgrade_timings = timings;
    }
    const Quillmet::TessaLine::UpgradeTimings& UpgradeTimingsInUse() const {
        return upgrade_timings;
    }

    std::list<DeviceInfo> Discover_Devices(linkType type);
    std::list<DeviceInfo> Discover_TLNetwork_Devices(uint32_t routerSerial, linkType type);

    bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile,
                         uint8_t moduleAddress, uint32_t routerSerial, bool override);

    // The image to install: `birdFile` when given, else <build>.bird from the device's store
    // folder (created when needed), downloaded first when missing and `downloadIfMissing`.
    // An empty BirdFile when the store cannot be opened. Throws std::runtime_error when the file
    // cannot be loaded ("Error reading birdfile" for a missing stored build), or the store
    // folder's error.
    BirdFile load_bird(const char* label, const std::string& birdFile, uint32_t serial,
                       uint32_t build, bool downloadIfMissing);

    // `answered` (when given) tells an empty answer from a failed request: false when the server
    // could not be asked or refused the request.
    std::map<std::string, std::string> Get_BuildList(uint32_t serial, bool* answered = nullptr);
    std::map<std::string, std::string> Get_BuildListLocal(uint32_t serial);
    std::string Get_JWT(uint32_t serial, bool* answered = nullptr);
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override, bool noCal);
    uint32_t Download_Firmware(const Fingerprint& fingerprint, const std::string& build,
                               bool override);

    bool Get_Fingerprint(Fingerprint& out, const std::string& port, uint32_t serial,
                         const std::string& birdFile, uint32_t baud, bool reset);
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                          const std::string& birdFile, bool override);

    const std::string& ServerUrl() const { return server_url; }
    const std::string& StorePath() const { return store_path; }

private:
    // True when the update server answers; otherwise prints that it could not be asked, and why.
    bool ping_server();

    // Get_Fingerprint, with the failed step and its cause when no chip could be identified.
    StepResult fingerprint_chip(Fingerprint& out, const std::string& port, uint32_t serial,
                                const std::string& birdFile, uint32_t baud, bool reset);

    // Runs GetBuild on a worker thread while the spinner turns; true when the server delivered.
    bool fetch_build(uint32_t serial, const std::string& firmware, uint32_t build, bool noCal,
                     std::string& fileText);
    // Decodes a downloaded file and, when it can be installed on the device `serial`, stores it
    // as <build>.bird and records it; the build, or 0.
    uint32_t store_download(UpdaterStoreItem& device, uint32_t serial, uint32_t build,
                            const std::string& fileText);

    // The build the update installs when none was asked for (server's newest when stored,
    // else the latest download, else the latest transfer); 0 after printing that none exists.
    uint32_t choose_build(uint32_t serial, UpdaterStoreItem& device);

    // The image the update installs, in `bird`: chooses `build` when neither it nor `birdFile`
    // is given, loads the file, checks that it is whole and puts the serial number into a
    // generic image. False after printing why there is none.
    bool prepare_image(uint32_t serial, uint32_t& build, const std::string& birdFile,
                       UpdaterStoreItem& device, BirdFile& bird);

    // Records a successful transfer of `fileName` in the device's settings, creating the
    // device's store folder first when it has none. Prints "Failed to save settings file %s"
    // when the settings file cannot be written; the transfer has happened all the same.
    void record_transfer(UpdaterStore& store, UpdaterStoreItem& device, uint32_t serial,
                         const std::string& fileName);

    std::string server_url;
    std::string store_path;
    UpdaterDisplayInterface& display;
    uint8_t recovery_chip = 0;  // 0 none, 1 i.MX, 2 NXP LPC (last fingerprint request)
    bool uei_bytes_load = false;
    Quillmet::TessaLine::UpgradeTimings upgrade_timings;
};
