// The downloaded-file registries.

#include <gtest/gtest.h>

#include <cstdlib>

#include "convert.h"

TEST(Registries, IndexVariantsShareAFile)
{
  // The registries are shared by the whole process, so entries of earlier tests are dropped first.
  convert_cleanup();
  register_download("http://h/dir/", "h/dir/index.html");
  register_download("http://h/dir/index.html", "h/dir/index.html");
  EXPECT_STREQ(registered_file_of_url("http://h/dir/"), "h/dir/index.html");
  EXPECT_STREQ(registered_file_of_url("http://h/dir/index.html"), "h/dir/index.html");
  // Both URLs lead to the file, but the way back gives the one registered first.
  EXPECT_STREQ(registered_url_of_file("h/dir/index.html"), "http://h/dir/");

  // A different URL takes the file over: the old mappings go.
  register_download("http://h/other", "h/dir/index.html");
  EXPECT_EQ(registered_file_of_url("http://h/dir/"), nullptr);
  EXPECT_STREQ(registered_url_of_file("h/dir/index.html"), "http://h/other");
}

TEST(Registries, RedirectionsDeletionAndModes)
{
  convert_cleanup();
  register_download("http://h/final", "final");
  register_redirection("http://h/start", "http://h/final");
  // The lookup follows the redirection to the final URL and then to its file.
  EXPECT_STREQ(registered_file_of_url("http://h/start"), "final");
  register_html("http://h/final", "final");
  register_delete_file("final");
  EXPECT_EQ(registered_file_of_url("http://h/final"), nullptr);
  // The redirection still points at the final URL, which no longer has a file. The HTML set is
  // separate and keeps the name.
  EXPECT_EQ(registered_file_of_url("http://h/start"), nullptr);
  EXPECT_TRUE(downloaded_html_p("final"));

  EXPECT_EQ(downloaded_file(DL_QUERY, "f"), DL_NOT_RECORDED);
  EXPECT_EQ(downloaded_file(DL_EXTENSION_ADDED, "f"), DL_NOT_RECORDED);
  // The first recorded mode stays: DL_QUERY records nothing, DL_EXTENSION_ADDED is stored, and the
  // later DL_PLAIN returns it without replacing it.
  EXPECT_EQ(downloaded_file(DL_PLAIN, "f"), DL_EXTENSION_ADDED);
  EXPECT_EQ(downloaded_file(DL_QUERY, "f"), DL_EXTENSION_ADDED);
}

TEST(Registries, DocumentSetsListedInNameOrder)
{
  convert_cleanup();
  register_html("http://h/b", "h/b.html");
  register_css("http://h/s", "h/s.css");
  register_html("http://h/a", "h/a.html");
  register_html("http://h/a", "h/a.html");
  // h/a.html was registered after h/b.html and twice, yet it comes first and once.
  EXPECT_EQ(downloaded_html_files(), (std::vector<std::string>{"h/a.html", "h/b.html"}));
  EXPECT_EQ(downloaded_css_files(), (std::vector<std::string>{"h/s.css"}));
  convert_cleanup();
  EXPECT_TRUE(downloaded_html_files().empty());
}

TEST(Registries, HtmlQuote)
{
  // The space is quoted too, as a numeric reference.
  EXPECT_EQ(html_quote("a&b <c> \"d\""), "a&amp;b&#32;&lt;c&gt;&#32;&quot;d&quot;");
}

TEST(Registries, RedirectionToAnUnregisteredUrlIsSkipped)
{
  convert_cleanup();
  register_redirection("http://h/start", "http://h/never-saved");
  // A redirection whose target has no file gives null, not the target's URL.
  EXPECT_EQ(registered_file_of_url("http://h/start"), nullptr);
}
