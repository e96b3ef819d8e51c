#include <KobalindCore/Store/LibraryMerge.h>

#include <KobalindCore/Values/LibraryEdits.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kobalind {

namespace {

template <typename T>
const T& pick(const T& base, const T& mine, const T& theirs) {
    return mine == base ? theirs : mine;
}

template <typename T>
std::unordered_map<Uuid, const T*> byId(const std::vector<T>& items) {
    std::unordered_map<Uuid, const T*> map;
    map.reserve(items.size());
    for (const T& item : items) map.emplace(item.id, &item); // the first of an id, as lookups find it
    return map;
}

template <typename T>
const T* find(const std::unordered_map<Uuid, const T*>& map, const Uuid& id) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
}

SavedTab mergeTab(const SavedTab& base, const SavedTab& mine, const SavedTab& theirs) {
    if (mine == base) return theirs;
    if (theirs == base) return mine;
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

template <typename T>
T mergeWhole(const T& base, const T& mine, const T& theirs) {
    return pick(base, mine, theirs);
}

// Items with an id, merged by `one` (base, mine, theirs) for items on all three sides.
template <typename T, typename Merge>
std::vector<T> mergeById(const std::vector<T>& base, const std::vector<T>& mine, const std::vector<T>& theirs,
                         Merge one) {
    const auto baseById = byId(base);
    const auto theirsById = byId(theirs);
    const auto mineById = byId(mine);
    std::vector<T> out;
    out.reserve(std::max(mine.size(), theirs.size()));
    std::unordered_set<Uuid> taken;
    for (const T& item : mine) {
        if (!taken.insert(item.id).second) continue;
        const T* was = find(baseById, item.id);
        const T* now = find(theirsById, item.id);
        if (was && !now) continue; // deleted meanwhile: stays deleted
        if (!was && !now) out.push_back(item); // new here
        else if (!was) out.push_back(one(*now, item, *now)); // added on both sides: ours over theirs
        else out.push_back(one(*was, item, *now));
    }
    for (const T& item : theirs) {
        if (taken.count(item.id)) continue;
        if (find(baseById, item.id) && !find(mineById, item.id)) continue; // removed here
        taken.insert(item.id);
        out.push_back(item); // added meanwhile (or kept by both)
    }
    return out;
}

void dropGoneTabs(std::vector<Uuid>& ids, const std::unordered_set<Uuid>& present) {
    std::erase_if(ids, [&](const Uuid& id) { return !present.count(id); });
}

} // namespace

LibraryData LibraryMerge::merge(const LibraryData& base, const LibraryData& mine, const LibraryData& theirs) {
    LibraryData out;
    out.version = pick(base.version, mine.version, theirs.version);
    out.tabs = mergeById(base.tabs, mine.tabs, theirs.tabs, mergeTab);
    out.windows = mergeById(base.windows, mine.windows, theirs.windows, mergeWhole<SavedWindow>);
    out.topics = mergeById(base.topics, mine.topics, theirs.topics, mergeWhole<Topic>);
    out.hints = mergeById(base.hints, mine.hints, theirs.hints, mergeWhole<Hint>);
    out.context = pick(base.context, mine.context, theirs.context);
    out.topicsByAI = pick(base.topicsByAI, mine.topicsByAI, theirs.topicsByAI);
    out.lastHintDay = pick(base.lastHintDay, mine.lastHintDay, theirs.lastHintDay);

    std::unordered_set<Uuid> present;
    present.reserve(out.tabs.size());
    for (const SavedTab& tab : out.tabs) present.insert(tab.id);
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
