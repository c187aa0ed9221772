// The broken-link list of a recursive spider run.

#include "spider.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "log.h"
#include "res.h"
#include "url.h"
#include "utils.h"

namespace {

// Insertion order is kept so that the report lists links as they were found.
std::unordered_set<std::string> nonexisting_urls_set;
std::vector<std::string> nonexisting_urls_order;

} // namespace

void nonexisting_url(const char *url)
{
  // A missing robots.txt is normal, not a broken link.
  if (is_robots_txt_url(url))
    return;
  if (nonexisting_urls_set.insert(url).second)
    nonexisting_urls_order.push_back(url);
}

void print_broken_links()
{
  if (nonexisting_urls_order.empty()) {
    logputs(LOG_UNLESS_QUIET, _("Found no broken links.\n\n"));
    return;
  }
  int n = static_cast<int>(nonexisting_urls_order.size());
  logprintf(LOG_UNLESS_QUIET, ngettext("Found %d broken link.\n\n", "Found %d broken links.\n\n", n), n);
  for (const std::string &u : nonexisting_urls_order)
    logprintf(LOG_UNLESS_QUIET, "%s\n", u.c_str());
  logputs(LOG_UNLESS_QUIET, "\n");
}

void spider_cleanup()
{
  nonexisting_urls_set.clear();
  nonexisting_urls_order.clear();
}
