/*
 * Serves a simulated module's side of upgrade command 95. Handle dispatches each request by
 * sub-command under one mutex, builds the reply, and sends it only after the lock is released;
 * byte-array sets go to HandleBytes instead. Accepted bytes gather in a piece: before LOAD they
 * also go into the loader memory at the block address, while inside the loader WRITE commits the
 * piece to the flash memory. LOAD and REBOOT schedule Restart, which runs the handlers, drops the
 * transport, switches the loader state and serial number, and may start AnnounceLoader polling.
 * SimSubModuleRestarts hooks the leaving handler to take a sub-module off a router's bus and put
 * it back.
 */
#include "SimUpgrade.h"

#include <algorithm>
#include <fstream>
#include <numeric>

#include "SimByteOrder.h"

namespace sim::tessaline {

namespace {

// ORed with option 10 to recognise a byte-array set request (second byte 0x8A).
constexpr uint8_t kSetFlag = 0x80;
// Gives 0xCA as the second byte of a byte-array reply.
constexpr uint8_t kSetReplyFlags = 0xC0;
constexpr uint8_t kIndexFlag = 0x20;
// Bit 7 of a byte-array trailer: clear on the last packet of an array.
constexpr uint8_t kMoreFollow = 0x80;
// DATA payloads of 0 bytes or more than this are dropped without a reply.
constexpr size_t kMaxDataPiece = 26;
// Polls of 10 ms without a new probe after which the host counts as in step (it probes again
// right after synchronising, to learn the module's address).
constexpr int kQuietPolls = 20;

// The block size of a PREPARE reply, as `kind` says.
void sAppendBlockSize(std::vector<uint8_t>& reply, SimPrepareReply kind, uint16_t blockSize) {
    // StatusOnly leaves the 3-byte reply 5F 07 status.
    if (kind == SimPrepareReply::StatusOnly) return;
    // Two bytes big-endian, e.g. a block size of 256 appends 01 00.
    const uint16_t size = kind == SimPrepareReply::ZeroBlockSize ? 0 : blockSize;
    AppendBigEndian(reply, size, 2);
}

bool sWriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    // The stream state after close reflects a failed open, write or close; an empty vector still
    // truncates the file to zero length when it opens.
    return static_cast<bool>(out);
}

}  // namespace

// Splits the range at page boundaries, e.g. address 4090 with 10 bytes puts 6 bytes at offsets
// 4090..4095 of page 0 and 4 at offsets 0..3 of page 1. The address wraps at 32 bits.
void SimMemory::Write(uint32_t address, const uint8_t* bytes, size_t length) {
    for (size_t done = 0; done < length;) {
        const uint32_t at = uint32_t(address + done);
        const uint32_t offset = at % kPageSize;
        const size_t count = std::min<size_t>(length - done, kPageSize - offset);
        auto [page, added] = pages_.try_emplace(at / kPageSize);
        // Only a fresh page is erased; a page that already exists keeps its earlier bytes and
        // written bits.
        if (added) page->second.bytes.fill(0xFF);
        std::copy_n(bytes + done, count, page->second.bytes.begin() + offset);
        for (size_t i = 0; i < count; ++i) page->second.written.set(offset + i);
        done += count;
    }
}

// Ordered by address, because pages iterate by ascending number and bytes by ascending offset.
std::map<uint32_t, uint8_t> SimMemory::Bytes() const {
    std::map<uint32_t, uint8_t> bytes;
    for (const auto& [number, page] : pages_)
        for (uint32_t i = 0; i < kPageSize; ++i)
            if (page.written.test(i)) bytes[number * kPageSize + i] = page.bytes[i];
    return bytes;
}

std::vector<uint8_t> SimMemory::Read(uint32_t address, size_t length) const {
    std::vector<uint8_t> bytes(length, 0xFF);
    for (size_t i = 0; i < length; ++i) {
        const uint32_t at = uint32_t(address + i);
        auto page = pages_.find(at / kPageSize);
        // Goes by the written bits, so any byte never written stays 0xFF.
        if (page != pages_.end() && page->second.written.test(at % kPageSize))
            bytes[i] = page->second.bytes[at % kPageSize];
    }
    return bytes;
}

std::vector<uint8_t> SimMemory::Image() const {
    uint32_t first = 0, last = 0;
    bool any = false;
    for (const auto& [number, page] : pages_) {
        for (uint32_t i = 0; i < kPageSize; ++i) {
            if (!page.written.test(i)) continue;
            // Pages iterate in ascending order, so `first` is set once at the lowest written byte
            // and `last` ends at the highest; e.g. bytes at 0x10 and 0x2000 give Read(0x10,
            // 0x1FF1), with the gap reading 0xFF.
            if (!any) first = number * kPageSize + i;
            last = number * kPageSize + i;
            any = true;
        }
    }
    if (!any) return {};
    return Read(first, size_t(last - first) + 1);
}

std::shared_ptr<SimUpgrade> SimUpgrade::Install(SimModule& module, SimUpgradeConfig config) {
    // The constructor is private, so make_shared can't reach it.
    std::shared_ptr<SimUpgrade> upgrade(new SimUpgrade(config));
    // The handler holds a shared_ptr, keeping the upgrade alive for as long as the module keeps
    // the handler.
    module.SetRequestHandler(kUpgradeCommand, [upgrade](SimModule& m, const SimPacket& packet) {
        upgrade->Handle(m, packet);
    });
    return upgrade;
}

std::shared_ptr<SimUpgrade> SimUpgrade::Install(SimDevice& device, SimUpgradeConfig config) {
    auto upgrade = Install(*device.module, config);
    if (config.byteArrayData) {
        SimClassInfo info;
        info.count = 1;
        // One instance of the class, with option 10 settable.
        info.options = {{kUpgradeDataOption, kSimAccessSet}};
        device.info->SetClass(kUpgradeCommand, info);
    }
    if (config.pooledPackets) {
        // ORs in bit 31, leaving the other protocol feature bits as they were.
        device.system->SetValue(kSysProtocolFeatures,
                                device.system->Value(kSysProtocolFeatures) | kPooledPacketsFeature);
    }
    return upgrade;
}

void SimUpgrade::SetRestartHandler(RestartHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onRestart_ = std::move(handler);
}

void SimUpgrade::SetLeavingHandler(LeavingHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onLeaving_ = std::move(handler);
}

void SimUpgrade::SetPrepareStatus(uint8_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.prepareStatus = status;
}

void SimUpgrade::SetBlockSize(uint16_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.blockSize = size;
}

void SimUpgrade::SetPrepareReplies(SimPrepareReply loader, SimPrepareReply firmware) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.loaderPrepareReply = loader;
    config_.firmwarePrepareReply = firmware;
}

void SimUpgrade::MiscountData(uint32_t times) {
    std::lock_guard<std::mutex> lock(mutex_);
    miscount_ = times;
}

void SimUpgrade::CorruptSums(uint32_t times) {
    std::lock_guard<std::mutex> lock(mutex_);
    corruptSums_ = times;
}

void SimUpgrade::CorruptLoaderSums(uint32_t times) {
    std::lock_guard<std::mutex> lock(mutex_);
    corruptLoaderSums_ = times;
}

void SimUpgrade::LoseReplies(uint8_t subCommand, uint32_t times) {
    std::lock_guard<std::mutex> lock(mutex_);
    lostReplies_[subCommand] = times;
}

// Consumes one lost reply when a count remains; an unknown sub-command or a count of 0 returns
// false.
bool SimUpgrade::TakeLostReply(uint8_t subCommand) {
    auto found = lostReplies_.find(subCommand);
    if (found == lostReplies_.end() || found->second == 0) return false;
    --found->second;
    return true;
}

// The piece always grows. Only the running firmware advances blockAddress_, so e.g. a PREPARE at
// 0x1000 followed by DATA of 26 and 10 bytes fills 0x1000..0x1023 of the loader memory.
void SimUpgrade::Accept(const uint8_t* bytes, size_t length) {
    piece_.insert(piece_.end(), bytes, bytes + length);
    // The running firmware places a loader block in memory as it arrives; the loader keeps
    // firmware pieces until WRITE commits them.
    if (!inLoader_) {
        loaderMemory_.Write(blockAddress_, bytes, length);
        blockAddress_ += uint32_t(length);
    }
}

void SimUpgrade::Handle(SimModule& module, const SimPacket& packet) {
    const std::vector<uint8_t>& in = packet.payload;
    // Too short for a sub-command: ignored with no reply and not recorded.
    if (in.size() < 2) return;
    // Checked before recording, so a byte-array set is counted in SubCommands only by HandleBytes,
    // once per completed array.
    if (in[1] == (kUpgradeDataOption | kSetFlag)) {
        HandleBytes(module, packet);
        return;
    }
    const uint8_t sub = in[1];
    // A reply still holding only this byte is never sent.
    std::vector<uint8_t> reply = {kUpgradeCommand};
    bool restart = false;
    SimUpgradeEvent event = SimUpgradeEvent::LoaderStarted;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before any check, so malformed and unknown requests show up in SubCommands too.
        subCommands_.push_back(sub);
        switch (sub) {
            case kUpgradeInit:
                reply.push_back(kUpgradeInit);
                AppendBigEndian(reply, config_.loadBase, 4);
                break;
            case kUpgradePrepare:
                // Needs the four address bytes 3..6; a short PREPARE gets no reply and leaves the
                // piece as it was.
                if (in.size() < 7) return;
                piece_.clear();
                blockAddress_ = ReadBigEndian32(&in[3]);
                reply.insert(reply.end(), {kUpgradeStatus, config_.prepareStatus});
                // The firmware chooses the loader-block reply form, the loader the firmware-block
                // form.
                sAppendBlockSize(reply, inLoader_ ? config_.firmwarePrepareReply
                                                  : config_.loaderPrepareReply,
                                 config_.blockSize);
                break;
            case kUpgradeData: {
                const size_t count = in.size() - 2;
                // Recorded before the range check, so rejected sizes appear in DataSizes too.
                dataSizes_.push_back(count);
                if (count == 0 || count > kMaxDataPiece) return;
                if (miscount_ > 0) {
                    --miscount_;
                    // E.g. 26 bytes sent gives the reply 5F 01 19, and none of the bytes join the
                    // piece.
                    reply.insert(reply.end(), {kUpgradeData, uint8_t(count - 1)});
                } else {
                    Accept(&in[2], count);
                    reply.insert(reply.end(), {kUpgradeData, uint8_t(count)});
                }
                break;
            }
            case kUpgradeSum: {
                // A 32-bit sum that wraps on overflow; e.g. a piece {01, FF} gives 5F 07 00 00 00
                // 01 00.
                uint32_t sum = std::accumulate(piece_.begin(), piece_.end(), uint32_t(0));
                // The general counter goes first; the loader-only counter is used only inside the
                // loader and only once the general one is exhausted.
                if (corruptSums_ > 0) {
                    --corruptSums_;
                    ++sum;
                } else if (inLoader_ && corruptLoaderSums_ > 0) {
                    --corruptLoaderSums_;
                    ++sum;
                }
                reply.insert(reply.end(), {kUpgradeStatus, 0});
                AppendBigEndian(reply, sum, 4);
                break;
            }
            case kUpgradeWrite: {
                if (in.size() < 4) return;
                const uint16_t count = ReadBigEndian16(&in[2]);
                writeCounts_.push_back(count);
                uint8_t status = aErrNone;
                // The mode is checked first, so outside the loader every WRITE returns aErrMode;
                // neither error clears the piece.
                if (!inLoader_) {
                    status = aErrMode;
                } else if (count != piece_.size()) {
                    status = aErrSize;
                } else {
                    // Inside the loader DATA does not advance blockAddress_, so it still holds the
                    // PREPARE address; e.g. PREPARE 0x2000 and WRITE 100 fill 0x2000..0x2063, and
                    // a further WRITE goes on at 0x2064.
                    flash_.Write(blockAddress_, piece_.data(), piece_.size());
                    blockAddress_ += uint32_t(piece_.size());
                    piece_.clear();
                }
                reply.insert(reply.end(), {kUpgradeStatus, status});
                break;
            }
            case kUpgradeLoad:
                // Without answerLoad the reply stays one byte and is not sent; the loader may
                // announce itself later instead.
                if (config_.answerLoad) reply.push_back(kUpgradeLoad);
                restart = config_.loadRestarts;
                event = SimUpgradeEvent::LoaderStarted;
                delay = config_.restartDelay;
                break;
            case kUpgradeReboot:
                restart = config_.rebootRestarts;
                event = SimUpgradeEvent::Rebooted;
                delay = config_.restartDelay;
                break;
            default:
                // Unknown sub-commands get no reply, though they were recorded above.
                return;
        }
        // Runs for every handled sub-command, so a lost-reply count is used up even by a LOAD or
        // REBOOT that would send nothing anyway.
        if (TakeLostReply(sub)) reply.resize(1);
    }
    if (reply.size() > 1) module.Send(SimPacket{packet.address, reply});
    if (restart) {
        SimModule* target = &module;
        // The restart runs later on the module's scheduler; shared_from_this keeps the upgrade
        // alive until then.
        module.Schedule(
            delay, [self = shared_from_this(), target, event] { self->Restart(*target, event); });
    }
}

void SimUpgrade::HandleBytes(SimModule& module, const SimPacket& packet) {
    const std::vector<uint8_t>& in = packet.payload;
    // 5F, option | 0x80, index | 0x20, data..., trailer
    if (in.size() < 4) return;
    // The index is the low 5 bits; the 0x20 flag is dropped.
    const uint8_t index = in[2] & 0x1F;
    const uint8_t trailer = in.back();
    std::vector<uint8_t> reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The low 7 bits must match the expected sequence number; on a mismatch the array restarts
        // from sequence 0, with the piece emptied and an aErrPacket reply that is never subject to
        // lost replies.
        if ((trailer & 0x7F) != nextSequence_) {
            nextSequence_ = 0;
            piece_.clear();
            reply = {kUpgradeCommand, uint8_t(kUpgradeDataOption | kSetReplyFlags),
                     uint8_t(index | 0x80), uint8_t(aErrPacket)};
        } else {
            // Data lie between the 3 header bytes and the trailer; a 4-byte packet adds nothing.
            Accept(in.data() + 3, in.size() - 4);
            // Wraps from 127 to 0.
            nextSequence_ = uint8_t((nextSequence_ + 1) & 0x7F);
            // Only the last packet resets the sequence, records option 10 and is answered; earlier
            // packets get no reply.
            if ((trailer & kMoreFollow) == 0) {
                nextSequence_ = 0;
                subCommands_.push_back(kUpgradeDataOption);
                if (!TakeLostReply(kUpgradeDataOption))
                    reply = {kUpgradeCommand, uint8_t(kUpgradeDataOption | kSetReplyFlags), index};
            }
        }
    }
    if (!reply.empty()) module.Send(SimPacket{packet.address, reply});
}

void SimUpgrade::Restart(SimModule& module, SimUpgradeEvent event) {
    // Both handlers run outside the lock, so they can call the setters, which take mutex_
    // themselves.
    LeavingHandler leaving;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        leaving = onLeaving_;
    }
    if (leaving) leaving(event);
    module.Disconnect();
    // AnnounceLoader needs a probe answered beyond this count, i.e. one made after the disconnect.
    announceBaseline_ = module.Stats().probesAnswered;
    RestartHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++restarts_;
        // A restart discards any partial piece or byte-array sequence.
        piece_.clear();
        nextSequence_ = 0;
        inLoader_ = event == SimUpgradeEvent::LoaderStarted;
        handler = onRestart_;
    }
    SimUpgradeConfig config;
    uint32_t firmwareSerial = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy, so the UpdateConfig callback runs without mutex_.
        config = config_;
        firmwareSerial = firmwareSerial_;
    }
    module.UpdateConfig([&](SimModuleConfig& c) {
        // The module's serial number is kept for the reboot, e.g. serial 500 with loader serial
        // 900: the loader answers 900, then REBOOT restores 500.
        if (event == SimUpgradeEvent::LoaderStarted && config.loaderSerialNumber != 0) {
            firmwareSerial = c.serialNumber;
            c.serialNumber = config.loaderSerialNumber;
        }
        if (event == SimUpgradeEvent::Rebooted) {
            // The firmware answers with the module's own serial number again.
            if (firmwareSerial != 0) c.serialNumber = firmwareSerial;
            // Cleared so that a later reboot with no loader serial in between restores nothing
            // stale.
            firmwareSerial = 0;
            if (config.newFirmwareVersion != 0) c.firmwareVersion = config.newFirmwareVersion;
            if (config.newFirmwareBuild != 0) c.firmwareBuild = config.newFirmwareBuild;
        }
    });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        firmwareSerial_ = firmwareSerial;
    }
    if (handler) handler(event);
    // Announcing happens only on entering the loader with a nonzero delay: up to 1000 polls 10 ms
    // apart. UINT64_MAX makes the first poll count as a change.
    if (event == SimUpgradeEvent::LoaderStarted && config.loaderAnnounceDelay.count() > 0)
        AnnounceLoader(module, 1000, UINT64_MAX, 0);
}

void SimUpgrade::AnnounceLoader(SimModule& module, int pollsLeft, uint64_t probesSeen,
                                int quietPolls) {
    if (pollsLeft <= 0) return;
    // The host is in step once it has probed the module and gone quiet: a packet sent before
    // that could be taken for noise while the host synchronises.
    const uint64_t probes = module.Stats().probesAnswered;
    // The quiet count grows while the probe count stays the same and restarts at 0 on any new
    // probe.
    quietPolls = probes == probesSeen ? quietPolls + 1 : 0;
    bool announceWhenAttached;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        announceWhenAttached = config_.announceWhenAttached;
    }
    // E.g. the host probes at poll 3 and then goes quiet: 20 quiet polls later, at poll 23, the
    // loader announces.
    const bool hostInStep =
        module.IsAttached() &&
        (announceWhenAttached || (probes > announceBaseline_ && quietPolls >= kQuietPolls));
    SimModule* target = &module;
    if (!hostInStep) {
        // Each poll schedules the next with one fewer left; once pollsLeft reaches 0 the loader
        // stays silent.
        module.Schedule(std::chrono::milliseconds(10),
                        [self = shared_from_this(), target, pollsLeft, probes, quietPolls] {
                            self->AnnounceLoader(*target, pollsLeft - 1, probes, quietPolls);
                        });
        return;
    }
    std::chrono::milliseconds delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delay = config_.loaderAnnounceDelay;
    }
    module.Schedule(delay, [target] {
        // The address is read when sending, after any change the restart handler made to the
        // configuration.
        const SimModuleConfig config = target->Config();
        target->Send(SimPacket{config.address, {kUpgradeCommand, kUpgradeLoad}});
    });
}

bool SimUpgrade::InLoader() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inLoader_;
}

std::map<uint32_t, uint8_t> SimUpgrade::Flash() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.Bytes();
}

std::map<uint32_t, uint8_t> SimUpgrade::LoaderMemory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loaderMemory_.Bytes();
}

std::vector<uint8_t> SimUpgrade::FlashBytes(uint32_t address, size_t length) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.Read(address, length);
}

std::vector<uint8_t> SimUpgrade::FlashImage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.Image();
}

std::vector<uint8_t> SimUpgrade::LoaderImage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loaderMemory_.Image();
}

bool SimUpgrade::WriteImages(const std::string& path) const {
    // The two images are taken under separate locks, and the second is written even when the first
    // fails.
    const bool flash = sWriteFile(path, FlashImage());
    const bool loader = sWriteFile(path + ".loader", LoaderImage());
    return flash && loader;
}

std::vector<uint8_t> SimUpgrade::SubCommands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subCommands_;
}

std::vector<size_t> SimUpgrade::DataSizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataSizes_;
}

std::vector<uint16_t> SimUpgrade::WriteCounts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeCounts_;
}

uint32_t SimUpgrade::Restarts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return restarts_;
}

// --- Sub-modules on a router's bus -----------------------------------------------------------

struct SimSubModuleRestarts::Shared {
    std::mutex mutex;  // held around every change of the bus, so Close waits for one under way
    SimI2CRouter* bus = nullptr;  // null once closed
    // Time between removing a sub-module and adding it back.
    std::chrono::milliseconds downtime;
};

SimSubModuleRestarts::SimSubModuleRestarts(SimI2CRouter& bus, std::chrono::milliseconds downtime)
    : shared_(std::make_shared<Shared>()) {
    shared_->bus = &bus;
    shared_->downtime = downtime;
}

SimSubModuleRestarts::~SimSubModuleRestarts() {
    Close();
}

void SimSubModuleRestarts::Close() {
    // Taking the mutex waits for a removal or re-adding under way; after this every handler finds
    // a null bus and does nothing.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->bus = nullptr;
}

void SimSubModuleRestarts::Watch(SimUpgrade& upgrade, const std::shared_ptr<SimModule>& module,
                                 bool noReturn) {
    // The upgrade lives as long as the module's handler does: a strong reference to the module
    // here would keep both alive for ever.
    std::weak_ptr<SimModule> weak = module;
    // The address is taken now; a later change of the module's configuration does not move where
    // it is removed and added.
    const uint8_t address = module->Config().address;
    std::shared_ptr<Shared> shared = shared_;
    upgrade.SetLeavingHandler([shared, weak, address, noReturn](SimUpgradeEvent event) {
        std::shared_ptr<SimModule> sub = weak.lock();
        std::lock_guard<std::mutex> lock(shared->mutex);
        // Nothing happens once closed or once the module is gone.
        if (!shared->bus || !sub) return;
        shared->bus->RemoveSubModule(address);
        // Only LOAD with noReturn keeps the module off the bus; a reboot still brings it back.
        if (noReturn && event == SimUpgradeEvent::LoaderStarted) return;
        // Adding back is scheduled on the sub-module's own scheduler and checks the bus and module
        // again when it runs.
        sub->Schedule(shared->downtime, [shared, weak] {
            std::shared_ptr<SimModule> back = weak.lock();
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->bus && back) shared->bus->AddSubModule(back);
        });
    });
}

SimUpgradeConfig SubModuleUpgradeConfig(SimUpgradeConfig config) {
    // E.g. answerLoad false with a 20 ms announce delay sets announceWhenAttached; otherwise the
    // configuration comes back unchanged.
    if (!config.answerLoad && config.loaderAnnounceDelay.count() > 0)
        config.announceWhenAttached = true;
    return config;
}

}  // namespace sim::tessaline
