#include <gtest/gtest.h>

#include "exits.h"

TEST(ExitStatus, SmallestNonZeroClassWinsWhateverTheOrder)
{
  exit_status_reset();
  EXPECT_EQ(get_exit_status(), 0);
  inform_exit_status(UNEXPECTED_STATUS);  // 8
  inform_exit_status(HOST_LOOKUP_FAILED); // 4
  inform_exit_status(UNEXPECTED_STATUS);
  EXPECT_EQ(get_exit_status(), 4);
  exit_status_reset();
}

TEST(ExitStatus, GenericClassReportsAsOne)
{
  exit_status_reset();
  inform_exit_status(WARC_WRITE_FAILED);
  EXPECT_EQ(get_exit_status(), 1);
  inform_exit_status(CERT_VERIFY_FAILED);
  EXPECT_EQ(get_exit_status(), 5);
  inform_exit_status(RETRIEVAL_OK);
  EXPECT_EQ(get_exit_status(), 5);
  exit_status_reset();
}

TEST(ExitStatus, EveryCodeHasItsClass)
{
  // code -> class, over the whole enumeration.
  const int expected[] = {4, 4, 4, 4, 4, 4, 9, 9, 9, 9, 9, 6, 6, 8, 8, 8, 9, 8, 4, 9,
                          8, 8, 8, 9, 3, 3, 3, 9, 9, 7, 7, 0, 9, 9, 8, 4, 8, 8, 9, 9,
                          4, 4, 9, 9, 8, 8, 9, 9, 9, 8, 6, 9, 3, 9, 5, 3, 9, 9, 9, 9};
  for (int code = 0; code <= WARC_TEMP_WRITE_FAILED; ++code)
    EXPECT_EQ(exit_status_class(static_cast<uerr_t>(code)), expected[code]) << "code " << code;
}
