#include <KobalindCore/Values/BreakWalk.h>

#include <unicode/locid.h>
#include <unicode/utext.h>

#include <mutex>

namespace kobalind::unicode::breaks {

std::unique_ptr<icu::BreakIterator> make(Kind kind) {
    // One at a time: threads make their first iterators at once when a parallel pass begins, and the
    // locking inside ICU around the data they share is not visible to the ThreadSanitizer builds.
    // Each thread makes its iterators once, so the wait costs nothing afterwards.
    static std::mutex making;
    const std::lock_guard guard(making);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale& root = icu::Locale::getRoot();
    std::unique_ptr<icu::BreakIterator> it(kind == Kind::character ? icu::BreakIterator::createCharacterInstance(root, status)
                                                                   : icu::BreakIterator::createSentenceInstance(root, status));
    if (U_FAILURE(status)) it.reset();
    return it;
}

Walk walk(icu::BreakIterator& iterator, std::string_view text, VisitorRef visit) {
    UErrorCode status = U_ZERO_ERROR;
    UText local = UTEXT_INITIALIZER;
    UText* ut = utext_openUTF8(&local, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        if (ut) utext_close(ut);
        return Walk::failed;
    }
    iterator.setText(ut, status);
    Walk result = U_SUCCESS(status) ? Walk::done : Walk::failed;
    if (result == Walk::done) {
        int32_t start = iterator.first();
        for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; start = end, end = iterator.next()) {
            if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end))) {
                result = Walk::stopped;
                break;
            }
        }
    }
    // Detach the iterator from the stack UText before it goes away.
    UText empty = UTEXT_INITIALIZER;
    UErrorCode ignored = U_ZERO_ERROR;
    UText* none = utext_openUTF8(&empty, "", 0, &ignored);
    if (U_SUCCESS(ignored)) iterator.setText(none, ignored);
    utext_close(ut);
    utext_close(none);
    return result;
}

} // namespace kobalind::unicode::breaks
