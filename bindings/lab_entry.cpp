// pytrelk._lab: chip output events for the lab layer, in bulk.
//
// A private submodule of pytrelk rather than a second extension module: it reaches the board
// object that a pytrelk.Trelk wraps directly, in the same shared object, with the same C++ types
// and the same copy of the core library (docs/events.md).
//
// Events are handed over as fixed 16-byte records (EventRecord) written straight into memory the
// caller owns, such as a NumPy array: no Python object per event, and the copy runs with the
// interpreter lock released.
#include "bindings/lab_entry.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "bindings/fast_path.hpp"
#include "trelk/event_queue.hpp"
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

    py::module_::import("sys").attr("modules")[py::str(name)] = m;
}

}  // namespace trelk_bindings
