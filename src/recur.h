#pragma once
// Recursive retrieval: a starting URL and, breadth first, the documents it
// links to, as far as the depth limit and the download rules allow.

#include "exits.h"

struct url;
struct iri;
struct urlpos;
struct hash_table;

// The URLs a traversal has queued or refused for good: pooled texts
// (intern_string), compared by pointer, one table cell each.
class blacklist_t {
public:
  blacklist_t();
  ~blacklist_t();
  blacklist_t(const blacklist_t &) = delete;
  blacklist_t &operator=(const blacklist_t &) = delete;
  void insert(const char *pooled);
  bool count(const char *pooled) const;

private:
  hash_table *set_;
};

// Retrieves start and what it leads to. QUOTA_EXCEEDED when the quota was
// exceeded, FILE_WRITE_FAILED when a local file could not be written (the
// traversal stops there), else RETRIEVAL_OK; each retrieval folds its own
// result into the exit status.
uerr_t retrieve_tree(url *start_url_parsed, iri *pi);

// Whether the link upos, found in the document parent at depth, may be
// queued by a traversal that started at start_url_parsed.
bool download_child_p(const urlpos *upos, const url *parent, int depth, const url *start_url_parsed,
                      blacklist_t &blacklist, iri *iri);

// retrieve_tree for a URL the user gave: an FTP start (through a proxy)
// follows FTP links whatever the follow-ftp setting says.
uerr_t retrieve_tree_following_ftp(url *start_url_parsed, iri *pi);
