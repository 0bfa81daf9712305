/*
 * Builds complete simulated modules by installing every request handler on a fresh SimModule, and
 * assembles a router with sub-modules on an I2C bus. SimRoutedNetwork owns the router device, each
 * sub-module device and the bus, which is reset explicitly in the destructor so it goes before the
 * devices it refers to.
 */
#include "SimDevice.h"

namespace sim::tessaline {

SimDevice MakeSimDevice(const SimModuleConfig& config) {
    SimDevice device;
    device.module = std::make_shared<SimModule>(config);
    device.system = SimSystemEntity::Install(*device.module);
    device.info = SimModuleInfo::Install(*device.module);
    device.echo = SimEcho::Install(*device.module);
    device.streams = SimStreams::Install(*device.module);
    for (const SimStreamSource& source : SimStreams::DefaultSources())
        device.streams->AddSource(source);
    device.stores = SimStores::Install(*device.module);
    // The class description captures the system entity itself, so each lookup reads its current
    // access map, and the entity stays alive as long as the catalogue holds the description.
    std::shared_ptr<SimSystemEntity> system = device.system;
    device.info->SetClass(kSystemCommand, SimModuleInfo::Describe([system] {
                              SimClassInfo info;
                              info.options = system->Access();
                              return info;
                          }));
    return device;
}

SimRoutedNetwork::SimRoutedNetwork(const SimModuleConfig& routerConfig)
    : router_(MakeSimDevice(routerConfig)) {
    std::shared_ptr<SimSystemEntity> system = router_.system;
    // The bus asks the router's system entity on each use whether routing to the host is on; the
    // lambda keeps its own shared pointer to that entity.
    bus_ =
        std::make_unique<SimI2CRouter>(router_.module, [system] { return system->RouteToHost(); });
    router_.info->SetClass(kI2CCommand, SimClassInfo{});
}

SimRoutedNetwork::~SimRoutedNetwork() {
    bus_.reset();
}

SimDevice* SimRoutedNetwork::AddSubModule(const SimModuleConfig& config) {
    auto device = std::make_unique<SimDevice>(MakeSimDevice(config));
    // When the bus refuses the address, the new device is destroyed here and nothing is added to
    // subs_.
    if (bus_->AddSubModule(device->module) != aErrNone) return nullptr;
    // A module on a router's network names that router as its own.
    device->system->SetValue(kSysRouter, router_.module->Config().address);
    subs_.push_back(std::move(device));
    return subs_.back().get();
}

}  // namespace sim::tessaline
