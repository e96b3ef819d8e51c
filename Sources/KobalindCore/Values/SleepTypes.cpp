/*
 * Turns sleep options to and from JSON, builds the German progress label and result sentence of a
 * run, and hashes options and stats. Encoding and decoding both name the keys through kKeys, so
 * the two sides spell each key the same way, and decodeOrDefaults wraps decode, turning its one
 * error type into the default options. label and fraction each visit the stage variant with a
 * visitor that has one handler per case, so std::visit will not compile for a new case until both
 * handle it.
 */
#include <KobalindCore/Values/SleepTypes.h>

#include <KobalindCore/Values/Fmt.h>

#include <nlohmann/json.hpp>

namespace kobalind {

namespace {

// The index of each key is its field in declaration order, which is also the order toJson writes
// them in.
constexpr const char* kKeys[] = {"groupByWindow", "sortByTopic", "saveContent", "keepPinned", "pinnedDomains"};

// A missing key and a non-Boolean value (null included) each throw, so no field ever falls back to
// its own default.
bool requiredBool(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw SleepOptionsDecodeError(std::string("missing key \"") + key + "\"");
    if (!it->is_boolean()) throw SleepOptionsDecodeError(std::string("\"") + key + "\" is not a Boolean");
    return it->get<bool>();
}

// Mixes value into seed with shifts and an added constant, so the result depends on the order in
// which values are folded in, not only on which values they are.
std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2));
}

} // namespace

// ordered_json keeps insertion order, so the output follows the order of these assignments rather
// than sorting the keys.
nlohmann::ordered_json SleepOptions::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json[kKeys[0]] = groupByWindow;
    json[kKeys[1]] = sortByTopic;
    json[kKeys[2]] = saveContent;
    json[kKeys[3]] = keepPinned;
    json[kKeys[4]] = pinnedDomains;
    return json;
}

std::string SleepOptions::encode() const {
    // An indent of -1 writes no spaces or line breaks; ensure_ascii false leaves UTF-8 as it is,
    // and the replace handler writes U+FFFD for invalid bytes instead of throwing.
    return toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SleepOptions SleepOptions::fromJson(const nlohmann::json& json) {
    // An array, a number or null at the top level fails here, before any key is read.
    if (!json.is_object()) throw SleepOptionsDecodeError("sleep options are not a JSON object");
    SleepOptions options;
    options.groupByWindow = requiredBool(json, kKeys[0]);
    options.sortByTopic = requiredBool(json, kKeys[1]);
    options.saveContent = requiredBool(json, kKeys[2]);
    options.keepPinned = requiredBool(json, kKeys[3]);
    // A single entry that is not a string fails the whole value; duplicate domains are kept, in
    // order.
    auto domains = json.find(kKeys[4]);
    if (domains == json.end()) throw SleepOptionsDecodeError("missing key \"pinnedDomains\"");
    if (!domains->is_array()) throw SleepOptionsDecodeError("\"pinnedDomains\" is not an array");
    for (const auto& entry : *domains) {
        if (!entry.is_string()) throw SleepOptionsDecodeError("\"pinnedDomains\" holds a value that is not a string");
        options.pinnedDomains.push_back(entry.get<std::string>());
    }
    return options;
}

SleepOptions SleepOptions::decode(std::string_view jsonText) {
    // Parsing without exceptions gives a discarded value for bad or empty text, so every failure
    // leaves as SleepOptionsDecodeError, the one type decodeOrDefaults catches.
    nlohmann::json json = nlohmann::json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) throw SleepOptionsDecodeError("sleep options are not valid JSON");
    return fromJson(json);
}

SleepOptions SleepOptions::decodeOrDefaults(std::string_view jsonText) {
    try {
        return decode(jsonText);
    } catch (const SleepOptionsDecodeError&) {
        return SleepOptions();
    }
}

std::string SleepStats::sentence() const {
    // Only exactly 1 takes the singular: 0 tabs reads "0 Tabs schlafen".
    std::string text = tabs == 1 ? "1 Tab schl\xC3\xA4" "ft" : Fmt::number(tabs) + " Tabs schlafen";
    text += groups == 1 ? ", 1 Gruppe" : ", " + Fmt::number(groups) + " Gruppen";
    text += topics == 1 ? ", 1 Thema" : ", " + Fmt::number(topics) + " Themen";
    // What closing left undone is said in sentences of its own, so that the result never reads as
    // if every tab were closed.
    if (keptOpen > 0) text += keptOpen == 1 ? ". 1 Tab bleibt offen" : ". " + Fmt::number(keptOpen) + " Tabs bleiben offen";
    // With notClosed 3 and closed 0 the text ends in ". Kein Tab wurde geschlossen" and the 3 is
    // not stated; with closed 5 it ends in ". 3 Tabs liessen sich nicht schliessen".
    if (notClosed > 0 && closed == 0) text += ". Kein Tab wurde geschlossen";
    else if (notClosed > 0)
        text += notClosed == 1 ? ". 1 Tab liess sich nicht schliessen"
                               : ". " + Fmt::number(notClosed) + " Tabs liessen sich nicht schliessen";
    return text;
}

std::string SleepStage::label(std::string_view browser) const {
    struct Visitor {
        std::string name;
        std::string operator()(const Idle&) const { return ""; }
        std::string operator()(const Reading&) const {
            // An empty browser name gives "aus dem Browser"; "Chromium" gives "aus Chromium".
            return "Lese die offenen Tabs " + (name.empty() ? std::string("aus dem Browser") : "aus " + name) +
                   " \xE2\x80\xA6";
        }
        std::string operator()(const Fetching& s) const {
            return "Speichere Seiteninhalte: " + Fmt::number(s.done) + " von " + Fmt::number(s.total);
        }
        std::string operator()(const Summarizing& s) const {
            return "Fasse zusammen: " + Fmt::number(s.done) + " von " + Fmt::number(s.total);
        }
        std::string operator()(const Grouping&) const { return "Sortiere nach Thema \xE2\x80\xA6"; }
        std::string operator()(const Closing&) const {
            return "Schliesse die Tabs " + (name.empty() ? std::string("im Browser") : "in " + name) + " \xE2\x80\xA6";
        }
        std::string operator()(const Done& s) const { return s.stats.sentence(); }
        std::string operator()(const Failed& s) const { return s.message; }
    };
    return std::visit(Visitor{std::string(browser)}, value);
}

std::optional<double> SleepStage::fraction() const {
    // done times the share, divided by total, plus the base: this order is kept so that the bar
    // shows the same values everywhere.
    auto share = [](std::int64_t done, std::int64_t total, double base, double factor) -> std::optional<double> {
        // A total of 0 or below gives no value, so the division never runs with a zero total.
        // Fetching 9 of 10 gives 9 * 0.45 / 10 + 0.05 = 0.455; fetching spans 0.05 to 0.5,
        // summarizing 0.5 to 0.85, then grouping sits at 0.88 and closing at 0.95.
        if (total < 1) return std::nullopt;
        return static_cast<double>(done) * factor / static_cast<double>(total) + base;
    };
    struct Visitor {
        // Holds the lambda by reference, which stays valid because the lambda lives in fraction's
        // frame for the whole visit.
        decltype(share)& part;
        std::optional<double> operator()(const Idle&) const { return std::nullopt; }
        std::optional<double> operator()(const Reading&) const { return std::nullopt; }
        std::optional<double> operator()(const Fetching& s) const { return part(s.done, s.total, 0.05, 0.45); }
        std::optional<double> operator()(const Summarizing& s) const { return part(s.done, s.total, 0.5, 0.35); }
        std::optional<double> operator()(const Grouping&) const { return 0.88; }
        std::optional<double> operator()(const Closing&) const { return 0.95; }
        std::optional<double> operator()(const Done&) const { return 1.0; }
        std::optional<double> operator()(const Failed&) const { return std::nullopt; }
    };
    return std::visit(Visitor{share}, value);
}

bool SleepStage::isRunning() const {
    return !(std::holds_alternative<Idle>(value) || std::holds_alternative<Done>(value) ||
             std::holds_alternative<Failed>(value));
}

} // namespace kobalind

std::size_t std::hash<kobalind::SleepOptions>::operator()(const kobalind::SleepOptions& o) const noexcept {
    using kobalind::combine;
    // The four flags fill the low four bits, so options that differ only in flags start from
    // different seeds; all four true gives 15.
    std::size_t seed = (o.groupByWindow ? 1u : 0u) | (o.sortByTopic ? 2u : 0u) | (o.saveContent ? 4u : 0u) |
                       (o.keepPinned ? 8u : 0u);
    for (const auto& domain : o.pinnedDomains) seed = combine(seed, std::hash<std::string>{}(domain));
    return combine(seed, o.pinnedDomains.size());
}

std::size_t std::hash<kobalind::SleepStats>::operator()(const kobalind::SleepStats& s) const noexcept {
    using kobalind::combine;
    std::size_t seed = 0;
    // The fields go in a fixed order, which matters because combine depends on order.
    for (std::int64_t v : {s.tabs, s.groups, s.topics, s.newTabs, s.closed, s.keptOpen, s.notClosed})
        seed = combine(seed, std::hash<std::int64_t>{}(v));
    return seed;
}
