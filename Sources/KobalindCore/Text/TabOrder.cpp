#include <KobalindCore/Text/TabOrder.h>

#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/Text/Characters.h>
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Values/Unicode.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace kobalind {

namespace {

// The texts a tab is ordered by, before its id: its address and its title, both NFC.
struct OrderTexts {
    std::string_view url, title;
};

enum class OrderField { url, title, id };

// Sixteen bytes of one of a tab's keys from `depth` on, as two big-endian numbers with zeros past
// the key's end, and how many bytes the key has from `depth` on (`moreThanSixteen` for more).
// For two keys equal before `depth`, comparing these in turn compares the keys as far as these
// bytes go: where one key has ended, it reads zeros against the other's bytes, or, where those are
// zeros as well, it is the shorter one. Bytes compare as unsigned numbers, as string_view's do.
// Equal keys leave the position to decide, as a stable sort would.
struct OrderKey {
    static constexpr std::uint32_t moreThanSixteen = 17;
    std::uint64_t high = 0, low = 0;
    std::uint32_t rest = 0;
    std::size_t position = 0;

    static OrderKey ofText(std::string_view text, std::size_t depth, std::size_t position) {
        OrderKey key;
        const std::size_t rest = text.size() - depth;
        for (std::size_t j = 0; j < 16 && j < rest; ++j)
            (j < 8 ? key.high : key.low) |= std::uint64_t{static_cast<unsigned char>(text[depth + j])} << (8 * (7 - j % 8));
        key.rest = static_cast<std::uint32_t>(std::min<std::size_t>(rest, moreThanSixteen));
        key.position = position;
        return key;
    }
    static OrderKey ofId(const Uuid& id, std::size_t position) {
        OrderKey key;
        for (std::size_t j = 0; j < 16; ++j) (j < 8 ? key.high : key.low) |= std::uint64_t{id.bytes[j]} << (8 * (7 - j % 8));
        key.position = position;
        return key;
    }
    bool tiedWith(const OrderKey& other) const { return high == other.high && low == other.low && rest == other.rest; }
    friend bool operator<(const OrderKey& a, const OrderKey& b) {
        return std::tie(a.high, a.low, a.rest, a.position) < std::tie(b.high, b.low, b.rest, b.position);
    }
};

// The positions of `tabs` in address, title, id order, equal ones in stored order: what a stable
// sort by the three keys gives. `keys` holds each position's first sixteen address bytes. The
// positions are sorted by these compact keys, and only those still tied read sixteen bytes further
// (or their next key), run by run and the runs side by side, so the texts of 100,000 tabs scattered
// through memory are read about once each rather than at every comparison.
std::vector<std::size_t> positionOrder(const TabList& tabs, const std::vector<OrderTexts>& texts,
                                       std::vector<OrderKey> keys) {
    struct Run {
        std::size_t begin, end;
        OrderField field;
        std::size_t depth;
    };
    // The runs of tied keys within [begin, end) that the next bytes or key must decide.
    auto tiedRuns = [&](std::size_t begin, std::size_t end, OrderField field, std::size_t depth, std::vector<Run>& out) {
        for (std::size_t i = begin; i < end;) {
            std::size_t j = i + 1;
            while (j < end && keys[j].tiedWith(keys[i])) ++j;
            if (j - i > 1 && field != OrderField::id) {
                if (keys[i].rest == OrderKey::moreThanSixteen)
                    out.push_back({i, j, field, depth + 16});
                else
                    out.push_back({i, j, field == OrderField::url ? OrderField::title : OrderField::id, 0});
            }
            i = j;
        }
    };
    std::sort(keys.begin(), keys.end());
    std::vector<Run> runs;
    tiedRuns(0, keys.size(), OrderField::url, 0, runs);
    while (!runs.empty()) {
        std::vector<std::vector<Run>> next(runs.size());
        parallel::forEachIndex(runs.size(), [&](std::size_t r) {
            const Run& run = runs[r];
            for (std::size_t i = run.begin; i < run.end; ++i) {
                const std::size_t p = keys[i].position;
                switch (run.field) {
                case OrderField::url: keys[i] = OrderKey::ofText(texts[p].url, run.depth, p); break;
                case OrderField::title: keys[i] = OrderKey::ofText(texts[p].title, run.depth, p); break;
                case OrderField::id: keys[i] = OrderKey::ofId(tabs[p].id, p); break;
                }
            }
            std::sort(keys.begin() + static_cast<std::ptrdiff_t>(run.begin), keys.begin() + static_cast<std::ptrdiff_t>(run.end));
            tiedRuns(run.begin, run.end, run.field, run.depth, next[r]);
        }, 1);
        runs.clear();
        for (const auto& more : next) runs.insert(runs.end(), more.begin(), more.end());
    }
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].position;
    return order;
}

constexpr std::size_t positionBlock = 1024;

} // namespace

std::vector<std::size_t> tabOrder(const TabList& tabs) {
    // Keys are the tabs' own texts where they are plain ASCII (most addresses and titles), so only
    // the others are copied, normalised. A UUID's bytes sort as its upper-case text does.
    const std::size_t n = tabs.size();
    const std::size_t blocks = (n + positionBlock - 1) / positionBlock;
    std::vector<OrderTexts> texts(n);
    std::vector<OrderKey> firstKeys(n);
    std::vector<std::vector<std::string>> normalizedTexts(blocks);
    parallel::forEachIndex(blocks, [&](std::size_t b) {
        const std::size_t begin = b * positionBlock, end = std::min(n, (b + 1) * positionBlock);
        // The views are taken once the block's copies are all made and stay where they are.
        std::vector<std::string>& copies = normalizedTexts[b];
        std::vector<std::string_view*> views;
        for (std::size_t i = begin; i < end; ++i) {
            const SavedTab& tab = tabs[i];
            texts[i] = {tab.url, tab.title};
            for (std::string_view* text : {&texts[i].url, &texts[i].title})
                if (!TextTools::characters::isAscii(*text)) {
                    copies.push_back(unicode::nfc(*text));
                    views.push_back(text);
                }
        }
        for (std::size_t c = 0; c < views.size(); ++c) *views[c] = copies[c];
        for (std::size_t i = begin; i < end; ++i) firstKeys[i] = OrderKey::ofText(texts[i].url, 0, i);
    }, 2);
    return positionOrder(tabs, texts, std::move(firstKeys));
}

} // namespace kobalind
