#pragma once
// A value held by reference count and copied on write: copying a box copies a pointer, and the first
// change through a box whose value others hold too gives that box a copy of its own. The library's big
// parts (tabs, cached vectors) are held this way, so that a snapshot of the library for the writer
// thread or a background check costs pointers, not texts, and an edit copies only what it changes.
//
// Threads: boxes sharing one value may be read, copied and destroyed on several threads at once. A
// box itself is not guarded: changing it (edit(), assignment) races with any other use of that same box,
// as for any value. edit() changes the value in place only when this box is its one holder; the count is
// read with acquire order, so whatever another holder did with the value happens before that change.

#include <KobalindCore/System/Assert.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace kobalind {

template <class T> class SharedBox {
  public:
    // An empty box reads as a default-constructed T and gets a value of its own at the first edit().
    SharedBox() = default;
    template <class... Args> static SharedBox make(Args&&... args) {
        SharedBox box;
        box.node_ = new Node(std::forward<Args>(args)...);
        return box;
    }
    SharedBox(const SharedBox& other) noexcept : node_(other.node_) {
        if (node_) {
            [[maybe_unused]] const auto before = node_->refs.fetch_add(1, std::memory_order_relaxed);
            KOBALIND_ASSERT(before > 0, "SharedBox: copied from a box whose value was already released");
        }
    }
    SharedBox(SharedBox&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    SharedBox& operator=(const SharedBox& other) noexcept {
        SharedBox copy(other);
        swap(copy);
        return *this;
    }
    SharedBox& operator=(SharedBox&& other) noexcept {
        SharedBox moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~SharedBox() { release(); }

    void swap(SharedBox& other) noexcept { std::swap(node_, other.node_); }

    const T& get() const { return node_ ? node_->value : empty(); }
    // The value for changing: copied first when another box holds it too.
    T& edit() {
        if (!node_) {
            node_ = new Node();
        } else if (node_->refs.load(std::memory_order_acquire) != 1) {
            Node* copy = new Node(std::as_const(node_->value));
            release();
            node_ = copy;
        }
        KOBALIND_ASSERT(node_->refs.load(std::memory_order_acquire) == 1,
                        "SharedBox: edit() hands out a value another box still holds");
        return node_->value;
    }
    // Whether another box holds this value too, so that edit() would copy it first.
    bool isShared() const noexcept { return node_ && node_->refs.load(std::memory_order_acquire) != 1; }
    // Whether both boxes hold the very same value (not merely equal ones).
    bool sameAs(const SharedBox& other) const noexcept { return node_ == other.node_; }
    // Stands for the value held while any box holds it; null for an empty box.
    const void* identity() const noexcept { return node_; }

  private:
    struct Node {
        template <class... Args> explicit Node(Args&&... args) : value(std::forward<Args>(args)...) {}
        std::atomic<std::uint32_t> refs{1};
        T value;
    };
    static const T& empty() {
        static const T value{};
        return value;
    }
    void release() noexcept {
        if (!node_) return;
        const auto before = node_->refs.fetch_sub(1, std::memory_order_acq_rel);
        KOBALIND_ASSERT(before > 0, "SharedBox: a value released more often than it was held");
        if (before == 1) delete node_;
        node_ = nullptr;
    }

    Node* node_ = nullptr;
};

} // namespace kobalind
