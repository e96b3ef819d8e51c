// Character references of page text: decoding never crashes and always gives valid UTF-8.
#include <KobalindCore/Text/Entities.h>
#include <KobalindCore/Values/Unicode.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kobalind;
    const std::string decoded = TextTools::decodeEntities(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!unicode::isValidUtf8(decoded)) std::abort();
    return 0;
}
