// A clean software HAL for each test, and video memory owned by "another
// party" (as the X server's driver would own it) for the tests to import.
#pragma once

#include <gtest/gtest.h>

#include "orb_emu.h"

class HalTest : public ::testing::Test {
protected:
    void SetUp() override { orbemu::Reset(); }
    void TearDown() override { orbemu::Reset(); }

    // A named allocation of `bytes` and this process's handle of it.
    struct ImportedMemory {
        kwtUINT32 name = 0;
        kwtUINT32 node = 0;
    };
    static ImportedMemory ImportNew(std::size_t bytes) {
        ImportedMemory m;
        m.name = orbemu::CreateVideoMemory(bytes);
        EXPECT_NE(m.name, 0u);
        EXPECT_EQ(kwoHAL_ImportVideoMemory(m.name, &m.node), kwvSTATUS_OK);
        EXPECT_NE(m.node, 0u);
        return m;
    }
};
