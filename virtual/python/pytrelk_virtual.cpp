// pytrelk_virtual: the virtual TRELK board for Python tests and examples.
//
// The board serves on its own native thread, so a driver call that holds the interpreter lock
// while it waits for a reply is still answered. Methods that wait release the lock anyway.
// Objects whose __init__ never ran, pickling, and paths that are not text are handled as in
// pytrelk (the headers in support/python/, which both modules share).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "support/python/error_text.hpp"
#include "support/python/fs_path.hpp"
#include "support/python/initialised_only.hpp"
#include "support/python/pickling.hpp"
#include "virtual/virtual_board.hpp"

namespace py = pybind11;
using trelk_bindings::FsPath;
using vboard::VirtualBoard;

namespace {

using Release = py::call_guard<py::gil_scoped_release>;

// Rejects NaN, infinities and negatives, then rounds to the nearest whole microsecond with
// llround; for example 0.0000015 s is 1.5 µs, and llround takes halves away from zero, giving 2
// µs.
std::chrono::microseconds toMicroseconds(double seconds, const char* what) {
    if (!std::isfinite(seconds) || seconds < 0.0) {
        throw py::value_error(std::string(what) + " must be a finite number of seconds, 0 or more");
    }
    return std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6)));
}

// Rounds up to whole milliseconds after the microsecond rounding, so a positive time-out never
// shrinks to zero: 0.0001 s becomes 100 µs and then 1 ms, and 0.0015 s becomes 2 ms. Zero stays
// zero, and negatives are refused as above.
std::chrono::milliseconds toMilliseconds(double seconds, const char* what) {
    return std::chrono::ceil<std::chrono::milliseconds>(toMicroseconds(seconds, what));
}

// Range check for values the board stores in one byte; anything outside 0 to 255 raises ValueError
// before the board is touched.
std::uint8_t toByte(int value, const char* what) {
    if (value < 0 || value > 255) throw py::value_error(std::string(what) + " must lie between 0 and 255");
    return static_cast<std::uint8_t>(value);
}

// The Python object: owns the board until close() or garbage collection.
class PyBoard {
public:
    // All arguments are checked and converted before the VirtualBoard is built, so a bad firmware
    // part raises ValueError without opening a pty or starting a thread.
    PyBoard(const FsPath& linkPath, std::uint64_t seed, std::uint32_t serialNumber,
            std::tuple<int, int, int> firmwareVersion, bool publish, double clockRate) {
        vboard::BoardOptions options;
        // An empty path lets the board choose ttyTRELK in a fresh private directory of its own.
        options.linkPath = linkPath.bytes;
        options.publish = publish;
        options.seed = seed;
        options.serialNumber = serialNumber;
        options.firmwareMajor = toByte(std::get<0>(firmwareVersion), "firmware major");
        options.firmwareMinor = toByte(std::get<1>(firmwareVersion), "firmware minor");
        options.firmwarePatch = toByte(std::get<2>(firmwareVersion), "firmware patch");
        options.clockRate = clockRate;
        // Building the board opens the pty, publishes the link and starts the serving thread; it
        // throws if any of these fails.
        board_ = std::make_unique<VirtualBoard>(options);
        // The path is copied out, so the path property still answers after close() has dropped
        // board_.
        path_.bytes = board_->path();
        // A failed announcement does not fail construction; it only becomes a RuntimeWarning at
        // the caller's level (stack level 1).
        if (const std::string why = board_->publicationError(); !why.empty()) {
            const std::string message =
                "virtual board at " + path_.bytes + " is not announced for `trelk list`: " + why;
            // PyErr_WarnEx returns nonzero when a warnings filter turns the warning into an error.
            // The pending Python exception is then raised, and the constructed board_ member is
            // destroyed as the constructor unwinds.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
        }
    }

    // Every bound method that reaches the board goes through here, so after close() they raise
    // RuntimeError instead of dereferencing null.
    VirtualBoard& board() const {
        if (!board_) throw std::runtime_error("the virtual board is closed");
        return *board_;
    }
    // Returns the cached copy and never touches the board, so it is valid in every state.
    const FsPath& path() const { return path_; }
    // Checks for null first, so present is False after close() rather than an error.
    bool present() const { return board_ && board_->present(); }
    // The null board_ is the only record of being closed; close() and __exit__ set it through
    // release().
    bool closed() const { return !board_; }
    // Taken out under the interpreter lock, destroyed without it: stopping joins the thread.
    std::unique_ptr<VirtualBoard> release() { return std::move(board_); }

private:
    // Null once close() or __exit__ has run; owns the board otherwise.
    std::unique_ptr<VirtualBoard> board_;
    // Filled once in the constructor from the board's resolved path, then only read.
    FsPath path_;
};

}  // namespace


// Registers the enums, the Counters snapshot and the board class, then fits each with the shared
// pickling and initialisation rules.
PYBIND11_MODULE(pytrelk_virtual, m) {
    trelk_bindings::registerReadableErrorText();
    m.doc() = "A virtual TRELK board: the board's firmware emulated on a pseudo-terminal, for tests and "
              "for work without hardware. Pass VirtualBoard.path to pytrelk.Trelk.open.";

    // Each Python name maps one-to-one to a C++ enumerator; the docstrings give the reply each
    // mode produces.
    py::enum_<vboard::HardResetMode>(m, "HardResetMode", "What the board does with a hard-reset request.")
        .value("Restart", vboard::HardResetMode::Restart,
               "answer HardResetImminent, vanish, come back under the same path")
        .value("Fail", vboard::HardResetMode::Fail, "answer HardResetFailed")
        .value("NotSupported", vboard::HardResetMode::NotSupported, "answer HardResetNotSupported")
        .value("Status", vboard::HardResetMode::Status, "answer the status given to set_hard_reset_mode");

    py::enum_<vboard::EventPattern>(m, "EventPattern", "Content of the AER output words while events are requested.")
        .value("Model", vboard::EventPattern::Model, "spikes of the chip model")
        .value("Counter", vboard::EventPattern::Counter, "word i is i mod 65536, to count lost events");

    // Read-only fields. counters() returns a copy taken under the board's lock, so a Counters
    // object never changes after it is made.
    py::class_<VirtualBoard::Counters>(m, "Counters", "Traffic since the board started.")
        .def_readonly("requests", &VirtualBoard::Counters::requests)
        .def_readonly("bytes_in", &VirtualBoard::Counters::bytesIn)
        .def_readonly("bytes_out", &VirtualBoard::Counters::bytesOut)
        .def_readonly("events_sent", &VirtualBoard::Counters::eventsSent)
        .def("__repr__", [](const VirtualBoard::Counters& c) {
            // The repr names every field, so a failing test shows the whole snapshot.
            return "Counters(requests=" + std::to_string(c.requests) + ", bytes_in=" + std::to_string(c.bytesIn) +
                   ", bytes_out=" + std::to_string(c.bytesOut) + ", events_sent=" + std::to_string(c.eventsSent) + ")";
        });

    // Defaults: seed 1, firmware 1.12.5, publishing on, a clock at real-time rate, and an empty
    // link path meaning a private directory.
    py::class_<PyBoard>(m, "VirtualBoard",
                        "A virtual board serving on its own thread until close() (or the end of a with block).")
        .def(py::init<const FsPath&, std::uint64_t, std::uint32_t, std::tuple<int, int, int>, bool, double>(),
             py::arg("link_path") = "", py::arg("seed") = 1, py::arg("serial_number") = 0xC0FFEE,
             py::arg("firmware_version") = std::make_tuple(1, 12, 5), py::arg("publish") = true,
             py::arg("clock_rate") = 1.0,
             "Starts a board. link_path: where to publish the device (default: ttyTRELK in a fresh "
             "private directory; never over an existing file); seed: seed of its noise and spikes; "
             "publish: announce the board for `trelk list` while it runs (a RuntimeWarning says why "
             "when it cannot be); clock_rate: how fast its clock runs against real time (1.0002: "
             "200 ppm fast).")
        .def_property_readonly("path", &PyBoard::path, "The device path (a symbolic link to the pty).")
        .def_property_readonly("published_file", [](const PyBoard& self) -> std::optional<FsPath> {
                // Checked before board(), which would raise on a closed board; this property
                // answers None instead.
                if (self.closed()) return std::nullopt;
                FsPath file{self.board().publicationFile()};
                // An empty file name from the board means nothing is published.
                if (file.bytes.empty()) return std::nullopt;
                return file;
            }, "The file that announces the board for `trelk list`, or None.")
        .def_property_readonly("present", &PyBoard::present, "False while the device has vanished, and after close().")
        .def("close", [](PyBoard& self) {
                // The board is moved out while the interpreter lock is still held, so other Python
                // threads see it closed at once. A second call gets null, and reset() does
                // nothing, which keeps close() idempotent.
                auto board = self.release();
                // The lock is dropped only for the destruction, which joins the serving thread.
                py::gil_scoped_release release;
                // Teardown order lives in the board: the thread is stopped and joined, then the
                // publication, the link, the device and the private directory go.
                board.reset();
            }, "Stops the board now: thread joined, pty closed, link removed. Idempotent.")
        .def("__enter__", [](PyBoard& self) -> PyBoard& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](PyBoard& self, const py::args&) {
                // Same teardown as close(). Returning None lets any exception from the with block
                // propagate.
                auto board = self.release();
                py::gil_scoped_release release;
                board.reset();
            })

        // Request log.
        .def("requests", [](const PyBoard& self) {
                // Built with the interpreter lock held; requests() hands back a copy of the log
                // made under the board mutex, so the thread may keep logging meanwhile.
                py::list result;
                for (const auto& r : self.board().requests()) {
                    // Each entry pairs the type code with the whole packet as bytes. The size
                    // comes from the vector, so zero bytes inside the packet are kept.
                    result.append(py::make_tuple(r.type, py::bytes(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size())));
                }
                return result;
            }, "Every complete request received, oldest first, as (type code, whole packet).")
        .def("clear_requests", [](PyBoard& self) { self.board().clearRequests(); }, "Empties the request log.")
        .def("wait_for_requests", [](const PyBoard& self, std::size_t count, double timeoutS) {
                // The time-out is checked while the interpreter lock is held, so a bad value
                // raises ValueError before any waiting starts.
                const auto timeout = toMilliseconds(timeoutS, "timeout_s");
                py::gil_scoped_release release;
                // This blocks on the board's condition variable without the interpreter lock, so
                // other Python threads, including drivers talking to the board, keep running.
                return self.board().waitForRequests(count, timeout);
            }, py::arg("count"), py::arg("timeout_s"), "Waits until at least count requests are logged; False on time-out.")
        .def("wait_present", [](const PyBoard& self, double timeoutS) {
                // Same pattern as wait_for_requests: the time-out is checked first, then the wait
                // runs with the lock released.
                const auto timeout = toMilliseconds(timeoutS, "timeout_s");
                py::gil_scoped_release release;
                return self.board().waitPresent(timeout);
            }, py::arg("timeout_s"), "Waits until the device is present; False on time-out.")
        .def_property_readonly("generation", [](const PyBoard& self) { return self.board().generation(); },
                               "How many times the device has appeared (1 at start, +1 at every return).")
        .def("wait_generation", [](const PyBoard& self, std::uint64_t generation, double timeoutS) {
                // Succeeds only when the count of appearances has reached generation and the
                // device is present again.
                const auto timeout = toMilliseconds(timeoutS, "timeout_s");
                py::gil_scoped_release release;
                return self.board().waitGeneration(generation, timeout);
            }, py::arg("generation"), py::arg("timeout_s"),
            "Waits until the device has appeared that many times and is present; False on time-out.")

        // Model settings.
        .def("set_firmware_version", [](PyBoard& self, int major, int minor, int patch) {
                // All three parts are range-checked before any is set. The board then
                // re-publishes, so `trelk list` shows the new version.
                self.board().setFirmwareVersion(toByte(major, "major"), toByte(minor, "minor"), toByte(patch, "patch"));
            }, py::arg("major"), py::arg("minor"), py::arg("patch"))
        .def("set_serial_number", [](PyBoard& self, std::uint32_t sn) { self.board().setSerialNumber(sn); },
             py::arg("serial_number"))
        .def("set_range_switch_low", [](PyBoard& self, int adc, bool low) { self.board().setRangeSwitchLow(adc, low); },
             py::arg("adc_channel"), py::arg("low"),
             "Position of the range switch of ADC channel 20, 21, 30 or 31 (default: high).")
        .def("set_time_constant", [](PyBoard& self, double tauS) { self.board().setTimeConstant(toMicroseconds(tauS, "tau_s")); },
             py::arg("tau_s"), "Time constant of the low-pass between a DAC output and its ADC input, in seconds.")
        .def("set_sample_count", [](PyBoard& self, int count) { self.board().setSampleCount(count); }, py::arg("count"),
             "Samples per acquisition; 0 follows the stored waveform (1 to 511).")
        .def("set_event_rate", [](PyBoard& self, double rate) { self.board().setEventRate(rate); },
             py::arg("events_per_second"),
             "AER output events per second, at most 1e8 (a faster paced stream would never end); 0 sends as fast "
             "as the pty carries.")
        .def("set_clock_rate", [](PyBoard& self, double rate) { self.board().setClockRate(rate); },
             py::arg("rate"),
             "How fast the board's clock runs against real time, 0.001 to 1000 (1.0002: 200 ppm fast); event "
             "timestamps and the length of requested streams follow it.")
        .def("set_event_pattern", [](PyBoard& self, vboard::EventPattern p) { self.board().setEventPattern(p); },
             py::arg("pattern"))
        .def("set_hard_reset_mode", [](PyBoard& self, vboard::HardResetMode mode, int status) {
                // The status matters only in Status mode; it defaults to 0 and is still checked as
                // a byte.
                self.board().setHardResetMode(mode, toByte(status, "status"));
            }, py::arg("mode"), py::arg("status") = 0)
        .def("set_restart_delay", [](PyBoard& self, double delayS) {
                // Negative or non-finite delays raise ValueError here, before the board's own
                // check; positive fractions round up, so 0.0001 s becomes 1 ms.
                self.board().setRestartDelay(toMilliseconds(delayS, "delay_s"));
            }, py::arg("delay_s"), "How long the device stays away in a restart (default 0.2 s).")
        .def("set_serial_number_after_restart", [](PyBoard& self, std::optional<std::uint32_t> sn) {
                // None arrives as an empty optional, which keeps the current serial number across
                // the restart.
                self.board().setSerialNumberAfterRestart(sn);
            }, py::arg("serial_number"), "Serial number after the next restart; None keeps it.")
        .def("set_write_stall_timeout", [](PyBoard& self, double timeoutS) {
                // A zero time-out becomes 0 ms, which the board refuses with
                // std::invalid_argument, surfacing as ValueError. 0.0004 s rounds up to 1 ms and
                // is accepted.
                self.board().setWriteStallTimeout(toMilliseconds(timeoutS, "timeout_s"));
            }, py::arg("timeout_s"), "How long a reader may take nothing before unsent output is dropped (default 2 s).")

        // Model state.
        .def("dac_code", [](const PyBoard& self, int ch) { return self.board().dacCode(ch); }, py::arg("dac_channel"))
        .def("stored_waveform", [](const PyBoard& self) { return self.board().storedWaveform(); },
             "DAC codes of the stored voltage waveform.")
        .def("led_intensity", [](const PyBoard& self) { return self.board().ledIntensity(); })
        .def("bit_depth", [](const PyBoard& self) { return self.board().bitDepth(); })
        .def("chip_events", [](const PyBoard& self) { return self.board().chipEvents(); },
             "Chip input event words received, in order.")
        .def_property_readonly("streaming", [](const PyBoard& self) { return self.board().streaming(); },
                               "True while an AER output stream runs.")
        .def("wait_stream_end", [](const PyBoard& self, double timeoutS) {
                // Returns True at once if no stream runs; otherwise it waits without the
                // interpreter lock for the serving thread to end the stream.
                const auto timeout = toMilliseconds(timeoutS, "timeout_s");
                py::gil_scoped_release release;
                return self.board().waitStreamEnd(timeout);
            }, py::arg("timeout_s"), "Waits until no AER output stream runs; False on time-out.")

        // Faults: each applies once, to the next reply or request.
        .def("drop_next_reply", [](PyBoard& self) { self.board().dropNextReply(); }, "No answer to the next request.")
        .def("drop_replies_of_type", [](PyBoard& self, int type) { self.board().dropRepliesOfType(type); },
             py::arg("request_type"), "No answer to any request of this type code; -1 stops.")
        .def("replace_next_reply_with_status", [](PyBoard& self, int status) {
                // Only the status byte is checked here; the fault applies once, to the next reply.
                self.board().replaceNextReplyWithStatus(toByte(status, "status"));
            }, py::arg("status"))
        .def("replace_next_reply_with_bytes", [](PyBoard& self, const py::bytes& data) {
                // The bytes object is copied into a std::string by its full length, then into the
                // byte vector the board expects.
                const std::string s = data;
                self.board().replaceNextReplyWithBytes(std::vector<std::uint8_t>(s.begin(), s.end()));
            }, py::arg("data"))
        .def("split_next_reply", [](PyBoard& self, double gapS) { self.board().splitNextReply(toMicroseconds(gapS, "gap_s")); },
             py::arg("gap_s"), "The next reply one byte per write, gap_s apart.")
        .def("merge_next_reply_with_following", [](PyBoard& self) { self.board().mergeNextReplyWithFollowing(); },
             "Holds the next reply and writes it together with the one after it.")
        .def("send_raw", [](PyBoard& self, const py::bytes& data) {
                // Same copy as replace_next_reply_with_bytes. The board queues the bytes ahead of
                // later output.
                const std::string s = data;
                self.board().sendRaw(std::vector<std::uint8_t>(s.begin(), s.end()));
            }, py::arg("data"), "Unsolicited bytes, now.")
        .def("vanish_now", [](PyBoard& self) { self.board().vanishNow(); }, Release(),
             "The device goes away: master closed, link removed.")
        .def("vanish_on_next_request", [](PyBoard& self) { self.board().vanishOnNextRequest(); },
             "The next request is read and logged, then the device goes away without answering.")
        .def("report_next_events_late", [](PyBoard& self, std::uint32_t ticks, std::uint32_t count) {
                self.board().reportNextEventsLate(ticks, count);
            }, py::arg("ticks"), py::arg("count") = 1,
            "The next count AER output events are reported ticks board ticks (1 to 8191) after their stamp: "
            "events stamped after them go out first.")
        .def("reappear", [](PyBoard& self) { self.board().reappear(); }, Release(),
             "Brings a vanished device back under the same path.")
        .def("counters", [](const PyBoard& self) { return self.board().counters(); });

    // As in pytrelk: objects whose __init__ never ran are refused; enumerations pickle by name, the
    // rest not at all.
    trelk_bindings::refuseUninitialised<vboard::HardResetMode>(m.attr("HardResetMode"));
    // Enumerations pickle by member name rather than by number.
    trelk_bindings::pickleByName(m.attr("HardResetMode"));
    trelk_bindings::refuseUninitialised<vboard::EventPattern>(m.attr("EventPattern"));
    trelk_bindings::pickleByName(m.attr("EventPattern"));
    // Counters created from Python without __init__ are refused, as in pytrelk.
    trelk_bindings::refuseUninitialised<VirtualBoard::Counters>(m.attr("Counters"));
    // A snapshot cannot be pickled; the message tells the user to copy its fields.
    trelk_bindings::refusePickling<VirtualBoard::Counters>(
        m.attr("Counters"), "it is a snapshot of a running board; copy its fields instead");
    // A VirtualBoard object whose __init__ never ran has no board or path, so it is refused.
    trelk_bindings::refuseUninitialised<PyBoard>(m.attr("VirtualBoard"));
    // Pickling is refused because the object owns a live pty and thread that cannot be carried
    // over.
    trelk_bindings::refusePickling<PyBoard>(
        m.attr("VirtualBoard"), "it owns a running board (a pseudo-terminal and a thread); start a new one instead");
}
