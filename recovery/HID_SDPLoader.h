#pragma once
// Serial-download transport over USB HID (hidapi): commands as report 1, image data as report 2,
// replies as report 3 (4 bytes) and report 4 (64 bytes, the word in its first 4).

#include <hidapi/hidapi.h>

#include <string>

#include "SDPLoader.h"

class HID_SDPLoader : public SDPLoader_Interface {
public:
    static constexpr size_t MAX_REPORT = 65;
    static constexpr size_t REPLY_SIZE = 70;  // report 3 (5 bytes) and report 4 (65 bytes)
    static constexpr size_t WORD_OFFSET = 6;

    HID_SDPLoader(uint16_t vendor, uint16_t product) : vendor(vendor), product(product) {}
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    ssize_t readData(std::vector<uint8_t>& buffer, int timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& buffer, size_t offset,
                           uint32_t& word) const override;
    // hidapi's text for the last failure of init, writeData or readData.
    std::string errorText() const override { return lastError; }

private:
    // Keeps hidapi's error text for `device` (null: the failure of hid_init or hid_open).
    void noteError(hid_device* device);

    std::string lastError;
    hid_device* handle = nullptr;
    bool hidInitialised = false;
    uint16_t vendor;
    uint16_t product;
};
