// The broken-link report of a spider run.

#include <gtest/gtest.h>

#include <string>

#include "spider.h"

TEST(Spider, ReportListsEachBrokenLinkOnceAndSkipsRobots)
{
  spider_cleanup();
  testing::internal::CaptureStderr();
  print_broken_links();
  nonexisting_url("http://h/robots.txt");
  print_broken_links();
  nonexisting_url("http://h/a");
  nonexisting_url("http://h/b");
  nonexisting_url("http://h/a");
  print_broken_links();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Found no broken links.\n\nFound no broken links.\n\n"
                 "Found 2 broken links.\n\nhttp://h/a\nhttp://h/b\n\n");
  spider_cleanup();
}
