// Single-URL retrieval: proxy choice, the protocol loop, redirections, the
// fallback from a UTF-8 form of the URL, and the registries of what was
// downloaded. The input-file driver above it is in retr-input.cpp.

#include "retr.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "convert.h"
#include "ftp.h"
#include "hsts.h"
#include "html-url.h"
#include "http.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "main.h"
#include "retr-file.h"
#include "url.h"
#include "utils.h"
#include "xattr.h"

const char *getproxy(const url *u)
{
  static char rewritten_storage[1024];
  if (!opt.useproxy)
    return nullptr;
  if (opt.noproxy && no_proxy_match(u->host, opt.noproxy))
    return nullptr;
  const char *proxy = nullptr;
  switch (u->scheme) {
  case SCHEME_HTTPS:
    proxy = opt.httpsproxy ? opt.httpsproxy : std::getenv("https_proxy");
    break;
  case SCHEME_FTP:
    proxy = opt.ftpproxy ? opt.ftpproxy : std::getenv("ftp_proxy");
    break;
  case SCHEME_HTTP:
    proxy = opt.httpproxy ? opt.httpproxy : std::getenv("http_proxy");
    break;
  default:
    break;
  }
  if (!proxy || !*proxy)
    return nullptr;
  malloc_text rewritten(rewrite_shorthand_url(proxy));
  if (rewritten) {
    std::snprintf(rewritten_storage, sizeof rewritten_storage, "%s", rewritten.get());
    return rewritten_storage;
  }
  return proxy;
}

bool url_uses_proxy(const url *u) { return u && getproxy(u) != nullptr; }

namespace {

struct protocol_row {
  url_scheme_t scheme;
  protocol_loop loop; // null: the scheme is known but not served by this build
};

// One row per scheme, naming the loop that serves it.
const protocol_row protocols[] = {
    {SCHEME_HTTP, http_loop},
    {SCHEME_HTTPS, http_loop},
    {SCHEME_FTP, ftp_loop},
};

// The loop that serves u. Whatever its scheme, a URL that goes through an
// HTTP proxy is an HTTP request to that proxy (an ftp:// URL with ftp_proxy
// naming an HTTP proxy, for one).
protocol_loop loop_for(const url *u, const url *proxy)
{
  if (proxy && proxy->scheme == SCHEME_HTTP)
    return http_loop;
  for (const protocol_row &row : protocols)
    if (row.scheme == u->scheme)
      return row.loop;
  return nullptr;
}

// The proxy u goes through, parsed (null for none); PROXY_ERROR, logged,
// when the setting does not name a usable proxy.
uerr_t parse_proxy(const url *u, url_ptr *proxy_url)
{
  const char *proxy = getproxy(u);
  if (!proxy)
    return RETRIEVAL_OK;
  int up_error;
  url_ptr parsed(url_parse(proxy, &up_error, nullptr, true));
  if (!parsed) {
    malloc_text error(url_error(proxy, up_error));
    malloc_text shown(url_text_hide_password(proxy));
    logprintf(LOG_UNLESS_QUIET, _("Error parsing proxy URL %s: %s.\n"), shown.get(), error.get());
    return PROXY_ERROR;
  }
  // An https:// proxy would be spoken to in plain text.
  if (parsed->scheme != SCHEME_HTTP && (parsed->scheme == SCHEME_HTTPS || parsed->scheme != u->scheme)) {
    malloc_text shown(url_string(parsed.get(), URL_AUTH_HIDE_PASSWORD));
    logprintf(LOG_UNLESS_QUIET, _("Error in proxy URL %s: Must be HTTP.\n"), shown.get());
    return PROXY_ERROR;
  }
  *proxy_url = std::move(parsed);
  return RETRIEVAL_OK;
}

// One retrieve_url call across its redirections and its IRI fallback.
struct retrieval_chain {
  retrieval &r;
  url *u;          // the URL fetched now: the caller's, or owned_u
  url_ptr owned_u; // a URL this chain parsed
  std::string url_text;
  bool have_url_text = true; // false once a redirection is abandoned
  std::string location;      // the last loop's Location
  std::string local_file;
  int redirection_count = 0;
  bool iri_fallbacked = false;
  bool hsts_upgraded = false; // an http:// URL went out as https://
  bool post_suspended = false;
  char *saved_post_data = nullptr;
  char *saved_post_file = nullptr;

  explicit retrieval_chain(retrieval &call) : r(call), u(call.parsed), url_text(call.url_text) {}
  void move_to(url *next)
  {
    owned_u.reset(next);
    u = next;
  }
  // A redirection that cannot be followed leaves no local file and no
  // final URL.
  void abandon()
  {
    move_to(nullptr);
    have_url_text = false;
    url_text.clear();
  }
};

// A host known to want HTTPS only is never spoken to in plain text: its
// http:// URL (the requested one, a redirection's, a link's) goes out as
// https:// before any connection is made.
void apply_hsts(retrieval_chain &c)
{
  malloc_text secure(hsts_secure_url(c.u));
  if (!secure)
    return;
  int up_error;
  url_ptr next(url_parse(secure.get(), &up_error, nullptr, false));
  if (!next)
    return;
  malloc_text from(url_string(c.u, URL_AUTH_HIDE_PASSWORD));
  malloc_text to(url_string(next.get(), URL_AUTH_HIDE_PASSWORD));
  logprintf(LOG_IF_VERBOSE, _("URL %s upgraded to %s: its host asked for HTTPS only (HSTS).\n"),
            escnonprint_uri(from.get()), escnonprint_uri(to.get()));
  c.url_text = next->url;
  c.move_to(next.release());
  c.hsts_upgraded = true;
}

// Fetches c.u once through the loop that serves it.
uerr_t fetch_through_loop(retrieval_chain &c, const url *proxy_url)
{
  c.location.clear();
  c.local_file.clear();
  protocol_loop loop = loop_for(c.u, proxy_url);
  if (!loop) {
    malloc_text shown(url_string(c.u, URL_AUTH_HIDE_PASSWORD));
    logprintf(LOG_UNLESS_QUIET, _("%s: Unsupported scheme.\n"), shown.get());
    return URL_ERROR;
  }
  loop_call call;
  call.u = c.u;
  call.requested = c.r.parsed;
  call.proxy = proxy_url;
  call.referer = c.r.referer ? c.r.referer : opt.referer;
  call.iri = c.r.iri;
  call.dt = &c.r.dt;
  // A redirection to an ftp:// URL fetches what it names, nothing more.
  call.recursive = c.r.recursive && !c.redirection_count;
  call.glob = opt.glob && !c.redirection_count;
  uerr_t result = loop(call);
  if (c.redirection_count && c.u->scheme == SCHEME_FTP && !call.local_file.empty() &&
      has_html_suffix_p(call.local_file.c_str()))
    c.r.dt |= DOC_HTML;
  c.location = std::move(call.new_location);
  c.local_file = std::move(call.local_file);
  return result;
}

// After a redirecting reply: true when the chain goes on with the new
// location, false when it ends (*result says how).
bool follow_redirection(retrieval_chain &c, uerr_t *result)
{
  c.local_file.clear();
  std::string target = malloc_text(uri_merge(c.url_text.c_str(), c.location.c_str())).get();
  c.location.clear();
  if (iri *i = c.r.iri) {
    i->convert_to_utf8 = opt.iri;
    xfree(i->document_charset);
    xfree(i->unconverted_url);
  }
  int up_error;
  url_ptr next(url_parse(target.c_str(), &up_error, c.r.iri, true));
  if (!next) {
    log_url_parse_error(target.c_str(), up_error);
    c.abandon();
    return false;
  }
  if (++c.redirection_count > opt.maxredirect) {
    logprintf(LOG_UNLESS_QUIET, _("%d redirections exceeded.\n"), opt.maxredirect);
    // Under -nv the URL whose redirection was one too many gets its line.
    log_failed_url(c.u, malloc_text(aprintf(_("%d redirections exceeded"), opt.maxredirect)).get(), 1);
    c.abandon();
    *result = UNEXPECTED_STATUS;
    return false;
  }
  c.url_text = next->url;
  bool keep_post = *result == REDIRECT_KEEP_POST;
  c.move_to(next.release());
  if (!keep_post && !c.post_suspended) {
    c.saved_post_data = opt.postdata;
    c.saved_post_file = opt.postfile;
    opt.postdata = opt.postfile = nullptr;
    c.post_suspended = true;
  }
  return true;
}

// When the UTF-8 form of the URL got nothing: true when the raw-bytes form
// is worth a try and c now holds it. Once only: a redirection re-arms the
// UTF-8 form, and falling back again would replay the whole chain until the
// redirection limit.
bool fall_back_from_utf8(retrieval_chain &c)
{
  iri *i = c.r.iri;
  if ((c.r.dt & DOC_RETRIEVED) || !i || !i->convert_to_utf8 || c.iri_fallbacked)
    return false;
  i->convert_to_utf8 = false;
  int up_error;
  url_ptr raw(url_parse(c.r.url_text, &up_error, i, true));
  // The raw-bytes form is worth a second request only when it names
  // something else than the requested URL did.
  const url *first = c.r.parsed ? c.r.parsed : c.u;
  if (raw && first && std::strcmp(raw->url, first->url) == 0)
    return false;
  c.move_to(raw.release());
  malloc_text shown(url_text_hide_password(c.url_text.c_str()));
  if (c.u) {
    DEBUGP(("[IRI fallbacking to non-utf8 for %s\n", quote(shown.get())));
    c.url_text = c.u->url;
    c.iri_fallbacked = true;
    return true;
  }
  DEBUGP(("[Couldn't fallback to non-utf8 for %s\n", quote(shown.get())));
  return false;
}

// What link conversion needs to know about a document that was saved.
void register_retrieved(const retrieval_chain &c)
{
  if (c.local_file.empty() || !c.u || !(c.r.dt & DOC_RETRIEVED))
    return;
  const char *final_url = c.u->url, *file = c.local_file.c_str();
  // Only link conversion and the recursive walk read these maps: without
  // them a long -i list would keep every URL and file name it saved until
  // the end of the run.
  if (opt.convertlinks || opt.recursive || opt.pagerequisites) {
    register_download(final_url, file);
    if (!opt.spider && (c.redirection_count || c.hsts_upgraded) && std::strcmp(c.r.url_text, final_url) != 0)
      register_redirection(c.r.url_text, final_url);
    if (c.r.dt & DOC_HTML)
      register_html(final_url, file);
    if (c.r.dt & DOC_CSS)
      register_css(final_url, file);
  }
  // All of -O is one file: it gets the origin of the last URL saved into it.
  if (opt.saveorigin && !opt.spider && (!opt.outputdocument || output_stream_regular))
    record_file_origin(opt.outputdocument ? opt.outputdocument : file, c.u, c.r.referer ? c.r.referer : opt.referer);
}

} // namespace

uerr_t retrieve_url(retrieval &r)
{
  r.local_file.clear();
  r.new_location.clear();
  retrieval_chain c(r);
  uerr_t result;
  for (;;) {
    apply_hsts(c);
    url_ptr proxy_url;
    result = parse_proxy(c.u, &proxy_url);
    if (result != RETRIEVAL_OK)
      break;
    result = fetch_through_loop(c, proxy_url.get());
    proxy_url.reset();
    if (result == REDIRECT_NEW_LOCATION || result == REDIRECT_KEEP_POST) {
      if (follow_redirection(c, &result))
        continue;
      break;
    }
    if (!fall_back_from_utf8(c))
      break;
  }

  register_retrieved(c);
  r.local_file = std::move(c.local_file);
  if ((c.redirection_count || c.iri_fallbacked || c.hsts_upgraded) && c.have_url_text)
    r.new_location = c.url_text;
  if (c.post_suspended) {
    opt.postdata = c.saved_post_data;
    opt.postfile = c.saved_post_file;
  }
  if (r.register_status)
    inform_exit_status(result);
  return result;
}

void log_url_parse_error(const char *text, int url_err)
{
  malloc_text error(url_error(text, url_err));
  malloc_text shown(url_text_hide_password(text));
  logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", escnonprint_uri(shown.get()), error.get());
}
