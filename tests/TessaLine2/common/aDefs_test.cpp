/*
 * Table tests for two aDefs helpers. aDefs_GetModelName maps each listed model number to its name,
 * and every other number, 0 and all-ones included, to "Unknown". aDefs_DebugOn reports an area on
 * only when trace is enabled and the area's bit is among the enabled areas.
 */
#include "aDefs.h"

#include <gtest/gtest.h>

namespace {

TEST(aDefs, ModelNames) {
    const struct {
        uint32_t model;
        const char* name;
    } cases[] = {
        {0, "Unknown"},   {3, "Unknown"},    {4, "Beryl"},   {5, "Cobalt"},   {6, "Unknown"},
        {12, "Unknown"},  {13, "Dolomite"},  {14, "Feldspar"}, {15, "Garnet"}, {16, "Gypsum"},
        {17, "Jasper"},   {18, "Marble"},    {19, "Onyx"},   {20, "Opal"},    {21, "Pyrite"},
        {22, "Quartz"},   {23, "Talc"},      {24, "Topaz"},  {25, "Zircon"},  {26, "Basalt"},
        {27, "Mica"},     {28, "Unknown"},   {0xFFFFFFFF, "Unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(aDefs_GetModelName(c.model), c.name) << c.model;
}

TEST(aDefs, TraceNeedsEnabledAndArea) {
    const struct {
        bool enabled;
        uint32_t areas;
        uint32_t area;
        bool on;
    } cases[] = {
        {false, 0xFFFFFFFF, aDEBUG_LINK, false},
        {true, 0, aDEBUG_LINK, false},
        {true, aDEBUG_LINK, aDEBUG_LINK, true},
        {true, aDEBUG_PACKET, aDEBUG_LINK, false},
        {true, aDEBUG_USB | aDEBUG_LINK, aDEBUG_USB, true},
    };
    for (const auto& c : cases) {
        aDefs_SetTrace(c.enabled, c.areas);
        EXPECT_EQ(aDefs_DebugOn(c.area), c.on) << c.enabled << " " << c.areas << " " << c.area;
    }
    // Trace is switched off at the end, so later tests start with no trace output.
    aDefs_SetTrace(false, 0);
}

}  // namespace
