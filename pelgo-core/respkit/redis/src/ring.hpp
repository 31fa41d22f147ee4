// A FIFO queue in one growing circular buffer. Unlike std::deque it frees nothing while items
// pass through, so a queue that every request crosses costs no allocation in steady state.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace redis {

// Items occupy size_ slots of buf_ from head_ on, wrapping past the end; the other slots are raw
// memory, so items are built with placement new and destroyed by hand, and T needs no default
// constructor. front and pop_front need a non-empty ring, and at needs an index below size().
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(Ring&& o) noexcept
      : buf_(std::exchange(o.buf_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  Ring& operator=(Ring&& o) noexcept {
    if (this != &o) {
      // Takes the old items and buffer and frees them at the end of this block.
      Ring dying(std::move(*this));
      buf_ = std::exchange(o.buf_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      head_ = std::exchange(o.head_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    clear();
    ::operator delete(buf_, std::align_val_t(alignof(T)));
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  T& front() { return buf_[head_]; }
  // The i-th from the front.
  T& at(size_t i) { return buf_[index(i)]; }
  const T& front() const { return buf_[head_]; }

  void push_back(T&& v) {
    // Must come first: in a full ring index(size_) is the slot of the front item.
    if (size_ == cap_) grow();
    ::new (static_cast<void*>(buf_ + index(size_))) T(std::move(v));
    ++size_;
  }

  void pop_front() {
    buf_[head_].~T();
    head_ = index(1);
    --size_;
    // An emptied ring starts over at slot 0, so a short queue keeps to the same few slots.
    if (size_ == 0) head_ = 0;
  }

  void clear() {
    while (size_ > 0) pop_front();
  }

 private:
  size_t index(size_t i) const {
    // head_ is below cap_, so for i up to cap_ one subtraction is enough: capacity 16, head 14 and
    // i = 3 give slot 1.
    size_t j = head_ + i;
    return j >= cap_ ? j - cap_ : j;
  }

  void grow() {
    size_t cap = cap_ == 0 ? 16 : cap_ * 2;
    T* fresh = static_cast<T*>(::operator new(cap * sizeof(T), std::align_val_t(alignof(T))));
    for (size_t i = 0; i < size_; ++i) {
      // index still needs the old head_ and cap_, so both change only after the loop. Items land
      // in queue order from slot 0.
      T& old = buf_[index(i)];
      ::new (static_cast<void*>(fresh + i)) T(std::move(old));
      old.~T();
    }
    ::operator delete(buf_, std::align_val_t(alignof(T)));
    buf_ = fresh;
    cap_ = cap;
    head_ = 0;
  }

  T* buf_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace redis
