// The board's enumerations, in module scope; members stay inside their enumeration because
// DacChannel and AdcChannel share names.
#include <pybind11/pybind11.h>

#include "bindings/module_parts.hpp"
#include "trelk/constants.hpp"
#include "trelk/protocol.hpp"

namespace py = pybind11;
using trelk::AdcChannel;
using trelk::BitDepth;
using trelk::CurrentRange;
using trelk::DacChannel;
using trelk::ResetType;
using trelk::TeensyStatus;

namespace trelk_bindings {

// Registers six board enumerations directly on module m. No call to export_values is made, so each
// member is reached only as Enum.Member. That keeps names found in both DacChannel and AdcChannel
// (GO23, GO22, GO5, GO3, PLUG) from clashing in module scope.
void bindBoardEnums(py::module_& m) {
    // Each .value pairs a Python name with the C++ enumerator of the same name. The number a
    // member carries comes from the C++ enumeration, not from the order of these calls.
    py::enum_<CurrentRange>(m, "CurrentRange")
        .value("High", CurrentRange::High)
        .value("Low", CurrentRange::Low);

    py::enum_<ResetType>(m, "ResetType")
        .value("Soft", ResetType::Soft)
        .value("Hard", ResetType::Hard);

    // There are 32 members: AIN0–AIN15, then the GO, DAC, PLUG and TP outputs. The GO entries are
    // listed in their own order, not by number, which does not matter because each member's value
    // is taken from its C++ enumerator.
    py::enum_<DacChannel>(m, "DacChannel")
        .value("AIN0", DacChannel::AIN0)
        .value("AIN1", DacChannel::AIN1)
        .value("AIN2", DacChannel::AIN2)
        .value("AIN3", DacChannel::AIN3)
        .value("AIN4", DacChannel::AIN4)
        .value("AIN5", DacChannel::AIN5)
        .value("AIN6", DacChannel::AIN6)
        .value("AIN7", DacChannel::AIN7)
        .value("AIN8", DacChannel::AIN8)
        .value("AIN9", DacChannel::AIN9)
        .value("AIN10", DacChannel::AIN10)
        .value("AIN11", DacChannel::AIN11)
        .value("AIN12", DacChannel::AIN12)
        .value("AIN13", DacChannel::AIN13)
        .value("AIN14", DacChannel::AIN14)
        .value("AIN15", DacChannel::AIN15)
        .value("GO23", DacChannel::GO23)
        .value("GO22", DacChannel::GO22)
        .value("GO5", DacChannel::GO5)
        .value("GO3", DacChannel::GO3)
        .value("GO2", DacChannel::GO2)
        .value("GO4", DacChannel::GO4)
        .value("GO1", DacChannel::GO1)
        .value("GO0", DacChannel::GO0)
        .value("DAC1", DacChannel::DAC1)
        .value("DAC2", DacChannel::DAC2)
        .value("DAC3", DacChannel::DAC3)
        .value("DAC4", DacChannel::DAC4)
        .value("PLUG", DacChannel::PLUG)
        .value("GO21", DacChannel::GO21)
        .value("GO20", DacChannel::GO20)
        .value("TP", DacChannel::TP);

    // There are 32 members: AOUT0–AOUT15, then sixteen more, some of them _P/_N pairs. Several
    // names repeat DacChannel ones, and that is allowed only because members stay scoped to their
    // enumeration.
    py::enum_<AdcChannel>(m, "AdcChannel")
        .value("AOUT0", AdcChannel::AOUT0)
        .value("AOUT1", AdcChannel::AOUT1)
        .value("AOUT2", AdcChannel::AOUT2)
        .value("AOUT3", AdcChannel::AOUT3)
        .value("AOUT4", AdcChannel::AOUT4)
        .value("AOUT5", AdcChannel::AOUT5)
        .value("AOUT6", AdcChannel::AOUT6)
        .value("AOUT7", AdcChannel::AOUT7)
        .value("AOUT8", AdcChannel::AOUT8)
        .value("AOUT9", AdcChannel::AOUT9)
        .value("AOUT10", AdcChannel::AOUT10)
        .value("AOUT11", AdcChannel::AOUT11)
        .value("AOUT12", AdcChannel::AOUT12)
        .value("AOUT13", AdcChannel::AOUT13)
        .value("AOUT14", AdcChannel::AOUT14)
        .value("AOUT15", AdcChannel::AOUT15)
        .value("GO0_P", AdcChannel::GO0_P)
        .value("GO0_N", AdcChannel::GO0_N)
        .value("GO2_P", AdcChannel::GO2_P)
        .value("GO2_N", AdcChannel::GO2_N)
        .value("GO23", AdcChannel::GO23)
        .value("GO22", AdcChannel::GO22)
        .value("GO5", AdcChannel::GO5)
        .value("GO3", AdcChannel::GO3)
        .value("NCVDD1", AdcChannel::NCVDD1)
        .value("PLUG", AdcChannel::PLUG)
        .value("NCVDD3", AdcChannel::NCVDD3)
        .value("NCVDD2", AdcChannel::NCVDD2)
        .value("NCVDD5", AdcChannel::NCVDD5)
        .value("NCVDD4", AdcChannel::NCVDD4)
        .value("GO21_N", AdcChannel::GO21_N)
        .value("GO20_N", AdcChannel::GO20_N);

    // Two members, named after the C++ enumerators.
    py::enum_<BitDepth>(m, "BitDepth")
        .value("BitDepth10", BitDepth::BitDepth10)
        .value("BitDepth12", BitDepth::BitDepth12);

    // Ten members, one per C++ enumerator named here. A C++ value with no .value line here has no
    // Python name.
    py::enum_<TeensyStatus>(m, "TeensyStatus")
        .value("Success", TeensyStatus::Success)
        .value("HardResetFailed", TeensyStatus::HardResetFailed)
        .value("IncorrectCurrentSwitchRange", TeensyStatus::IncorrectCurrentSwitchRange)
        .value("CurrentCannotBeSet", TeensyStatus::CurrentCannotBeSet)
        .value("CurrentOutsideSearchRange", TeensyStatus::CurrentOutsideSearchRange)
        .value("UnknownCommand", TeensyStatus::UnknownCommand)
        .value("AerHandshakeFailed", TeensyStatus::AerHandshakeFailed)
        .value("HardResetImminent", TeensyStatus::HardResetImminent)
        .value("HardResetNotSupported", TeensyStatus::HardResetNotSupported)
        .value("InvalidBitDepth", TeensyStatus::InvalidBitDepth);

    // Each class is fetched back from the module by the name given to py::enum_ above, so the two
    // strings must match or the lookup fails at import. This runs only after all six classes are
    // fully defined.
    hardenEnum<CurrentRange>(m.attr("CurrentRange"));
    hardenEnum<ResetType>(m.attr("ResetType"));
    hardenEnum<DacChannel>(m.attr("DacChannel"));
    hardenEnum<AdcChannel>(m.attr("AdcChannel"));
    hardenEnum<BitDepth>(m.attr("BitDepth"));
    // An enumeration added above gets no hardenEnum call unless its own line is added here as
    // well.
    hardenEnum<TeensyStatus>(m.attr("TeensyStatus"));
}

}  // namespace trelk_bindings
