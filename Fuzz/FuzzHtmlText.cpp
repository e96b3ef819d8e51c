// A downloaded page turned into its title and text: never crashes, the text stays within its limit
// and is valid UTF-8.
#include <KobalindCore/Text/ReadableText.h>
#include <KobalindCore/Values/Unicode.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kobalind;
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    const auto page = TextTools::readableText(html, 2000);
    if (!unicode::isValidUtf8(page.title) || !unicode::isValidUtf8(page.text)) std::abort();
    if (unicode::graphemeCount(page.text) > 2000) std::abort();
    return 0;
}
