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

// Blocks of one size for objects of type `Tag`, kept per thread up to `KEEP`. A block freed
// on another thread simply joins that thread's list.
template <class Tag, size_t KEEP = 1024>
class BlockPool {
 public:
  static void* allocate(size_t n) {
    if (RECYCLE && n == sizeof(Tag) && !dead()) {
      Slots& s = slots();
      if (s.count > 0) return s.items[--s.count];
    }
    return ::operator new(n);
  }

  static void deallocate(void* p, size_t n) {
    if (RECYCLE && n == sizeof(Tag) && !dead()) {
      Slots& s = slots();
      if (s.count < KEEP) {
        s.items[s.count++] = p;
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
      dead() = true;
      while (count > 0) ::operator delete(items[--count]);
    }
  };
  static Slots& slots() {
    thread_local Slots s;
    return s;
  }
  // Set once the thread's list is gone (objects freed later by thread-exit code bypass it).
  static bool& dead() {
    thread_local bool d = false;
    return d;
  }
};

// Request byte buffers: taken empty with their earlier capacity, given back after the bytes
// were copied on.
class BufferPool {
 public:
  static std::string take() {
    if (dead()) return {};
    Slots& s = slots();
    if (s.count == 0) return {};
    return std::move(s.items[--s.count]);
  }

  static void give_back(std::string&& b) {
    if (!RECYCLE || b.capacity() <= SMALL || b.capacity() > LARGE || dead()) return;
    Slots& s = slots();
    if (s.count == KEEP) return;
    b.clear();
    s.items[s.count++] = std::move(b);
  }

 private:
  // Enough for a full window of senders that encode before the driver takes any.
  static constexpr size_t KEEP = 1024;
  static constexpr size_t SMALL = 15;  // fits in the string itself: nothing to keep
  static constexpr size_t LARGE = 512;
  struct Slots {
    std::string items[KEEP];
    size_t count = 0;
    ~Slots() { dead() = true; }
  };
  static Slots& slots() {
    thread_local Slots s;
    return s;
  }
  static bool& dead() {
    thread_local bool d = false;
    return d;
  }
};

}  // namespace redis::aio::detail
