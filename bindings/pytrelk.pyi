"""
Interface to VORIX class-chip via Teensy based TRELK.
"""
from __future__ import annotations
import pybind11_stubgen.typing_ext
import typing
__all__: list[str] = ['AdcChannel', 'BitDepth', 'CurrentRange', 'DacChannel', 'ResetType', 'TeensyStatus', 'Trelk', 'Vorix', 'VorixInputEvent', 'VorixOutputEvent', 'get_version']
class Vorix:
    class BiasAddress:
        ACN_VADPCASC_N: typing.ClassVar[Vorix.BiasAddress]
        ACN_VADPGAIN_N: typing.ClassVar[Vorix.BiasAddress]
        ACN_VADPPTAU_N: typing.ClassVar[Vorix.BiasAddress]
        ACN_VADPTAU_P: typing.ClassVar[Vorix.BiasAddress]
        ACN_VADPWEIGHT_N: typing.ClassVar[Vorix.BiasAddress]
        ACN_VDC_P: typing.ClassVar[Vorix.BiasAddress]
        ACN_VGAIN_N: typing.ClassVar[Vorix.BiasAddress]
        ACN_VLEAK_N: typing.ClassVar[Vorix.BiasAddress]
        ACN_VREFR_N: typing.ClassVar[Vorix.BiasAddress]
        AHN_VPW_N: typing.ClassVar[Vorix.BiasAddress]
        ASN_VADPCASC_N: typing.ClassVar[Vorix.BiasAddress]
        ASN_VADPGAIN_N: typing.ClassVar[Vorix.BiasAddress]
        ASN_VADPPTAU_N: typing.ClassVar[Vorix.BiasAddress]
        ASN_VADPTAU_P: typing.ClassVar[Vorix.BiasAddress]
        ASN_VADPWEIGHT_N: typing.ClassVar[Vorix.BiasAddress]
        ASN_VCC_N: typing.ClassVar[Vorix.BiasAddress]
        ASN_VDC_P: typing.ClassVar[Vorix.BiasAddress]
        ASN_VGAIN_N: typing.ClassVar[Vorix.BiasAddress]
        ASN_VLEAK_N: typing.ClassVar[Vorix.BiasAddress]
        ASN_VSPKTHR_P: typing.ClassVar[Vorix.BiasAddress]
        ATN_VADPCASC_N: typing.ClassVar[Vorix.BiasAddress]
        ATN_VADPGAIN_N: typing.ClassVar[Vorix.BiasAddress]
        ATN_VADPPTAU_N: typing.ClassVar[Vorix.BiasAddress]
        ATN_VADPTAU_P: typing.ClassVar[Vorix.BiasAddress]
        ATN_VADPWEIGHT_N: typing.ClassVar[Vorix.BiasAddress]
        ATN_VCC_N: typing.ClassVar[Vorix.BiasAddress]
        ATN_VDC_P: typing.ClassVar[Vorix.BiasAddress]
        ATN_VGAIN_N: typing.ClassVar[Vorix.BiasAddress]
        ATN_VLEAK_N: typing.ClassVar[Vorix.BiasAddress]
        ATN_VREFR_N: typing.ClassVar[Vorix.BiasAddress]
        ATN_VSPKTHR_P: typing.ClassVar[Vorix.BiasAddress]
        BAB_VB_N: typing.ClassVar[Vorix.BiasAddress]
        BUFFER: typing.ClassVar[Vorix.BiasAddress]
        C2F_BIAS_P: typing.ClassVar[Vorix.BiasAddress]
        C2F_HYS_P: typing.ClassVar[Vorix.BiasAddress]
        C2F_PWLK_P: typing.ClassVar[Vorix.BiasAddress]
        C2F_REF_H: typing.ClassVar[Vorix.BiasAddress]
        C2F_REF_L: typing.ClassVar[Vorix.BiasAddress]
        CSR_VT_N: typing.ClassVar[Vorix.BiasAddress]
        DDI_VTAU_P: typing.ClassVar[Vorix.BiasAddress]
        DDI_VTHR_N: typing.ClassVar[Vorix.BiasAddress]
        DDI_VWEIGHT_N: typing.ClassVar[Vorix.BiasAddress]
        DPI_VTAU_P: typing.ClassVar[Vorix.BiasAddress]
        DPI_VTHR_N: typing.ClassVar[Vorix.BiasAddress]
        DPI_VWEIGHT_N: typing.ClassVar[Vorix.BiasAddress]
        DVS_CAS_N: typing.ClassVar[Vorix.BiasAddress]
        DVS_DIFF_N: typing.ClassVar[Vorix.BiasAddress]
        DVS_OFF_N: typing.ClassVar[Vorix.BiasAddress]
        DVS_ON_N: typing.ClassVar[Vorix.BiasAddress]
        DVS_PR_P: typing.ClassVar[Vorix.BiasAddress]
        DVS_REFR_P: typing.ClassVar[Vorix.BiasAddress]
        DVS_SF_P: typing.ClassVar[Vorix.BiasAddress]
        FOD_VB_N: typing.ClassVar[Vorix.BiasAddress]
        FOI_VB_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VAHPSAT_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VBUF_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VCABUF_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VCAIN_P: typing.ClassVar[Vorix.BiasAddress]
        HHN_VCAREST2_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VCAREST_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VDC_P: typing.ClassVar[Vorix.BiasAddress]
        HHN_VELEAK_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VGLEAK_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VKDSAT_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VKDTAU_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VNASAT_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VNATAU_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VPADBIAS_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VPUTHRES_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VPUWIDTH_N: typing.ClassVar[Vorix.BiasAddress]
        HHN_VTHRES_N: typing.ClassVar[Vorix.BiasAddress]
        LDS_VTAU_P: typing.ClassVar[Vorix.BiasAddress]
        LDS_VWEIGHT_P: typing.ClassVar[Vorix.BiasAddress]
        NDP_VB_N: typing.ClassVar[Vorix.BiasAddress]
        NSF_VB_N: typing.ClassVar[Vorix.BiasAddress]
        NTA_VB_N: typing.ClassVar[Vorix.BiasAddress]
        PDP_VB_P: typing.ClassVar[Vorix.BiasAddress]
        PEX_VTAU_N: typing.ClassVar[Vorix.BiasAddress]
        PSF_VB_P: typing.ClassVar[Vorix.BiasAddress]
        PTA_VB_P: typing.ClassVar[Vorix.BiasAddress]
        RR_BIAS_P: typing.ClassVar[Vorix.BiasAddress]
        SFP_VB_N: typing.ClassVar[Vorix.BiasAddress]
        SOS_VB1_N: typing.ClassVar[Vorix.BiasAddress]
        SOS_VB2_N: typing.ClassVar[Vorix.BiasAddress]
        SRE_VB1_N: typing.ClassVar[Vorix.BiasAddress]
        SRE_VB2_N: typing.ClassVar[Vorix.BiasAddress]
        WRT_VB_N: typing.ClassVar[Vorix.BiasAddress]
        WTA_VB_N: typing.ClassVar[Vorix.BiasAddress]
        WTA_VEX_N: typing.ClassVar[Vorix.BiasAddress]
        WTA_VGAIN_P: typing.ClassVar[Vorix.BiasAddress]
        WTA_VINH_N: typing.ClassVar[Vorix.BiasAddress]
        __members__: typing.ClassVar[dict[str, Vorix.BiasAddress]]
        def __eq__(self, other: typing.Any) -> bool:
            ...
        def __getstate__(self) -> int:
            ...
        def __hash__(self) -> int:
            ...
        def __index__(self) -> int:
            ...
        def __init__(self, value: int) -> None:
            ...
        def __int__(self) -> int:
            ...
        def __ne__(self, other: typing.Any) -> bool:
            ...
        def __reduce__(self, *args) -> tuple:
            ...
        def __reduce_ex__(self, *args) -> tuple:
            ...
        def __repr__(self) -> str:
            ...
        def __setstate__(self, state: int) -> None:
            ...
        def __str__(self) -> str:
            ...
        @property
        def name(self) -> str:
            ...
        @property
        def value(self) -> int:
            ...
    class BiasGenMasterCurrent:
        I240nA: typing.ClassVar[Vorix.BiasGenMasterCurrent]
        I30nA: typing.ClassVar[Vorix.BiasGenMasterCurrent]
        I3_8nA: typing.ClassVar[Vorix.BiasGenMasterCurrent]
        I460pA: typing.ClassVar[Vorix.BiasGenMasterCurrent]
        I60pA: typing.ClassVar[Vorix.BiasGenMasterCurrent]
        __members__: typing.ClassVar[dict[str, Vorix.BiasGenMasterCurrent]]
        def __eq__(self, other: typing.Any) -> bool:
            ...
        def __getstate__(self) -> int:
            ...
        def __hash__(self) -> int:
            ...
        def __index__(self) -> int:
            ...
        def __init__(self, value: int) -> None:
            ...
        def __int__(self) -> int:
            ...
        def __ne__(self, other: typing.Any) -> bool:
            ...
        def __reduce__(self, *args) -> tuple:
            ...
        def __reduce_ex__(self, *args) -> tuple:
            ...
        def __repr__(self) -> str:
            ...
        def __setstate__(self, state: int) -> None:
            ...
        def __str__(self) -> str:
            ...
        @property
        def name(self) -> str:
            ...
        @property
        def value(self) -> int:
            ...
    class BiasType:
        N: typing.ClassVar[Vorix.BiasType]
        P: typing.ClassVar[Vorix.BiasType]
        __members__: typing.ClassVar[dict[str, Vorix.BiasType]]
        def __eq__(self, other: typing.Any) -> bool:
            ...
        def __getstate__(self) -> int:
            ...
        def __hash__(self) -> int:
            ...
        def __index__(self) -> int:
            ...
        def __init__(self, value: int) -> None:
            ...
        def __int__(self) -> int:
            ...
        def __ne__(self, other: typing.Any) -> bool:
            ...
        def __reduce__(self, *args) -> tuple:
            ...
        def __reduce_ex__(self, *args) -> tuple:
            ...
        def __repr__(self) -> str:
            ...
        def __setstate__(self, state: int) -> None:
            ...
        def __str__(self) -> str:
            ...
        @property
        def name(self) -> str:
            ...
        @property
        def value(self) -> int:
            ...
    class SynapseSelect:
        DDI: typing.ClassVar[Vorix.SynapseSelect]
        DPI: typing.ClassVar[Vorix.SynapseSelect]
        LDS: typing.ClassVar[Vorix.SynapseSelect]
        NoneSelected: typing.ClassVar[Vorix.SynapseSelect]
        __members__: typing.ClassVar[dict[str, Vorix.SynapseSelect]]
        def __eq__(self, other: typing.Any) -> bool:
            ...
        def __getstate__(self) -> int:
            ...
        def __hash__(self) -> int:
            ...
        def __index__(self) -> int:
            ...
        def __init__(self, value: int) -> None:
            ...
        def __int__(self) -> int:
            ...
        def __ne__(self, other: typing.Any) -> bool:
            ...
        def __reduce__(self, *args) -> tuple:
            ...
        def __reduce_ex__(self, *args) -> tuple:
            ...
        def __repr__(self) -> str:
            ...
        def __setstate__(self, state: int) -> None:
            ...
        def __str__(self) -> str:
            ...
        @property
        def name(self) -> str:
            ...
        @property
        def value(self) -> int:
            ...
    class CurrentOutputSelect:
        SelectLine0: typing.ClassVar[Vorix.CurrentOutputSelect]
        SelectLine1: typing.ClassVar[Vorix.CurrentOutputSelect]
        SelectLine2: typing.ClassVar[Vorix.CurrentOutputSelect]
        SelectLine3: typing.ClassVar[Vorix.CurrentOutputSelect]
        SelectLine4: typing.ClassVar[Vorix.CurrentOutputSelect]
        SelectLine5: typing.ClassVar[Vorix.CurrentOutputSelect]
        SelectLine6: typing.ClassVar[Vorix.CurrentOutputSelect]
        __members__: typing.ClassVar[dict[str, Vorix.CurrentOutputSelect]]
        def __eq__(self, other: typing.Any) -> bool:
            ...
        def __getstate__(self) -> int:
            ...
        def __hash__(self) -> int:
            ...
        def __index__(self) -> int:
            ...
        def __init__(self, value: int) -> None:
            ...
        def __int__(self) -> int:
            ...
        def __ne__(self, other: typing.Any) -> bool:
            ...
        def __reduce__(self, *args) -> tuple:
            ...
        def __reduce_ex__(self, *args) -> tuple:
            ...
        def __repr__(self) -> str:
            ...
        def __setstate__(self, state: int) -> None:
            ...
        def __str__(self) -> str:
            ...
        @property
        def name(self) -> str:
            ...
        @property
        def value(self) -> int:
            ...
    class VoltageOutputSelect:
        NoneSelected: typing.ClassVar[Vorix.VoltageOutputSelect]
        SelectLine0: typing.ClassVar[Vorix.VoltageOutputSelect]
        SelectLine1: typing.ClassVar[Vorix.VoltageOutputSelect]
        SelectLine2: typing.ClassVar[Vorix.VoltageOutputSelect]
        __members__: typing.ClassVar[dict[str, Vorix.VoltageOutputSelect]]
        def __eq__(self, other: typing.Any) -> bool:
            ...
        def __getstate__(self) -> int:
            ...
        def __hash__(self) -> int:
            ...
        def __index__(self) -> int:
            ...
        def __init__(self, value: int) -> None:
            ...
        def __int__(self) -> int:
            ...
        def __ne__(self, other: typing.Any) -> bool:
            ...
        def __reduce__(self, *args) -> tuple:
            ...
        def __reduce_ex__(self, *args) -> tuple:
            ...
        def __repr__(self) -> str:
            ...
        def __setstate__(self, state: int) -> None:
            ...
        def __str__(self) -> str:
            ...
        @property
        def name(self) -> str:
            ...
        @property
        def value(self) -> int:
            ...
    class VoltageInputSelect:
        NoneSelected: typing.ClassVar[Vorix.VoltageInputSelect]
        SelectLine0: typing.ClassVar[Vorix.VoltageInputSelect]
        SelectLine1: typing.ClassVar[Vorix.VoltageInputSelect]
        SelectLine2: typing.ClassVar[Vorix.VoltageInputSelect]
        __members__: typing.ClassVar[dict[str, Vorix.VoltageInputSelect]]
        def __eq__(self, other: typing.Any) -> bool:
            ...
        def __getstate__(self) -> int:
            ...
        def __hash__(self) -> int:
            ...
        def __index__(self) -> int:
            ...
        def __init__(self, value: int) -> None:
            ...
        def __int__(self) -> int:
            ...
        def __ne__(self, other: typing.Any) -> bool:
            ...
        def __reduce__(self, *args) -> tuple:
            ...
        def __reduce_ex__(self, *args) -> tuple:
            ...
        def __repr__(self) -> str:
            ...
        def __setstate__(self, state: int) -> None:
            ...
        def __str__(self) -> str:
            ...
        @property
        def name(self) -> str:
            ...
        @property
        def value(self) -> int:
            ...
    ACN_ADPEN_ASI: typing.ClassVar[int] = 16
    ACN_DCEN_ASBI: typing.ClassVar[int] = 32
    ASN_DCEN_ASBI: typing.ClassVar[int] = 256
    ATN_ADPEN_ASI: typing.ClassVar[int] = 128
    ATN_DCEN_ASBI: typing.ClassVar[int] = 64
    SRE_VEN_VSI: typing.ClassVar[int] = 1
    WTA_VHEN_SI: typing.ClassVar[int] = 2
    @staticmethod
    def generate_aerc_event(arg0: Vorix.CurrentOutputSelect, arg1: Vorix.VoltageOutputSelect, arg2: Vorix.VoltageInputSelect, arg3: Vorix.SynapseSelect, arg4: int) -> VorixInputEvent:
        """
        Generate an AER control event suitable for passing to send_vorix_event().
        """
    @staticmethod
    def generate_biasgen_event(arg0: Vorix.BiasAddress, arg1: Vorix.BiasType, arg2: Vorix.BiasGenMasterCurrent, arg3: int) -> VorixInputEvent:
        """
        Generate a biasgen event suitable for passing to send_vorix_event().
        """
    @staticmethod
    def generate_pulse_event() -> VorixInputEvent:
        """
        Generate a pulse event suitable for passing to send_vorix_event().
        """
    def __reduce__(self, *args) -> typing.Any:
        ...
    def __reduce_ex__(self, *args) -> typing.Any:
        ...
class CurrentRange:
    High: typing.ClassVar[CurrentRange]
    Low: typing.ClassVar[CurrentRange]
    __members__: typing.ClassVar[dict[str, CurrentRange]]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self, *args) -> tuple:
        ...
    def __reduce_ex__(self, *args) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class ResetType:
    Hard: typing.ClassVar[ResetType]
    Soft: typing.ClassVar[ResetType]
    __members__: typing.ClassVar[dict[str, ResetType]]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self, *args) -> tuple:
        ...
    def __reduce_ex__(self, *args) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class DacChannel:
    AIN0: typing.ClassVar[DacChannel]
    AIN1: typing.ClassVar[DacChannel]
    AIN10: typing.ClassVar[DacChannel]
    AIN11: typing.ClassVar[DacChannel]
    AIN12: typing.ClassVar[DacChannel]
    AIN13: typing.ClassVar[DacChannel]
    AIN14: typing.ClassVar[DacChannel]
    AIN15: typing.ClassVar[DacChannel]
    AIN2: typing.ClassVar[DacChannel]
    AIN3: typing.ClassVar[DacChannel]
    AIN4: typing.ClassVar[DacChannel]
    AIN5: typing.ClassVar[DacChannel]
    AIN6: typing.ClassVar[DacChannel]
    AIN7: typing.ClassVar[DacChannel]
    AIN8: typing.ClassVar[DacChannel]
    AIN9: typing.ClassVar[DacChannel]
    DAC1: typing.ClassVar[DacChannel]
    DAC2: typing.ClassVar[DacChannel]
    DAC3: typing.ClassVar[DacChannel]
    DAC4: typing.ClassVar[DacChannel]
    GO0: typing.ClassVar[DacChannel]
    GO1: typing.ClassVar[DacChannel]
    GO2: typing.ClassVar[DacChannel]
    GO20: typing.ClassVar[DacChannel]
    GO21: typing.ClassVar[DacChannel]
    GO22: typing.ClassVar[DacChannel]
    GO23: typing.ClassVar[DacChannel]
    GO3: typing.ClassVar[DacChannel]
    GO4: typing.ClassVar[DacChannel]
    GO5: typing.ClassVar[DacChannel]
    PLUG: typing.ClassVar[DacChannel]
    TP: typing.ClassVar[DacChannel]
    __members__: typing.ClassVar[dict[str, DacChannel]]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self, *args) -> tuple:
        ...
    def __reduce_ex__(self, *args) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class AdcChannel:
    AOUT0: typing.ClassVar[AdcChannel]
    AOUT1: typing.ClassVar[AdcChannel]
    AOUT10: typing.ClassVar[AdcChannel]
    AOUT11: typing.ClassVar[AdcChannel]
    AOUT12: typing.ClassVar[AdcChannel]
    AOUT13: typing.ClassVar[AdcChannel]
    AOUT14: typing.ClassVar[AdcChannel]
    AOUT15: typing.ClassVar[AdcChannel]
    AOUT2: typing.ClassVar[AdcChannel]
    AOUT3: typing.ClassVar[AdcChannel]
    AOUT4: typing.ClassVar[AdcChannel]
    AOUT5: typing.ClassVar[AdcChannel]
    AOUT6: typing.ClassVar[AdcChannel]
    AOUT7: typing.ClassVar[AdcChannel]
    AOUT8: typing.ClassVar[AdcChannel]
    AOUT9: typing.ClassVar[AdcChannel]
    GO0_N: typing.ClassVar[AdcChannel]
    GO0_P: typing.ClassVar[AdcChannel]
    GO20_N: typing.ClassVar[AdcChannel]
    GO21_N: typing.ClassVar[AdcChannel]
    GO22: typing.ClassVar[AdcChannel]
    GO23: typing.ClassVar[AdcChannel]
    GO2_N: typing.ClassVar[AdcChannel]
    GO2_P: typing.ClassVar[AdcChannel]
    GO3: typing.ClassVar[AdcChannel]
    GO5: typing.ClassVar[AdcChannel]
    NCVDD1: typing.ClassVar[AdcChannel]
    NCVDD2: typing.ClassVar[AdcChannel]
    NCVDD3: typing.ClassVar[AdcChannel]
    NCVDD4: typing.ClassVar[AdcChannel]
    NCVDD5: typing.ClassVar[AdcChannel]
    PLUG: typing.ClassVar[AdcChannel]
    __members__: typing.ClassVar[dict[str, AdcChannel]]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self, *args) -> tuple:
        ...
    def __reduce_ex__(self, *args) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class BitDepth:
    BitDepth10: typing.ClassVar[BitDepth]
    BitDepth12: typing.ClassVar[BitDepth]
    __members__: typing.ClassVar[dict[str, BitDepth]]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self, *args) -> tuple:
        ...
    def __reduce_ex__(self, *args) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class TeensyStatus:
    AerHandshakeFailed: typing.ClassVar[TeensyStatus]
    CurrentCannotBeSet: typing.ClassVar[TeensyStatus]
    CurrentOutsideSearchRange: typing.ClassVar[TeensyStatus]
    HardResetFailed: typing.ClassVar[TeensyStatus]
    HardResetImminent: typing.ClassVar[TeensyStatus]
    HardResetNotSupported: typing.ClassVar[TeensyStatus]
    IncorrectCurrentSwitchRange: typing.ClassVar[TeensyStatus]
    InvalidBitDepth: typing.ClassVar[TeensyStatus]
    Success: typing.ClassVar[TeensyStatus]
    UnknownCommand: typing.ClassVar[TeensyStatus]
    __members__: typing.ClassVar[dict[str, TeensyStatus]]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self, *args) -> tuple:
        ...
    def __reduce_ex__(self, *args) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class VorixInputEvent:
    def __init__(self, arg0: int) -> None:
        ...
    def __reduce__(self, *args) -> typing.Any:
        ...
    def __reduce_ex__(self, *args) -> typing.Any:
        ...
    @property
    def event(self) -> int:
        ...
class VorixOutputEvent:
    address: int
    timestamp: int
    def __init__(self, arg0: int, arg1: int) -> None:
        ...
    def __reduce__(self, *args) -> typing.Any:
        ...
    def __reduce_ex__(self, *args) -> typing.Any:
        ...
    def as_tuple(self) -> tuple[int, int]:
        ...
class Trelk:
    max_settable_voltage_V: typing.ClassVar[float] = 1.7999999523162842
    min_acquire_transient_response_interval_10bit_s: typing.ClassVar[float] = 6.000000212225132e-06
    min_acquire_transient_response_interval_12bit_s: typing.ClassVar[float] = 2.2000000171829015e-05
    min_acquire_waveform_interval_10bit_s: typing.ClassVar[float] = 8.199999865610152e-05
    min_acquire_waveform_interval_12bit_s: typing.ClassVar[float] = 9.7999996796716e-05
    teensy_ref_voltage_V: typing.ClassVar[float] = 3.312999963760376
    debug: bool
    def __init__(self) -> None:
        ...
    def __reduce__(self, *args) -> typing.Any:
        ...
    def __reduce_ex__(self, *args) -> typing.Any:
        ...
    def acquire_transient_response(self, arg0: DacChannel, arg1: AdcChannel, arg2: float, arg3: float) -> list[float]:
        """
        Acquires a number of samples from the specified AdcChannel after applying a voltage step.
        Applies the values set using set_voltage_waveform() to the DacChannel given by the first argument and records samples from the AdcChannel given by the second argument at intervals given in seconds by the third argument.
        The first sample comes from before the voltage given by the fourth argument is applied; subsequent samples from subsequent time intervals.
        The results returned are in Volts or Amps, depending on the AdcChannel chosen.
        """
    def acquire_waveform(self, arg0: DacChannel, arg1: AdcChannel, arg2: float) -> list[float]:
        """
        Acquires a number of samples from the specified AdcChannel.
        Applies the values set using set_voltage_waveform() to the DacChannel given by the first argument and records samples from the AdcChannel given by the second argument at intervals given in seconds by the third argument.
        The results returned are in Volts or Amps, depending on the AdcChannel chosen.
        """
    def get_bit_depth(self) -> BitDepth:
        """
        Returns the value set by set_bit_depth(). Does not read from the board.
        """
    def get_device_name(self) -> str:
        """
        Return the name of the device that was opened.
        """
    def get_firmware_version(self) -> tuple[int, int, int]:
        """
        Return a three-element tuple comprising major, minor, and patch version of the Teensy firmware, or (-1, -1, -1) if the version cannot be ascertained.
        """
    def get_led_intensity(self) -> int:
        """
        Returns what was set using set_led_intensity(). Does not read from the board.
        """
    def get_max_current(self, arg0: AdcChannel) -> float:
        """
        Returns the maximum current, in Amps, that can be set for the given AdcChannel.
        """
    def get_set_current(self, arg0: AdcChannel) -> float:
        """
        Returns what was written using set_current(). Does not read from the board.
        """
    def get_set_voltage(self, arg0: DacChannel) -> float:
        """
        Returns what was written using set_voltage(). Does not read from the board.
        """
    def get_teensy_sn(self) -> int:
        """
        Return the Teensy's serial number.
        """
    def get_voltage_waveform(self) -> list[float]:
        """
        Returns the waveform written using set_voltage_waveform(). Does not read from the board.
        """
    def open(self, arg0: str) -> None:
        """
        Open communication with the Teensy on the TRELK board via the named device, on Linux typically /dev/ttyACM0.
        Calling open twice is a no-op if the same device is requested, and an error if a different device is requested.
        Errors in open() are reported by throwing a RuntimeError.
        """
    def read_c2f_output(self, arg0: float) -> typing.Annotated[list[int], pybind11_stubgen.typing_ext.FixedSize(16)]:
        """
        Read all of the C2F values over a duration specified in seconds by the argument.
        """
    def read_current(self, arg0: AdcChannel) -> float:
        """
        Read one particular current AdcChannel. The return value is in Amps.
        """
    def read_events(self) -> list[VorixOutputEvent]:
        """
        Return VorixOutputEvents read from a queue which is filled in the background once request_events() has been called.
        The timestamps in VorixOutputEvents are in units of 1.024 milliseconds.
        """
    def read_voltage(self, arg0: AdcChannel) -> float:
        """
        Read one particular voltage AdcChannel. The return value is in Volts.
        """
    def request_events(self, arg0: float) -> None:
        """
        Enable events to be read using read_events().
        Events are received for the duration specified in seconds by the argument.
        """
    def reset(self, arg0: ResetType) -> TeensyStatus:
        """
        Resets the (Teensy,) VORIX chip, DACs and current sensors (and blinks the LEDs).
        If ResetType.Soft is specified, the Teensy is not reset. If ResetType.Hard is specified, the Teensy is reset. This takes several seconds to execute.
        Returns a TeensyStatus which can be Success, HardResetFailed, or, on v0.3 boards, HardResetNotSupported.
        """
    def send_vorix_events(self, arg0: list[VorixInputEvent]) -> None:
        """
        Send a list of VorixInputEvent prepared by one of the Vorix.generate_*_event() functions to the VORIX chip.
        """
    def set_bit_depth(self, arg0: BitDepth) -> None:
        """
        Set number of bits used for ADC conversions.
        Can be BitDepth.BitDepth10 or BitDepth.BitDepth12 (default).
        """
    def set_current(self, arg0: AdcChannel, arg1: DacChannel, arg2: float) -> float:
        """
        Set the current, given in Amps, on the given AdcChannel.
        The valid range depends on the channel, and for GO23, GO22, GO21_N and GO20_N on the state of the switches. Even within this range, it may not be possible to set the requested current, in which case a RuntimeError exception will be thrown. Callers should be prepared to catch such exceptions.
        Returns the current, in Amps, that was set.
        """
    def set_led_intensity(self, arg0: int) -> None:
        """
        Set the intensity of the stimulus LED to a value in the range 0 to 255.
        """
    def set_voltage(self, arg0: DacChannel, arg1: float) -> float:
        """
        Set the voltage, given in Volts, on the given DacChannel. The maximum is given by max_settable_voltage_V.
        Returns the voltage, in Volts, that was set.
        """
    def set_voltage_waveform(self, arg0: list[float]) -> None:
        """
        Sets the waveform to apply in request_readings() and acquire_transient_response() by specifying a list of voltages, given in Volts.
        """
def get_version() -> tuple[int, int, int]:
    ...
