/*
 * Holds string-keyed vectors as an ordered list of shards, one per distinct three-byte key prefix,
 * each shard its own sorted map in a SharedBox, with the total entry count kept beside the list.
 * Lookups binary-search the shard list by prefix and then search that shard's map; iterators carry
 * the shard list, the current prefix and map, so they can step from one shard into the next. Const
 * reads go through get(), while every change first takes edit() on the list and on the shards it
 * touches. Shards are kept sorted by prefix, and the removal paths drop any shard they leave
 * empty.
 */
#include <KobalindCore/Values/VectorCache.h>

#include <stdexcept>

namespace kobalind {

// Because prefixOf never decreases as keys grow in string order, each prefix's keys form one
// contiguous run at the front of the sorted map, so cutting runs from the front yields shards
// already in order.
VectorCache::VectorCache(Map map) {
    if (map.empty()) return;
    Shards& shards = box_.edit();
    shards.size = map.size();
    while (!map.empty()) {
        // Moved shard by shard: the nodes themselves go over, nothing is copied.
        const Prefix prefix = prefixOf(map.begin()->first);
        Map part;
        while (!map.empty() && prefixOf(map.begin()->first) == prefix) part.insert(map.extract(map.begin()));
        shards.list.push_back({prefix, SharedBox<Map>::make(std::move(part))});
    }
}

// Missing bytes count as 0: "ab" gives 0x616200, the same as "ab\0x", so both land in one shard.
VectorCache::Prefix VectorCache::prefixOf(std::string_view key) {
    // Bytes compare as unsigned char in std::string, so the prefixes of ordered keys are ordered too.
    const auto byte = [&](std::size_t i) { return i < key.size() ? static_cast<unsigned char>(key[i]) : 0u; };
    return (Prefix{byte(0)} << 16) | (Prefix{byte(1)} << 8) | byte(2);
}

// Returns the position of the first shard whose prefix is not below `prefix`, which is also where
// a new shard for it must be inserted.
std::size_t VectorCache::shardIndex(const Shards& shards, Prefix prefix) {
    return static_cast<std::size_t>(
        std::lower_bound(shards.list.begin(), shards.list.end(), prefix,
                         [](const Shard& shard, Prefix p) { return shard.prefix < p; }) -
        shards.list.begin());
}

VectorCache::const_iterator VectorCache::find(const std::string& key) const {
    const Shards& shards = box_.get();
    const Prefix prefix = prefixOf(key);
    const std::size_t i = shardIndex(shards, prefix);
    if (i == shards.list.size() || shards.list[i].prefix != prefix) return end();
    const Map& map = shards.list[i].entries.get();
    const auto it = map.find(key);
    return it == map.end() ? end() : const_iterator(&shards, prefix, &map, it);
}

const VectorCache::mapped_type& VectorCache::at(const std::string& key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("VectorCache::at: no vector for " + key);
    return it->second;
}

// When every key of the matching shard is below `key`, the answer is the first entry of the next
// shard. That entry exists because no removal leaves an empty shard behind.
VectorCache::const_iterator VectorCache::lower_bound(const std::string& key) const {
    const Shards& shards = box_.get();
    const Prefix prefix = prefixOf(key);
    std::size_t i = shardIndex(shards, prefix);
    if (i < shards.list.size() && shards.list[i].prefix == prefix) {
        const Map& map = shards.list[i].entries.get();
        const auto it = map.lower_bound(key);
        if (it != map.end()) return const_iterator(&shards, prefix, &map, it);
        ++i;
    }
    if (i == shards.list.size()) return end();
    const Map& map = shards.list[i].entries.get();
    return const_iterator(&shards, shards.list[i].prefix, &map, map.begin());
}

VectorCache::const_iterator VectorCache::upper_bound(const std::string& key) const {
    auto it = lower_bound(key);
    if (it != end() && it->first == key) ++it;
    return it;
}

VectorCache::const_iterator VectorCache::begin() const {
    const Shards& shards = box_.get();
    if (shards.list.empty()) return end();
    const Map& map = shards.list.front().entries.get();
    return const_iterator(&shards, shards.list.front().prefix, &map, map.begin());
}

// A mutable iterator can step into any shard, so every shard is made editable before one is handed
// out.
VectorCache::Shards& VectorCache::ownAll() {
    Shards& shards = box_.edit();
    for (Shard& shard : shards.list) shard.entries.edit();
    return shards;
}

VectorCache::iterator VectorCache::begin() {
    Shards& shards = ownAll();
    if (shards.list.empty()) return end();
    Map& map = shards.list.front().entries.edit();
    return iterator(&shards, shards.list.front().prefix, &map, map.begin());
}

VectorCache::iterator VectorCache::find(const std::string& key) {
    Shards& shards = ownAll();
    const Prefix prefix = prefixOf(key);
    const std::size_t i = shardIndex(shards, prefix);
    if (i == shards.list.size() || shards.list[i].prefix != prefix) return end();
    Map& map = shards.list[i].entries.edit();
    const auto it = map.find(key);
    return it == map.end() ? end() : iterator(&shards, prefix, &map, it);
}

// A missing shard is inserted empty at its sorted slot, so index i then names it; callers must add
// a key to it.
VectorCache::Edit VectorCache::editShard(std::string_view key) {
    Shards& shards = box_.edit();
    const Prefix prefix = prefixOf(key);
    const std::size_t i = shardIndex(shards, prefix);
    if (i == shards.list.size() || shards.list[i].prefix != prefix)
        shards.list.insert(shards.list.begin() + static_cast<std::ptrdiff_t>(i), Shard{prefix, SharedBox<Map>::make()});
    return Edit{shards, prefix, shards.list[i].entries.edit()};
}

// Dropping the shard once it is empty keeps begin and lower_bound from landing on a shard with no
// entries.
void VectorCache::removed(Shards& shards, std::size_t index) {
    --shards.size;
    if (shards.list[index].entries.get().empty()) shards.list.erase(shards.list.begin() + static_cast<std::ptrdiff_t>(index));
}

// A grown map size is the only sign that operator[] added a key rather than found one.
VectorCache::mapped_type& VectorCache::operator[](std::string&& key) {
    Edit edit = editShard(key);
    const std::size_t before = edit.map.size();
    mapped_type& vector = edit.map[std::move(key)];
    if (edit.map.size() != before) ++edit.shards.size;
    return vector;
}

// Checking first means a missing key neither edits the box nor creates a shard.
VectorCache::node_type VectorCache::extract(const std::string& key) {
    if (!contains(key)) return {};
    Shards& shards = box_.edit();
    const std::size_t i = shardIndex(shards, prefixOf(key));
    node_type node = shards.list[i].entries.edit().extract(key);
    removed(shards, i);
    return node;
}

void VectorCache::insert(node_type&& node) {
    if (node.empty()) return;
    Edit edit = editShard(node.key());
    const bool added = edit.map.insert(std::move(node)).inserted;
    if (added) ++edit.shards.size;
}

VectorCache::size_type VectorCache::erase(const std::string& key) {
    if (!contains(key)) return 0;
    Shards& shards = box_.edit();
    const std::size_t i = shardIndex(shards, prefixOf(key));
    shards.list[i].entries.edit().erase(key);
    removed(shards, i);
    return 1;
}

// The following key, if any, is the first one not below the erased key.
VectorCache::const_iterator VectorCache::erase(const_iterator pos) {
    // Found again by key: `pos` may point into a shard that the edit below copies.
    const std::string key = pos->first;
    erase(key);
    return lower_bound(key);
}

// Once the sizes match, `j` cannot run past `b.end()` while `i` is still inside `a`.
bool operator==(const VectorCache& a, const VectorCache& b) {
    if (a.sameAs(b)) return true;
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (*i != *j) return false;
    return true;
}

} // namespace kobalind
