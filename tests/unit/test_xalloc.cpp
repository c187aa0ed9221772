#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "xalloc.h"

// Allocation never fails visibly: the program names itself and stops with 1.
TEST(XallocDeathTest, ExhaustionPrintsMemoryExhaustedAndExitsOne)
{
  EXPECT_EXIT(xmalloc(SIZE_MAX / 2), ::testing::ExitedWithCode(1), "kivo: memory exhausted\n$");
  EXPECT_EXIT(xrealloc(nullptr, SIZE_MAX / 2), ::testing::ExitedWithCode(1), "kivo: memory exhausted\n$");
#ifndef __SANITIZE_ADDRESS__
  // C++ containers take the same exit through the new-handler (AddressSanitizer
  // replaces operator new and reports instead of calling it).
  EXPECT_EXIT(
      {
        volatile std::size_t huge = SIZE_MAX / 4;
        char *p = new char[huge];
        p[0] = 1;
      },
      ::testing::ExitedWithCode(1), "kivo: memory exhausted\n$");
#endif
}

TEST(Xalloc, ReallocToZeroFreesAndZeroRequestsNeedNoMemory)
{
  void *p = xmalloc(16);
  EXPECT_EQ(xrealloc(p, 0), nullptr);
  char *s = xstrdup("");
  EXPECT_STREQ(s, "");
  free(s);
}
