#pragma once
// The library's cached vectors (one per tab, keyed by the tab id's upper-case UUID string, in ascending
// key order): reads like std::map<std::string, std::vector<float>>, held in a SharedBox, so a snapshot of
// the library shares the whole cache and a change copies it only while someone else holds it.
//
// The changing calls (operator[], insert_or_assign, emplace_hint, erase, and begin, end and find on a
// non-const cache) copy a shared cache first; clear() just lets go. Code that only reads goes through a
// const cache, so that it copies nothing.

#include <KobalindCore/Values/SharedBox.h>

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kobalind {

class VectorCache {
  public:
    using Map = std::map<std::string, std::vector<float>>;
    using key_type = Map::key_type;
    using mapped_type = Map::mapped_type;
    using value_type = Map::value_type;
    using size_type = Map::size_type;
    using const_iterator = Map::const_iterator;
    using iterator = Map::iterator;
    using node_type = Map::node_type;

    VectorCache() = default;
    VectorCache(Map map) : box_(SharedBox<Map>::make(std::move(map))) {}
    VectorCache(std::initializer_list<value_type> entries) : VectorCache(Map(entries)) {}

    const Map& map() const { return box_.get(); }
    size_type size() const { return map().size(); }
    bool empty() const { return map().empty(); }
    size_type count(const std::string& key) const { return map().count(key); }
    bool contains(const std::string& key) const { return map().contains(key); }
    const_iterator find(const std::string& key) const { return map().find(key); }
    const mapped_type& at(const std::string& key) const { return map().at(key); }
    const_iterator lower_bound(const std::string& key) const { return map().lower_bound(key); }
    const_iterator upper_bound(const std::string& key) const { return map().upper_bound(key); }
    const_iterator begin() const { return map().begin(); }
    const_iterator end() const { return map().end(); }

    // Changing through iterators: these copy a shared cache first, like the other changing calls.
    iterator begin() { return box_.edit().begin(); }
    iterator end() { return box_.edit().end(); }
    iterator find(const std::string& key) { return box_.edit().find(key); }

    mapped_type& operator[](const std::string& key) { return box_.edit()[key]; }
    mapped_type& operator[](std::string&& key) { return box_.edit()[std::move(key)]; }
    template <class V> std::pair<const_iterator, bool> insert_or_assign(std::string key, V&& vector) {
        return box_.edit().insert_or_assign(std::move(key), std::forward<V>(vector));
    }
    // The hint counts only while the cache is not shared (it points into the shared one otherwise).
    template <class V> const_iterator emplace_hint(const_iterator hint, std::string key, V&& vector) {
        if (!box_.identity() || box_.isShared()) return box_.edit().emplace(std::move(key), std::forward<V>(vector)).first;
        return box_.edit().emplace_hint(hint, std::move(key), std::forward<V>(vector));
    }
    template <class V> std::pair<iterator, bool> emplace(std::string key, V&& vector) {
        return box_.edit().emplace(std::move(key), std::forward<V>(vector));
    }
    // Takes an entry out (copying a shared cache first) and puts one back.
    node_type extract(const std::string& key) {
        if (!contains(key)) return {};
        return box_.edit().extract(key);
    }
    void insert(node_type&& node) { box_.edit().insert(std::move(node)); }
    size_type erase(const std::string& key) {
        if (!contains(key)) return 0;
        return box_.edit().erase(key);
    }
    // `pos` may point into the cache as it was before the copy a shared cache gets here.
    iterator erase(const_iterator pos) {
        if (box_.isShared()) {
            const std::string key = pos->first;
            Map& own = box_.edit();
            return own.erase(own.find(key));
        }
        return box_.edit().erase(pos);
    }
    void clear() { box_ = SharedBox<Map>(); }

    // Whether both hold the very same cache (not merely an equal one).
    bool sameAs(const VectorCache& other) const { return box_.sameAs(other.box_); }

    friend bool operator==(const VectorCache& a, const VectorCache& b) {
        return a.box_.sameAs(b.box_) || a.map() == b.map();
    }

  private:
    SharedBox<Map> box_;
};

} // namespace kobalind
