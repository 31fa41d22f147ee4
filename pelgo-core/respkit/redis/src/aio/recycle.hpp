// Per-thread reuse of the small blocks that every request allocates and frees (reply slots,
// request buffers). With hundreds of requests in flight the allocator's own per-thread cache
// overflows and each block costs a trip through its slow path.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace redis::aio::detail {

// Under the address sanitizer blocks are not reused, so it still sees every use after free.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool RECYCLE = false;
#else
inline constexpr bool RECYCLE = true;
#endif

// A pool's per-thread slots behind one trivially destructible thread-local (no guard, no
// destructor to register), so a block costs one thread-local lookup: in a dlopen'd module each
// lookup is a call into the dynamic linker. The slots live on the heap, made on the thread's first
// use; a second thread-local, touched only then, releases them when the thread ends.
template <class Slots>
class ThreadSlots {
 public:
  // The thread's slots; null once they are gone (objects freed later by thread-exit code).
  static Slots* get() {
    State& s = state();
    if (s.slots) [[likely]]
      return s.slots;
    if (s.dead) return nullptr;
    return make(s);
  }

 private:
  struct State {
    Slots* slots = nullptr;
    bool dead = false;
  };
  struct Owner {
    ~Owner() {
      State& s = state();
      s.dead = true;
      delete s.slots;
      s.slots = nullptr;
    }
  };
  static State& state() {
    static constinit thread_local State s;
    return s;
  }
  [[gnu::noinline]] static Slots* make(State& s) {
    static thread_local Owner owner;
    (void)owner;
    s.slots = new Slots();
    return s.slots;
  }
};

// Blocks of one size for objects of type `Tag`, kept per thread up to `KEEP`. A block freed
// on another thread simply joins that thread's list.
template <class Tag, size_t KEEP = 1024>
class BlockPool {
 public:
  static void* allocate(size_t n) {
    if (RECYCLE && n == sizeof(Tag)) {
      Slots* s = ThreadSlots<Slots>::get();
      if (s && s->count > 0) return s->items[--s->count];
    }
    return ::operator new(n);
  }

  static void deallocate(void* p, size_t n) {
    if (RECYCLE && n == sizeof(Tag)) {
      Slots* s = ThreadSlots<Slots>::get();
      if (s && s->count < KEEP) {
        s->items[s->count++] = p;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  struct Slots {
    void* items[KEEP];
    size_t count = 0;
    ~Slots() {
      while (count > 0) ::operator delete(items[--count]);
    }
  };
};

// Request byte buffers: taken empty with their earlier capacity, given back after the bytes
// were copied on.
class BufferPool {
 public:
  static std::string take() {
    if (!RECYCLE) return {};
    Slots* s = ThreadSlots<Slots>::get();
    if (!s || s->count == 0) return {};
    return std::move(s->items[--s->count]);
  }

  static void give_back(std::string&& b) {
    if (!RECYCLE || b.capacity() <= SMALL || b.capacity() > LARGE) return;
    Slots* s = ThreadSlots<Slots>::get();
    if (!s || s->count == KEEP) return;
    b.clear();
    s->items[s->count++] = std::move(b);
  }

 private:
  // Enough for a full window of senders that encode before the driver takes any.
  static constexpr size_t KEEP = 1024;
  static constexpr size_t SMALL = 15;  // fits in the string itself: nothing to keep
  static constexpr size_t LARGE = 512;
  struct Slots {
    std::string items[KEEP];
    size_t count = 0;
  };
};

}  // namespace redis::aio::detail
