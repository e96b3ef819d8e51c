#pragma once
// A text that copies of a value share: an immutable string behind a shared pointer, read like a
// const std::string. Assigning gives the one copy its own new text; the others keep theirs. A saved
// tab's page text is one: a tab is copied whenever another field of it changes while a snapshot still
// holds it (a sleep run gives every tab a new topic), and the page texts are most of a library's
// bytes, so the copies share them rather than doubling them.
//
// Any thread may read and copy a text that no thread assigns meanwhile, as with std::string.

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kobalind {

class SharedText {
  public:
    SharedText() = default;
    SharedText(std::string text) { assign(std::move(text)); }
    SharedText(std::string_view text) { assign(std::string(text)); }
    SharedText(const char* text) { assign(std::string(text)); }
    SharedText& operator=(std::string text) {
        assign(std::move(text));
        return *this;
    }
    SharedText& operator=(std::string_view text) { return *this = std::string(text); }
    SharedText& operator=(const char* text) { return *this = std::string(text); }
    // A new text, this one with `more` after it.
    SharedText& operator+=(std::string_view more) { return *this = str() + std::string(more); }

    const std::string& str() const { return text_ ? *text_ : none(); }
    operator const std::string&() const { return str(); }
    operator std::string_view() const { return str(); }

    bool empty() const { return !text_; }
    void clear() { text_.reset(); }
    std::size_t size() const { return str().size(); }
    const char* data() const { return str().data(); }
    const char* c_str() const { return str().c_str(); }
    std::size_t find(std::string_view what, std::size_t from = 0) const { return str().find(what, from); }
    std::string substr(std::size_t from, std::size_t count = std::string::npos) const { return str().substr(from, count); }
    // Whether two texts are the very same string (a copy's), not only equal ones.
    bool sameAs(const SharedText& other) const { return text_ == other.text_; }

    friend bool operator==(const SharedText& a, const SharedText& b) { return a.text_ == b.text_ || a.str() == b.str(); }
    friend bool operator==(const SharedText& a, std::string_view b) { return std::string_view(a.str()) == b; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return std::string_view(a.str()) == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

  private:
    static const std::string& none() {
        static const std::string nothing;
        return nothing;
    }
    void assign(std::string text) {
        // The empty text is no string at all: most tabs of a library saved without page content have none.
        text_ = text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text));
    }
    std::shared_ptr<const std::string> text_;
};

} // namespace kobalind

template <> struct std::hash<kobalind::SharedText> {
    std::size_t operator()(const kobalind::SharedText& text) const noexcept { return std::hash<std::string_view>{}(text.str()); }
};
