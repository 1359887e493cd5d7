#include <iostream>
#include <string>

#include "trelk/trelkimpl.hpp"

namespace trelk {

void dumpBuffer(std::string_view label, const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    // One formatted line, one write: the receive thread and the caller may trace at the same time,
    // and the stream's own formatting flags are left alone.
    std::string line;
    line.reserve(label.size() + 3 * size + 1);
    line.append(label);
    for (std::size_t i = 0; i < size; ++i) {
        line.push_back(' ');
        line.push_back(kHex[bytes[i] >> 4]);
        line.push_back(kHex[bytes[i] & 0x0F]);
    }
    line.push_back('\n');
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

void dumpBuffer(std::string_view label, const std::vector<std::uint8_t>& bytes) {
    dumpBuffer(label, bytes.data(), bytes.size());
}

}  // namespace trelk
