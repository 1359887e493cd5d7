#pragma once
// Encoders of the VORIX chip's 32-bit input events. Pure functions, no state, no failure.
//
// Word layouts (bit 0 least significant; bits 20-31 always zero):
//   bias generator event: bit 0 bias type, bits 1-8 bias value, bits 9-11 master current code,
//                         bits 12-18 bias address, bit 19 clear
//   AER control event:    bits 0-1 and 4-8 enable flags, bits 2-3 synapse, bits 9-10 voltage
//                         input, bits 11-12 voltage output, bits 13-15 current output, bit 19 set
//   pulse event:          bits 18 and 19 set, nothing else
// Except for BiasAddress, every enumerator value is already shifted into its field.
#include <cstdint>

namespace vorix {

// One chip input event word.
class VorixInputEvent {
public:
    constexpr VorixInputEvent(std::uint32_t word) noexcept : event_(word) {}  // NOLINT: implicit by design
    constexpr operator std::uint32_t() const noexcept { return event_; }

private:
    std::uint32_t event_;
};

class Vorix {
public:
    Vorix() = delete;

    // Enable flags of an AER control event.
    static constexpr std::uint32_t SRE_VEN_VSI = 1;
    static constexpr std::uint32_t WTA_VHEN_SI = 2;
    static constexpr std::uint32_t ACN_ADPEN_ASI = 16;
    static constexpr std::uint32_t ACN_DCEN_ASBI = 32;
    static constexpr std::uint32_t ATN_DCEN_ASBI = 64;
    static constexpr std::uint32_t ATN_ADPEN_ASI = 128;
    static constexpr std::uint32_t ASN_DCEN_ASBI = 256;

    static constexpr std::uint32_t AERC_FLAGS_MASK = 0x1F3;
    static constexpr std::uint32_t AERC_EVENT_BIT = 0x80000;    // bit 19
    static constexpr std::uint32_t PULSE_EVENT_WORD = 0xC0000;  // bits 18 and 19
    static constexpr int BIAS_ADDRESS_SHIFT = 12;
    static constexpr int BIAS_VALUE_SHIFT = 1;

    enum class BiasType : int { P = 0, N = 1 };

    enum class BiasGenMasterCurrent : int {
        I60pA = 0 << 9,
        I460pA = 1 << 9,
        I3_8nA = 2 << 9,
        I30nA = 3 << 9,
        I240nA = 4 << 9,
    };

    enum class SynapseSelect : int { NoneSelected = 0, LDS = 8, DPI = 4, DDI = 12 };

    enum class CurrentOutputSelect : int {
        SelectLine0 = 0 << 13,
        SelectLine1 = 1 << 13,
        SelectLine2 = 2 << 13,
        SelectLine3 = 3 << 13,
        SelectLine4 = 4 << 13,
        SelectLine5 = 5 << 13,
        SelectLine6 = 6 << 13,
    };

    // Line 0 sets bit 12, line 1 bit 11, line 2 both.
    enum class VoltageOutputSelect : int { NoneSelected = 0, SelectLine0 = 4096, SelectLine1 = 2048, SelectLine2 = 6144 };

    enum class VoltageInputSelect : int { NoneSelected = 0, SelectLine0 = 512, SelectLine1 = 1024, SelectLine2 = 1536 };

    // Unshifted 7-bit addresses; 58 to 94 have no member.
    enum class BiasAddress : int {
        BUFFER = 0, AHN_VPW_N, ACN_VADPPTAU_N, ACN_VADPWEIGHT_N, ACN_VADPGAIN_N, ACN_VADPTAU_P,
        ACN_VADPCASC_N, ACN_VREFR_N, ACN_VLEAK_N, ACN_VGAIN_N, ACN_VDC_P, LDS_VTAU_P, LDS_VWEIGHT_P,
        ATN_VADPPTAU_N, ATN_VADPWEIGHT_N, ATN_VADPGAIN_N, ATN_VADPTAU_P, ATN_VADPCASC_N, ATN_VREFR_N,
        ATN_VCC_N, ATN_VSPKTHR_P, ATN_VLEAK_N, ATN_VGAIN_N, ATN_VDC_P, DPI_VTAU_P, DPI_VWEIGHT_N,
        DPI_VTHR_N, PEX_VTAU_N, ASN_VADPPTAU_N, ASN_VADPWEIGHT_N, ASN_VADPGAIN_N, ASN_VADPTAU_P,
        ASN_VADPCASC_N, ASN_VCC_N, ASN_VSPKTHR_P, ASN_VLEAK_N, ASN_VGAIN_N, ASN_VDC_P, DDI_VWEIGHT_N,
        DDI_VTHR_N, DDI_VTAU_P, HHN_VBUF_N, HHN_VAHPSAT_N, HHN_VCAREST2_N, HHN_VCABUF_N,
        HHN_VCAREST_N, HHN_VCAIN_P, HHN_VKDSAT_N, HHN_VPUWIDTH_N, HHN_VKDTAU_N, HHN_VTHRES_N,
        HHN_VNASAT_N, HHN_VDC_P, HHN_VELEAK_N, HHN_VNATAU_N, HHN_VGLEAK_N, HHN_VPADBIAS_N,
        HHN_VPUTHRES_N,  // 57
        SFP_VB_N = 95, DVS_REFR_P, DVS_OFF_N, DVS_ON_N, DVS_DIFF_N, DVS_SF_P, DVS_CAS_N, DVS_PR_P,
        RR_BIAS_P, C2F_HYS_P, C2F_REF_L, C2F_REF_H, C2F_BIAS_P, C2F_PWLK_P, NTA_VB_N, CSR_VT_N,
        BAB_VB_N, FOD_VB_N, FOI_VB_N, NDP_VB_N, NSF_VB_N, SOS_VB2_N, PDP_VB_P, PSF_VB_P, PTA_VB_P,
        SOS_VB1_N, SRE_VB1_N, SRE_VB2_N, WRT_VB_N, WTA_VB_N, WTA_VEX_N, WTA_VINH_N,
        WTA_VGAIN_P,  // 127
    };

    // (address << 12) | master current | (value << 1) | type. Nothing is masked.
    static constexpr VorixInputEvent generateBiasGenEvent(BiasAddress address, BiasType type,
                                                          BiasGenMasterCurrent current,
                                                          std::uint8_t value) noexcept {
        return VorixInputEvent(static_cast<std::uint32_t>(static_cast<int>(address)) << BIAS_ADDRESS_SHIFT |
                               static_cast<std::uint32_t>(current) |
                               std::uint32_t{value} << BIAS_VALUE_SHIFT | static_cast<std::uint32_t>(type));
    }

    // The four selections as they stand, the flags masked to the seven enable bits, bit 19 set.
    static constexpr VorixInputEvent generateAercEvent(CurrentOutputSelect currentOutput,
                                                       VoltageOutputSelect voltageOutput,
                                                       VoltageInputSelect voltageInput,
                                                       SynapseSelect synapse, std::uint32_t flags) noexcept {
        return VorixInputEvent(static_cast<std::uint32_t>(currentOutput) | static_cast<std::uint32_t>(voltageOutput) |
                               static_cast<std::uint32_t>(voltageInput) | static_cast<std::uint32_t>(synapse) |
                               (flags & AERC_FLAGS_MASK) | AERC_EVENT_BIT);
    }

    static constexpr VorixInputEvent generatePulseEvent() noexcept { return VorixInputEvent(PULSE_EVENT_WORD); }
};

static_assert((Vorix::SRE_VEN_VSI | Vorix::WTA_VHEN_SI | Vorix::ACN_ADPEN_ASI | Vorix::ACN_DCEN_ASBI |
               Vorix::ATN_DCEN_ASBI | Vorix::ATN_ADPEN_ASI | Vorix::ASN_DCEN_ASBI) == Vorix::AERC_FLAGS_MASK);
static_assert(static_cast<int>(Vorix::BiasAddress::HHN_VPUTHRES_N) == 57);
static_assert(static_cast<int>(Vorix::BiasAddress::WTA_VGAIN_P) == 127);

}  // namespace vorix
