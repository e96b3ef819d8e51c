/*
 * Names the sidebar entry the library window lists. Selections are made through the static
 * factories, and they are compared and hashed so that an id stored with a kind that carries none
 * never counts.
 */
#pragma once

#include <KobalindCore/Values/Models.h>

#include <cstddef>

namespace kobalind::app {

// What the library window's sidebar lists.
struct SidebarSelection {
    enum class Kind { all, topic, window, reminders, notes, hints }; // declared order matters for hashing
    Kind kind = Kind::all;
    Uuid id{}; // only for topic and window

    static SidebarSelection all() { return {Kind::all, {}}; }
    static SidebarSelection topic(Uuid id) { return {Kind::topic, id}; }
    static SidebarSelection window(Uuid id) { return {Kind::window, id}; }
    static SidebarSelection reminders() { return {Kind::reminders, {}}; }
    static SidebarSelection notes() { return {Kind::notes, {}}; }
    static SidebarSelection hints() { return {Kind::hints, {}}; }

    // Only topic and window carry an id. For any other kind, the id is ignored by both equality
    // and hashing.
    bool carriesId() const { return kind == Kind::topic || kind == Kind::window; }
    friend bool operator==(const SidebarSelection& a, const SidebarSelection& b) {
        // For example, topic(a) and topic(b) differ, but reminders() equals a reminders selection
        // with any stray id.
        return a.kind == b.kind && (!a.carriesId() || a.id == b.id);
    }
};
// Defined beside the type; equal selections give equal hashes, because the id is mixed in only
// when carriesId().
std::size_t hashValue(const SidebarSelection& selection) noexcept;

} // namespace kobalind::app
