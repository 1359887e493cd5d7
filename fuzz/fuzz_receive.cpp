// Fuzz target: the session's receive path (framing and dispatch) fed with arbitrary byte streams
// cut into arbitrary reads, with reply slots armed at random and events requested.
//
// Input layout (FuzzedDataProvider): the stream bytes come from the front; control comes from the
// back: first one byte (bits 0-5 the slots to arm, bit 6 events requested), then before each
// read a 16-bit word: bits 0-9 the read's size minus 1, bit 10 drain the event queue now, bit 11
// re-arm the slots (one more control byte), bit 12 request events again.
//
// Besides the sanitizers' checks it asserts, after every read, that
//   - no exception leaves handleIncomingBytes;
//   - what stays in the buffer is one incomplete packet (shorter than 2 bytes or than its header says);
//   - the queued chip events are exactly those a separate, plain framer finds in the same stream:
//     words of type-5/6 packets while events are requested, body length / 2 words per packet, so
//     a handler that read past its packet (or skipped part of it) is caught here.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "trelk/trelkimpl.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_receive: %s\n", what);
    std::abort();
}

// The plain framer the session is checked against: frames by header length only, and keeps
// every AER word that arrives while events are requested.
class ModelReceiver {
public:
    explicit ModelReceiver(bool awaiting) : awaiting_(awaiting) {}

    void requestEvents() { awaiting_ = true; }

    void feed(const std::vector<std::uint8_t>& bytes) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        std::size_t off = 0;
        while (pending_.size() - off >= 2) {
            const unsigned header = (unsigned{pending_[off]} << 8) | pending_[off + 1];
            const std::size_t size = (header & 0x3FFu) + 2;
            if (pending_.size() - off < size) break;
            const unsigned type = header >> 10;
            if ((type == 5 || type == 6) && awaiting_) {
                for (std::size_t k = 0; 2 * k + 1 < size - 2; ++k) {
                    const unsigned word = (unsigned{pending_[off + 2 + 2 * k]} << 8) | pending_[off + 3 + 2 * k];
                    events_.push_back(word);
                }
                if (type == 6) awaiting_ = false;
            }
            off += size;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(off));
    }

    std::size_t pendingBytes() const { return pending_.size(); }

    // Compares the session's queue with the model's and forgets both.
    void check(const std::vector<trelk::VorixOutputEvent>& got) {
        if (got.size() != events_.size()) fail("number of queued events differs from the stream's");
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i].timestamp != (events_[i] & 0x1FFFu) || got[i].address != (events_[i] >> 13)) {
                fail("a queued event differs from the word in the stream");
            }
        }
        events_.clear();
    }

private:
    bool awaiting_;
    std::vector<std::uint8_t> pending_;
    std::vector<unsigned> events_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto setup = input.ConsumeIntegral<std::uint8_t>();
    const bool awaiting = (setup & 0x40u) != 0;

    trelk::TrelkImpl session;
    session.testArmSlots(setup & 0x3Fu);
    session.testSetAwaitingEvents(awaiting);
    ModelReceiver model(awaiting);

    std::vector<std::uint8_t> buffer;
    while (input.remaining_bytes() > 0) {
        const auto control = input.ConsumeIntegral<std::uint16_t>();
        if (control & 0x0800u) session.testArmSlots(input.ConsumeIntegral<std::uint8_t>() & 0x3Fu);
        if (control & 0x1000u) {
            session.testSetAwaitingEvents(true);
            model.requestEvents();
        }
        const auto read = input.ConsumeBytes<std::uint8_t>(std::size_t{1} + (control & 0x03FFu));
        buffer.insert(buffer.end(), read.begin(), read.end());
        try {
            session.handleIncomingBytes(buffer);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "fuzz_receive: escaped: %s\n", e.what());
            std::abort();
        } catch (...) {
            fail("a non-standard exception escaped handleIncomingBytes");
        }
        model.feed(read);
        if (buffer.size() != model.pendingBytes()) fail("bytes left in the buffer differ from the incomplete tail");
        if (buffer.size() >= 2) {
            const std::size_t need = ((unsigned{buffer[0]} << 8 | buffer[1]) & 0x3FFu) + 2;
            if (buffer.size() >= need) fail("a complete packet was left in the buffer");
        }
        if (control & 0x0400u) model.check(session.readEvents());
    }
    model.check(session.readEvents());
    return 0;
}
