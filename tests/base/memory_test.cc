#include "base/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace tovrin::base {
namespace {

// Keeps the compiler from dropping an allocation it can see is unused.
void use(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// glibc left to itself raises its mapping threshold to the size of the first mapped block
// freed: the next blocks of that size then come from a heap and stay there once freed.
TEST(AllocatorTest, LargeBlocksAreReturnedEachTimeTheyAreFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#endif
  TuneAllocator();
  struct Case {
    const char* name;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"one 1080p frame", 1920 * 1080 * 4},
      {"the same again", 1920 * 1080 * 4},
      {"a smaller one after it", 2 << 20},
      {"a megabyte", 1 << 20},
  };
  for (const Case& c : cases) {
    const std::size_t mappedBefore = mallinfo2().hblkhd;
    void* p = std::malloc(c.bytes);
    ASSERT_NE(p, nullptr) << c.name;
    std::memset(p, 1, c.bytes);
    use(p);
    EXPECT_GE(mallinfo2().hblkhd, mappedBefore + c.bytes) << c.name << ": not mapped on its own";
    std::free(p);
    EXPECT_EQ(mallinfo2().hblkhd, mappedBefore) << c.name << ": kept after it was freed";
  }
}

}  // namespace
}  // namespace tovrin::base
