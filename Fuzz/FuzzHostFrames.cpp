// Bytes from an engine or a browser as the browser host reads them, in pieces of any size: the
// reader hands out only whole messages within its cap, and after a length over the cap nothing.
#include <KobalindCore/System/MessageFrame.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte sets the cap, the second the size of the pieces.
    const std::size_t cap = data[0];
    const std::size_t piece = std::size_t{data[1]} + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    kobalind::frame::Reader reader(cap);
    std::size_t taken = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.append(bytes.substr(at, piece));
        while (const auto body = reader.next()) {
            if (body->size() > cap) std::abort();
            taken += body->size() + 4;
        }
        if (reader.tooLarge() && reader.next()) std::abort();
    }
    if (taken > bytes.size()) std::abort();
    return 0;
}
