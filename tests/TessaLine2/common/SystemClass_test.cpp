// Every option of the system entity, round trip against the simulated module over TCP.

#include "SystemClass.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "Module.h"
#include "ObjectApiTestSupport.h"

namespace {

using namespace objtest;
using Quillmet::TessaLine::Module;
using Quillmet::TessaLine::SystemClass;

// Serial number the simulated module is built with; the SerialNumber row and the busy-then-idle
// read in ModuleRefusalsBecomeTheResults both expect it back unchanged.
constexpr uint32_t kSerial = 0x5EC0A002;

// Each test gets a fresh simulated module on its own TCP port and a SystemClass bound to entity
// index 0 of a Module connected to it. Nothing carries over between tests, so set counts and
// stored values start from the simulator's own values.
class SystemTest : public ::testing::Test {
  protected:
    // The configuration fixes the values the get tables expect. Address 2 gives Module, Router,
    // BaseAddress and RouterAddressSetting 2, model 0x16 gives Model, and the firmware version and
    // build come back from Version and Build.
    void SetUp() override {
        SimModuleConfig config;
        config.serialNumber = kSerial;
        config.model = 0x16;
        config.address = 2;
        config.firmwareVersion = 0x2F020F00;
        config.firmwareBuild = 321;
        sim = std::make_unique<SimTcpDevice>(config);
        module = std::make_unique<Module>(2, 0);
        // The direct configuration must be in place before connectFromSpec. An ASSERT failure here
        // ends SetUp, and the test body is then not run.
        ASSERT_EQ(module->setConfig(Direct()), aErrNone);
        ASSERT_EQ(module->connectFromSpec(sim->Spec()), aErrNone);
        // Index 0 is the entity the simulator serves; AnotherIndexIsRefusedByTheModule shows that
        // index 1 on the same module is refused.
        system.init(module.get(), 0);
    }
    // Reaches the simulated system entity behind the TCP server, to read what a set stored, count
    // the sets of an option, or make the entity refuse.
    SimSystemEntity& Sim() { return *sim->device.system; }

    // Declared first, so it is destroyed after system, module and sim; its checks then run once
    // the link and the simulated server are gone.
    RegistriesEmptyAtEnd clean;
    std::unique_ptr<SimTcpDevice> sim;
    std::unique_ptr<Module> module;
    SystemClass system;
};

// One 8-bit getter case. name becomes the generated test's name, so each must be unique and made
// of letters and digits only.
struct Get8Case {
    const char* name;
    aErr (SystemClass::*get)(uint8_t*);
    uint8_t expected;
};

class SystemGet8 : public SystemTest, public ::testing::WithParamInterface<Get8Case> {};

// The 0xEE preset is no expected value of any case, so a getter that reports success without
// writing fails the comparison. The null call must be refused with aErrParam.
TEST_P(SystemGet8, ReadsTheModulesValue) {
    uint8_t value = 0xEE;
    ASSERT_EQ((system.*GetParam().get)(&value), aErrNone);
    EXPECT_EQ(value, GetParam().expected);
    EXPECT_EQ((system.*GetParam().get)(nullptr), aErrParam);
}

// Values not set in SetUp, such as HBInterval 10, InputPowerSource 1, LEDMaxBrightness 255 and the
// zeros, come from the simulated entity itself.
INSTANTIATE_TEST_SUITE_P(
    Options, SystemGet8,
    ::testing::Values(Get8Case{"Module", &SystemClass::getModule, 2},
                      Get8Case{"Router", &SystemClass::getRouter, 2},
                      Get8Case{"HBInterval", &SystemClass::getHBInterval, 10},
                      Get8Case{"LED", &SystemClass::getLED, 0},
                      Get8Case{"BootSlot", &SystemClass::getBootSlot, 0},
                      Get8Case{"Model", &SystemClass::getModel, 0x16},
                      Get8Case{"HardwareOffset", &SystemClass::getModuleHardwareOffset, 0},
                      Get8Case{"BaseAddress", &SystemClass::getModuleBaseAddress, 2},
                      Get8Case{"SoftwareOffset", &SystemClass::getModuleSoftwareOffset, 0},
                      Get8Case{"RouterAddressSetting", &SystemClass::getRouterAddressSetting, 2},
                      Get8Case{"InputPowerSource", &SystemClass::getInputPowerSource, 1},
                      Get8Case{"InputPowerBehavior", &SystemClass::getInputPowerBehavior, 0},
                      Get8Case{"LinkInterface", &SystemClass::getLinkInterface, 0},
                      Get8Case{"LEDMaxBrightness", &SystemClass::getLEDMaxBrightness, 255}),
    [](const auto& info) { return std::string(info.param.name); });

struct Get32Case {
    const char* name;
    aErr (SystemClass::*get)(uint32_t*);
    uint32_t expected;
};

class SystemGet32 : public SystemTest, public ::testing::WithParamInterface<Get32Case> {};

TEST_P(SystemGet32, ReadsTheModulesValue) {
    uint32_t value = 0xEEEEEEEE;
    ASSERT_EQ((system.*GetParam().get)(&value), aErrNone);
    EXPECT_EQ(value, GetParam().expected);
    EXPECT_EQ((system.*GetParam().get)(nullptr), aErrParam);
}

// Version and Build echo firmwareVersion and firmwareBuild from SetUp, and SerialNumber echoes
// kSerial; the measured values come from the simulated entity.
INSTANTIATE_TEST_SUITE_P(
    Options, SystemGet32,
    ::testing::Values(Get32Case{"Version", &SystemClass::getVersion, 0x2F020F00},
                      Get32Case{"SerialNumber", &SystemClass::getSerialNumber, kSerial},
                      Get32Case{"InputVoltage", &SystemClass::getInputVoltage, 5000000},
                      Get32Case{"InputCurrent", &SystemClass::getInputCurrent, 120000},
                      Get32Case{"PowerLimit", &SystemClass::getPowerLimit, 2500},
                      Get32Case{"PowerLimitMax", &SystemClass::getPowerLimitMax, 5000},
                      Get32Case{"PowerLimitState", &SystemClass::getPowerLimitState, 0},
                      Get32Case{"HardwareVersion", &SystemClass::getHardwareVersion, 0x00010000},
                      Get32Case{"Errors", &SystemClass::getErrors, 0},
                      Get32Case{"Build", &SystemClass::getBuild, 321},
                      Get32Case{"ProtocolFeatures", &SystemClass::getProtocolFeatures, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct SignedCase {
    const char* name;
    aErr (SystemClass::*get)(int32_t*);
    int32_t expected;
};

class SystemGetSigned : public SystemTest, public ::testing::WithParamInterface<SignedCase> {};

// The negative expectations (-1500, -5000) only pass if the 32-bit word the module sends is read
// as two's complement; for example, -1500 arrives as 0xFFFFFA24.
TEST_P(SystemGetSigned, ReadsTwosComplement) {
    int32_t value = 0;
    ASSERT_EQ((system.*GetParam().get)(&value), aErrNone);
    EXPECT_EQ(value, GetParam().expected);
    EXPECT_EQ((system.*GetParam().get)(nullptr), aErrParam);
}

INSTANTIATE_TEST_SUITE_P(
    Options, SystemGetSigned,
    ::testing::Values(SignedCase{"MaximumTemperature", &SystemClass::getMaximumTemperature, 41000},
                      SignedCase{"UnregulatedVoltage", &SystemClass::getUnregulatedVoltage,
                                 5100000},
                      SignedCase{"UnregulatedCurrent", &SystemClass::getUnregulatedCurrent, -1500},
                      SignedCase{"Temperature", &SystemClass::getTemperature, 36500},
                      SignedCase{"MinimumTemperature", &SystemClass::getMinimumTemperature, -5000}),
    [](const auto& info) { return std::string(info.param.name); });

// One 8-bit setter case. option is the entity's option number, used to look up the simulator's
// stored value, and stored differs from argument only where the module changes what it is given.
struct Set8Case {
    const char* name;
    aErr (SystemClass::*set)(uint8_t);
    uint8_t option;
    uint8_t argument;
    uint8_t stored;  // the value the module ends up with
};

class SystemSet8 : public SystemTest, public ::testing::WithParamInterface<Set8Case> {};

// A set count of exactly 1 shows that one call makes one set request, with no repeat.
TEST_P(SystemSet8, StoresTheValueInTheModule) {
    ASSERT_EQ((system.*GetParam().set)(GetParam().argument), aErrNone);
    EXPECT_EQ(Sim().Value(GetParam().option), GetParam().stored);
    EXPECT_EQ(Sim().SetCount(GetParam().option), 1u);
}

// LEDAnyNonZeroIsOne sends 0x80 and expects 1 stored: any nonzero LED argument ends up as 1 in the
// module.
INSTANTIATE_TEST_SUITE_P(
    Options, SystemSet8,
    ::testing::Values(
        Set8Case{"Router", &SystemClass::setRouter, kSysRouter, 8, 8},
        Set8Case{"HBInterval", &SystemClass::setHBInterval, kSysHBInterval, 50, 50},
        Set8Case{"LEDOn", &SystemClass::setLED, kSysLED, 1, 1},
        Set8Case{"LEDAnyNonZeroIsOne", &SystemClass::setLED, kSysLED, 0x80, 1},
        Set8Case{"BootSlot", &SystemClass::setBootSlot, kSysBootSlot, 1, 1},
        Set8Case{"SoftwareOffset", &SystemClass::setModuleSoftwareOffset, kSysSoftwareOffset, 4, 4},
        Set8Case{"InputPowerBehavior", &SystemClass::setInputPowerBehavior, kSysInputPowerBehavior,
                 2, 2},
        Set8Case{"LinkInterface", &SystemClass::setLinkInterface, kSysLinkInterface, 1, 1},
        Set8Case{"LEDMaxBrightness", &SystemClass::setLEDMaxBrightness, kSysLEDMaxBrightness, 128,
                 128},
        Set8Case{"RouteToMe", &SystemClass::routeToMe, kSysRouteToMe, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct CallCase {
    const char* name;
    aErr (SystemClass::*call)();
    uint8_t option;
};

class SystemCall : public SystemTest, public ::testing::WithParamInterface<CallCase> {};

// The simulator counts argument-less calls as sets of their option, so one call must show up as
// exactly one set.
TEST_P(SystemCall, ReachesTheModuleOnce) {
    ASSERT_EQ((system.*GetParam().call)(), aErrNone);
    EXPECT_EQ(Sim().SetCount(GetParam().option), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Options, SystemCall,
    ::testing::Values(CallCase{"Save", &SystemClass::save, kSysSave},
                      CallCase{"Reset", &SystemClass::reset, kSysReset},
                      CallCase{"LogEvents", &SystemClass::logEvents, kSysLogEvents},
                      CallCase{"ResetEntity", &SystemClass::resetEntityToFactoryDefaults,
                               kSysResetEntityToFactoryDefaults},
                      CallCase{"ResetDevice", &SystemClass::resetDeviceToFactoryDefaults,
                               kSysResetDeviceToFactoryDefaults}),
    [](const auto& info) { return std::string(info.param.name); });

// Three round trips through the module. First, a 32-bit value whose three low bytes all differ.
// Next, an LED argument of 7, read back as 1. Last, a device factory reset that brings the LED
// back to 0, the value the Get8 table expects at start.
TEST_F(SystemTest, SetValuesAreReadBack) {
    ASSERT_EQ(system.setPowerLimitMax(0x00012345), aErrNone);
    uint32_t limit = 0;
    ASSERT_EQ(system.getPowerLimitMax(&limit), aErrNone);
    EXPECT_EQ(limit, 0x00012345u);
    ASSERT_EQ(system.setLED(7), aErrNone);
    uint8_t led = 0;
    ASSERT_EQ(system.getLED(&led), aErrNone);
    EXPECT_EQ(led, 1);
    ASSERT_EQ(system.resetDeviceToFactoryDefaults(), aErrNone);
    ASSERT_EQ(system.getLED(&led), aErrNone);
    EXPECT_EQ(led, 0);
}

// The uptime must grow by at least the 20 ms slept, so these checks take it to count milliseconds.
// Only a lower bound is checked, to stay clear of scheduling delays.
TEST_F(SystemTest, UptimeIsReadable) {
    uint32_t first = 0, second = 0;
    ASSERT_EQ(system.getUptime(&first), aErrNone);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(system.getUptime(&second), aErrNone);
    EXPECT_GE(second, first + 20);
}

// The default name is "TessaLine". The new 36-character name needs two packets each way and still
// fits the 64-byte buffer. A null name with a nonzero length is refused.
TEST_F(SystemTest, NameRoundTrip) {
    uint8_t buffer[64];
    size_t count = 0;
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &count), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "TessaLine");
    const std::string name = "Bench module number seven, left rack";  // two packets
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), aErrNone);
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &count), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), name);
    EXPECT_EQ(system.setName(nullptr, 3), aErrParam);
}

// The module keeps the words as bytes, most significant first, so {0x01020304, 0xA0B0C0D0, 7} is
// stored as the 12 bytes below.
TEST_F(SystemTest, PowerBehaviorConfigTravelsAsBigEndianWords) {
    uint32_t words[4] = {};
    size_t count = 0;
    ASSERT_EQ(system.getInputPowerBehaviorConfig(words, 4, &count), aErrNone);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 2u);

    const uint32_t written[3] = {0x01020304, 0xA0B0C0D0, 7};
    ASSERT_EQ(system.setInputPowerBehaviorConfig(written, 3), aErrNone);
    EXPECT_EQ(Sim().BytesValue(kSysInputPowerBehaviorConfig),
              Bytes("01 02 03 04 A0 B0 C0 D0 00 00 00 07"));
    EXPECT_EQ(written[0], 0x01020304u);  // the caller's words are left as they were
    ASSERT_EQ(system.getInputPowerBehaviorConfig(words, 4, &count), aErrNone);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(words[1], 0xA0B0C0D0u);

    // A read needs room for every stored word. Three words into room for two give aErrMemory, and
    // so do 5 stored bytes, which are no whole number of words.
    EXPECT_EQ(system.getInputPowerBehaviorConfig(words, 2, &count), aErrMemory);
    Sim().SetBytesValue(kSysInputPowerBehaviorConfig, Bytes("00 00 00 01 02"));
    EXPECT_EQ(system.getInputPowerBehaviorConfig(words, 4, &count), aErrMemory);
    EXPECT_EQ(system.setInputPowerBehaviorConfig(nullptr, 1), aErrParam);
}

// Each refusal of the simulated entity surfaces as the call's result. A removed option gives
// aErrInvalidOption and leaves the caller's 0x55 untouched, an injected error is passed through,
// and a busy module gives aErrBusy until it is idle again.
TEST_F(SystemTest, ModuleRefusalsBecomeTheResults) {
    Sim().RemoveOption(kSysProtocolFeatures);
    uint32_t features = 0x55;
    EXPECT_EQ(system.getProtocolFeatures(&features), aErrInvalidOption);
    EXPECT_EQ(features, 0x55u);

    Sim().RemoveOption(kSysBootSlot);
    EXPECT_EQ(system.setBootSlot(1), aErrInvalidOption);

    Sim().SetError(kSysReset, aErrUnimplemented);
    EXPECT_EQ(system.reset(), aErrUnimplemented);

    Sim().SetBusy(true);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrBusy);
    Sim().SetBusy(false);
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerial);
}

// Shares the fixture's module and link; only the entity index differs, and the simulator answers
// index 1 with aErrInvalidEntity.
TEST_F(SystemTest, AnotherIndexIsRefusedByTheModule) {
    SystemClass second;
    second.init(module.get(), 1);
    uint8_t model = 0;
    EXPECT_EQ(second.getModel(&model), aErrInvalidEntity);
}

// --- Every row of the option table, against the simulated system entity -------------------

enum class Width { U8, Flag, U32, S32, None };
// Access decides which of a row's operations exist. Through sSimAccess, it also decides the access
// bits the simulator must declare: Get is read-only, GetSet both, and Set and Call write-only.
enum class Access { Get, GetSet, Set, Call };

// One row of the option table with its operations, values carried as 32-bit bit patterns.
struct OptionRow {
    // The stringized first argument of SYSTEM_OPTION. It is used as the generated test's name and,
    // with a get or set prefix, to pick the member function.
    const char* name;
    uint8_t option;
    Width width;
    Access access;
    aErr (*get)(SystemClass&, uint32_t*);  // null for Set and Call rows
    aErr (*set)(SystemClass&, uint32_t);   // null for Get rows; a Call row takes no value
};

// Reads through the typed getter and widens to 32 bits, so rows of every width compare as one bit
// pattern: an int32_t of -1 becomes 0xFFFFFFFF, and a uint8_t is zero-extended. The value is
// written even when the call fails; typed then keeps whatever the getter left, starting from 0.
template <typename T>
aErr sGetAs(SystemClass& system, aErr (SystemClass::*get)(T*), uint32_t* value) {
    T typed{};
    const aErr err = (system.*get)(&typed);
    *value = static_cast<uint32_t>(typed);
    return err;
}

// Narrows the 32-bit pattern to the setter's type. For a uint8_t setter, 0x89ABCDEF would send
// 0xEF, which is why sPattern picks 0xA5 for byte-wide rows.
template <typename T>
aErr sSetAs(SystemClass& system, aErr (SystemClass::*set)(T), uint32_t value) {
    return (system.*set)(static_cast<T>(value));
}

// Capture-less lambdas convert to the plain function pointers of OptionRow, and T is deduced from
// the member pointer, so one macro serves getters of every width.
#define ROW_GETTER(name) \
    [](SystemClass& s, uint32_t* v) { return sGetAs(s, &SystemClass::name, v); }
#define ROW_SETTER(name) [](SystemClass& s, uint32_t v) { return sSetAs(s, &SystemClass::name, v); }
// ROW_ plus the access name expands to the get and set pair. Get and GetSet rows add the get/set
// prefixes to the name, Set and Call rows use the name as the member itself, and a Call lambda
// drops the value it is given.
#define ROW_Get(name) ROW_GETTER(get##name), nullptr
#define ROW_GetSet(name) ROW_GETTER(get##name), ROW_SETTER(set##name)
#define ROW_Set(name) nullptr, ROW_SETTER(name)
#define ROW_Call(name) nullptr, [](SystemClass& s, uint32_t) { return s.name(); }
// Each line of the included table becomes one OptionRow. The option constant is taken from
// Quillmet::TessaLine, and the trailing comma lets rows follow one another inside the array
// initializer.
#define SYSTEM_OPTION(name, option, width, access) \
    OptionRow{#name, Quillmet::TessaLine::option, Width::width, Access::access, ROW_##access(name)},
// Built by textual inclusion, so the table and the set of rows tested can only change together.
const OptionRow kOptionRows[] = {
#include "SystemClassOptions.inc"
};
#undef ROW_Call
#undef ROW_Set
#undef ROW_GetSet
#undef ROW_Get
#undef ROW_SETTER
#undef ROW_GETTER

// Byte and Flag rows are single bytes in the simulator, and U32/S32 rows 32-bit ints; None falls
// through to Call. Bytes options are never produced here, which is why the coverage test leaves
// them out.
SimOptionKind sSimKind(Width width) {
    switch (width) {
        case Width::U8:
        case Width::Flag:
            return SimOptionKind::Byte;
        case Width::U32:
        case Width::S32:
            return SimOptionKind::Int;
        case Width::None:
            break;
    }
    return SimOptionKind::Call;
}

// Set and Call both map to set-only access through the return after the switch.
uint8_t sSimAccess(Access access) {
    switch (access) {
        case Access::Get:
            return kSimAccessGet;
        case Access::GetSet:
            return kSimAccessGet | kSimAccessSet;
        case Access::Set:
        case Access::Call:
            break;
    }
    return kSimAccessSet;
}

// A value that shows a lost byte or a lost sign: all bits of the width in use.
uint32_t sPattern(Width width) {
    // 0xA5 has the top bit of its byte set, so a sign extension would show as 0xFFFFFFA5.
    // 0x89ABCDEF has four distinct bytes and its top bit set, so a dropped, swapped or sign-lost
    // byte changes the value. None rows carry no value.
    switch (width) {
        case Width::U8:
        case Width::Flag:
            return 0xA5;
        case Width::U32:
        case Width::S32:
            return 0x89ABCDEF;
        case Width::None:
            break;
    }
    return 0;
}

// The request payload: command 3, the flagged option, index 0 | 0x20, the value of the width.
std::vector<uint8_t> sRequest(uint8_t option, Width width, uint32_t value) {
    // For a 32-bit set of 0x89ABCDEF, the payload is the three header bytes followed by 0x89,
    // 0xAB, 0xCD, 0xEF, most significant first. A get passes Width::None and gets the three header
    // bytes alone. Callers pass the option already flagged: 0x80 for a set, 0x40 for a get.
    std::vector<uint8_t> payload{kSystemCommand, option, 0x20};
    if (width == Width::U8 || width == Width::Flag) payload.push_back(static_cast<uint8_t>(value));
    if (width == Width::U32 || width == Width::S32) {
        for (int shift = 24; shift >= 0; shift -= 8)
            payload.push_back(static_cast<uint8_t>(value >> shift));
    }
    return payload;
}

class SystemOptionTable : public SystemTest, public ::testing::WithParamInterface<OptionRow> {
  protected:
    // The option read with the typed get of the row's width, without the row's operation.
    uint32_t RawGet(const OptionRow& row) {
        // Reads through the generic getUEI8/getUEI32 of the row's width, giving a reference the
        // row's own getter is compared against. A failed read only records a failure and yields 0.
        uint32_t value = 0;
        if (row.width == Width::U32 || row.width == Width::S32) {
            EXPECT_EQ(system.getUEI32(row.option, &value), aErrNone);
        } else {
            uint8_t byte = 0;
            EXPECT_EQ(system.getUEI8(row.option, &byte), aErrNone);
            value = byte;
        }
        return value;
    }
    // The payload of the one request the module received since the last call.
    std::vector<uint8_t> OnlyRequest() {
        const std::vector<SimPacket> requests = Requests(*sim->device.module);
        // Clearing here means the next call counts only requests sent after this one.
        sim->device.module->ClearReceived();
        EXPECT_EQ(requests.size(), 1u);
        // With no request recorded, the comparison fails against an empty payload instead of
        // reading past the end.
        return requests.empty() ? std::vector<uint8_t>{} : requests.back().payload;
    }
};

// For each row, the simulator must declare the option with matching kind and access. A set must
// send exactly one correctly encoded request and store the value. A get must send exactly one
// request and return a value between two reference reads.
TEST_P(SystemOptionTable, RoundTripsWithTheSimulatedEntity) {
    const OptionRow& row = GetParam();
    // The simulated entity, written on its own, has the option with the same width and access.
    const auto defined = SimSystemEntity::Defaults();
    // ASSERT, as the at() calls below would throw for an option the simulator lacks.
    ASSERT_EQ(defined.count(row.option), 1u);
    EXPECT_EQ(defined.at(row.option).kind, sSimKind(row.width));
    EXPECT_EQ(defined.at(row.option).access, sSimAccess(row.access));

    const uint32_t pattern = sPattern(row.width);
    // A Flag option stores 1 for any nonzero argument, so 0xA5 is expected back as 1.
    const uint32_t stored = row.width == Width::Flag ? 1 : pattern;
    // Anything received before this point is dropped, so OnlyRequest sees just the row's own
    // request.
    sim->device.module->ClearReceived();
    if (row.set) {
        ASSERT_EQ(row.set(system, pattern), aErrNone);
        EXPECT_EQ(OnlyRequest(), sRequest(row.option | 0x80, row.width, stored));
        EXPECT_EQ(Sim().SetCount(row.option), 1u);
        // Call rows carry no value, so only their set count is checked.
        if (row.width != Width::None) {
            EXPECT_EQ(Sim().Value(row.option), stored);
        }
    }
    if (row.get) {
        // Options the entity keeps take the pattern; those it reads from the module's
        // configuration or its clock (uptime) answer their own.
        if (!row.set) Sim().SetValue(row.option, pattern);
        // before and after bracket the row's read. For a fixed value all three are equal; for a
        // counter such as uptime, the row's value must lie between them. RawGet sends its own
        // request, so the list is cleared after it.
        const uint32_t before = RawGet(row);
        sim->device.module->ClearReceived();
        uint32_t value = 0;
        ASSERT_EQ(row.get(system, &value), aErrNone);
        EXPECT_EQ(OnlyRequest(), sRequest(row.option | 0x40, Width::None, 0));
        const uint32_t after = RawGet(row);
        EXPECT_LE(before, value);
        EXPECT_LE(value, after);
        // Only a row that also set the option knows the exact value to expect.
        if (row.set) {
            EXPECT_EQ(value, stored);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SystemOptionTable, ::testing::ValuesIn(kOptionRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Each option appears in at most one row. Every option the simulated entity defines, except
// byte-string ones tested on their own above, has a row.
TEST(SystemOptionTableRows, CoverEveryValueOptionOfTheSimulatedEntityOnce) {
    std::set<uint8_t> options;
    for (const OptionRow& row : kOptionRows)
        EXPECT_TRUE(options.insert(row.option).second) << "option " << int(row.option) << " twice";
    for (const auto& [option, definition] : SimSystemEntity::Defaults()) {
        if (definition.kind != SimOptionKind::Bytes) {
            EXPECT_EQ(options.count(option), 1u) << "option " << int(option) << " has no row";
        }
    }
}

// A default-constructed SystemClass has no module: get, call and set all return aErrResource.
TEST(SystemWithoutModule, EveryOperationNeedsTheModule) {
    SystemClass system;
    uint32_t value = 0;
    EXPECT_EQ(system.getSerialNumber(&value), aErrResource);
    EXPECT_EQ(system.reset(), aErrResource);
    EXPECT_EQ(system.setLED(1), aErrResource);
}

}  // namespace
