#pragma once
// Link conversion: at the end of a run, every downloaded HTML and CSS
// document is rewritten so that links to files that were downloaded point at
// the local copies, and links to files that were not point at their complete
// URLs. Only the recorded link positions change; every other byte stays.

struct urlpos;

// Converts every document of the download registries' HTML and CSS sets.
void convert_all_links();

// Rewrites file according to the conversion chosen for each of its links
// (a list in position order). The file is replaced through a temporary file
// in its directory, so a failure leaves it as it was.
void convert_links_in_file(const char *file, urlpos *links);

// The reference to be written for a link from document to the local file
// target: relative, and quoted for an HTML attribute or for CSS.
char *local_link_reference(const char *document, const char *target, bool for_css);

// Forgets which files were backed up (for tests).
void convert_links_cleanup();
