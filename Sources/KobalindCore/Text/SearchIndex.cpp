#include <KobalindCore/Text/SearchIndex.h>

#include <KobalindCore/Text/Parallel.h>
#include <KobalindCore/Text/Words.h>
#include <KobalindCore/Values/Unicode.h>
#include <KobalindCore/Values/VectorMath.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kobalind {

namespace {

constexpr std::size_t pagePrefixCharacters = 6000;
// Bytes past the end of the page prefix that take part in the content check: the boundary of
// the 6000th character can depend on the characters that follow it.
constexpr std::size_t pageBoundaryMargin = 64;

constexpr float semanticWeight = 0.55f;
constexpr float keywordWeight = 0.45f;
constexpr float hitThreshold = 0.04f;

// Field levels of an exact stem match, best first, and what each is worth.
enum Level : std::uint32_t { titleLevel = 0, metaLevel = 1, addressLevel = 2, pageLevel = 3 };
constexpr float levelWeight[4] = {1.0f, 0.8f, 0.6f, 0.4f};
constexpr float titleCoreWeight = 0.7f;
constexpr float metaCoreWeight = 0.5f;

// A fast 64-bit content hash for the memo's checks of fields and page texts (process-local, never
// stored): three independent 128-bit multiply-fold chains over 48-byte blocks, so it runs near
// memory speed. No constant is a byte sequence that valid UTF-8 can hold, so text cannot zero
// a chain's multiplier.
__extension__ typedef unsigned __int128 Wide;

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const Wide r = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

std::uint64_t contentHash(std::string_view s) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL,
                            k3 = 0x589965cc75374cc3ULL;
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t h0 = k0 ^ s.size(), h1 = h0, h2 = h0;
    while (n >= 48) {
        h0 = mix(load64(p) ^ k1, load64(p + 8) ^ h0);
        h1 = mix(load64(p + 16) ^ k2, load64(p + 24) ^ h1);
        h2 = mix(load64(p + 32) ^ k3, load64(p + 40) ^ h2);
        p += 48;
        n -= 48;
    }
    std::uint64_t h = h0 ^ h1 ^ h2;
    while (n >= 16) {
        h = mix(load64(p) ^ k1, load64(p + 8) ^ h);
        p += 16;
        n -= 16;
    }
    char tail[16] = {};
    std::memcpy(tail, p, n);
    h = mix(load64(tail) ^ k2, load64(tail + 8) ^ h ^ n);
    return mix(h ^ k0, s.size() ^ k3);
}

std::string lowerText(std::string_view text) { return unicode::nfc(unicode::lowercased(text)); }

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Numbers every stem seen, so that per-tab stem sets are small sorted integer lists and a query
// term is looked up once per query rather than once per tab. Only grows. Tabs are stemmed on
// several threads at once, each interning hundreds of page stems: the dictionary is split into
// shards by the stem's hash, each with its own lock, so they rarely wait for one another. A stem's
// number is its number within its shard, followed by the shard's number.
class StemDictionary {
public:
    static constexpr unsigned shardBits = 6;
    static constexpr std::size_t shardCount = std::size_t{1} << shardBits;

    std::vector<std::uint32_t> intern(const std::vector<std::string>& stems) {
        std::vector<std::uint32_t> out;
        out.reserve(stems.size());
        for (const std::string& stem : stems) {
            const std::size_t hash = StringHash{}(stem);
            const std::size_t at = (hash >> 7) & (shardCount - 1);
            Shard& shard = shards_[at];
            std::lock_guard guard(shard.lock);
            auto it = shard.ids.find(std::string_view(stem));
            if (it == shard.ids.end()) {
                const auto id = static_cast<std::uint32_t>((shard.ids.size() << shardBits) | at);
                it = shard.ids.emplace(stem, id).first;
                shard.bytes += stem.capacity() + entryOverhead;
            }
            out.push_back(it->second);
        }
        return out;
    }

    // About what the dictionary takes in memory.
    std::size_t bytes() const {
        std::size_t total = 0;
        for (const Shard& shard : shards_) {
            std::lock_guard guard(shard.lock);
            total += shard.bytes;
        }
        return total;
    }

private:
    // A hash node with its string, id and bucket, beyond the characters.
    static constexpr std::size_t entryOverhead = 64;
    struct Shard {
        mutable std::mutex lock;
        std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids;
        std::size_t bytes = 0;
    };
    Shard shards_[shardCount];
};

// The stems of a tab's short fields (title, summary, tags, note, project names, address) with the
// best level each reaches, and the lower-cased texts the substring rule looks in.
struct FieldTerms {
    std::uint64_t key = 0;          // fieldsKey of the fields these were made from
    std::string lowered;            // lower-cased title, then lower-cased summary, tags and note
    std::size_t titleBytes = 0;     // where the title ends in `lowered`
    std::vector<std::uint32_t> codes; // (stem id << 2) | best level, ascending, one per stem

    std::string_view titleLower() const { return std::string_view(lowered).substr(0, titleBytes); }
    std::string_view metaLower() const { return std::string_view(lowered).substr(titleBytes); }

    // Best level of a stem in these fields, or -1.
    int levelOf(std::uint32_t stemId) const {
        const std::uint32_t key = stemId << 2;
        auto it = std::lower_bound(codes.begin(), codes.end(), key);
        if (it == codes.end() || (*it >> 2) != stemId) return -1;
        return static_cast<int>(*it & 3u);
    }
};

// The stems of the first 6000 characters of a tab's page text.
struct PageTerms {
    std::size_t textChecked = 0;    // bytes of the page text covered by `key`
    bool textWhole = false;         // textChecked was the whole page text
    std::uint64_t key = 0;
    std::vector<std::uint32_t> stems; // stem ids, ascending

    bool has(std::uint32_t stemId) const { return std::binary_search(stems.begin(), stems.end(), stemId); }

    bool matches(const SavedTab& tab) const {
        // Past the checked bytes only a longer text can follow, never a shorter one.
        if (textWhole ? tab.text.size() != textChecked : tab.text.size() <= textChecked) return false;
        return contentHash(std::string_view(tab.text).substr(0, textChecked)) == key;
    }
};

// What the keyword score needs of one tab. The two halves are checked separately: the short
// fields on every query, the long page text only where it can change the answer. The field half
// sits inline, so a query touches one allocation less per tab.
struct TabTerms {
    Uuid id;
    FieldTerms fields;
    std::shared_ptr<const PageTerms> page;
};

// The cache key of a tab id (its upper-case UUID string), formatted without an allocation.
struct KeyText {
    char text[36];
    explicit KeyText(const Uuid& id) {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::size_t at = 0;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
            text[at++] = digits[id.bytes[i] >> 4];
            text[at++] = digits[id.bytes[i] & 15];
        }
    }
    std::string_view view() const { return {text, sizeof text}; }
};

// One hash over the short fields, each hashed with its length so that no two field lists run
// together.
std::uint64_t fieldsKey(const SavedTab& tab) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ULL;
    std::uint64_t h = 0x2d358dccaa6c78a5ULL;
    auto add = [&](std::string_view field) { h = mix(h ^ contentHash(field), k); };
    add(tab.title);
    add(tab.summary);
    add(tab.note);
    add(tab.url);
    h = mix(h ^ (tab.tags.size() + 0x100), k);
    for (const std::string& tag : tab.tags) add(tag);
    h = mix(h ^ (tab.projectTags.size() + 0x200), k);
    for (const std::string& project : tab.projectTags) add(project);
    return h;
}

// The distinct stems of a text, in first-seen order.
void collectStems(std::string_view text, std::vector<std::string>& out,
                  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>>& seen) {
    // A page repeats most of its words: each distinct word is stemmed once.
    const std::vector<std::string> words = TextTools::words(text, false);
    std::unordered_set<std::string_view, StringHash> stemmed;
    stemmed.reserve(words.size());
    for (const std::string& word : words) {
        if (!stemmed.insert(std::string_view(word)).second) continue;
        std::string s = TextTools::stem(word);
        if (seen.find(std::string_view(s)) != seen.end()) continue;
        seen.emplace(s, out.size());
        out.push_back(std::move(s));
    }
}

FieldTerms makeFieldTerms(const SavedTab& tab, StemDictionary& dictionary) {
    FieldTerms result;
    FieldTerms* terms = &result;
    terms->key = fieldsKey(tab);
    const std::string tagText = TextTools::joined(tab.tags, " ");
    terms->lowered = lowerText(tab.title);
    terms->titleBytes = terms->lowered.size();
    terms->lowered += lowerText(tab.summary + " " + tagText + " " + tab.note);

    // Levels are collected best first, so the first sighting of a stem is its best level.
    std::vector<std::string> stems;
    std::vector<std::uint32_t> levels;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> seen;
    auto collect = [&](const std::string& source, Level level) {
        collectStems(source, stems, seen);
        levels.resize(stems.size(), level);
    };
    collect(tab.title, titleLevel);
    collect(tab.summary + " " + tagText + " " + tab.note + " " + TextTools::joined(tab.projectTags, " "), metaLevel);
    collect(tab.url, addressLevel);

    const std::vector<std::uint32_t> ids = dictionary.intern(stems);
    terms->codes.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) terms->codes.push_back((ids[i] << 2) | levels[i]);
    std::sort(terms->codes.begin(), terms->codes.end());
    return result;
}

// Where the first `count` characters of valid UTF-8 text end. A character holds at least one code
// point, so a text of no more code points than that ends first; only longer texts need ICU's
// segmentation, which costs more than the rest of stemming a page.
std::size_t prefixBytes(std::string_view valid, std::size_t count) {
    if (valid.size() <= count) return valid.size();
    std::size_t codePoints = 0;
    for (const char c : valid) codePoints += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (codePoints <= count) return valid.size();
    return unicode::graphemeOffset(valid, count);
}

std::shared_ptr<const PageTerms> makePageTerms(const SavedTab& tab, StemDictionary& dictionary) {
    auto terms = std::make_shared<PageTerms>();
    const std::string_view text = tab.text;
    const bool valid = unicode::isValidUtf8(text);
    const std::size_t prefix = valid ? prefixBytes(text, pagePrefixCharacters) : text.size();
    terms->textChecked = std::min(text.size(), prefix + pageBoundaryMargin);
    terms->textWhole = terms->textChecked == text.size();
    terms->key = contentHash(text.substr(0, terms->textChecked));

    std::vector<std::string> stems;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> seen;
    if (valid) {
        collectStems(text.substr(0, prefix), stems, seen);
    } else {
        collectStems(unicode::graphemePrefix(text, pagePrefixCharacters), stems, seen);
    }
    terms->stems = dictionary.intern(stems);
    std::sort(terms->stems.begin(), terms->stems.end());
    return terms;
}

// About what one memo entry takes in memory (its page stems may be shared with an older entry).
std::size_t bytesOf(const TabTerms& terms) {
    std::size_t bytes = sizeof(TabTerms) + 64 + terms.fields.lowered.capacity() + terms.fields.codes.capacity() * 4;
    if (terms.page) bytes += sizeof(PageTerms) + 32 + terms.page->stems.capacity() * 4;
    return bytes;
}

std::shared_ptr<const TabTerms> makeTabTerms(const SavedTab& tab, FieldTerms fields, std::shared_ptr<const PageTerms> page) {
    auto terms = std::make_shared<TabTerms>();
    terms->id = tab.id;
    terms->fields = std::move(fields);
    terms->page = std::move(page);
    return terms;
}

// One query term, prepared once per query.
struct PreparedTerm {
    std::uint32_t stemId = 0;         // the term's number in the stem dictionary
    std::optional<std::string> core;  // the substring to look for, when the term qualifies
    std::string plain;                // the term when it is made of a-z and 0-9 only, otherwise empty
};

// Finds a term of a-z and 0-9 in a text regardless of the case of its letters (Horspool's search).
class FoldedSearch {
public:
    explicit FoldedSearch(std::string term) : term_(std::move(term)) {
        const std::size_t m = term_.size();
        std::array<std::size_t, 256> folded;
        folded.fill(m);
        for (std::size_t i = 0; i + 1 < m; ++i) folded[static_cast<unsigned char>(term_[i])] = m - 1 - i;
        for (std::size_t c = 0; c < 256; ++c) skip_[c] = folded[static_cast<unsigned char>(lower(static_cast<char>(c)))];
    }

    bool foundIn(std::string_view text) const {
        const std::size_t m = term_.size();
        if (m == 0 || text.size() < m) return m == 0;
        for (std::size_t at = 0; at + m <= text.size();) {
            const char last = text[at + m - 1];
            if (lower(last) == term_[m - 1]) {
                std::size_t i = 0;
                while (i + 1 < m && lower(text[at + i]) == term_[i]) ++i;
                if (i + 1 >= m) return true;
            }
            at += skip_[static_cast<unsigned char>(last)];
        }
        return false;
    }

private:
    static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    std::string term_;
    std::array<std::size_t, 256> skip_;
};

// Whether a page text certainly holds none of some query terms among the stems of its first 6000
// characters, told without stemming it. A stem is a piece of the lower-cased, composed text, so
// the letters and digits of a term of a-z and 0-9 stand side by side in the text itself, in one
// case or the other. Only two characters turn into such a letter by lower-casing or composition
// (capital I with dot above, Kelvin sign): a text with either is never ruled out, nor one checked
// for a term with other characters.
class PageFilter {
public:
    explicit PageFilter(const std::vector<PreparedTerm>& terms) {
        for (const PreparedTerm& term : terms) {
            if (term.plain.empty()) {
                searches_.emplace_back(std::nullopt);
            } else {
                searches_.emplace_back(FoldedSearch(term.plain));
            }
        }
    }

    // `missing` holds indexes into the terms.
    bool holdsNone(std::string_view text, const std::vector<std::size_t>& missing) const {
        for (std::size_t i : missing) {
            if (!searches_[i]) return false;
        }
        if (text.find("\xC4\xB0") != std::string_view::npos || text.find("\xE2\x84\xAA") != std::string_view::npos)
            return false;
        for (std::size_t i : missing) {
            if (searches_[i]->foundIn(text)) return false;
        }
        return true;
    }

private:
    std::vector<std::optional<FoldedSearch>> searches_;
};


std::optional<std::string> substringCore(const std::string& term) {
    const std::size_t length = unicode::graphemeCount(term);
    if (length < 5) return std::nullopt;
    static constexpr std::string_view suffixes[] = {"en", "er", "es", "e", "n", "s"};
    for (std::string_view suffix : suffixes) {
        if (!std::string_view(term).ends_with(suffix)) continue;
        std::string core = term.substr(0, term.size() - suffix.size());
        const std::size_t coreLength = unicode::graphemeCount(core);
        // The suffix must be whole characters of the term (not the base of a combined character).
        if (coreLength + suffix.size() != length) continue;
        if (coreLength < 4) return std::nullopt;
        return core;
    }
    return term;
}

// Terms get numbers before any tab is looked at, so tabs whose stems are built during this query
// number them the same way.
std::vector<PreparedTerm> prepareTerms(const std::set<std::string>& terms, StemDictionary& dictionary) {
    const std::vector<std::string> list(terms.begin(), terms.end());
    const std::vector<std::uint32_t> ids = dictionary.intern(list);
    std::vector<PreparedTerm> out;
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const bool plain = std::all_of(list[i].begin(), list[i].end(),
                                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
        out.push_back({ids[i], substringCore(list[i]), plain ? list[i] : std::string()});
    }
    return out;
}

// The keyword score, or, while the page stems are not yet confirmed (page null), the least and
// the most it can be: a term missing from the short fields is worth 0.4 as a page stem, otherwise
// what the substring rule gives. Terms are summed in the same order in every case, and float
// addition is monotonic, so the exact score always lies between the two bounds.
struct KeywordRange {
    float low = 0.0f;
    float high = 0.0f;
};

KeywordRange keywordRange(const std::vector<PreparedTerm>& terms, const FieldTerms& fields, const PageTerms* page) {
    if (terms.empty()) return {};
    float low = 0.0f, high = 0.0f;
    for (const PreparedTerm& term : terms) {
        const int level = fields.levelOf(term.stemId);
        if (level >= 0) {
            low += levelWeight[level];
            high += levelWeight[level];
            continue;
        }
        float core = 0.0f;
        if (term.core) {
            if (fields.titleLower().find(*term.core) != std::string_view::npos) {
                core = titleCoreWeight;
            } else if (fields.metaLower().find(*term.core) != std::string_view::npos) {
                core = metaCoreWeight;
            }
        }
        if (page) {
            const float w = page->has(term.stemId) ? levelWeight[pageLevel] : core;
            low += w;
            high += w;
        } else {
            low += std::min(levelWeight[pageLevel], core);
            high += std::max(levelWeight[pageLevel], core);
        }
    }
    const float count = static_cast<float>(terms.size());
    return {low / count, high / count};
}

// A 256-bit sketch of the stems of a tab's short fields (two bits per stem). A term whose bits are
// not all set is certainly not among those stems; one whose bits are set probably is.
struct Signature {
    std::uint64_t bits[4] = {0, 0, 0, 0};

    static Signature everything() {
        Signature s;
        for (auto& word : s.bits) word = ~std::uint64_t{0};
        return s;
    }
    static std::pair<unsigned, unsigned> slots(std::uint32_t stemId) {
        const std::uint64_t h = (std::uint64_t{stemId} + 1) * 0x9E3779B97F4A7C15ULL;
        return {static_cast<unsigned>(h >> 56), static_cast<unsigned>((h >> 48) & 0xFF)};
    }
    void add(std::uint32_t stemId) {
        const auto [a, b] = slots(stemId);
        bits[a >> 6] |= std::uint64_t{1} << (a & 63);
        bits[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
    bool mayHave(std::pair<unsigned, unsigned> slot) const {
        return ((bits[slot.first >> 6] >> (slot.first & 63)) & 1) && ((bits[slot.second >> 6] >> (slot.second & 63)) & 1);
    }
};

Signature signatureOf(const TabTerms* entry) {
    if (!entry) return Signature::everything();
    Signature s;
    for (std::uint32_t code : entry->fields.codes) s.add(code >> 2);
    return s;
}

// What the memo knew about one sequence of tabs. Immutable once published, so a query reads it
// without holding a lock and without touching reference counts per tab.
struct Snapshot {
    // By library position: the tab's id and its TabTerms (null when none was known).
    std::vector<Uuid> ids;
    std::vector<std::shared_ptr<const TabTerms>> entries;
    // By position in cache-key order (empty until a query has sorted this sequence): the library
    // position, the cache key and the sketch of the field stems the memo holds for the tab.
    std::vector<std::uint32_t> keyOrder;
    std::vector<KeyText> keys;
    std::vector<Signature> signatures;
    // The memo's count of remembered batches when the entries were read from it.
    std::uint64_t generation = 0;
};

} // namespace

// The memo of one index: TabTerms by tab id, numbered against one stem dictionary. A query works
// on the memo it found when it began, so numbers from two dictionaries never meet; a memo that has
// grown beyond the index's budget is left to the queries still using it and replaced by an empty
// one, which the next queries fill again.
class SearchIndex::TermMemo {
public:
    StemDictionary dictionary;

    // The last snapshot when it was made for exactly these ids in this order (with the entries
    // remembered since brought in); otherwise a new one with what is known of each id and no key
    // order.
    std::shared_ptr<const Snapshot> lookup(const std::vector<SavedTab>& tabs) {
        std::lock_guard guard(lock_);
        if (last_ && last_->ids.size() == tabs.size()) {
            bool same = true;
            for (std::size_t i = 0; i < tabs.size() && same; ++i) same = last_->ids[i] == tabs[i].id;
            if (same && last_->generation == generation_) return last_;
            if (same) {
                auto refreshed = std::make_shared<Snapshot>(*last_);
                for (std::size_t i = 0; i < tabs.size(); ++i) {
                    auto it = byId_.find(tabs[i].id);
                    if (it != byId_.end()) refreshed->entries[i] = it->second;
                }
                for (std::size_t pos = 0; pos < refreshed->keyOrder.size(); ++pos)
                    refreshed->signatures[pos] = signatureOf(refreshed->entries[refreshed->keyOrder[pos]].get());
                refreshed->generation = generation_;
                last_ = refreshed;
                return last_;
            }
        }
        auto fresh = std::make_shared<Snapshot>();
        fresh->ids.reserve(tabs.size());
        fresh->entries.reserve(tabs.size());
        for (const SavedTab& tab : tabs) {
            fresh->ids.push_back(tab.id);
            auto it = byId_.find(tab.id);
            fresh->entries.push_back(it == byId_.end() ? nullptr : it->second);
        }
        fresh->generation = generation_;
        return fresh;
    }

    // Keeps what a query or a preparation built before it ended, for those that follow.
    void remember(const std::vector<std::shared_ptr<const TabTerms>>& changed) {
        if (changed.empty()) return;
        std::lock_guard guard(lock_);
        for (const auto& entry : changed) put(entry);
        ++generation_;
    }

    // The generation a snapshot gets when it holds every batch remembered so far.
    std::uint64_t generation() const {
        std::lock_guard guard(lock_);
        return generation_;
    }

    // Publishes `snapshot` as the last one. It counts as current only when its generation is the
    // memo's; otherwise the next lookup brings in what was remembered meanwhile.
    void store(std::shared_ptr<const Snapshot> snapshot, const std::vector<std::shared_ptr<const TabTerms>>& changed) {
        std::lock_guard guard(lock_);
        for (const auto& entry : changed) put(entry);
        // Forget tabs that left the library once the memo holds clearly more than it.
        if (byId_.size() > 2 * snapshot->entries.size() + 1024) {
            std::unordered_map<Uuid, std::shared_ptr<const TabTerms>> kept;
            entryBytes_ = 0;
            for (const Uuid& id : snapshot->ids) {
                auto it = byId_.find(id);
                if (it != byId_.end() && kept.emplace(id, it->second).second) entryBytes_ += bytesOf(*it->second);
            }
            byId_ = std::move(kept);
        }
        snapshotBytes_ = snapshot->ids.size() * (sizeof(Uuid) + sizeof(void*) * 2 + sizeof(std::uint32_t) +
                                                 sizeof(KeyText) + sizeof(Signature));
        last_ = std::move(snapshot);
    }

    std::size_t bytes() const {
        std::lock_guard guard(lock_);
        return dictionary.bytes() + entryBytes_ + snapshotBytes_;
    }

private:
    // Any entry is checked against the tab before use, so a newer one always may replace an older
    // one; only an entry whose page stems are still to be built does not replace the same fields
    // with their page stems.
    void put(const std::shared_ptr<const TabTerms>& entry) {
        auto [it, inserted] = byId_.try_emplace(entry->id, entry);
        if (!inserted) {
            if (!entry->page && it->second->page && it->second->fields.key == entry->fields.key) return;
            entryBytes_ -= bytesOf(*it->second);
            it->second = entry;
        }
        entryBytes_ += bytesOf(*entry);
    }

    mutable std::mutex lock_;
    std::unordered_map<Uuid, std::shared_ptr<const TabTerms>> byId_;
    std::shared_ptr<const Snapshot> last_;
    std::uint64_t generation_ = 0;
    std::size_t entryBytes_ = 0;
    std::size_t snapshotBytes_ = 0;
};

namespace {

constexpr std::size_t chunkSize = 512;
// Tabs stemmed by prepare() between two looks at its stop token and two hand-overs to the memo:
// small enough that a query waits little for the shared threads, large enough to keep them busy.
constexpr std::size_t prepareBlock = 512;

// Library positions in the order of their cache keys, and those keys.
void sortByKey(const std::vector<SavedTab>& tabs, std::vector<std::uint32_t>& order, std::vector<KeyText>& keys) {
    const std::size_t n = tabs.size();
    std::vector<KeyText> byIndex;
    byIndex.reserve(n);
    for (const SavedTab& tab : tabs) byIndex.emplace_back(tab.id);
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return byIndex[a].view() < byIndex[b].view(); });
    keys.clear();
    keys.reserve(n);
    for (std::uint32_t i : order) keys.push_back(byIndex[i]);
}

} // namespace

SearchIndex::SearchIndex(std::shared_ptr<const Embedder> embedder, std::size_t memoBudget)
    : embedder_(std::move(embedder)), memoBudget_(memoBudget), memos_(std::make_shared<Memos>()) {}

SearchIndex::~SearchIndex() = default;

std::shared_ptr<SearchIndex::TermMemo> SearchIndex::memo() const {
    std::lock_guard guard(memos_->lock);
    if (!memos_->current) memos_->current = std::make_shared<TermMemo>();
    return memos_->current;
}

void SearchIndex::retireIfOverBudget(const std::shared_ptr<TermMemo>& used) const {
    if (used->bytes() <= memoBudget_) return;
    std::lock_guard guard(memos_->lock);
    if (memos_->current == used) memos_->current.reset();
}

std::size_t SearchIndex::memoBytes() const {
    std::shared_ptr<TermMemo> current;
    {
        std::lock_guard guard(memos_->lock);
        current = memos_->current;
    }
    return current ? current->bytes() : 0;
}

std::set<std::string> SearchIndex::terms(std::string_view query) {
    std::set<std::string> out;
    for (const std::string& word : TextTools::words(query, false)) out.insert(TextTools::stem(word));
    return out;
}

float SearchIndex::keywordScore(const std::set<std::string>& terms, const SavedTab& tab) {
    if (terms.empty()) return 0.0f;
    StemDictionary dictionary; // local: a one-off score leaves nothing behind
    const auto prepared = prepareTerms(terms, dictionary);
    const FieldTerms fields = makeFieldTerms(tab, dictionary);
    const auto page = makePageTerms(tab, dictionary);
    return keywordRange(prepared, fields, page.get()).low;
}

bool SearchIndex::prepare(const LibraryData& data, std::stop_token stop) const {
    const std::vector<SavedTab>& tabs = data.tabs;
    if (stop.stop_requested()) return false;
    if (tabs.empty()) return true;
    const std::size_t n = tabs.size();
    const std::shared_ptr<TermMemo> memoHolder = memo();
    TermMemo& memo = *memoHolder;
    const std::shared_ptr<const Snapshot> snapshot = memo.lookup(tabs);
    std::vector<std::shared_ptr<const TabTerms>> entries = snapshot->entries;
    std::uint64_t ownBatches = 0;
    bool anyUpdated = false;

    // First the short fields of every tab, which every query reads, then the page texts, which
    // queries read only for the tabs that can rank: a query during the preparation soon finds
    // the part it needs most.
    for (const bool pages : {false, true}) {
        for (std::size_t from = 0; from < n; from += prepareBlock) {
            const std::size_t count = std::min(n - from, prepareBlock);
            std::vector<std::shared_ptr<const TabTerms>> built(count);
            parallel::forEachIndex(count, [&](std::size_t j) {
                if (stop.stop_requested()) return;
                const SavedTab& tab = tabs[from + j];
                const TabTerms* entry = entries[from + j].get();
                const bool known = entry && entry->id == tab.id;
                const bool fieldsCurrent = known && entry->fields.key == fieldsKey(tab);
                if (!pages) {
                    if (!fieldsCurrent)
                        built[j] = makeTabTerms(tab, makeFieldTerms(tab, memo.dictionary), known ? entry->page : nullptr);
                    return;
                }
                const bool pageCurrent = known && entry->page && entry->page->matches(tab);
                if (fieldsCurrent && pageCurrent) return;
                built[j] = makeTabTerms(tab, fieldsCurrent ? entry->fields : makeFieldTerms(tab, memo.dictionary),
                                        pageCurrent ? entry->page : makePageTerms(tab, memo.dictionary));
            }, 8);
            std::vector<std::shared_ptr<const TabTerms>> changed;
            for (std::size_t j = 0; j < count; ++j) {
                if (!built[j]) continue;
                entries[from + j] = built[j];
                changed.push_back(std::move(built[j]));
            }
            if (!changed.empty()) {
                memo.remember(changed);
                ++ownBatches;
                anyUpdated = true;
            }
            if (stop.stop_requested()) return false;
        }
    }

    if (anyUpdated || snapshot->keyOrder.size() != n) {
        auto next = std::make_shared<Snapshot>();
        next->ids = snapshot->ids;
        next->entries = std::move(entries);
        if (snapshot->keyOrder.size() == n) {
            next->keyOrder = snapshot->keyOrder;
            next->keys = snapshot->keys;
        } else {
            sortByKey(tabs, next->keyOrder, next->keys);
        }
        next->signatures.reserve(n);
        for (std::uint32_t i : next->keyOrder) next->signatures.push_back(signatureOf(next->entries[i].get()));
        // Current only when no one else handed entries to the memo meanwhile.
        const std::uint64_t now = memo.generation();
        next->generation = now == snapshot->generation + ownBatches ? now : snapshot->generation;
        memo.store(std::move(next), {});
    }
    retireIfOverBudget(memoHolder);
    return true;
}

// A query ranks exactly as a plain scan would, but reads only what can change its answer:
//  1. Every tab: its cached vector, and so its semantic part, exactly. The memo's sketch of its
//     field stems tells whether a query term probably occurs in its short fields.
//  2. Those likely tabs: their short fields are checked against the memo (stems rebuilt when
//     changed) and their keyword part is bounded from below and above (only the page stems are
//     left unconfirmed). The k-th best lower bound among certain hits is the bar.
//  3. Every other tab whose semantic part plus the largest keyword part (0.45) reaches the bar
//     gets the same treatment; the rest cannot be among the first k hits, since at least k tabs
//     are certain to beat them.
//  4. Of the tabs whose upper bound reaches the bar, the page text is checked against the memo
//     where the page stems matter; their scores become exact, and those are ranked.
std::vector<SearchHit> SearchIndex::hits(std::string_view query, const LibraryData& data, int limit,
                                         std::stop_token stop) const {
    const std::string trimmed = unicode::trimmed(query);
    if (trimmed.empty() || data.tabs.empty() || limit <= 0 || !embedder_ || stop.stop_requested()) return {};

    const std::vector<SavedTab>& tabs = data.tabs;
    const std::size_t n = tabs.size();
    const std::size_t k = std::min(n, static_cast<std::size_t>(limit));
    const std::shared_ptr<TermMemo> memoHolder = memo();
    TermMemo& memo = *memoHolder;
    const std::shared_ptr<const Snapshot> snapshot = memo.lookup(tabs);

    // Tabs in the order of their cache keys, so that the cache (an ordered map) is read in sweeps
    // instead of one tree search per tab. Only a changed id sequence sorts again.
    const bool sorted = snapshot->keyOrder.size() == n;
    std::vector<std::uint32_t> newOrder;
    std::vector<KeyText> newKeys;
    std::vector<Signature> newSignatures;
    if (!sorted) {
        sortByKey(tabs, newOrder, newKeys);
        newSignatures.reserve(n);
        for (std::uint32_t i : newOrder) newSignatures.push_back(signatureOf(snapshot->entries[i].get()));
    }
    const std::vector<std::uint32_t>& order = sorted ? snapshot->keyOrder : newOrder;
    const std::vector<KeyText>& keys = sorted ? snapshot->keys : newKeys;
    const std::vector<Signature>& signatures = sorted ? snapshot->signatures : newSignatures;

    const std::vector<PreparedTerm> prepared = prepareTerms(terms(trimmed), memo.dictionary);
    std::vector<std::pair<unsigned, unsigned>> termSlots;
    for (const PreparedTerm& term : prepared) termSlots.push_back(Signature::slots(term.stemId));
    const bool cacheUsable = data.embedderKind == embedder_->kind();
    const std::vector<float> queryVector = embedder_->vector(trimmed);
    const float querySquares = vecmath::squares(queryVector);
    const std::size_t dimension = static_cast<std::size_t>(embedder_->dimension());
    auto score = [](float semantic, float keyword) { return semantic + keywordWeight * keyword; };

    // Per-tab state, by position in key order.
    std::vector<float> semantic(n, 0.0f), low(n, 0.0f), high(n, 0.0f);
    std::vector<std::uint8_t> likely(n, 0), bounded(n, 0);
    std::vector<const TabTerms*> current(n, nullptr);
    std::vector<std::shared_ptr<const TabTerms>> updated(n);
    std::atomic<bool> anyUpdated{false};

    // Step 1, in chunks; each chunk finds its first key in the cache and walks on.
    const std::size_t chunks = (n + chunkSize - 1) / chunkSize;
    parallel::forEachIndex(chunks, [&](std::size_t c) {
        if (stop.stop_requested()) return;
        const std::size_t from = c * chunkSize, to = std::min(n, (c + 1) * chunkSize);
        auto it = data.embeddings.end();
        if (cacheUsable) it = data.embeddings.lower_bound(std::string(keys[from].view()));
        for (std::size_t pos = from; pos < to; ++pos) {
            const std::vector<float>* cached = nullptr;
            while (it != data.embeddings.end()) {
                const int cmp = it->first.compare(keys[pos].view());
                if (cmp == 0) cached = &it->second;
                if (cmp >= 0) break;
                ++it;
            }
            float cosine = 0.0f;
            bool done = false;
            if (cached && cached->size() == dimension) {
                float dot = 0.0f, squares = 0.0f;
                vecmath::dotAndSquares(queryVector, *cached, dot, squares);
                // A non-finite sum may come from a non-finite entry: such a vector counts as missing.
                if ((std::isfinite(dot) && std::isfinite(squares)) || embedder_->isUsable(*cached)) {
                    cosine = vecmath::cosineFrom(dot, querySquares, squares);
                    done = true;
                }
            }
            if (!done) cosine = Embedder::cosine(queryVector, embedder_->vector(tabs[order[pos]].searchableText()));
            semantic[pos] = cosine >= 0.0f ? semanticWeight * cosine : 0.0f;
            for (const auto& slot : termSlots) {
                if (signatures[pos].mayHave(slot)) {
                    likely[pos] = 1;
                    break;
                }
            }
        }
    }, 1);

    // Checks a tab's short fields (and builds what the memo lacks), then bounds its score. The
    // page stems of a tab the memo does not know yet are left to step 4, which needs them only for
    // the few tabs that can still reach the first places.
    auto bound = [&](std::size_t pos) {
        if (stop.stop_requested()) return;
        const std::size_t i = order[pos];
        const SavedTab& tab = tabs[i];
        const TabTerms* entry = snapshot->entries[i].get();
        if (!entry || entry->id != tab.id) {
            updated[pos] = makeTabTerms(tab, makeFieldTerms(tab, memo.dictionary), nullptr);
            entry = updated[pos].get();
            anyUpdated = true;
        } else if (entry->fields.key != fieldsKey(tab)) {
            updated[pos] = makeTabTerms(tab, makeFieldTerms(tab, memo.dictionary), entry->page);
            entry = updated[pos].get();
            anyUpdated = true;
        }
        current[pos] = entry;
        const KeywordRange range = keywordRange(prepared, entry->fields, nullptr);
        low[pos] = score(semantic[pos], range.low);
        high[pos] = score(semantic[pos], range.high);
        bounded[pos] = 1;
    };
    // The k-th best lower bound among tabs certain to be hits; -1 when there are fewer than k.
    auto barOf = [&]() {
        std::vector<float> certain;
        for (std::size_t pos = 0; pos < n; ++pos) {
            if (bounded[pos] && low[pos] > hitThreshold) certain.push_back(low[pos]);
        }
        if (certain.size() < k) return -1.0f;
        std::nth_element(certain.begin(), certain.begin() + static_cast<std::ptrdiff_t>(k - 1), certain.end(), std::greater<>());
        return certain[k - 1];
    };

    // A stopped query ends between the steps; the memo keeps what it built so far.
    auto keepBuilt = [&] {
        if (!anyUpdated) return;
        std::vector<std::shared_ptr<const TabTerms>> built;
        for (auto& entry : updated) {
            if (entry) built.push_back(std::move(entry));
        }
        memo.remember(built);
    };
    if (stop.stop_requested()) return {};

    // Step 2.
    std::vector<std::size_t> work;
    for (std::size_t pos = 0; pos < n; ++pos) {
        if (likely[pos]) work.push_back(pos);
    }
    parallel::forEachIndex(work.size(), [&](std::size_t j) { bound(work[j]); }, 64);
    if (stop.stop_requested()) {
        keepBuilt();
        return {};
    }
    float bar = barOf();

    // Step 3. Without terms the keyword part is 0 for every tab.
    const float mostKeyword = prepared.empty() ? 0.0f : 1.0f;
    work.clear();
    for (std::size_t pos = 0; pos < n; ++pos) {
        const float best = score(semantic[pos], mostKeyword);
        if (!bounded[pos] && best > hitThreshold && best >= bar) work.push_back(pos);
    }
    parallel::forEachIndex(work.size(), [&](std::size_t j) { bound(work[j]); }, 64);
    if (stop.stop_requested()) {
        keepBuilt();
        return {};
    }
    if (!work.empty()) bar = barOf();

    // Step 4.
    std::vector<std::size_t> contenders;
    for (std::size_t pos = 0; pos < n; ++pos) {
        if (bounded[pos] && high[pos] > hitThreshold && high[pos] >= bar) contenders.push_back(pos);
    }
    std::vector<float> exact(contenders.size());
    const PageFilter pageFilter(prepared);
    parallel::forEachIndex(contenders.size(), [&](std::size_t j) {
        if (stop.stop_requested()) return;
        const std::size_t pos = contenders[j];
        if (low[pos] == high[pos]) {
            exact[j] = low[pos];
            return;
        }
        const SavedTab& tab = tabs[order[pos]];
        const TabTerms* entry = current[pos];
        if (!entry->page || !entry->page->matches(tab)) {
            // Terms found in none of the short fields count only when the page holds them.
            std::vector<std::size_t> missing;
            for (std::size_t t = 0; t < prepared.size(); ++t) {
                if (entry->fields.levelOf(prepared[t].stemId) < 0) missing.push_back(t);
            }
            if (pageFilter.holdsNone(tab.text, missing)) {
                static const PageTerms none;
                exact[j] = score(semantic[pos], keywordRange(prepared, entry->fields, &none).low);
                return;
            }
            updated[pos] = makeTabTerms(tab, entry->fields, makePageTerms(tab, memo.dictionary));
            entry = updated[pos].get();
            anyUpdated = true;
        }
        exact[j] = score(semantic[pos], keywordRange(prepared, entry->fields, entry->page.get()).low);
    }, 64);
    if (stop.stop_requested()) {
        keepBuilt();
        return {};
    }

    struct Candidate {
        std::size_t index;
        float score;
    };
    std::vector<Candidate> candidates;
    for (std::size_t j = 0; j < contenders.size(); ++j) {
        if (exact[j] > hitThreshold) candidates.push_back({order[contenders[j]], exact[j]});
    }

    // Publish what changed; an unchanged library leaves the memo as it was.
    if (anyUpdated || !sorted) {
        auto next = std::make_shared<Snapshot>();
        next->ids = snapshot->ids;
        next->entries = snapshot->entries;
        next->keyOrder = order;
        next->keys = keys;
        next->signatures = signatures;
        next->generation = snapshot->generation;
        std::vector<std::shared_ptr<const TabTerms>> changed;
        for (std::size_t pos = 0; pos < n; ++pos) {
            if (!updated[pos]) continue;
            next->entries[order[pos]] = updated[pos];
            next->signatures[pos] = signatureOf(updated[pos].get());
            changed.push_back(std::move(updated[pos]));
        }
        memo.store(std::move(next), changed);
    }
    retireIfOverBudget(memoHolder);

    // Score, then newer first, then library order: a total order, so a partial sort gives
    // exactly the head of the stable full sort.
    auto better = [&](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        if (tabs[a.index].savedAt != tabs[b.index].savedAt) return tabs[a.index].savedAt > tabs[b.index].savedAt;
        return a.index < b.index;
    };
    const std::size_t keep = std::min(candidates.size(), k);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(), better);

    std::vector<SearchHit> out;
    out.reserve(keep);
    for (std::size_t j = 0; j < keep; ++j) out.push_back({tabs[candidates[j].index], candidates[j].score});
    return out;
}

std::vector<SavedTab> SearchIndex::search(std::string_view query, const LibraryData& data, int limit,
                                          std::stop_token stop) const {
    std::vector<SavedTab> out;
    for (SearchHit& hit : hits(query, data, limit, std::move(stop))) out.push_back(std::move(hit.tab));
    return out;
}

} // namespace kobalind
