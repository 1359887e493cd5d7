// Chip input event words and the output event record.
#include <gtest/gtest.h>

#include "trelk/vorix_output_event.hpp"
#include "vorix/vorix.hpp"

using vorix::Vorix;
using vorix::VorixInputEvent;

// In the expected words bit 0 is set for type N, the value starts at bit 1, the master current at
// bit 9 and the address at bit 12: value 100 of type N gives 100 << 1 | 1 = 0xC9 in the low bits.
TEST(VorixEncoders, BiasGeneratorEvents) {
    struct Case {
        Vorix::BiasAddress address;
        Vorix::BiasType type;
        Vorix::BiasGenMasterCurrent current;
        std::uint8_t value;
        std::uint32_t word;
    };
    const Case cases[] = {
        {Vorix::BiasAddress::WTA_VGAIN_P, Vorix::BiasType::N, Vorix::BiasGenMasterCurrent::I240nA, 255, 0x7F9FF},
        {Vorix::BiasAddress::BUFFER, Vorix::BiasType::P, Vorix::BiasGenMasterCurrent::I60pA, 0, 0},
        {Vorix::BiasAddress::AHN_VPW_N, Vorix::BiasType::N, Vorix::BiasGenMasterCurrent::I460pA, 100, 0x12C9},
        {Vorix::BiasAddress::SFP_VB_N, Vorix::BiasType::P, Vorix::BiasGenMasterCurrent::I30nA, 1, (95u << 12) | 1536 | 2},
    };
    for (const auto& c : cases) {
        // The braces convert the returned event to a 32-bit word without narrowing.
        EXPECT_EQ(std::uint32_t{Vorix::generateBiasGenEvent(c.address, c.type, c.current, c.value)}, c.word);
    }
}

TEST(VorixEncoders, AerControlEvents) {
    using C = Vorix::CurrentOutputSelect;
    using VO = Vorix::VoltageOutputSelect;
    using VI = Vorix::VoltageInputSelect;
    using S = Vorix::SynapseSelect;
    struct Case {
        C c;
        VO vo;
        VI vi;
        S s;
        std::uint32_t flags;
        std::uint32_t word;
    };
    const Case cases[] = {
        {C::SelectLine0, VO::NoneSelected, VI::NoneSelected, S::NoneSelected, 0, 0x80000},
        {C::SelectLine6, VO::SelectLine2, VI::SelectLine2, S::DDI, 0xFFFFFFFF, 0x8DFFF},
        {C::SelectLine0, VO::NoneSelected, VI::NoneSelected, S::NoneSelected, 12, 0x80000},  // not flags
        {C::SelectLine0, VO::SelectLine0, VI::NoneSelected, S::NoneSelected, 0, 0x80000 | 1u << 12},
        {C::SelectLine0, VO::SelectLine1, VI::NoneSelected, S::NoneSelected, 0, 0x80000 | 1u << 11},
        {C::SelectLine0, VO::NoneSelected, VI::NoneSelected, S::NoneSelected,
         Vorix::SRE_VEN_VSI | Vorix::ASN_DCEN_ASBI, 0x80101},
        {C::SelectLine1, VO::NoneSelected, VI::SelectLine0, S::LDS, 0, 0x80000 | 8192 | 512 | 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::uint32_t{Vorix::generateAercEvent(c.c, c.vo, c.vi, c.s, c.flags)}, c.word) << std::hex << c.word;
    }
}

TEST(VorixEncoders, PulseEventAndInputWord) {
    // A pulse is bits 19 and 18 together, with no other fields.
    EXPECT_EQ(std::uint32_t{Vorix::generatePulseEvent()}, 0xC0000u);
    // The input event keeps all 32 bits it is given, and none are masked.
    const VorixInputEvent any(0xFFFFFFFFu);
    EXPECT_EQ(std::uint32_t{any}, 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<int>(Vorix::SynapseSelect::LDS), 8);
    EXPECT_EQ(static_cast<int>(Vorix::SynapseSelect::DPI), 4);
}

TEST(VorixOutputEvent, HoldsTimestampThenAddress) {
    // The constructor takes the timestamp first and the address second.
    const trelk::VorixOutputEvent e(5, 3);
    EXPECT_EQ(e.timestamp, 5u);
    EXPECT_EQ(e.address, 3u);
}
