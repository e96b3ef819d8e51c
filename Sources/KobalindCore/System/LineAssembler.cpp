/*
 * Gathers a line's bytes up to the limit; past it, the bytes are dropped and the memory freed, and
 * only the overlong mark stays until clear().
 */
#include <KobalindCore/System/LineAssembler.h>

namespace kobalind {

void LineAssembler::clear() {
    line_.clear();
    overlong_ = false;
}

void LineAssembler::append(const char* data, std::size_t size) {
    if (overlong_) return;
    if (line_.size() + size > limit_) {
        overlong_ = true;
        std::string().swap(line_);
        return;
    }
    line_.append(data, size);
}

} // namespace kobalind
