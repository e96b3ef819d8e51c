#include "SearchIndex.h"

#include "Parallel.h"
#include "TextTools.h"
#include "Unicode.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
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

// A fast 64-bit content hash for the memo's page-text check (process-local, never stored).
std::uint64_t contentHash(std::string_view s) {
    constexpr std::uint64_t p1 = 0x9E3779B185EBCA87ULL, p2 = 0xC2B2AE3D27D4EB4FULL, p3 = 0x165667B19E3779F9ULL;
    auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
    auto round = [&](std::uint64_t acc, std::uint64_t w) { return rotl(acc + w * p2, 31) * p1; };
    auto load = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t v1 = p1 + p2, v2 = p2, v3 = 0, v4 = 0 - p1;
    while (n >= 32) {
        v1 = round(v1, load(p));
        v2 = round(v2, load(p + 8));
        v3 = round(v3, load(p + 16));
        v4 = round(v4, load(p + 24));
        p += 32;
        n -= 32;
    }
    std::uint64_t h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18) + s.size() * p3;
    while (n >= 8) {
        h = rotl(h ^ round(0, load(p)), 27) * p1 + p3;
        p += 8;
        n -= 8;
    }
    while (n > 0) {
        h = rotl(h ^ (static_cast<unsigned char>(*p) * p2), 11) * p1;
        ++p;
        --n;
    }
    h ^= h >> 33;
    h *= p2;
    h ^= h >> 29;
    h *= p3;
    h ^= h >> 32;
    return h;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string lowerText(std::string_view text) { return unicode::nfc(unicode::lowercased(text)); }

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Numbers every stem seen, so that per-tab stem sets are small sorted integer lists and a query
// term is looked up once per query rather than once per tab. Only grows.
class StemDictionary {
public:
    std::optional<std::uint32_t> find(std::string_view stem) const {
        std::shared_lock guard(lock_);
        auto it = ids_.find(stem);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::uint32_t> intern(const std::vector<std::string>& stems) {
        std::vector<std::uint32_t> out;
        out.reserve(stems.size());
        std::unique_lock guard(lock_);
        for (const std::string& stem : stems) {
            auto it = ids_.find(std::string_view(stem));
            if (it == ids_.end()) it = ids_.emplace(stem, static_cast<std::uint32_t>(ids_.size())).first;
            out.push_back(it->second);
        }
        return out;
    }

private:
    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_;
};

// What the keyword score needs of one tab, derived once and reused while the tab is unchanged.
struct TabTerms {
    // What it was made from.
    Uuid id;
    std::string title, summary, note, url;
    std::vector<std::string> tags, projectTags;
    std::size_t textChecked = 0; // bytes of the page text covered by textHash
    bool textWhole = false;      // textChecked was the whole page text
    std::uint64_t textHash = 0;

    std::string idString;        // key of the vector cache
    std::string titleLower;      // title, lower-cased
    std::string metaLower;       // summary, tags and note, lower-cased
    // (stem id << 2) | best level, ascending; one entry per stem.
    std::vector<std::uint32_t> codes;

    bool matches(const SavedTab& tab) const {
        if (!(tab.id == id && tab.title == title && tab.summary == summary && tab.note == note && tab.url == url &&
              tab.tags == tags && tab.projectTags == projectTags)) {
            return false;
        }
        if (textWhole ? tab.text.size() != textChecked : tab.text.size() <= textChecked) return false;
        return contentHash(std::string_view(tab.text).substr(0, textChecked)) == textHash;
    }

    // Best level of a stem in this tab, or -1.
    int levelOf(std::uint32_t stemId) const {
        const std::uint32_t key = stemId << 2;
        auto it = std::lower_bound(codes.begin(), codes.end(), key);
        if (it == codes.end() || (*it >> 2) != stemId) return -1;
        return static_cast<int>(*it & 3u);
    }
};

std::shared_ptr<const TabTerms> makeTabTerms(const SavedTab& tab, StemDictionary& dictionary) {
    auto entry = std::make_shared<TabTerms>();
    entry->id = tab.id;
    entry->title = tab.title;
    entry->summary = tab.summary;
    entry->note = tab.note;
    entry->url = tab.url;
    entry->tags = tab.tags;
    entry->projectTags = tab.projectTags;

    const std::string_view text = tab.text;
    std::size_t prefixBytes = text.size();
    if (unicode::isValidUtf8(text)) prefixBytes = unicode::graphemeOffset(text, pagePrefixCharacters);
    entry->textChecked = std::min(text.size(), prefixBytes + pageBoundaryMargin);
    entry->textWhole = entry->textChecked == text.size();
    entry->textHash = contentHash(text.substr(0, entry->textChecked));

    entry->idString = tab.id.string();
    const std::string tagText = joined(tab.tags, " ");
    entry->titleLower = lowerText(tab.title);
    entry->metaLower = lowerText(tab.summary + " " + tagText + " " + tab.note);

    // Every stem with the best level it reaches; levels are tried best first, so the first
    // sighting of a stem is its best.
    std::vector<std::string> stems;
    std::vector<std::uint32_t> levels;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> seen;
    auto collect = [&](const std::string& source, Level level) {
        for (const std::string& word : TextTools::words(source, false)) {
            std::string s = TextTools::stem(word);
            if (seen.find(std::string_view(s)) != seen.end()) continue;
            seen.emplace(s, stems.size());
            stems.push_back(std::move(s));
            levels.push_back(level);
        }
    };
    collect(tab.title, titleLevel);
    collect(tab.summary + " " + tagText + " " + tab.note + " " + joined(tab.projectTags, " "), metaLevel);
    collect(tab.url, addressLevel);
    collect(unicode::graphemePrefix(text, pagePrefixCharacters), pageLevel);

    const std::vector<std::uint32_t> ids = dictionary.intern(stems);
    entry->codes.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) entry->codes.push_back((ids[i] << 2) | levels[i]);
    std::sort(entry->codes.begin(), entry->codes.end());
    return entry;
}

// One query term, prepared once per query.
struct PreparedTerm {
    std::optional<std::uint32_t> stemId;  // none: no tab has this stem anywhere
    std::optional<std::string> core;      // the substring to look for, when the term qualifies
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

std::vector<PreparedTerm> prepare(const std::set<std::string>& terms, const StemDictionary& dictionary) {
    std::vector<PreparedTerm> out;
    out.reserve(terms.size());
    for (const std::string& term : terms) out.push_back({dictionary.find(term), substringCore(term)});
    return out;
}

float scoreTerms(const std::vector<PreparedTerm>& terms, const TabTerms& tab) {
    if (terms.empty()) return 0.0f;
    float sum = 0.0f;
    for (const PreparedTerm& term : terms) {
        if (term.stemId) {
            const int level = tab.levelOf(*term.stemId);
            if (level >= 0) {
                sum += levelWeight[level];
                continue;
            }
        }
        if (!term.core) continue;
        if (tab.titleLower.find(*term.core) != std::string::npos) {
            sum += titleCoreWeight;
        } else if (tab.metaLower.find(*term.core) != std::string::npos) {
            sum += metaCoreWeight;
        }
    }
    return sum / static_cast<float>(terms.size());
}

// The process-wide memo of TabTerms, by tab id. Entries are immutable and shared, so a query
// holds the lock only to look them up and to store what it built.
class TermMemo {
public:
    StemDictionary dictionary;

    std::vector<std::shared_ptr<const TabTerms>> lookup(const std::vector<SavedTab>& tabs) {
        std::vector<std::shared_ptr<const TabTerms>> out(tabs.size());
        std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < tabs.size(); ++i) {
            // The library usually comes back in the same order: try the same position first.
            if (i < lastOrder_.size() && lastOrder_[i] && lastOrder_[i]->id == tabs[i].id) {
                out[i] = lastOrder_[i];
                continue;
            }
            auto it = byId_.find(tabs[i].id);
            if (it != byId_.end()) out[i] = it->second;
        }
        return out;
    }

    void store(const std::vector<std::shared_ptr<const TabTerms>>& entries, const std::vector<bool>& fresh) {
        std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (fresh[i]) byId_[entries[i]->id] = entries[i];
        }
        // Forget tabs that left the library once the memo holds clearly more than it.
        if (byId_.size() > 2 * entries.size() + 1024) {
            byId_.clear();
            for (const auto& entry : entries) byId_[entry->id] = entry;
        }
        lastOrder_ = entries;
    }

private:
    std::mutex lock_;
    std::unordered_map<Uuid, std::shared_ptr<const TabTerms>> byId_;
    std::vector<std::shared_ptr<const TabTerms>> lastOrder_;
};

TermMemo& termMemo() {
    static TermMemo memo;
    return memo;
}

constexpr std::size_t chunkSize = 512;

struct Candidate {
    std::size_t index;
    float score;
};

} // namespace

SearchIndex::SearchIndex(std::shared_ptr<const Embedder> embedder) : embedder_(std::move(embedder)) {}

std::set<std::string> SearchIndex::terms(std::string_view query) {
    std::set<std::string> out;
    for (const std::string& word : TextTools::words(query, false)) out.insert(TextTools::stem(word));
    return out;
}

float SearchIndex::keywordScore(const std::set<std::string>& terms, const SavedTab& tab) {
    if (terms.empty()) return 0.0f;
    StemDictionary dictionary; // local: a one-off score leaves nothing behind
    const auto entry = makeTabTerms(tab, dictionary);
    return scoreTerms(prepare(terms, dictionary), *entry);
}

std::vector<SearchHit> SearchIndex::hits(std::string_view query, const LibraryData& data, int limit) const {
    const std::string trimmed = unicode::trimmed(query);
    if (trimmed.empty() || data.tabs.empty() || limit <= 0 || !embedder_) return {};

    const std::vector<SavedTab>& tabs = data.tabs;
    const std::size_t n = tabs.size();
    const std::size_t chunks = (n + chunkSize - 1) / chunkSize;
    TermMemo& memo = termMemo();

    // Stems per tab: reuse what still matches the tab, build the rest (in parallel when many).
    std::vector<std::shared_ptr<const TabTerms>> entries = memo.lookup(tabs);
    std::vector<bool> fresh(n, false);
    std::vector<std::vector<std::size_t>> stale(chunks);
    parallel::forEachIndex(chunks, [&](std::size_t c) {
        for (std::size_t i = c * chunkSize; i < std::min(n, (c + 1) * chunkSize); ++i) {
            if (!entries[i] || !entries[i]->matches(tabs[i])) stale[c].push_back(i);
        }
    }, 1);
    std::vector<std::size_t> toBuild;
    for (const auto& list : stale) toBuild.insert(toBuild.end(), list.begin(), list.end());
    parallel::forEachIndex(toBuild.size(), [&](std::size_t k) {
        const std::size_t i = toBuild[k];
        entries[i] = makeTabTerms(tabs[i], memo.dictionary);
    });
    for (std::size_t i : toBuild) fresh[i] = true;

    // Terms are looked up after building, so stems first seen in this query are known.
    const std::vector<PreparedTerm> prepared = prepare(terms(trimmed), memo.dictionary);
    const bool cacheUsable = data.embedderKind == embedder_->kind();
    const std::vector<float> queryVector = embedder_->vector(trimmed);

    std::vector<std::vector<Candidate>> found(chunks);
    parallel::forEachIndex(chunks, [&](std::size_t c) {
        for (std::size_t i = c * chunkSize; i < std::min(n, (c + 1) * chunkSize); ++i) {
            const TabTerms& entry = *entries[i];
            const std::vector<float>* tabVector = nullptr;
            std::vector<float> computed;
            if (cacheUsable) {
                auto it = data.embeddings.find(entry.idString);
                if (it != data.embeddings.end() && embedder_->isUsable(it->second)) tabVector = &it->second;
            }
            if (!tabVector) {
                computed = embedder_->vector(tabs[i].searchableText());
                tabVector = &computed;
            }
            const float c0 = Embedder::cosine(queryVector, *tabVector);
            const float semantic = c0 >= 0.0f ? semanticWeight * c0 : 0.0f;
            const float keyword = keywordWeight * scoreTerms(prepared, entry);
            const float score = semantic + keyword;
            if (score > hitThreshold) found[c].push_back({i, score});
        }
    }, 1);

    memo.store(entries, fresh);

    std::vector<Candidate> candidates;
    for (const auto& list : found) candidates.insert(candidates.end(), list.begin(), list.end());
    // Score, then newer first, then library order: a total order, so a partial sort gives
    // exactly the head of the stable full sort.
    auto better = [&](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        if (tabs[a.index].savedAt != tabs[b.index].savedAt) return tabs[a.index].savedAt > tabs[b.index].savedAt;
        return a.index < b.index;
    };
    const std::size_t keep = std::min(candidates.size(), static_cast<std::size_t>(limit));
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(), better);

    std::vector<SearchHit> out;
    out.reserve(keep);
    for (std::size_t k = 0; k < keep; ++k) out.push_back({tabs[candidates[k].index], candidates[k].score});
    return out;
}

std::vector<SavedTab> SearchIndex::search(std::string_view query, const LibraryData& data, int limit) const {
    std::vector<SavedTab> out;
    for (SearchHit& hit : hits(query, data, limit)) out.push_back(std::move(hit.tab));
    return out;
}

} // namespace kobalind
