// The Module object against simulated modules over TCP and the in-process pipe: connecting,
// address learning, module-information requests, the echo test, and reaching a module behind a
// routing module.

#include "Module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "I2CClass.h"
#include "NetNamespace.h"
#include "ObjectApiTestSupport.h"
#include "SystemClass.h"
#include "aVersion.h"

namespace {

using namespace objtest;
using Quillmet::TessaLine::I2CClass;
using Quillmet::TessaLine::Module;
using Quillmet::TessaLine::SystemClass;
using ::testing::HasSubstr;
using testsupport::PrivateNetwork;

// Runs the Module object against simulated modules: a TCP device, a simulated USB bus and a routed
// network, where a sub-module is reached through a router. Tests create the simulation, make a
// Module through sModule or directly, connect it from a link specifier, and then check the learnt
// address, the identity read through SystemClass, the link registry count and the results of the
// info and echo requests. Each test declares a RegistriesEmptyAtEnd guard before anything else, so
// C++ destroys it after every module, link and simulator the test created.
constexpr uint32_t kSerial = 0x0A1B2C3D;
constexpr uint8_t kModel = 0x13;

// Gives a simulated module the fixed serial, model, firmware 2.15.3 and build 4711 that the
// identity checks compare against. The address defaults to 2, the same address sModule gives the
// Module, so tests that pass 6 or 8 can tell a learnt address from the one the Module was built
// with.
SimModuleConfig sConfig(uint8_t address = 2) {
    SimModuleConfig config;
    config.serialNumber = kSerial;
    config.model = kModel;
    config.address = address;
    config.firmwareVersion = aVersion_Pack(2, 15, 3);
    config.firmwareBuild = 4711;
    return config;
}

// A module object with direct links (networking off), as the update tool uses it.
std::unique_ptr<Module> sModule(uint8_t address, bool networkingMode = true) {
    // Uses EXPECT_EQ rather than ASSERT_EQ because gtest's ASSERT macros can only be used in
    // functions that return void, and this one returns the module.
    auto module = std::make_unique<Module>(address, networkingMode, 0);
    EXPECT_EQ(module->setConfig(Direct()), aErrNone);
    return module;
}

size_t sProbes(const SimModule& module) {
    size_t probes = 0;
    // Each matching packet adds the bool true (1) to the count, so the result is the number of
    // packets sent to kIdentifyProbe.
    for (const SimPacket& packet : module.Received()) probes += packet.address == kIdentifyProbe;
    return probes;
}

// --- Connecting -----------------------------------------------------------------------------

TEST(ModuleConnect, WithoutSerialNumberFailsWithoutSearching) {
    RegistriesEmptyAtEnd clean;
    // The elapsed time checked below shows that connect refuses a missing serial number up front,
    // before any search runs.
    Module module(2, 0);  // networking on: a search would fall back to the network
    const auto start = Clock::now();
    EXPECT_EQ(module.connect(USB, 0), aErrParam);
    EXPECT_LT(ElapsedMs(start), 100);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), 8u);
}

TEST(ModuleConnect, FromTcpSpecifierLearnsTheAddressAndReadsTheIdentity) {
    RegistriesEmptyAtEnd clean;
    SimTcpDevice sim(sConfig(6));
    auto module = sModule(2);
    // The simulator sits at address 6 and the Module was built for 2, so reading 6 afterwards
    // proves that connect asked the module for its address.
    ASSERT_EQ(module->connectFromSpec(sim.Spec()), aErrNone);
    EXPECT_TRUE(module->isConnected());
    EXPECT_EQ(module->getModuleAddress(), 6);

    SystemClass system;
    system.init(module.get(), 0);
    uint32_t serial = 0, version = 0, build = 0;
    uint8_t model = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, kModel);
    EXPECT_EQ(system.getVersion(&version), aErrNone);
    // The packed 2.15.3 from sConfig must come back unchanged, part by part.
    EXPECT_EQ(aVersion_ParseMajor(version), 2u);
    EXPECT_EQ(aVersion_ParseMinor(version), 15u);
    EXPECT_EQ(aVersion_ParsePatch(version), 3u);
    EXPECT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4711u);
    // The Module's own build request has to agree with the SystemClass answer.
    EXPECT_EQ(module->getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4711u);

    linkSpec spec;
    ASSERT_EQ(module->getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, TCPIP);
    EXPECT_EQ(module->disconnect(), aErrNone);
    EXPECT_FALSE(module->isConnected());
}

TEST(ModuleConnect, NetworkingModeOffKeepsTheAddressAndSendsNoQuery) {
    RegistriesEmptyAtEnd clean;
    SimTcpDevice sim(sConfig(6));
    // With networking mode off, the Module keeps address 2 even though the simulator sits at 6.
    auto module = sModule(2, false);
    ASSERT_EQ(module->connectFromSpec(sim.Spec()), aErrNone);
    EXPECT_EQ(module->getModuleAddress(), 2);
    // Waits for the simulator to go idle before counting, so that a query still in flight would
    // also be counted.
    ASSERT_TRUE(sim.device.module->WaitIdle(5s));
    EXPECT_EQ(sProbes(*sim.device.module), 0u);
}

TEST(ModuleConnect, OverUsbLearnsTheAddressAfterSynchronising) {
    RegistriesEmptyAtEnd clean;
    SimUsbBus bus;
    SimDevice device = MakeSimDevice(sConfig(8));
    bus.Plug(device.module);
    auto module = sModule(2);
    // Over USB the address query only works once the link has synchronised, so an answer of 8
    // shows both steps happened in order.
    ASSERT_EQ(module->connectFromSpec(UsbSpec(kSerial, kModel)), aErrNone);
    EXPECT_EQ(module->getModuleAddress(), 8);
}

// Networking on, as a program that shares its modules uses it (no fallback, to keep failures
// short).
aWeaveConfig sNetworking() {
    aWeaveConfig config;
    // With no fallback, a search that finds nothing fails at once instead of trying further ways
    // to reach the module.
    config.fallback = false;
    return config;
}

TEST(ModuleConnect, WithNetworkingOnAUsbModuleIsServedAndFoundByOtherProgramsAsAWeave) {
    // A network of its own: no other test's server answers the search.
    const std::string unavailable = PrivateNetwork::Unavailable();
    // Skips rather than fails when a private network cannot be set up on this host.
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    PrivateNetwork net;
    RegistriesEmptyAtEnd clean;
    SimUsbBus bus;
    SimDevice device = MakeSimDevice(sConfig(8));
    bus.Plug(device.module);
    Module owner(2, kModel);
    ASSERT_EQ(owner.setConfig(sNetworking()), aErrNone);
    ASSERT_EQ(owner.connectFromSpec(UsbSpec(kSerial, kModel)), aErrNone);
    EXPECT_EQ(owner.getModuleAddress(), 8);  // learnt through the server
    aWeaveConfig served;
    ASSERT_EQ(owner.getConfig(&served), aErrNone);
    // A nonzero port shows that connecting the owner started a server for the USB module.
    ASSERT_NE(served.port, 0);

    // Another user of the library finds the served module by its serial number.
    Module other(2, 0);
    ASSERT_EQ(other.setConfig(sNetworking()), aErrNone);
    // The second Module finds the served module by its serial number alone, so its link specifier
    // must carry the owner's serving interface and port.
    ASSERT_EQ(other.discoverAndConnect(AWEAVE, kSerial), aErrNone);
    EXPECT_EQ(other.getModuleAddress(), 8);
    linkSpec spec;
    ASSERT_EQ(other.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, AWEAVE);
    EXPECT_EQ(spec.serialNumber, kSerial);
    EXPECT_EQ(spec.model, kModel);
    EXPECT_EQ(spec.t.ip.ipAddress, served.networkInterface);
    EXPECT_EQ(spec.t.ip.ipPort, served.port);
    SystemClass system;
    system.init(&other, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerial);
    // Three links: the owner's USB link plus one client link for each of the two Modules.
    EXPECT_EQ(aLinkRegistry_Count(), 3u);  // the USB link and one client link each
}

TEST(ModuleConnect, SilentModuleFailsNotReadyAndLeavesTheModuleDisconnected) {
    RegistriesEmptyAtEnd clean;
    SimTcpDevice sim(sConfig());
    sim.device.module->SetSilent(true);
    auto module = sModule(2);
    std::string trace;
    {
        // Trace output is switched on and captured only around the failing connect, so the check
        // below looks at that connect's messages alone.
        aDefs_SetTrace(true, aDEBUG_MODULE);
        ::testing::internal::CaptureStdout();
        const auto start = Clock::now();
        EXPECT_EQ(module->connectFromSpec(sim.Spec()), aErrNotReady);
        // A silent module makes connect wait out its retries, which the test expects to take at
        // least 3900 ms before aErrNotReady.
        EXPECT_GE(ElapsedMs(start), 3900);
        EXPECT_FALSE(module->isConnected());
        // A registry count of zero means the failed connect held no link, so the later reconnect
        // starts from a clean state.
        EXPECT_EQ(aLinkRegistry_Count(), 0u);
        trace = ::testing::internal::GetCapturedStdout();
        aDefs_SetTrace(false, 0);
    }
    EXPECT_THAT(trace, HasSubstr("BOO! Failed to autoNetwork"));

    // Nothing is left held, so simply trying again works once the module answers.
    sim.device.module->SetSilent(false);
    // reconnect reuses the specifier from the failed connect.
    EXPECT_EQ(module->reconnect(), aErrNone);
    EXPECT_TRUE(module->isConnected());
}

// The address query is made up to four times; the complaint belongs to every connect that
// needed the fourth, whether or not the module answered it.
TEST(ModuleConnect, ComplainsWhenTheFourthAddressQueryWasNeeded) {
    const struct {
        int answeredQuery;
        bool complaint;
    } cases[] = {{3, false}, {4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("answered query " + std::to_string(c.answeredQuery));
        RegistriesEmptyAtEnd clean;
        SimTcpDevice sim(sConfig(6));
        SimFault lostAnswers;
        lostAnswers.direction = SimDirection::FromModule;
        lostAnswers.unit = SimFaultUnit::Packet;
        lostAnswers.action = SimFaultAction::Drop;
        lostAnswers.count = static_cast<uint64_t>(c.answeredQuery - 1);
        sim.device.module->InjectFault(lostAnswers);
        auto module = sModule(2);
        // Capture is opened and closed within each loop pass, so every case checks only its own
        // trace.
        aDefs_SetTrace(true, aDEBUG_MODULE);
        ::testing::internal::CaptureStdout();
        const aErr connected = module->connectFromSpec(sim.Spec());
        const std::string trace = ::testing::internal::GetCapturedStdout();
        aDefs_SetTrace(false, 0);
        EXPECT_EQ(connected, aErrNone);
        EXPECT_EQ(module->getModuleAddress(), 6);
        EXPECT_EQ(trace.find("BOO! Failed to autoNetwork") != std::string::npos, c.complaint)
            << trace;
        EXPECT_EQ(module->disconnect(), aErrNone);
    }
}

TEST(ModuleConnect, ConnectedModuleRefusesChangesButKeepsItsConnection) {
    RegistriesEmptyAtEnd clean;
    SimTcpDevice sim(sConfig());
    auto module = sModule(2);
    ASSERT_EQ(module->connectFromSpec(sim.Spec()), aErrNone);
    // While connected, a second connect returns aErrBusy, reconnect returns aErrConnection and
    // setConfig returns aErrMode, and none of them drop the link; getConfig with a null output is
    // a parameter error.
    EXPECT_EQ(module->connectFromSpec(sim.Spec()), aErrBusy);
    EXPECT_EQ(module->reconnect(), aErrConnection);
    EXPECT_TRUE(module->isConnected());
    EXPECT_EQ(module->setConfig(Direct()), aErrMode);
    EXPECT_EQ(module->getConfig(nullptr), aErrParam);

    module->disconnect();
    // After disconnect, reconnect uses the specifier remembered from the earlier connect.
    EXPECT_EQ(module->reconnect(), aErrNone);
    EXPECT_TRUE(module->isConnected());
}

// A link held before a connect is kept by its failure even while it is not running: it is
// resynchronising here (the module went silent after a framing error).
struct HeldLinkCase {
    const char* name;
    // Each case gives the second connect attempt that must fail without dropping the held link.
    aErr (*connectAgain)(Module&);
};

class ModuleHeldLink : public ::testing::TestWithParam<HeldLinkCase> {};

TEST_P(ModuleHeldLink, FailedConnectKeepsAResynchronisingLink) {
    RegistriesEmptyAtEnd clean;
    SimTcpDevice sim(sConfig());
    auto module = sModule(2);
    ASSERT_EQ(module->connectFromSpec(sim.Spec()), aErrNone);
    sim.device.module->SetSilent(true);
    uint32_t linkId = 0;
    // The predicate matches any entry, which here is the single link made by the connect above.
    if (aLinkEntryRef entry = aLinkRegistry_Find([](const aLinkEntry&) { return true; })) {
        linkId = entry->id;
    }
    ASSERT_EQ(aLink_Sync(linkId), aErrNotReady);  // a silent module never gets in step
    // The link now stays in LINK_SYNCING, which the failed connect below must not change.
    ASSERT_EQ(module->getStatus(), static_cast<uint32_t>(LINK_SYNCING));

    EXPECT_EQ(GetParam().connectAgain(*module), aErrConnection);
    // Both kinds of connect fail with aErrConnection, yet the count stays at one and the status
    // stays LINK_SYNCING, so the link is kept.
    EXPECT_EQ(aLinkRegistry_Count(), 1u);
    EXPECT_EQ(module->getStatus(), static_cast<uint32_t>(LINK_SYNCING));

    // The kept link comes back once the module answers again.
    sim.device.module->SetSilent(false);
    const auto start = Clock::now();
    // Polls for up to 5 s for the kept link to resynchronise by itself.
    while (!module->isConnected() && ElapsedMs(start) < 5000) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(module->isConnected());
    module->disconnect();
}

// Names each instance after the case's name field, which gtest appends to the test name.
INSTANTIATE_TEST_SUITE_P(
    Connects, ModuleHeldLink,
    ::testing::Values(HeldLinkCase{"Reconnect", [](Module& m) { return m.reconnect(); }},
                      HeldLinkCase{"DiscoverAndConnect",
                                   [](Module& m) { return m.discoverAndConnect(TCPIP, kSerial); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Module-information requests and the echo -----------------------------------------------

class ModuleInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device = MakeSimDevice(sConfig());
        SimClassInfo analog;
        analog.count = 4;
        // Class 0x20 reports 4 entities; subclass 2 reports a count of 5 and belongs to group 7,
        // which AnswersOfTheModule reads back.
        analog.subClassCounts = {{2, 5}};
        analog.groups = {{2, 7}};
        device.info->SetClass(0x20, analog);
        bus.Plug(device.module);
        module = sModule(2);
        // Only the serial number is given, unlike the USB specifier in
        // OverUsbLearnsTheAddressAfterSynchronising, which also carries the model.
        ASSERT_EQ(module->connectFromSpec(UsbSpec(kSerial)), aErrNone);
    }

    RegistriesEmptyAtEnd clean;
    SimUsbBus bus;
    SimDevice device;
    std::unique_ptr<Module> module;
};

TEST_F(ModuleInfoTest, AnswersOfTheModule) {
    uint32_t build = 0;
    EXPECT_EQ(module->getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4711u);
    uint8_t value = 0xFF;
    EXPECT_EQ(module->classQuantity(3, &value), aErrNone);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(module->classQuantity(0x20, &value), aErrNone);
    EXPECT_EQ(value, 4);
    // Class 0x5F was never configured: the request still succeeds and reads a count of 0.
    EXPECT_EQ(module->classQuantity(0x5F, &value), aErrNone);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(module->subClassQuantity(0x20, 2, &value), aErrNone);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(module->entityGroup(0x20, 2, &value), aErrNone);
    EXPECT_EQ(value, 7);
}

TEST_F(ModuleInfoTest, HasUEIReportsTheModulesStatus) {
    struct Case {
        uint8_t command, option, index, flags;
        aErr expected;
    };
    // Flags 0x40 and 0x00 pass; 0x80 gives aErrMode on option 9 but passes on option 4. The
    // combined 0xC0 and the bits 0x01 and 0x20 are refused locally with aErrParam.
    const Case cases[] = {
        {3, 9, 0, 0x40, aErrNone},
        {3, 9, 0, 0x00, aErrNone},
        {3, 9, 0, 0x80, aErrMode},
        {3, 4, 0, 0x80, aErrNone},
        {3, 5, 0, 0x00, aErrInvalidOption},
        {3, 9, 1, 0x40, aErrInvalidEntity},
        {95, 10, 0, 0x80, aErrInvalidEntity},
        {3, 9, 0, 0xC0, aErrParam},
        {3, 9, 0, 0x01, aErrParam},
        {3, 9, 0, 0x20, aErrParam},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(module->hasUEI(c.command, c.option, c.index, c.flags), c.expected)
            << int(c.command) << "/" << int(c.option) << "/" << int(c.index) << " flags "
            << int(c.flags);
    }
    // The refused flags never reached the module.
    EXPECT_EQ(device.info->Requests(), 7u);
}

TEST_F(ModuleInfoTest, MalformedRepliesAreRefused) {
    // A module whose answers are one byte short, or echo another class.
    device.module->SetRequestHandler(0x49, [](SimModule& m, const SimPacket& packet) {
        // A request whose second byte is 0xFF gets a fixed five-byte reply. Any other request gets
        // its own bytes back with the third byte flipped and a 3 appended, so the echo no longer
        // matches.
        if (packet.payload[1] == 0xFF) {
            m.Send(SimPacket{packet.address, {0x49, 0xFF, 0x00, 0x00, 0x01}});
        } else {
            SimPacket reply = packet;
            reply.payload[2] ^= 1;
            reply.payload.push_back(3);
            m.Send(reply);
        }
    });
    uint32_t build = 0xFFFF;
    EXPECT_EQ(module->getBuild(&build), aErrSize);
    // A refused reply still clears the output: 0xFFFF becomes 0, and 0xFF becomes 0 below.
    EXPECT_EQ(build, 0u);
    uint8_t count = 0xFF;
    EXPECT_EQ(module->classQuantity(3, &count), aErrUnknown);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(module->hasUEI(3, 9, 0, 0x40), aErrUnknown);
}

// Every query whose reply echoes the request and adds one byte takes that byte from a good reply,
// and refuses a reply one byte short, one byte long or with the last echoed byte altered, leaving
// its output at 0.
TEST_F(ModuleInfoTest, EchoedRepliesMustMatchInLengthAndEcho) {
    enum class Fault { None, Short, Long, Echo };
    // hasUEI returns this added byte as its result, so its good result is kAdded cast to aErr.
    static constexpr uint8_t kAdded = 5;  // the byte the good reply adds
    struct Query {
        const char* name;
        size_t echoLength;  // request bytes the good reply repeats
        aErr (*run)(Module&, uint8_t* value);
        aErr good;  // the result of the good reply
    };
    const Query queries[] = {
        {"hasUEI", 5, [](Module& m, uint8_t*) { return m.hasUEI(3, 9, 0, 0x40); },
         static_cast<aErr>(kAdded)},
        {"classQuantity", 3, [](Module& m, uint8_t* v) { return m.classQuantity(0x20, v); },
         aErrNone},
        {"subClassQuantity", 4,
         [](Module& m, uint8_t* v) { return m.subClassQuantity(0x20, 2, v); }, aErrNone},
        {"entityGroup", 4, [](Module& m, uint8_t* v) { return m.entityGroup(0x20, 2, v); },
         aErrNone},
    };
    for (const Query& query : queries) {
        for (Fault fault : {Fault::None, Fault::Short, Fault::Long, Fault::Echo}) {
            device.module->SetRequestHandler(
                0x49, [&query, fault](SimModule& m, const SimPacket& packet) {
                    const auto echoEnd =
                        packet.payload.begin() + static_cast<std::ptrdiff_t>(query.echoLength);
                    SimPacket reply{packet.address, {packet.payload.begin(), echoEnd}};
                    reply.payload.push_back(kAdded);
                    if (fault == Fault::Short) reply.payload.pop_back();
                    if (fault == Fault::Long) reply.payload.push_back(kAdded);
                    // For classQuantity (echoLength 3) the good reply is the first 3 request bytes
                    // plus 5, four bytes in all. Short leaves 3 bytes, Long gives 5, and Echo
                    // flips the low bit of byte index 2.
                    if (fault == Fault::Echo) reply.payload[query.echoLength - 1] ^= 1;
                    m.Send(reply);
                });
            const bool good = fault == Fault::None;
            uint8_t value = 0xFF;
            EXPECT_EQ(query.run(*module, &value), good ? query.good : aErrUnknown)
                << query.name << " fault " << static_cast<int>(fault);
            // hasUEI's run ignores value, so only the other queries have an output to check.
            if (query.good == aErrNone) {
                EXPECT_EQ(value, good ? kAdded : 0) << query.name;
            }
        }
    }
}

TEST_F(ModuleInfoTest, Refusals) {
    // Null outputs are refused with aErrParam while connected; after disconnect, every request
    // returns aErrConnection instead.
    EXPECT_EQ(module->getBuild(nullptr), aErrParam);
    EXPECT_EQ(module->classQuantity(3, nullptr), aErrParam);
    EXPECT_EQ(module->subClassQuantity(3, 0, nullptr), aErrParam);
    EXPECT_EQ(module->entityGroup(3, 0, nullptr), aErrParam);
    module->disconnect();
    uint32_t build = 0;
    uint8_t count = 0;
    EXPECT_EQ(module->getBuild(&build), aErrConnection);
    EXPECT_EQ(module->hasUEI(3, 9, 0, 0x40), aErrConnection);
    EXPECT_EQ(module->classQuantity(3, &count), aErrConnection);
    const uint8_t data[] = {1};
    EXPECT_EQ(module->debug(data, 1), aErrConnection);
}

TEST_F(ModuleInfoTest, EchoTestComparesTheAnswer) {
    uint8_t data[27];
    // The bytes follow i * 7 (0, 7, 14 and so on), so a wrong or shifted echo would not match.
    for (uint8_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(module->debug(data, sizeof data), aErrNone);
    EXPECT_EQ(module->debug(nullptr, 0), aErrNone);
    // 27 bytes are accepted and 28 are refused with aErrParam; a null buffer of length 0 succeeds.
    EXPECT_EQ(module->debug(data, 28), aErrParam);
    device.echo->SetMangled(true);
    // A mangled echo from the simulator makes the comparison fail with aErrIO.
    EXPECT_EQ(module->debug(data, 3), aErrIO);
}

// --- Through a routing module ---------------------------------------------------------------

TEST(ModuleRouted, SubModuleIsReachedThroughTheRoutersConnection) {
    RegistriesEmptyAtEnd clean;
    SimModuleConfig routerConfig = sConfig();
    // The router and sub-module get different serials, and the sub-module also a different model
    // and build, so each identity answer shows which module replied.
    routerConfig.serialNumber = 0x0000A000;
    SimRoutedNetwork network(routerConfig);
    SimModuleConfig subConfig = sConfig(4);
    subConfig.serialNumber = 0x0000B004;
    subConfig.model = 0x0D;
    subConfig.firmwareBuild = 99;
    ASSERT_NE(network.AddSubModule(subConfig), nullptr);
    SimTcpServer server(network.Router().module);
    ASSERT_EQ(server.Start(0), aErrNone);

    auto router = sModule(0);
    auto sub = sModule(4, false);
    // Fails with aErrNotFound while the router has no link specifier.
    EXPECT_EQ(sub->connectThroughLinkModule(router.get()), aErrNotFound);  // no specifier yet
    ASSERT_EQ(router->connectFromSpec(TcpSpec(server.Port(), 0x0000A000)), aErrNone);
    // The router was built with address 0 and learns 2 from sConfig's default.
    EXPECT_EQ(router->getModuleAddress(), 2);

    SystemClass routerSystem;
    routerSystem.init(router.get(), 0);
    // routeToMe(1) turns on routing. The I2C writes then find no device at 6 and the sub-module at
    // 4.
    ASSERT_EQ(routerSystem.routeToMe(1), aErrNone);
    I2CClass i2c;
    i2c.init(router.get(), 0);
    ASSERT_EQ(i2c.setSpeed(3), aErrNone);
    const uint8_t probe[] = {0, 0};
    EXPECT_EQ(i2c.write(6, 2, probe), aErrNotFound);
    ASSERT_EQ(i2c.write(4, 2, probe), aErrNone);

    ASSERT_EQ(sub->connectThroughLinkModule(router.get()), aErrNone);
    EXPECT_TRUE(sub->isConnected());
    EXPECT_EQ(sub->getModuleAddress(), 4);
    // The sub-module uses the router's link, so only one link is registered. Connecting again
    // while already connected returns aErrNone.
    EXPECT_EQ(aLinkRegistry_Count(), 1u);                              // one connection, shared
    EXPECT_EQ(sub->connectThroughLinkModule(router.get()), aErrNone);  // already connected

    SystemClass subSystem;
    subSystem.init(sub.get(), 0);
    uint32_t serial = 0, build = 0;
    uint8_t model = 0, address = 0;
    EXPECT_EQ(subSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x0000B004u);
    EXPECT_EQ(subSystem.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x0D);
    EXPECT_EQ(subSystem.getModule(&address), aErrNone);
    EXPECT_EQ(address, 4);
    EXPECT_EQ(sub->getBuild(&build), aErrNone);
    EXPECT_EQ(build, 99u);

    // The sub-module's connection ends without ending the router's.
    sub->disconnect();
    EXPECT_TRUE(router->isConnected());
    ASSERT_EQ(routerSystem.routeToMe(0), aErrNone);
    // The sub-module was disconnected above, so its requests return aErrConnection while the
    // router stays connected.
    EXPECT_EQ(subSystem.getSerialNumber(&serial), aErrConnection);
}

TEST(ModuleRouted, WithNetworkingOnTheSubModuleSharesTheClientLinkOfTheServedRouter) {
    RegistriesEmptyAtEnd clean;
    SimUsbBus bus;
    SimRoutedNetwork network(sConfig());
    SimModuleConfig subConfig = sConfig(4);
    subConfig.serialNumber = 0x0000B004;
    ASSERT_NE(network.AddSubModule(subConfig), nullptr);
    bus.Plug(network.Router().module);
    Module router(0, 0);
    ASSERT_EQ(router.setConfig(sNetworking()), aErrNone);
    ASSERT_EQ(router.connectFromSpec(UsbSpec(kSerial)), aErrNone);
    aWeaveConfig served;
    ASSERT_EQ(router.getConfig(&served), aErrNone);
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    ASSERT_EQ(routerSystem.routeToMe(1), aErrNone);

    // Networking mode is off for the sub-module, yet it takes the router's networked client link.
    Module sub(4, false, 0);
    ASSERT_EQ(sub.connectThroughLinkModule(&router), aErrNone);
    // Two links, the USB link and one client link, with the sub-module sharing the router's client
    // link.
    EXPECT_EQ(aLinkRegistry_Count(), 2u);  // the USB link and the one client link, shared
    linkSpec spec;
    ASSERT_EQ(sub.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, AWEAVE);
    // The sub-module's specifier points at the same interface and port the router serves.
    EXPECT_EQ(spec.t.ip.ipAddress, served.networkInterface);
    EXPECT_EQ(spec.t.ip.ipPort, served.port);
    SystemClass subSystem;
    subSystem.init(&sub, 0);
    uint32_t serial = 0;
    EXPECT_EQ(subSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x0000B004u);
    sub.disconnect();
    EXPECT_TRUE(router.isConnected());
}

TEST(ModuleRouted, NoAnswerWhileTheRouterDoesNotRoute) {
    RegistriesEmptyAtEnd clean;
    SimUsbBus bus;
    SimRoutedNetwork network(sConfig());
    ASSERT_NE(network.AddSubModule(sConfig(4)), nullptr);
    bus.Plug(network.Router().module);
    auto router = sModule(0);
    ASSERT_EQ(router->connectFromSpec(UsbSpec(kSerial)), aErrNone);
    auto sub = sModule(4, false);
    // Connecting through the router succeeds even though routeToMe was never called.
    ASSERT_EQ(sub->connectThroughLinkModule(router.get()), aErrNone);
    SystemClass subSystem;
    subSystem.init(sub.get(), 0);
    uint32_t serial = 0;
    // Without routing turned on, the request times out, and the simulated bus records the one
    // dropped packet.
    EXPECT_EQ(subSystem.getSerialNumber(&serial), aErrTimeout);
    EXPECT_EQ(network.Bus().Dropped(), 1u);
}

}  // namespace
