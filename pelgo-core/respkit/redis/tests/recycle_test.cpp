#include "aio/recycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace redis::aio::detail {
namespace {

struct Block {
  char bytes[40];
};

using Pool = BlockPool<Block, 4>;

TEST(BlockPool, ReusesBlocksOnTheirThreadUpToItsLimit) {
  if (!RECYCLE) GTEST_SKIP() << "blocks are not reused under the address sanitizer";
  std::vector<void*> blocks;
  for (int i = 0; i < 6; ++i) blocks.push_back(Pool::allocate(sizeof(Block)));
  for (void* p : blocks) Pool::deallocate(p, sizeof(Block));
  // The first four freed are kept (the rest went back to the heap); they come back newest first.
  for (int i = 3; i >= 0; --i) EXPECT_EQ(Pool::allocate(sizeof(Block)), blocks[i]);
  for (int i = 0; i < 4; ++i) Pool::deallocate(blocks[i], sizeof(Block));
  // Other sizes never join the list, also when it has room.
  void* held = Pool::allocate(sizeof(Block));
  EXPECT_EQ(held, blocks[3]);
  void* other = Pool::allocate(sizeof(Block) + 8);
  Pool::deallocate(other, sizeof(Block) + 8);
  EXPECT_EQ(Pool::allocate(sizeof(Block)), blocks[2]);
  Pool::deallocate(blocks[2], sizeof(Block));
  Pool::deallocate(held, sizeof(Block));
}

struct ExitBlock {
  char bytes[56];
};
using ExitPool = BlockPool<ExitBlock, 4>;

// Frees a block when its thread ends, after the pool's own thread state is gone.
struct FreesAtThreadExit {
  void* block = nullptr;
  ~FreesAtThreadExit() {
    if (block) ExitPool::deallocate(block, sizeof(ExitBlock));
  }
};

TEST(BlockPool, BlocksFreedByThreadExitCodeAndOnOtherThreads) {
  void* from_worker = nullptr;
  std::thread worker([&] {
    // Made before the pool's first use on this thread, so destroyed after the pool's state.
    static thread_local FreesAtThreadExit late;
    late.block = ExitPool::allocate(sizeof(ExitBlock));
    from_worker = ExitPool::allocate(sizeof(ExitBlock));
    void* p = ExitPool::allocate(sizeof(ExitBlock));
    ExitPool::deallocate(p, sizeof(ExitBlock));
  });
  worker.join();
  // A block made on one thread and freed on another joins the freeing thread's list.
  ExitPool::deallocate(from_worker, sizeof(ExitBlock));
  void* again = ExitPool::allocate(sizeof(ExitBlock));
  if (RECYCLE) {
    EXPECT_EQ(again, from_worker);
  }
  ExitPool::deallocate(again, sizeof(ExitBlock));
}

TEST(BufferPool, KeepsMidSizedBuffersWithTheirCapacity) {
  if (!RECYCLE) GTEST_SKIP() << "buffers are not kept under the address sanitizer";
  const size_t inline_capacity = std::string().capacity();
  while (BufferPool::take().capacity() != inline_capacity) {
  }
  std::string mid(200, 'x');
  const size_t capacity = mid.capacity();
  BufferPool::give_back(std::move(mid));
  std::string again = BufferPool::take();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.capacity(), capacity);
  // Too small to be worth keeping, or too large to hold on to.
  BufferPool::give_back(std::string(4, 'x'));
  BufferPool::give_back(std::string(4096, 'x'));
  EXPECT_EQ(BufferPool::take().capacity(), inline_capacity);
  // A thread's buffers stay on that thread.
  BufferPool::give_back(std::move(again));
  size_t seen_elsewhere = 1;
  std::thread([&] { seen_elsewhere = BufferPool::take().capacity(); }).join();
  EXPECT_EQ(seen_elsewhere, inline_capacity);
  EXPECT_EQ(BufferPool::take().capacity(), capacity);
}

}  // namespace
}  // namespace redis::aio::detail
