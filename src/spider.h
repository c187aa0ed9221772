#pragma once
// Spider mode: the URLs a recursive check found missing, and their report.

// Records a broken link (password already hidden by the caller).
void nonexisting_url(const char *url);
// Logs "Found no broken links." or the list of broken links.
void print_broken_links();
// Forgets the recorded links (for tests).
void spider_cleanup();
