#pragma once
// Where the texts of a sleep run's pages come from: the web, downloaded in the run's download step,
// or the demo's built-in pages, which come with the tabs as they are added (no download, and the
// tabs are marked as demo tabs so that the demo can be told from the user's own).

#include <optional>
#include <string>
#include <string_view>

namespace kobalind {

class PageSource {
public:
    virtual ~PageSource() = default;
    // True when the texts come built in with the tabs: they are written when the tabs are added, the
    // tabs count as demo tabs, and nothing is downloaded.
    virtual bool builtIn() const = 0;
    // The built-in text of a page; none when the page has none (or must be downloaded).
    virtual std::optional<std::string> text(std::string_view url) const = 0;
};

// The web: no text at hand; the run downloads the pages when its options ask for their content.
class WebPages : public PageSource {
public:
    bool builtIn() const override { return false; }
    std::optional<std::string> text(std::string_view) const override { return std::nullopt; }
};

// The demo's pages, from the built-in demo table.
class DemoPages : public PageSource {
public:
    bool builtIn() const override { return true; }
    std::optional<std::string> text(std::string_view url) const override;
};

} // namespace kobalind
