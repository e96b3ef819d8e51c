#include <KobalindCore/Text/SearchMemo.h>

#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/Text/Words.h>
#include <KobalindCore/Values/Unicode.h>

#include <KobalindCore/Values/VectorMath.h>

#include <atomic>
#include <cstring>
#include <unordered_set>

namespace kobalind::search {

namespace {

constexpr std::size_t pagePrefixCharacters = 6000;
// Bytes past the end of the page prefix that take part in the content check: the boundary of
// the 6000th character can depend on the characters that follow it.
constexpr std::size_t pageBoundaryMargin = 64;

inline std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

std::string lowerText(std::string_view text) { return unicode::nfc(unicode::lowercased(text)); }

using SeenStems = std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>>;

// The distinct stems of a text, in first-seen order.
void collectStems(std::string_view text, std::vector<std::string>& out, SeenStems& seen) {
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

// About what one memo entry takes in memory (its page stems may be shared with an older entry).
std::size_t bytesOf(const TabTerms& terms) {
    std::size_t bytes = sizeof(TabTerms) + 64 + terms.fields.lowered.capacity() + terms.fields.codes.capacity() * 4;
    if (terms.page) bytes += sizeof(PageTerms) + 32 + terms.page->stems.capacity() * 4;
    return bytes;
}

FieldSketch sketchOf(const TabTerms* entry) {
    if (!entry) return FieldSketch::everything();
    FieldSketch s;
    for (std::uint32_t code : entry->fields.codes) s.add(code >> 2);
    return s;
}

} // namespace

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

std::vector<std::uint32_t> StemDictionary::intern(const std::vector<std::string>& stems) {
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

std::size_t StemDictionary::bytes() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard guard(shard.lock);
        total += shard.bytes;
    }
    return total;
}

bool PageTerms::matches(const SavedTab& tab) const {
    // Past the checked bytes only a longer text can follow, never a shorter one.
    if (textWhole ? tab.text.size() != textChecked : tab.text.size() <= textChecked) return false;
    return contentHash(std::string_view(tab.text).substr(0, textChecked)) == key;
}

FieldTerms makeFieldTerms(const SavedTab& tab, StemDictionary& dictionary) {
    FieldTerms terms;
    terms.key = fieldsKey(tab);
    const std::string tagText = TextTools::joined(tab.tags, " ");
    terms.lowered = lowerText(tab.title);
    terms.titleBytes = terms.lowered.size();
    terms.lowered += lowerText(tab.summary + " " + tagText + " " + tab.note);

    // Levels are collected best first, so the first sighting of a stem is its best level.
    std::vector<std::string> stems;
    std::vector<std::uint32_t> levels;
    SeenStems seen;
    auto collect = [&](const std::string& source, Level level) {
        collectStems(source, stems, seen);
        levels.resize(stems.size(), level);
    };
    collect(tab.title, titleLevel);
    collect(tab.summary + " " + tagText + " " + tab.note + " " + TextTools::joined(tab.projectTags, " "), metaLevel);
    collect(tab.url, addressLevel);

    const std::vector<std::uint32_t> ids = dictionary.intern(stems);
    terms.codes.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) terms.codes.push_back((ids[i] << 2) | levels[i]);
    std::sort(terms.codes.begin(), terms.codes.end());
    return terms;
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
    SeenStems seen;
    if (valid) {
        collectStems(text.substr(0, prefix), stems, seen);
    } else {
        collectStems(unicode::graphemePrefix(text, pagePrefixCharacters), stems, seen);
    }
    terms->stems = dictionary.intern(stems);
    std::sort(terms->stems.begin(), terms->stems.end());
    return terms;
}

std::shared_ptr<const TabTerms> makeTabTerms(const SavedTab& tab, FieldTerms fields, std::shared_ptr<const PageTerms> page,
                                             std::optional<std::uint64_t> version, std::size_t position) {
    auto terms = std::make_shared<TabTerms>();
    terms->id = tab.id;
    terms->fields = std::move(fields);
    terms->page = std::move(page);
    terms->checkedAt = version;
    terms->checkedPosition = position;
    return terms;
}

void EntryTable::apply(EntryChanges changes) {
    // By run, keeping the order of the changes within each.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return a.first / runLength < b.first / runLength; });
    for (std::size_t from = 0; from < changes.size();) {
        const std::size_t index = changes[from].first / runLength;
        auto run = runs_[index] ? std::make_shared<Run>(*runs_[index]) : std::make_shared<Run>();
        for (; from < changes.size() && changes[from].first / runLength == index; ++from) {
            const std::size_t offset = changes[from].first % runLength;
            const TabTerms* entry = changes[from].second.get();
            run->sketches[offset] = sketchOf(entry);
            run->checkedAt[offset] = entry && entry->checkedPosition == changes[from].first ? entry->checkedAt : std::nullopt;
            run->entries[offset] = std::move(changes[from].second);
        }
        runs_[index] = std::move(run);
    }
}

// A key is the id's bytes in upper-case hexadecimal, whose digits sort as the bytes do, so the ids
// are compared as two big-endian numbers instead of as text.
std::shared_ptr<const KeyOrder> sortByKey(const std::vector<Uuid>& ids) {
    const std::size_t n = ids.size();
    struct Sortable {
        std::uint64_t high, low;
        std::uint32_t position;
        bool operator<(const Sortable& o) const {
            return high != o.high ? high < o.high : low != o.low ? low < o.low : position < o.position;
        }
    };
    std::vector<Sortable> sortable;
    sortable.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t high = 0, low = 0;
        for (std::size_t b = 0; b < 8; ++b) high = (high << 8) | ids[i].bytes[b];
        for (std::size_t b = 8; b < 16; ++b) low = (low << 8) | ids[i].bytes[b];
        sortable.push_back({high, low, static_cast<std::uint32_t>(i)});
    }
    std::sort(sortable.begin(), sortable.end());
    auto order = std::make_shared<KeyOrder>();
    order->positions.resize(n);
    order->ranks.resize(n);
    order->keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        order->positions[i] = sortable[i].position;
        order->ranks[sortable[i].position] = static_cast<std::uint32_t>(i);
        order->keys.emplace_back(ids[sortable[i].position]);
    }
    return order;
}

std::shared_ptr<const VectorTable> makeVectorTable(const KeyOrder& order, const LibraryData& data, std::size_t dimension) {
    // Chunks of consecutive keys: each finds its first key in the cache and walks on from there.
    constexpr std::size_t chunk = 512;
    auto table = std::make_shared<VectorTable>();
    table->cache = data.embeddings;
    table->kind = data.embedderKind;
    table->dimension = dimension;
    const std::size_t n = order.keys.size();
    table->vectors.resize(n);
    table->squares.resize(n);
    const VectorCache& cache = table->cache;
    parallel::forEachIndex((n + chunk - 1) / chunk, [&](std::size_t c) {
        const std::size_t from = c * chunk, to = std::min(n, from + chunk);
        auto it = cache.lower_bound(std::string(order.keys[from].view()));
        for (std::size_t pos = from; pos < to; ++pos) {
            const std::vector<float>* found = nullptr;
            while (it != cache.end()) {
                const int cmp = it->first.compare(order.keys[pos].view());
                if (cmp == 0) found = &it->second;
                if (cmp >= 0) break;
                ++it;
            }
            const bool listed = found && found->size() == dimension;
            table->vectors[pos] = listed ? found->data() : nullptr;
            table->squares[pos] = listed ? vecmath::squares(*found) : 0.0f;
        }
    }, 1);
    return table;
}

std::shared_ptr<const Snapshot> SearchMemo::lookup(const TabList& tabs, const std::stop_token& stop) {
    // A large library takes a while here; a stop (a change of the library waits for its readers)
    // is looked at every few thousand tabs.
    constexpr std::size_t stopEvery = 4096;
    const auto stopped = [&](std::size_t i) { return i % stopEvery == 0 && stop.stop_requested(); };
    std::lock_guard guard(lock_);
    if (last_ && last_->ids->size() == tabs.size()) {
        // Each id lies in a tab of its own in memory: the comparison runs in blocks on the shared
        // threads, each block ending at the first difference or stop it meets.
        const std::vector<Uuid>& ids = *last_->ids;
        std::atomic<bool> differs{false};
        parallel::forEachIndex((tabs.size() + stopEvery - 1) / stopEvery, [&](std::size_t block) {
            const std::size_t end = std::min(tabs.size(), (block + 1) * stopEvery);
            for (std::size_t i = block * stopEvery; i < end; ++i) {
                if (differs.load(std::memory_order_relaxed) || stopped(i)) return;
                if (ids[i] != tabs[i].id) differs = true;
            }
        }, 1);
        if (stop.stop_requested()) return nullptr;
        if (!differs) return last_;
    }
    auto ids = std::make_shared<std::vector<Uuid>>();
    ids->reserve(tabs.size());
    EntryChanges known;
    for (const SavedTab& tab : tabs) {
        if (stopped(ids->size())) return nullptr;
        auto it = byId_.find(tab.id);
        if (it != byId_.end()) known.emplace_back(ids->size(), it->second);
        ids->push_back(tab.id);
    }
    auto fresh = std::make_shared<Snapshot>();
    fresh->ids = std::move(ids);
    fresh->entries = EntryTable(tabs.size());
    fresh->entries.apply(std::move(known));
    // Sketches of an earlier value fit no version of this one, but their unchanged pages carry over.
    if (last_) fresh->pageSketches = last_->pageSketches;
    return fresh;
}

void SearchMemo::remember(const std::vector<std::shared_ptr<const TabTerms>>& changed) {
    if (changed.empty()) return;
    std::lock_guard guard(lock_);
    for (const auto& entry : changed) put(entry);
}

void SearchMemo::store(std::shared_ptr<const Snapshot> snapshot, const std::vector<std::shared_ptr<const TabTerms>>& changed) {
    std::lock_guard guard(lock_);
    for (const auto& entry : changed) put(entry);
    // Forget tabs that left the library once the memo holds clearly more than it.
    if (byId_.size() > 2 * snapshot->ids->size() + 1024) {
        std::unordered_map<Uuid, std::shared_ptr<const TabTerms>> kept;
        entryBytes_ = 0;
        for (const Uuid& id : *snapshot->ids) {
            auto it = byId_.find(id);
            if (it != byId_.end() && kept.emplace(id, it->second).second) entryBytes_ += bytesOf(*it->second);
        }
        byId_ = std::move(kept);
    }
    snapshotBytes_ = snapshot->ids->size() * (sizeof(Uuid) + sizeof(void*) * 2 + sizeof(std::uint32_t) * 2 +
                                              sizeof(KeyText) + sizeof(FieldSketch));
    if (snapshot->pageSketches) snapshotBytes_ += snapshot->pageSketches->pages.size() * sizeof(PageSketch);
    if (snapshot->vectors) snapshotBytes_ += snapshot->vectors->vectors.size() * (sizeof(const float*) + sizeof(float));
    last_ = std::move(snapshot);
}

std::size_t SearchMemo::bytes() const {
    std::lock_guard guard(lock_);
    return dictionary.bytes() + entryBytes_ + snapshotBytes_;
}

// Any entry is checked against the tab before use, so a newer one always may replace an older
// one; only an entry whose page stems are still to be built does not replace the same fields
// with their page stems.
void SearchMemo::put(const std::shared_ptr<const TabTerms>& entry) {
    auto [it, inserted] = byId_.try_emplace(entry->id, entry);
    if (!inserted) {
        if (!entry->page && it->second->page && it->second->fields.key == entry->fields.key) return;
        entryBytes_ -= bytesOf(*it->second);
        it->second = entry;
    }
    entryBytes_ += bytesOf(*entry);
}

std::shared_ptr<SearchMemo> SharedMemo::current() {
    std::lock_guard guard(lock_);
    if (!current_) current_ = std::make_shared<SearchMemo>();
    return current_;
}

void SharedMemo::retireIfOver(const std::shared_ptr<SearchMemo>& used, std::size_t budget) {
    if (used->bytes() <= budget) return;
    std::lock_guard guard(lock_);
    if (current_ == used) current_.reset();
}

void SharedMemo::leave(std::shared_ptr<const void> value) {
    if (!value) return;
    std::lock_guard guard(leftoverLock_);
    leftovers_.push_back(std::move(value));
}

void SharedMemo::releaseLeftovers() {
    std::vector<std::shared_ptr<const void>> values;
    {
        std::lock_guard guard(leftoverLock_);
        values.swap(leftovers_);
    }
}

std::size_t SharedMemo::bytes() {
    std::shared_ptr<SearchMemo> memo;
    {
        std::lock_guard guard(lock_);
        memo = current_;
    }
    return memo ? memo->bytes() : 0;
}

SharedMemo::Sketching::Sketching(SharedMemo& shared, std::uint64_t version) : shared_(shared) {
    std::lock_guard guard(shared_.sketchLock_);
    shared_.sketching_ = version;
}

SharedMemo::Sketching::~Sketching() {
    {
        std::lock_guard guard(shared_.sketchLock_);
        shared_.sketching_.reset();
    }
    shared_.sketchDone_.notify_all();
}

void SharedMemo::waitForSketches(std::uint64_t version, std::stop_token stop) {
    std::unique_lock guard(sketchLock_);
    sketchDone_.wait(guard, stop, [&] { return sketching_ != version; });
}

} // namespace kobalind::search
