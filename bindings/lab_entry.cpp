// pytrelk._lab: chip output events for the lab layer, in bulk.
//
// A private submodule of pytrelk rather than a second extension module: it reaches the board
// object that a pytrelk.Trelk wraps directly, in the same shared object, with the same C++ types
// and the same copy of the core library (docs/events.md).
//
// Events are handed over as fixed 16-byte records (EventRecord) written straight into memory the
// caller owns, such as a NumPy array: no Python object per event, and the copy runs with the
// interpreter lock released.
//
// It also gives the lab layer the core's own limits and tick, the kernel's word on who holds a
// device's lock, and a way to let go of a board at once, whatever references to it remain.
#include "bindings/lab_entry.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "bindings/fast_path.hpp"
#include "support/python/fs_path.hpp"
#include "support/python/initialised_only.hpp"
#include "support/lock_holder.hpp"
#include "trelk/constants.hpp"
#include "trelk/event_clock.hpp"
#include "trelk/event_queue.hpp"
#include "trelk/protocol.hpp"
#include "trelk/trelk.hpp"

namespace py = pybind11;

namespace trelk_bindings {

namespace {

using trelk::EventQueue;
using trelk::EventRecord;
using trelk::Trelk;

static_assert(std::endian::native == std::endian::little, "EVENT_RECORD_FIELDS describes little-endian records");
static_assert(offsetof(EventRecord, time) == 0 && offsetof(EventRecord, address) == 8 &&
              offsetof(EventRecord, timestamp) == 10 && offsetof(EventRecord, arrivalMs) == 12);

// ---- Calls that let go of the interpreter lock, and letting go of a board.
//
// A call that releases the interpreter lock keeps using the board object meanwhile; detaching it
// then would free what that call is using. Such calls count themselves here (under the lock) and
// detach refuses while any is under way.
std::unordered_map<const Trelk*, int>& callsUnderWay() {
    static auto* calls = new std::unordered_map<const Trelk*, int>();  // never destroyed: used at exit
    return *calls;
}

// pybind11 hands a function an instance whose value pointer is empty through the class's
// operator_new hook (initialised_only.hpp): a Trelk that was never initialised, or one detached
// here. Both are refused with one message that names either cause.
void* refuseEmptyTrelk(std::size_t) {
    throw py::type_error(
        "this pytrelk.Trelk has no board behind it: its device was released (trelk.Board.close()), or it was "
        "never initialised (its __init__ did not run); open the board again (trelk.Board.open(), or a new "
        "pytrelk.Trelk)");
}

// Destroys the board object behind `object` now, which closes its device and ends its receive
// thread; the Python object stays, empty, and refuses every use (refuseEmptyTrelk). False when it
// was empty already. Refused while another call on it is under way (it would be left using
// freed memory).
bool detach(const py::object& object) {
    py::detail::type_info* info = py::detail::get_type_info(typeid(Trelk));
    if (info == nullptr || !py::isinstance(object, py::handle(reinterpret_cast<PyObject*>(info->type)))) {
        throw py::type_error("detach: expected a pytrelk.Trelk");
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(object.ptr());
    py::detail::value_and_holder vh = inst->get_value_and_holder(info);
    if (!vh.holder_constructed() || vh.value_ptr() == nullptr) return false;
    const auto* board = static_cast<const Trelk*>(vh.value_ptr());
    if (callsUnderWay().count(board) != 0) {
        throw py::value_error("the board is in use by another thread (waiting for events or taking them): "
                              "close it once that call has returned");
    }
    EventQueue* queue = nullptr;
    try {
        queue = &board->eventQueue();
    } catch (const std::runtime_error&) {
        // A forked child: no other thread of ours is there to hold the queue.
    }
    if (queue != nullptr) {
        // A reader on this thread (a finaliser run while events were taken) or on another one
        // holds the queue: it would be left with freed memory.
        bool free = false;
        try {
            free = EventQueue::Reader(*queue, std::try_to_lock).owns();
        } catch (const std::runtime_error&) {
            free = false;  // held by this very thread, further up
        }
        if (!free) {
            throw py::value_error("the board's events are being taken (by another thread, or further up this "
                                  "one): close it once that call has returned");
        }
    }
    if (vh.instance_registered()) {
        py::detail::deregister_instance(inst, vh.value_ptr(), info);
        vh.set_instance_registered(false);
    }
    auto holder = std::move(vh.holder<std::unique_ptr<Trelk>>());
    vh.holder<std::unique_ptr<Trelk>>().~unique_ptr<Trelk>();
    vh.set_holder_constructed(false);
    vh.value_ptr() = nullptr;
    holder.reset();  // closes the device; the receive thread needs no interpreter lock to end
    return true;
}

std::optional<int> flockHolder(const FsPath& path) { return trelk::flockHolderPid(path.bytes); }

// Seconds as the core keeps them (a 32-bit float), widened.
double widened(float seconds) { return static_cast<double>(seconds); }

// Whole counts of a resolution: the core's limits in the units the lab layer works in.
long long counts(float seconds, float resolution) { return std::llround(static_cast<double>(seconds / resolution)); }

double steadySeconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The steady clock's time on the UTC scale, now (the wall clock may be set at any time).
double utcMinusSteady() {
    const auto system = std::chrono::system_clock::now();
    const auto steady = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(system.time_since_epoch()).count() - steadySeconds(steady);
}

// Borrows a writable, contiguous buffer for the duration of one call.
class WritableBuffer {
public:
    explicit WritableBuffer(const py::object& target) {
        if (PyObject_GetBuffer(target.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
            throw py::error_already_set();
        }
    }
    ~WritableBuffer() { PyBuffer_Release(&view_); }
    WritableBuffer(const WritableBuffer&) = delete;
    WritableBuffer& operator=(const WritableBuffer&) = delete;
    void* data() const { return view_.buf; }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

std::size_t takeEvents(const Trelk& board, const py::object& out, std::size_t maxEvents) {
    WritableBuffer buffer(out);
    const std::size_t room = buffer.size() / sizeof(EventRecord);
    if (maxEvents > room) {
        throw py::value_error("take_events: max_events is " + std::to_string(maxEvents) + " but the buffer holds only " +
                              std::to_string(room) + " records of " + std::to_string(sizeof(EventRecord)) +
                              " bytes; pass a larger buffer or a smaller count.");
    }
    EventQueue& queue = board.eventQueue();
    CallUnderWay underWay(board);
    py::gil_scoped_release release;
    return queue.takeRecords(buffer.data(), maxEvents);
}

py::dict streamState(const Trelk& board) {
    const EventQueue::State s = board.eventQueue().state();
    py::dict d;
    d["awaiting"] = s.awaiting;
    d["requests"] = s.requests;
    d["ended"] = s.ended;
    d["abandoned"] = s.abandoned;
    d["expired"] = s.expired;
    d["dropped"] = s.droppedFull + s.droppedMemory;
    d["dropped_full"] = s.droppedFull;
    d["dropped_memory"] = s.droppedMemory;
    d["received"] = s.received;
    d["queued"] = s.queued;
    d["pending"] = s.pending;
    d["queue_limit"] = s.limit;
    d["last_packet_host_s"] = s.lastPacket ? py::object(py::float_(steadySeconds(*s.lastPacket))) : py::object(py::none());
    d["receiving"] = s.receiving;
    return d;
}

bool waitStreamEnd(const Trelk& board, double timeoutSeconds) {
    if (std::isnan(timeoutSeconds)) throw py::value_error("wait_stream_end: the time-out is NaN; pass a number of seconds.");
    EventQueue& queue = board.eventQueue();
    CallUnderWay underWay(board);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::clamp(timeoutSeconds, 0.0, 1e9)));
    // In slices, so that Ctrl-C reaches the script while it waits.
    constexpr std::chrono::milliseconds SLICE{100};
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto wait = std::min<std::chrono::steady_clock::duration>(SLICE, std::max(deadline - now, std::chrono::steady_clock::duration::zero()));
        bool ended;
        {
            py::gil_scoped_release release;
            ended = queue.waitStreamEnd(wait);
        }
        if (ended) return true;
        if (!queue.state().receiving || std::chrono::steady_clock::now() >= deadline) return false;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

py::dict timeBase(const Trelk& board) {
    const EventQueue::TimeBase base = board.eventQueue().timeBase();
    const double tick = std::chrono::duration<double>(base.tick).count();
    const double origin = steadySeconds(base.origin);
    const double tick0 = origin + base.estimate.tick0HostTicks * tick;
    const double toUtc = utcMinusSteady();
    py::dict d;
    d["tick_s"] = tick;
    d["utc_tick0"] = tick0 + toUtc;
    d["steady_tick0"] = tick0;
    d["epoch"] = base.estimate.epoch;
    d["rate"] = base.estimate.rate;
    d["clock_ppm"] = (base.estimate.rate - 1.0) * 1e6;
    d["origin_steady"] = origin;
    d["origin_utc"] = origin + toUtc;
    d["placed"] = base.estimate.placed;
    d["last_time"] = base.estimate.lastTick;
    return d;
}

}  // namespace

CallUnderWay::CallUnderWay(const Trelk& board) : board_(&board) { ++callsUnderWay()[board_]; }

CallUnderWay::~CallUnderWay() {
    auto& calls = callsUnderWay();
    auto found = calls.find(board_);
    if (found != calls.end() && --found->second == 0) calls.erase(found);
}

void registerLabModule(py::module_& pytrelk) {
    // Importable as pytrelk._lab (from sys.modules) but no attribute of pytrelk: the module's
    // contents, its stub and dir() stay exactly what they are.
    const std::string name = py::str(pytrelk.attr("__name__")).cast<std::string>() + "._lab";
    auto m = py::reinterpret_steal<py::module_>(PyModule_New(name.c_str()));
    if (!m) throw py::error_already_set();
    m.doc() = "Private entry of the lab layer (the trelk package): chip output events as fixed records, in bulk, "
              "with continuous time. Scripts use trelk.events; nothing here is part of pytrelk's public surface.";

    m.attr("EVENT_RECORD_SIZE") = sizeof(EventRecord);
    // Whether read_events was built with the fast path (see bindings/fast_path.hpp).
    m.attr("EVENT_FAST_PATH") = trelk_bindings::eventFastPath();
    py::list fields;
    fields.append(py::make_tuple("time", "<i8"));
    fields.append(py::make_tuple("address", "<u2"));
    fields.append(py::make_tuple("timestamp", "<u2"));
    fields.append(py::make_tuple("arrival_ms", "<u4"));
    m.attr("EVENT_RECORD_FIELDS") = fields;

    m.def("take_events", &takeEvents, py::arg("trelk"), py::arg("out"), py::arg("max_events"),
          "Moves up to max_events of the oldest queued events into the writable, contiguous buffer out "
          "(records of EVENT_RECORD_SIZE bytes laid out as EVENT_RECORD_FIELDS) and returns how many it "
          "moved. max_events may not exceed len(out) // EVENT_RECORD_SIZE. Nothing else is released; the "
          "interpreter lock is released while copying.");
    m.def("pending_events", [](const Trelk& board) { return board.eventQueue().pending(); }, py::arg("trelk"),
          "Number of events waiting in the queue.");
    m.def("stream_state", &streamState, py::arg("trelk"),
          "The state of the event stream as a dict: awaiting (a request is streaming), requests (made), ended "
          "(requests whose last packet came), abandoned (requests a board restart ended), expired (requests "
          "whose last packet had not come when their time was over by its bound: twice the duration plus 2 s "
          "after the request), dropped (events lost at the queue limit or for lack of memory; also "
          "dropped_full, dropped_memory), received, queued, pending, queue_limit, last_packet_host_s (steady "
          "time of the last AER packet, comparable with time.monotonic(), or None), receiving (a receive "
          "thread runs).");
    m.def("wait_stream_end", &waitStreamEnd, py::arg("trelk"), py::arg("timeout_s"),
          "Waits, with the interpreter lock released, until every requested stream has sent its last packet "
          "or expired (see stream_state); returns True then, False when timeout_s passed first or when no "
          "receive thread is left to end the stream (device lost). True at once when nothing was requested.");
    m.def("set_queue_limit", [](const Trelk& board, std::size_t maxEvents) { board.eventQueue().setLimit(maxEvents); },
          py::arg("trelk"), py::arg("max_events"),
          "At most max_events events wait in the queue; events beyond are dropped and counted. Events already "
          "waiting stay.");
    m.def("time_base", &timeBase, py::arg("trelk"),
          "The time base of event times as a dict: tick_s (seconds per tick of the time field), steady_tick0 "
          "and utc_tick0 (estimated host time of tick 0 on the steady clock, comparable with "
          "time.monotonic(), and in POSIX seconds), epoch (board restarts seen), rate and clock_ppm (the "
          "board clock's estimated rate against the host's), origin_steady and origin_utc (host time that "
          "arrival_ms counts from), placed (an event has been placed), last_time (time of the last event).");

    // The core's limits, so that the lab layer checks against what the driver enforces.
    m.attr("TICK_S") = std::chrono::duration<double>(trelk::EVENT_TICK).count();
    m.attr("DAC_LSB_V") = trelk::DAC_LSB_V;
    m.attr("MAX_SETTABLE_VOLTAGE_V") = widened(trelk::MAX_SETTABLE_VOLTAGE_V);
    m.attr("MAX_DAC_CODE") = static_cast<int>(trelk::dacCodeFromVoltage(trelk::MAX_SETTABLE_VOLTAGE_V));
    m.attr("MAX_DURATION_S") = widened(trelk::MAX_AER_OP_DURATION_S);
    m.attr("MAX_DURATION_MS") = counts(trelk::MAX_AER_OP_DURATION_S, trelk::AER_OP_DURATION_RESOLUTION_S);
    m.attr("DURATION_RESOLUTION_S") = widened(trelk::AER_OP_DURATION_RESOLUTION_S);
    m.attr("MAX_INTERVAL_S") = widened(trelk::MAX_WAVEFORM_DELAY_S);
    m.attr("MAX_INTERVAL_US") = counts(trelk::MAX_WAVEFORM_DELAY_S, trelk::WAVEFORM_DELAY_RESOLUTION_S);
    m.attr("INTERVAL_RESOLUTION_S") = widened(trelk::WAVEFORM_DELAY_RESOLUTION_S);
    py::dict waveform, transient;
    waveform[py::int_(10)] = counts(trelk::MIN_WAVEFORM_DELAY_10BIT_S, trelk::WAVEFORM_DELAY_RESOLUTION_S);
    waveform[py::int_(12)] = counts(trelk::MIN_WAVEFORM_DELAY_12BIT_S, trelk::WAVEFORM_DELAY_RESOLUTION_S);
    transient[py::int_(10)] = counts(trelk::MIN_TRANS_RESP_DELAY_10BIT_S, trelk::TRANS_RESP_DELAY_RESOLUTION_S);
    transient[py::int_(12)] = counts(trelk::MIN_TRANS_RESP_DELAY_12BIT_S, trelk::TRANS_RESP_DELAY_RESOLUTION_S);
    m.attr("MIN_WAVEFORM_INTERVAL_US") = waveform;
    m.attr("MIN_TRANSIENT_INTERVAL_US") = transient;
    m.attr("MAX_LED_INTENSITY") = static_cast<int>(std::numeric_limits<std::uint8_t>::max());
    m.attr("MAX_CHIP_EVENTS_PER_REQUEST") = trelk::MAX_SEND_VORIX_EVENTS;
    m.attr("MAX_WAVEFORM_POINTS") = trelk::MAX_WAVEFORM_VALUES;
    m.attr("C2F_COUNTERS") = trelk::NUM_C2FS;
    m.attr("FIRST_CURRENT_INPUT") = trelk::FIRST_CURRENT_ADC;
    m.attr("EVENT_ADDRESSES") = 1 << (16 - trelk::AERO_ADDRESS_SHIFT);
    m.attr("CHIP_REORDER_TICKS") = trelk::REPORT_WINDOW_TICKS;
    m.attr("HARD_RESET_DELAY_S") = static_cast<int>(trelk::HardResetDelay.count());

    m.def("flock_holder_pid", &flockHolder, py::arg("path"),
          "The pid of the process the kernel lists as holding an flock on the file `path` names "
          "(symbolic links followed), or None when nobody does, the path cannot be examined or the "
          "kernel does not name the holder. Never waits.");
    m.def("detach", &detach, py::arg("trelk"),
          "Destroys the board object behind a pytrelk.Trelk now: its device is closed and released, "
          "whatever references to the Python object remain; every later use raises TypeError. Returns "
          "False when it was detached already. ValueError while another thread is in a call on it that "
          "released the interpreter lock.");
    {
        py::detail::type_info* info = py::detail::get_type_info(typeid(Trelk));
        if (info == nullptr || info->operator_new == nullptr) {
            py::pybind11_fail("registerLabModule: pytrelk.Trelk must be bound and refuse uninitialised objects");
        }
        info->operator_new = &refuseEmptyTrelk;
    }

    py::module_::import("sys").attr("modules")[py::str(name)] = m;
}

}  // namespace trelk_bindings
