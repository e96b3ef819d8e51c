// The library file as another program (or a damaged disk) may leave it: reading never crashes,
// and whatever is read is written so that it reads back the same.
#include <KobalindCore/Store/LibraryFormat.h>
#include <KobalindCore/Store/LibraryReader.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kobalind;
    const Date now{std::chrono::seconds(1'700'000'000)};
    const auto read = libraryformat::decode(std::string_view(reinterpret_cast<const char*>(data), size), now);
    if (!read) return 0;
    const std::string written = libraryformat::encode(*read);
    const auto again = libraryformat::decode(written, now);
    if (!again || libraryformat::encode(*again) != written) std::abort();
    return 0;
}
