/*
 * Performs the three-way library merge. List fields go through mergeById, which walks `mine` in
 * order and then appends the items only `theirs` added; single-valued fields go through pick,
 * which favours a change made in `mine`. Tabs changed on both sides are combined by mergeTab,
 * which applies pick field by field. The set of surviving tab ids then prunes the tab lists of
 * windows and topics and the vector cache, so those steps must follow the tab merge. The vector
 * cache is merged per key unless a side switched the embedder kind; then that side's whole cache
 * is taken.
 */
#include <KobalindCore/Store/LibraryMerge.h>

#include <KobalindCore/Values/LibraryEdits.h>

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace kobalind {

namespace {

// Takes `theirs` when `mine` left the value as in `base`, else `mine`, so mine wins when both
// changed it: base 1, mine 1, theirs 3 gives 3; base 1, mine 2, theirs 3 gives 2.
template <typename T>
const T& pick(const T& base, const T& mine, const T& theirs) {
    return mine == base ? theirs : mine;
}

// Index of the first item of each id, as lookups find it.
template <typename List>
std::unordered_map<Uuid, std::size_t> byId(const List& items) {
    std::unordered_map<Uuid, std::size_t> map;
    map.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) map.emplace(items[i].id, i);
    return map;
}

// Returns a pointer to the stored index, or null when the id is absent, so one lookup serves as
// both the presence test and the index.
const std::size_t* find(const std::unordered_map<Uuid, std::size_t>& map, const Uuid& id) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

// Appends item i of `from`; a tab is shared with `from`, not copied.
template <typename List>
void append(List& out, const List& from, std::size_t i) {
    if constexpr (std::is_same_v<List, TabList>) out.appendShared(from, i);
    else out.push_back(from[i]);
}

// For tabs, an equal identity settles sameness without comparing every field; otherwise, and when
// identities differ, operator== decides.
template <typename List>
bool same(const List& a, std::size_t i, const List& b, std::size_t j) {
    if constexpr (std::is_same_v<List, TabList>)
        if (a.identity(i) == b.identity(j)) return true;
    return a[i] == b[j];
}

// Items with an id, kept by id. An item on all three sides: theirs when mine is unchanged, else mine;
// a tab changed on both sides is merged field by field.
template <typename List>
List mergeById(const List& base, const List& mine, const List& theirs) {
    const auto baseById = byId(base);
    const auto theirsById = byId(theirs);
    const auto mineById = byId(mine);
    List out;
    out.reserve(std::max(mine.size(), theirs.size()));
    std::unordered_set<Uuid> taken;
    for (std::size_t m = 0; m < mine.size(); ++m) {
        const Uuid& id = mine[m].id;
        // A repeated id in `mine` is taken only once, at its first position.
        if (!taken.insert(id).second) continue;
        const std::size_t* was = find(baseById, id);
        const std::size_t* now = find(theirsById, id);
        if (was && !now) continue; // deleted meanwhile: stays deleted
        if (!was) {
            append(out, mine, m); // new here, or added on both sides: ours over theirs
        } else if (same(mine, m, base, *was)) {
            append(out, theirs, *now);
        } else if constexpr (std::is_same_v<List, TabList>) {
            // Changed here: if theirs left it as in base, mine's version is taken whole; if both
            // changed it, the fields are combined.
            if (same(theirs, *now, base, *was)) append(out, mine, m);
            else out.push_back(LibraryMerge::mergeTab(base[*was], mine[m], theirs[*now]));
        } else {
            // Windows, topics and hints changed here are taken whole from `mine`, even when
            // `theirs` changed them too.
            append(out, mine, m);
        }
    }
    for (std::size_t t = 0; t < theirs.size(); ++t) {
        const Uuid& id = theirs[t].id;
        if (taken.count(id)) continue;
        if (find(baseById, id) && !find(mineById, id)) continue; // removed here
        taken.insert(id);
        append(out, theirs, t); // added meanwhile (or kept by both)
    }
    return out;
}

void dropGoneTabs(std::vector<Uuid>& ids, const std::unordered_set<Uuid>& present) {
    std::erase_if(ids, [&](const Uuid& id) { return !present.count(id); });
}

} // namespace

// The id comes from `theirs`, which equals mine's and base's since mergeById matches the tabs by
// id. Each field goes through pick, so a field changed on both sides gets mine's value.
SavedTab LibraryMerge::mergeTab(const SavedTab& base, const SavedTab& mine, const SavedTab& theirs) {
    SavedTab out;
    out.id = theirs.id;
    out.url = pick(base.url, mine.url, theirs.url);
    out.title = pick(base.title, mine.title, theirs.title);
    out.domain = pick(base.domain, mine.domain, theirs.domain);
    out.savedAt = pick(base.savedAt, mine.savedAt, theirs.savedAt);
    out.windowId = pick(base.windowId, mine.windowId, theirs.windowId);
    out.windowIndex = pick(base.windowIndex, mine.windowIndex, theirs.windowIndex);
    out.tabIndex = pick(base.tabIndex, mine.tabIndex, theirs.tabIndex);
    out.text = pick(base.text, mine.text, theirs.text);
    out.summary = pick(base.summary, mine.summary, theirs.summary);
    out.topicId = pick(base.topicId, mine.topicId, theirs.topicId);
    out.note = pick(base.note, mine.note, theirs.note);
    out.reminderAt = pick(base.reminderAt, mine.reminderAt, theirs.reminderAt);
    out.projectTags = pick(base.projectTags, mine.projectTags, theirs.projectTags);
    out.tags = pick(base.tags, mine.tags, theirs.tags);
    out.readAt = pick(base.readAt, mine.readAt, theirs.readAt);
    out.isDemo = pick(base.isDemo, mine.isDemo, theirs.isDemo);
    return out;
}

LibraryData LibraryMerge::merge(const LibraryData& base, const LibraryData& mine, const LibraryData& theirs) {
    LibraryData out;
    out.version = pick(base.version, mine.version, theirs.version);
    // The tabs are merged before anything else, because the `present` set built below from this
    // result decides which tab ids survive everywhere else.
    out.tabs = mergeById(base.tabs, mine.tabs, theirs.tabs);
    out.windows = mergeById(base.windows, mine.windows, theirs.windows);
    out.topics = mergeById(base.topics, mine.topics, theirs.topics);
    out.hints = mergeById(base.hints, mine.hints, theirs.hints);
    out.context = pick(base.context, mine.context, theirs.context);
    out.topicsByAI = pick(base.topicsByAI, mine.topicsByAI, theirs.topicsByAI);
    out.lastHintDay = pick(base.lastHintDay, mine.lastHintDay, theirs.lastHintDay);

    std::unordered_set<Uuid> present;
    present.reserve(out.tabs.size());
    for (const SavedTab& tab : std::as_const(out.tabs)) present.insert(tab.id);
    for (SavedWindow& window : out.windows) dropGoneTabs(window.tabIds, present);
    for (Topic& topic : out.topics) dropGoneTabs(topic.tabIds, present);

    // Vectors fit only the layout they were made in: a side that changed the kind brings its whole cache.
    if (mine.embedderKind != base.embedderKind) {
        out.embedderKind = mine.embedderKind;
        out.embeddings = mine.embeddings;
    } else if (theirs.embedderKind != base.embedderKind) {
        out.embedderKind = theirs.embedderKind;
        out.embeddings = theirs.embeddings;
    } else {
        // Neither side switched the kind: theirs' cache is the starting point, and only the keys
        // mine added, changed or dropped against base are applied to it.
        out.embedderKind = theirs.embedderKind;
        out.embeddings = theirs.embeddings;
        auto baseVector = [&](const std::string& key) -> const std::vector<float>* {
            auto it = base.embeddings.find(key);
            return it == base.embeddings.end() ? nullptr : &it->second;
        };
        for (const auto& [key, vector] : mine.embeddings) {
            const std::vector<float>* was = baseVector(key);
            if (!was || *was != vector) out.embeddings[key] = vector; // added or changed here
        }
        for (const auto& [key, vector] : base.embeddings)
            if (!mine.embeddings.count(key)) out.embeddings.erase(key); // dropped here
    }
    // The vectors of tabs this merge leaves out go with them.
    for (const auto* side : {&base, &mine})
        for (const SavedTab& tab : side->tabs)
            if (!present.count(tab.id)) LibraryEdits::dropVector(out, tab.id);
    return out;
}

} // namespace kobalind
