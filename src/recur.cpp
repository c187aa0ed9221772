// Recursive retrieval: the breadth-first queue, the blacklist, the rules
// deciding which links are followed, and the clean-up of files fetched only
// to find links.

#include "recur.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unistd.h>

#include "convert.h"
#include "css-url.h"
#include "hash.h"
#include "html-url.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "res.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

namespace {

// URL and referring URL are pooled texts: every queued URL is also in the
// blacklist, and all the children of one page share its text as referrer.
struct queue_element {
  const char *url;
  const char *referer; // or null
  int depth;
  bool html_allowed;
  bool css_allowed;
  iri_ptr iri;
};

struct url_queue {
  std::deque<queue_element> elements;
  int maxcount = 0;
};

// URL text for messages: no password, no control bytes; quoted, or as it
// stands where the message supplies its own quotation marks.
std::string shown_url(const char *text)
{
  malloc_text hidden(url_text_hide_password(text));
  return quote(hidden.get());
}

std::string plain_url(const char *text)
{
  malloc_text hidden(url_text_hide_password(text));
  return escnonprint_uri(hidden.get());
}

void url_enqueue(url_queue &queue, iri_ptr i, const char *url_text, const char *referer, int depth,
                 bool html_allowed, bool css_allowed)
{
  queue.elements.push_back(queue_element{url_text, referer, depth, html_allowed, css_allowed, std::move(i)});
  int count = static_cast<int>(queue.elements.size());
  if (count > queue.maxcount)
    queue.maxcount = count;
  const iri *ei = queue.elements.back().iri.get();
  DEBUGP(("Enqueuing %s at depth %d\n", shown_url(url_text).c_str(), depth));
  DEBUGP(("Queue count %d, maxcount %d.\n", count, queue.maxcount));
  DEBUGP(("[IRI Enqueuing %s with %s\n", shown_url(url_text).c_str(),
          ei && ei->url_charset ? quote(ei->url_charset) : "None"));
}

bool url_dequeue(url_queue &queue, queue_element *out)
{
  if (queue.elements.empty())
    return false;
  *out = std::move(queue.elements.front());
  queue.elements.pop_front();
  DEBUGP(("Dequeuing %s at depth %d\n", shown_url(out->url).c_str(), out->depth));
  DEBUGP(("Queue count %d, maxcount %d.\n", static_cast<int>(queue.elements.size()), queue.maxcount));
  return true;
}

void blacklist_add(blacklist_t &blacklist, const char *text) { blacklist.insert(intern_string(text)); }

bool blacklist_contains(const blacklist_t &blacklist, const char *text)
{
  return blacklist.count(interned_string(text));
}

// The rules, one step each; false refuses the link (the step logs why).

bool child_blacklisted(const url *u, const url *parent, const blacklist_t &blacklist)
{
  if (!blacklist_contains(blacklist, u->url))
    return false;
  if (opt.spider)
    DEBUGP(("download_child_p: parent->url is: %s\n", plain_url(parent->url).c_str()));
  DEBUGP(("Already on the black list.\n"));
  return true;
}

bool child_scheme_ok(const url *u, const urlpos *upos)
{
  if (u->scheme == SCHEME_HTTP || u->scheme == SCHEME_HTTPS) {
    if (opt.relativeonly && !upos->relative_link) {
      DEBUGP(("It doesn't really look like a relative link.\n"));
      return false;
    }
    return true;
  }
  if (u->scheme == SCHEME_FTP && opt.followftp)
    return true;
  DEBUGP(("Not following non-HTTP schemes.\n"));
  return false;
}

bool child_domain_ok(const url *u)
{
  if (accept_domain(u))
    return true;
  DEBUGP(("The domain was not accepted.\n"));
  return false;
}

bool child_parent_ok(const url *u, const urlpos *upos, const url *start)
{
  if (!opt.noparent)
    return true;
  // The rule is about one site: another port of the same scheme is
  // another site, while HTTP and HTTPS of one host count as the same.
  if (!schemes_are_similar_p(u->scheme, start->scheme) || !ascii_equal_nocase(u->host, start->host))
    return true;
  if (u->scheme == start->scheme && u->port != start->port)
    return true;
  if (opt.pagerequisites && upos->inline_link)
    return true;
  if (subdir_p(start->dir, u->dir))
    return true;
  DEBUGP(("Going to \"%s\" would escape \"%s\" with no_parent on.\n", std::string(escnonprint(u->dir)).c_str(),
          std::string(escnonprint(start->dir)).c_str()));
  return false;
}

bool child_dirs_ok(const url *u)
{
  if (!opt.includedirectories && !opt.excludedirectories)
    return true;
  if (accdir(u->dir))
    return true;
  DEBUGP(("%s (%s) is excluded/not-included.\n", plain_url(u->url).c_str(), escnonprint(u->dir)));
  return false;
}

bool child_file_ok(const url *u, int depth)
{
  if (!*u->file)
    return true;
  // An HTML page is fetched whatever the lists say while it can still lead
  // further; it is removed after scanning when the lists reject it.
  if (has_html_suffix_p(u->file) &&
      (opt.reclevel == -1 || depth < opt.reclevel - 1 || opt.pagerequisites))
    return true;
  if (acceptable(u->file))
    return true;
  DEBUGP(("%s (%s) does not match acc/rej rules.\n", plain_url(u->url).c_str(), escnonprint(u->file)));
  return false;
}

bool child_host_ok(const url *u, const url *parent)
{
  // Every scheme is held to the parent's host: an FTP link from an HTTP
  // page must not take the run to another server without -H.
  if (opt.spanhosts || ascii_equal_nocase(u->host, parent->host))
    return true;
  DEBUGP(("This is not the same hostname as the parent's (%s and %s).\n", std::string(escnonprint(u->host)).c_str(),
          std::string(escnonprint(parent->host)).c_str()));
  return false;
}

// The server's rules, fetched and cached on its first link.
const robot_specs *robots_for(const url *u, iri *i)
{
  const robot_specs *specs = res_get_specs(u->host, u->port);
  if (specs)
    return specs;
  std::string rfile;
  std::unique_ptr<robot_specs> parsed;
  if (res_retrieve_file(u->url, &rfile, i)) {
    parsed = res_parse_from_file(rfile.c_str());
    if (opt.deleteafter || opt.spider) {
      logprintf(LOG_IF_VERBOSE, _("Removing %s.\n"), escnonprint(rfile.c_str()));
      if (unlink(rfile.c_str()) != 0)
        logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", std::strerror(errno));
    }
  } else
    parsed = res_parse("", 0);
  res_register_specs(u->host, u->port, std::move(parsed));
  return res_get_specs(u->host, u->port);
}

bool child_robots_ok(const url *u, blacklist_t &blacklist, iri *i)
{
  if (!opt.robots || (u->scheme != SCHEME_HTTP && u->scheme != SCHEME_HTTPS))
    return true;
  if (res_match_path(robots_for(u, i), u->path))
    return true;
  DEBUGP(("Not following %s because robots.txt forbids it.\n", plain_url(u->url).c_str()));
  blacklist_add(blacklist, u->url);
  return false;
}

// What one dequeued element became.
struct fetched {
  std::string file;    // the local file, or empty
  bool descend = false;
  bool is_css = false;
  uerr_t status = RETRIEVAL_OK;
};

// Reuses a file an earlier retrieval of the run saved for the URL, or
// fetches the URL. Judges a redirection by the rules; the element's URL
// becomes the final one.
void fetch_element(queue_element &e, const url *start, blacklist_t &blacklist, fetched *f)
{
  if (const char *known = registered_file_of_url(e.url)) {
    DEBUGP(("Already downloaded \"%s\", reusing it from \"%s\".\n", plain_url(e.url).c_str(), escnonprint(known)));
    f->file = known;
    if (e.html_allowed && downloaded_html_p(known))
      f->descend = true;
    if (e.css_allowed && downloaded_css_p(known)) {
      f->descend = true;
      f->is_css = true;
    }
    return;
  }

  // Links keep the bytes their document wrote; what goes on the wire and
  // into the log has the unsafe ones (control bytes, blanks) escaped.
  int url_err;
  url_ptr parsed(url_parse(e.url, &url_err, e.iri.get(), true));
  if (!parsed) {
    // Every queued text came from the URL parser; a text it refuses now is
    // skipped rather than trusted.
    DEBUGP(("Queued URL %s no longer parses; skipping it.\n", shown_url(e.url).c_str()));
    return;
  }
  retrieval r;
  r.parsed = parsed.get();
  r.url_text = e.url;
  r.referer = e.referer;
  r.iri = e.iri.get();
  f->status = retrieve_url(r);
  int dt = r.dt;
  f->file = std::move(r.local_file);
  const std::string &final_url = r.new_location;

  if (f->status == RETRIEVAL_OK && !f->file.empty()) {
    if (e.html_allowed && (dt & DOC_RETRIEVED) && (dt & DOC_HTML))
      f->descend = true;
    if ((dt & DOC_RETRIEVED) && ((dt & DOC_CSS) || e.css_allowed)) {
      f->descend = true;
      f->is_css = true;
    }
  }

  if (!final_url.empty()) {
    if (f->descend) {
      url_ptr target(url_parse(final_url.c_str(), &url_err, nullptr, false));
      bool ok = false;
      if (!target)
        DEBUGP(("Redirection target %s does not parse.\n", shown_url(final_url.c_str()).c_str()));
      else {
        urlpos up{};
        up.url = target.get();
        ok = download_child_p(&up, parsed.get(), e.depth, start, blacklist, e.iri.get());
      }
      if (ok)
        blacklist_add(blacklist, e.url);
      else {
        DEBUGP(("Redirection \"%s\" failed the test.\n", plain_url(final_url.c_str()).c_str()));
        f->descend = false;
      }
    }
    e.url = intern_string(final_url.c_str());
  } else
    e.url = intern_string(parsed->url);
}

// Whether the document at depth is scanned, and whether only for its
// inline links (a leaf page of -p).
bool within_depth(int depth, bool *leaf)
{
  *leaf = false;
  if (opt.reclevel == -1 || opt.reclevel > depth)
    return true;
  if (opt.pagerequisites && (depth == opt.reclevel || depth == opt.reclevel + 1)) {
    *leaf = true;
    return true;
  }
  DEBUGP(("Not descending further; at depth %d, max. %d.\n", depth, opt.reclevel));
  return false;
}

void queue_children(url_queue &queue, const queue_element &e, const fetched &f, bool leaf, const url *start,
                    blacklist_t &blacklist)
{
  bool no_follow = false;
  urlpos_ptr children(f.is_css ? get_urls_css_file(f.file.c_str(), e.url)
                                : get_urls_html(f.file.c_str(), e.url, &no_follow, e.iri.get()));
  if (opt.robots && no_follow) {
    DEBUGP(("nofollow in %s: not following its links.\n", escnonprint(f.file.c_str())));
    return;
  }
  if (!children)
    return;
  int url_err;
  url_ptr parent(url_parse(e.url, &url_err, nullptr, false));
  if (!parent) {
    DEBUGP(("Document URL %s does not parse; its links are not followed.\n", shown_url(e.url).c_str()));
    return;
  }
  // Children name their referrer without the parent's credentials.
  const char *referer = e.url;
  if (parent->user) {
    malloc_text bare(url_string(parent.get(), URL_AUTH_HIDE_ALL));
    referer = intern_string(bare.get());
  }
  for (urlpos *child = children.get(); child; child = child->next) {
    if (child->ignore_on_download)
      continue;
    if (leaf && !child->inline_link)
      continue;
    if (!download_child_p(child, parent.get(), e.depth, start, blacklist, e.iri.get()))
      continue;
    iri_ptr ci(iri_new());
    set_uri_encoding(ci.get(), e.iri ? e.iri->document_charset : nullptr, false);
    const char *text = intern_string(child->url->url);
    url_enqueue(queue, std::move(ci), text, referer, e.depth + 1, child->expects_html, child->expects_css);
    blacklist.insert(text);
  }
}

// Only files this run wrote are removed: a file -nc or -N left alone is
// the user's.
void clean_up_file(const char *file)
{
  bool after = opt.deleteafter || opt.spider;
  if (!after && acceptable(file))
    return;
  if (downloaded_file(DL_QUERY, file) == DL_NOT_RECORDED || !file_exists_p(file))
    return;
  if (after) {
    DEBUGP(("Removing file due to %s in recursive_retrieve():\n", opt.deleteafter ? "--delete-after" : "--spider"));
    logprintf(LOG_IF_VERBOSE, _("Removing %s.\n"), escnonprint(file));
  } else {
    DEBUGP(("Removing file due to recursive rejection criteria in recursive_retrieve():\n"));
    logprintf(LOG_IF_VERBOSE, _("Removing %s since it should be rejected.\n"), escnonprint(file));
  }
  if (unlink(file) != 0)
    logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", std::strerror(errno));
  logputs(LOG_IF_VERBOSE, "\n");
  register_delete_file(file);
}

bool quota_exceeded() { return opt.quota && total_downloaded_bytes > opt.quota; }

} // namespace

blacklist_t::blacklist_t() : set_(hash_table_new(0, hash_pointer, cmp_pointer)) {}

blacklist_t::~blacklist_t() { hash_table_destroy(set_); }

void blacklist_t::insert(const char *pooled) { hash_table_put(set_, pooled, pooled); }

bool blacklist_t::count(const char *pooled) const { return pooled && hash_table_contains(set_, pooled); }

bool download_child_p(const urlpos *upos, const url *parent, int depth, const url *start_url_parsed,
                      blacklist_t &blacklist, iri *iri)
{
  const url *u = upos->url;
  DEBUGP(("Deciding whether to enqueue \"%s\".\n", plain_url(u->url).c_str()));
  bool ok = !child_blacklisted(u, parent, blacklist) && child_scheme_ok(u, upos) && child_domain_ok(u) &&
            child_parent_ok(u, upos, start_url_parsed) && child_dirs_ok(u) && child_file_ok(u, depth) &&
            child_host_ok(u, parent) && child_robots_ok(u, blacklist, iri);
  DEBUGP((ok ? "Decided to load it.\n" : "Decided NOT to load it.\n"));
  return ok;
}

uerr_t retrieve_tree(url *start_url_parsed, iri *pi)
{
  iri_ptr start_iri(pi ? iri_dup(pi) : iri_new());
  if (!pi)
    set_uri_encoding(start_iri.get(), opt.localencoding, true);

  url_queue queue;
  blacklist_t blacklist;
  const char *start_text = intern_string(start_url_parsed->url);
  url_enqueue(queue, std::move(start_iri), start_text, nullptr, 0, true, false);
  blacklist.insert(start_text);

  uerr_t status = RETRIEVAL_OK;
  queue_element e;
  while (!quota_exceeded() && status != FILE_WRITE_FAILED && url_dequeue(queue, &e)) {
    fetched f;
    fetch_element(e, start_url_parsed, blacklist, &f);
    status = f.status;
    bool leaf = false;
    if (f.descend && within_depth(e.depth, &leaf))
      queue_children(queue, e, f, leaf, start_url_parsed, blacklist);
    if (!f.file.empty())
      clean_up_file(f.file.c_str());
  }
  if (quota_exceeded())
    return QUOTA_EXCEEDED;
  return status == FILE_WRITE_FAILED ? FILE_WRITE_FAILED : RETRIEVAL_OK;
}

uerr_t retrieve_tree_following_ftp(url *start_url_parsed, iri *pi)
{
  bool saved_followftp = opt.followftp;
  if (start_url_parsed->scheme == SCHEME_FTP)
    opt.followftp = true;
  uerr_t status = retrieve_tree(start_url_parsed, pi);
  opt.followftp = saved_followftp;
  return status;
}
