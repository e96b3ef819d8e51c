// Dates from clients and from the library file: both readers never crash; a date the client
// reader accepts is written in a form both readers read back to the same moment, and a date of the
// library file is written so that it reads back to itself.
#include <KobalindCore/Store/LibraryFormat.h>
#include <KobalindCore/Values/Fmt.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kobalind;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto date = Fmt::parseISO(text)) {
        const std::string written = Fmt::iso(*date);
        if (libraryformat::dateString(*date) != written) std::abort();
        const auto back = Fmt::parseISO(written), stored = libraryformat::parseDate(written);
        if (!back || !stored || *back != *stored) std::abort();
        if (std::chrono::floor<std::chrono::seconds>(*date) != *back) std::abort();
    }
    if (const auto date = libraryformat::parseDate(text)) {
        const auto again = libraryformat::parseDate(libraryformat::dateString(*date));
        if (!again || *again != *date) std::abort();
    }
    return 0;
}
