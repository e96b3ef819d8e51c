#pragma once
// The small values that describe a sleep run (read all open browser tabs, save them, close them):
// the user's options, the stage a run has reached with its German progress label, and the
// counts of a finished run with their result sentence. Plain values, safe to copy between
// threads; nothing here fails except decoding options from JSON.

#include <KobalindCore/System/Error.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kobalind {

// Raised by SleepOptions::decode when the text is no JSON object with all five keys correctly typed.
struct SleepOptionsDecodeError : Error {
    using Error::Error;
};

struct SleepOptions {
    bool groupByWindow = true;  // one saved group per browser window; false: one collection per run
    bool sortByTopic = true;    // rebuild all topics after the run
    bool saveContent = true;    // download the text of each newly saved page
    bool keepPinned = false;    // leave open the tabs whose address contains one of pinnedDomains
    std::vector<std::string> pinnedDomains; // order matters for equality

    friend bool operator==(const SleepOptions&, const SleepOptions&) = default;

    // One compact JSON object with exactly the five keys, written in field order:
    // {"groupByWindow":true,"sortByTopic":true,"saveContent":true,"keepPinned":false,"pinnedDomains":[]}
    // Never throws: text that is not UTF-8 is written with U+FFFD in its place.
    std::string encode() const;
    nlohmann::ordered_json toJson() const;

    // Requires all five keys with their JSON types (Booleans, an array of strings); a missing key,
    // a null or another type fails the whole value, with no default per field. Other keys are
    // ignored. Throws SleepOptionsDecodeError.
    static SleepOptions decode(std::string_view jsonText);
    static SleepOptions fromJson(const nlohmann::json& json);

    // How stored options are read back: no data, or data that does not decode, gives the
    // defaults as a whole (never a mix of stored and default fields). Never throws.
    static SleepOptions decodeOrDefaults(std::string_view jsonText);
};

struct SleepStats {
    std::int64_t tabs = 0;    // tabs in the snapshot read from the browser
    std::int64_t groups = 0;  // browser windows in the snapshot, or 1 when not grouped by window
    std::int64_t topics = 0;  // topics after the run, the unsorted one not counted
    std::int64_t newTabs = 0; // tabs the run added to the library
    std::int64_t closed = 0;  // tabs closed in the browser
    // Tabs the browser still has open after closing: pinned, on a pinned domain, with an address
    // the app cannot open again, and the blank and new-tab pages a run does not read.
    std::int64_t keptOpen = 0;
    // Tabs closing meant to close but the browser did not (gone from the browser meanwhile, the
    // browser closed during the run, a tab that refused).
    std::int64_t notClosed = 0;

    friend bool operator==(const SleepStats&, const SleepStats&) = default;

    // "1'284 Tabs schlafen, 23 Gruppen, 7 Themen" (singular only for exactly 1, no full stop);
    // newTabs and closed are not part of it. Tabs left open follow as sentences of their own:
    // ". 3 Tabs bleiben offen", and ". 2 Tabs liessen sich nicht schliessen" (or, when none was
    // closed, ". Kein Tab wurde geschlossen").
    std::string sentence() const;
};

// Where a run stands. Equal when the case and its payload are equal.
struct SleepStage {
    struct Idle { friend bool operator==(const Idle&, const Idle&) = default; };
    struct Reading { friend bool operator==(const Reading&, const Reading&) = default; };
    struct Fetching {
        std::int64_t done = 0;
        std::int64_t total = 0;
        friend bool operator==(const Fetching&, const Fetching&) = default;
    };
    struct Summarizing {
        std::int64_t done = 0;
        std::int64_t total = 0;
        friend bool operator==(const Summarizing&, const Summarizing&) = default;
    };
    struct Grouping { friend bool operator==(const Grouping&, const Grouping&) = default; };
    struct Closing { friend bool operator==(const Closing&, const Closing&) = default; };
    struct Done {
        SleepStats stats;
        friend bool operator==(const Done&, const Done&) = default;
    };
    struct Failed {
        std::string message; // German, shown unchanged
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    // In the order a run passes through them.
    std::variant<Idle, Reading, Fetching, Summarizing, Grouping, Closing, Done, Failed> value;

    static SleepStage idle() { return {Idle{}}; }
    static SleepStage reading() { return {Reading{}}; }
    static SleepStage fetching(std::int64_t done, std::int64_t total) { return {Fetching{done, total}}; }
    static SleepStage summarizing(std::int64_t done, std::int64_t total) { return {Summarizing{done, total}}; }
    static SleepStage grouping() { return {Grouping{}}; }
    static SleepStage closing() { return {Closing{}}; }
    static SleepStage done(SleepStats stats) { return {Done{stats}}; }
    static SleepStage failed(std::string message) { return {Failed{std::move(message)}}; }

    friend bool operator==(const SleepStage&, const SleepStage&) = default;

    // The progress line shown under the bar ("" when idle; the sentence when done; the message
    // when failed). `browser` names the browser read and closed ("Chromium"); "" says "der Browser"
    // (no host answered yet, or the demo).
    std::string label(std::string_view browser = {}) const;
    // 0 to 1 for the progress bar, or none when the bar shows no value. Not clamped: a done
    // count above its total gives more than the stage's share.
    std::optional<double> fraction() const;
    // True from reading to closing; a second run must not start meanwhile.
    bool isRunning() const;
};

} // namespace kobalind

template <> struct std::hash<kobalind::SleepOptions> {
    std::size_t operator()(const kobalind::SleepOptions& o) const noexcept;
};

template <> struct std::hash<kobalind::SleepStats> {
    std::size_t operator()(const kobalind::SleepStats& s) const noexcept;
};
