// Dates from clients and from the library file follow one rule. Both readers never crash; on the texts
// of the library's form (UTC, the letter Z) they accept exactly the same ones and give the same moment;
// whatever either reader accepts is written in a form both read back to that moment; and whatever
// moment is written, from any 64-bit count of microseconds, reads back.
#include <KobalindCore/Store/LibraryFormat.h>
#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/Values/IsoDate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using namespace kobalind;

void check(bool condition) {
    if (!condition) std::abort();
}

// Written by both writers alike, and read back by both readers to the moment floored to the second
// (pinned into the years 1-9999 when it lies outside them).
void writtenReadsBack(Date date) {
    const std::string written = Fmt::iso(date);
    check(written.size() == isodate::length && libraryformat::dateString(date) == written);
    const auto back = Fmt::parseISO(written), stored = libraryformat::parseDate(written);
    check(back && stored && *back == *stored);
    if (isodate::holds(date)) check(*back == std::chrono::floor<std::chrono::seconds>(date));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto client = Fmt::parseISO(text);
    const auto stored = libraryformat::parseDate(text);

    // The library's reader accepts a subset of the client reader's texts, with the same moments; on
    // texts ending in the letter Z (form 1 in UTC, the only client form that takes one) they agree fully.
    if (stored) check(client && *client == *stored);
    if (client && !text.empty() && text.back() == 'Z') check(stored && *stored == *client);

    if (client) {
        check(isodate::holds(*client) && *client == std::chrono::floor<std::chrono::seconds>(*client));
        writtenReadsBack(*client);
    }
    if (stored) check(libraryformat::dateString(*stored) == text); // a stored date is written as it stood

    if (size >= sizeof(std::int64_t)) {
        std::int64_t micros;
        std::memcpy(&micros, data, sizeof micros);
        writtenReadsBack(Date(std::chrono::microseconds(micros)));
    }
    return 0;
}
