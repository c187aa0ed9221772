// Run driver helpers.

#include <gtest/gtest.h>

#include "main.h"

TEST(RunDriver, SecsToHumanTime)
{
  EXPECT_STREQ(secs_to_human_time(0.5), "0.5s");
  EXPECT_STREQ(secs_to_human_time(9.949), "9.9s");
  // 59.6 rounds to 60 seconds, which must carry into the minutes rather than show as "60s". Only
  // times below ten seconds keep a decimal.
  EXPECT_STREQ(secs_to_human_time(59.6), "1m 0s");
  EXPECT_STREQ(secs_to_human_time(3661), "1h 1m 1s");
  EXPECT_STREQ(secs_to_human_time(90061), "1d 1h 1m 1s");
}
