#pragma once
// The library's cached vectors (one per tab, keyed by the tab id's upper-case UUID string, in ascending
// key order): reads like std::map<std::string, std::vector<float>>, and is copied on write so that a
// snapshot of the library costs a pointer.
//
// The entries lie in shards by the first three bytes of their key (4,096 for UUID keys), each shard in
// a SharedBox of its own, and the list of shards in one more. Copying the cache copies one pointer; a
// change to a shared cache copies the list of shards and the one shard of the changed key, not the whole
// cache: dropping one tab's vector from a library of 100,000 copies some 25 vectors, and adding the
// vectors of 1,000 new tabs copies about a fifth of the cache rather than all of it.
//
// The changing calls (operator[], insert_or_assign, emplace, emplace_hint, extract, insert, erase) copy
// what they change while it is shared. begin(), end() and find() on a non-const cache give iterators
// that change entries and may walk to any of them, so they copy every shared shard, as a change to the
// whole cache would; clear() just lets go. Code that only reads goes through a const cache, so that it
// copies nothing.
//
// Iterators are bidirectional. As with std::map, a change keeps iterators to other entries valid, except
// that erasing the last entry of a shard, or a copy made by a changing call, invalidates iterators into
// what was replaced.

#include <KobalindCore/Values/SharedBox.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kobalind {

class VectorCache {
  public:
    // The entries of one shard.
    using Map = std::map<std::string, std::vector<float>>;
    using key_type = Map::key_type;
    using mapped_type = Map::mapped_type;
    using value_type = Map::value_type;
    using size_type = Map::size_type;
    using node_type = Map::node_type;

  private:
    using Prefix = std::uint32_t; // the first three bytes of a key, shorter keys padded with zero bytes
    static constexpr Prefix endPrefix = 0x1000000;
    struct Shard {
        Prefix prefix;
        SharedBox<Map> entries; // never empty
    };
    struct Shards {
        std::vector<Shard> list; // by ascending prefix
        size_type size = 0;
    };

  public:
    template <bool Const> class Iterator {
        using MapPtr = std::conditional_t<Const, const Map*, Map*>;
        using MapIt = std::conditional_t<Const, Map::const_iterator, Map::iterator>;

      public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = VectorCache::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;

        Iterator() = default;
        template <bool C = Const, class = std::enable_if_t<C>>
        Iterator(const Iterator<false>& other)
            : shards_(other.shards_), prefix_(other.prefix_), map_(other.map_), it_(other.it_) {}

        reference operator*() const { return *it_; }
        pointer operator->() const { return &*it_; }
        Iterator& operator++() {
            if (++it_ == map_->end()) moveTo(shardAfter(prefix_), true);
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        Iterator& operator--() {
            if (prefix_ == endPrefix || it_ == map_->begin()) moveTo(shardBefore(prefix_), false);
            --it_;
            return *this;
        }
        Iterator operator--(int) {
            Iterator before = *this;
            --*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) {
            return a.prefix_ == b.prefix_ && (a.map_ == nullptr || a.it_ == b.it_);
        }

      private:
        friend class VectorCache;
        using ShardsPtr = const Shards*;
        Iterator(ShardsPtr shards, Prefix prefix, MapPtr map, MapIt it)
            : shards_(shards), prefix_(prefix), map_(map), it_(it) {}

        // Found by prefix, not kept as a position: a shard added meanwhile moves the positions.
        std::size_t shardAfter(Prefix prefix) const {
            const auto& list = shards_->list;
            return static_cast<std::size_t>(
                std::upper_bound(list.begin(), list.end(), prefix,
                                 [](Prefix p, const Shard& shard) { return p < shard.prefix; }) -
                list.begin());
        }
        std::size_t shardBefore(Prefix prefix) const {
            const auto& list = shards_->list;
            return static_cast<std::size_t>(
                       std::lower_bound(list.begin(), list.end(), prefix,
                                        [](const Shard& shard, Prefix p) { return shard.prefix < p; }) -
                       list.begin()) -
                   1;
        }
        // To the first entry (or, with first false, past the last) of shard i; past the end for none.
        void moveTo(std::size_t i, bool first) {
            if (i >= shards_->list.size()) {
                prefix_ = endPrefix;
                map_ = nullptr;
                it_ = MapIt();
                return;
            }
            const Shard& shard = shards_->list[i];
            prefix_ = shard.prefix;
            if constexpr (Const) map_ = &shard.entries.get();
            else map_ = const_cast<Map*>(&shard.entries.get()); // a mutable iterator's shards are this cache's own
            it_ = first ? map_->begin() : map_->end();
        }

        ShardsPtr shards_ = nullptr;
        Prefix prefix_ = endPrefix;
        MapPtr map_ = nullptr;
        MapIt it_{};
        template <bool> friend class Iterator;
    };
    using const_iterator = Iterator<true>;
    using iterator = Iterator<false>;

    VectorCache() = default;
    VectorCache(Map map);
    VectorCache(std::initializer_list<value_type> entries) : VectorCache(Map(entries)) {}

    size_type size() const { return box_.get().size; }
    bool empty() const { return size() == 0; }
    size_type count(const std::string& key) const { return find(key) == end() ? 0 : 1; }
    bool contains(const std::string& key) const { return count(key) != 0; }
    const_iterator find(const std::string& key) const;
    const mapped_type& at(const std::string& key) const;
    const_iterator lower_bound(const std::string& key) const;
    const_iterator upper_bound(const std::string& key) const;
    const_iterator begin() const;
    const_iterator end() const { return const_iterator(&box_.get(), endPrefix, nullptr, {}); }

    iterator begin();
    iterator end() { return iterator(&ownAll(), endPrefix, nullptr, {}); }
    iterator find(const std::string& key);

    mapped_type& operator[](const std::string& key) { return (*this)[std::string(key)]; }
    mapped_type& operator[](std::string&& key);
    template <class V> std::pair<const_iterator, bool> insert_or_assign(std::string key, V&& vector) {
        Edit edit = editShard(key);
        auto [it, added] = edit.map.insert_or_assign(std::move(key), std::forward<V>(vector));
        return {edit.done(it, added), added};
    }
    // The hint counts only when it points into the shard the key goes to, and that shard is not shared.
    template <class V> const_iterator emplace_hint(const_iterator hint, std::string key, V&& vector) {
        Edit edit = editShard(key);
        const std::size_t before = edit.map.size();
        const auto it = hint.map_ == &edit.map ? edit.map.emplace_hint(hint.it_, std::move(key), std::forward<V>(vector))
                                               : edit.map.emplace(std::move(key), std::forward<V>(vector)).first;
        return edit.done(it, edit.map.size() != before);
    }
    template <class V> std::pair<const_iterator, bool> emplace(std::string key, V&& vector) {
        Edit edit = editShard(key);
        auto [it, added] = edit.map.emplace(std::move(key), std::forward<V>(vector));
        return {edit.done(it, added), added};
    }
    // Takes an entry out (copying its shared shard first) and puts one back.
    node_type extract(const std::string& key);
    void insert(node_type&& node);
    size_type erase(const std::string& key);
    // `pos` may point into the cache as it was before the copy a shared cache gets here.
    const_iterator erase(const_iterator pos);
    void clear() { box_ = SharedBox<Shards>(); }

    // Whether both hold the very same cache (not merely an equal one).
    bool sameAs(const VectorCache& other) const { return box_.sameAs(other.box_); }

    friend bool operator==(const VectorCache& a, const VectorCache& b);

  private:
    static Prefix prefixOf(std::string_view key);
    // The position of the shard for `prefix` in the list, or where it would go.
    static std::size_t shardIndex(const Shards& shards, Prefix prefix);

    // A change to the shard of one key, made this cache's own (and added when missing); done() counts
    // an added entry and gives the iterator to it.
    struct Edit {
        Shards& shards;
        Prefix prefix;
        Map& map;
        const_iterator done(Map::iterator it, bool added) {
            if (added) ++shards.size;
            return const_iterator(&shards, prefix, &map, Map::const_iterator(it));
        }
    };
    Edit editShard(std::string_view key);
    // After an entry left the shard at `index`: counts it, and drops the shard when it is empty.
    void removed(Shards& shards, std::size_t index);
    // Every shard made this cache's own (for iterators that change entries).
    Shards& ownAll();

    SharedBox<Shards> box_;
};

} // namespace kobalind
