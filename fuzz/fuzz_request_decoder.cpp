// Fuzz target: the virtual board's request path without its pty: the packet framer fed with
// arbitrary byte streams cut into arbitrary reads, each framed request decoded and handed to the
// board model, exactly as the board's transport does.
//
// Input layout (FuzzedDataProvider): stream bytes from the front; from the back, before each read,
// a 16-bit word whose bits 0-9 are the read's size minus 1 (bit 10: the model restarts, as after
// a hard reset).
//
// Asserts, besides the sanitizers' checks:
//   - framing loses and invents nothing: the packets and the buffered tail are the stream;
//   - every framed packet is as long as its header says, and the tail is an incomplete packet;
//   - every reply is one well-formed packet of at most 1024 bytes whose header length fits it.
// Each request is copied into storage of exactly its size before it is decoded, so a decoder
// that reads past a short body is caught by the address sanitizer.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "virtual/board_model.hpp"
#include "virtual/packet_codec.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_request_decoder: %s\n", what);
    std::abort();
}

void checkReply(const std::vector<std::uint8_t>& reply) {
    if (reply.empty()) return;
    if (reply.size() < 2 || reply.size() > vboard::MAX_PACKET_BYTES) fail("reply of impossible size");
    if (vboard::headerBodyBytes(vboard::load16(reply.data())) + 2 != reply.size()) {
        fail("reply header length differs from the reply's size");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    vboard::BoardModel model{vboard::BoardOptions{}};
    vboard::PacketFramer framer;
    std::vector<std::uint8_t> stream;   // everything fed
    std::vector<std::uint8_t> framed;   // everything framed, in order
    std::vector<std::uint8_t> packet;

    while (input.remaining_bytes() > 0) {
        const auto control = input.ConsumeIntegral<std::uint16_t>();
        const auto read = input.ConsumeBytes<std::uint8_t>(std::size_t{1} + (control & 0x03FFu));
        if (control & 0x0400u) model.restart();
        stream.insert(stream.end(), read.begin(), read.end());
        framer.feed(read.data(), read.size());
        while (framer.next(packet)) {
            if (packet.size() < 2 || vboard::headerBodyBytes(vboard::load16(packet.data())) + 2 != packet.size()) {
                fail("framed packet differs from its header's length");
            }
            framed.insert(framed.end(), packet.begin(), packet.end());
            const std::vector<std::uint8_t> exact(packet);  // no spare capacity behind the body
            try {
                const auto view = vboard::viewRequest(exact);
                if (view.body.data() != exact.data() + 2 || view.body.size() != exact.size() - 2) {
                    fail("request view is not the packet's body");
                }
                checkReply(model.handle(view).reply);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "fuzz_request_decoder: escaped: %s\n", e.what());
                std::abort();
            }
        }
        const std::size_t tail = framer.buffered();
        if (framed.size() + tail != stream.size()) fail("framing lost or invented bytes");
        if (tail >= 2) {
            const std::uint8_t* t = stream.data() + framed.size();
            if (tail >= vboard::headerBodyBytes(vboard::load16(t)) + 2) fail("a complete packet stayed buffered");
        }
    }
    if (!std::equal(framed.begin(), framed.end(), stream.begin())) fail("framed packets differ from the stream");
    return 0;
}
