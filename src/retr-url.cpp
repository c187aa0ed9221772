// Single-URL retrieval: proxy choice, the protocol loop, redirections, the
// fallback from a UTF-8 form of the URL, the registries of what was
// downloaded, and the input-file driver.

#include "retr.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convert.h"
#include "html-url.h"
#include "http.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "main.h"
#include "url.h"
#include "utils.h"

namespace {

bool first_retrieval = true;
bool first_input_url = true;

} // namespace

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
  char *rewritten = rewrite_shorthand_url(proxy);
  if (rewritten) {
    std::snprintf(rewritten_storage, sizeof rewritten_storage, "%s", rewritten);
    xfree(rewritten);
    return rewritten_storage;
  }
  return proxy;
}

bool url_uses_proxy(const url *u) { return u && getproxy(u) != nullptr; }

uerr_t retrieve_url(url *orig_parsed, const char *origurl, char **file, char **newloc, const char *refurl,
                    int *dt, bool recursive, iri *iri, bool register_status)
{
  uerr_t result;
  char *url_text = xstrdup(origurl);
  char *mynewloc = nullptr, *local_file = nullptr;
  url *u = orig_parsed;
  int dummy;
  if (!dt)
    dt = &dummy;
  if (file)
    *file = nullptr;
  if (newloc)
    *newloc = nullptr;
  if (!refurl)
    refurl = opt.referer;
  int redirection_count = 0;
  char *saved_post_data = nullptr, *saved_post_file = nullptr;
  bool post_suspended = false, iri_fallbacked = false;
  // A redirection that cannot be followed leaves no local file and no
  // final URL.
  auto abandon_chain = [&]() {
    if (u != orig_parsed)
      url_free(u);
    u = nullptr;
    xfree(url_text);
    xfree(mynewloc);
  };

  for (;;) {
    url *proxy_url = nullptr;
    const char *proxy = getproxy(u);
    if (proxy) {
      int up_error;
      proxy_url = url_parse(proxy, &up_error, nullptr, true);
      if (!proxy_url) {
        char *error = url_error(proxy, up_error);
        char *shown = url_text_hide_password(proxy);
        logprintf(LOG_UNLESS_QUIET, _("Error parsing proxy URL %s: %s.\n"), shown, error);
        xfree(shown);
        xfree(error);
        result = PROXY_ERROR;
        break;
      }
      // An https:// proxy would be spoken to in plain text.
      if (proxy_url->scheme != SCHEME_HTTP && (proxy_url->scheme == SCHEME_HTTPS || proxy_url->scheme != u->scheme)) {
        char *shown = url_string(proxy_url, URL_AUTH_HIDE_PASSWORD);
        logprintf(LOG_UNLESS_QUIET, _("Error in proxy URL %s: Must be HTTP.\n"), shown);
        xfree(shown);
        url_free(proxy_url);
        result = PROXY_ERROR;
        break;
      }
    }

    xfree(mynewloc);
    mynewloc = nullptr;
    xfree(local_file);
    local_file = nullptr;
    if (u->scheme == SCHEME_HTTP || u->scheme == SCHEME_HTTPS || (proxy_url && proxy_url->scheme == SCHEME_HTTP)) {
      result = http_loop(u, orig_parsed, &mynewloc, &local_file, refurl, dt, proxy_url, iri);
    } else {
      // FTP is not part of this build yet.
      (void)recursive;
      char *shown = url_string(u, URL_AUTH_HIDE_PASSWORD);
      logprintf(LOG_UNLESS_QUIET, _("%s: Unsupported scheme.\n"), shown);
      xfree(shown);
      result = URL_ERROR;
    }
    if (proxy_url)
      url_free(proxy_url);

    if (result == REDIRECT_NEW_LOCATION || result == REDIRECT_KEEP_POST) {
      assert(mynewloc != nullptr);
      xfree(local_file);
      local_file = nullptr;
      char *construced = uri_merge(url_text, mynewloc);
      xfree(mynewloc);
      mynewloc = construced;
      if (iri) {
        iri->convert_to_utf8 = opt.iri;
        xfree(iri->document_charset);
        iri->document_charset = nullptr;
        xfree(iri->unconverted_url);
        iri->unconverted_url = nullptr;
      }
      int up_error;
      url *newloc_parsed = url_parse(mynewloc, &up_error, iri, true);
      if (!newloc_parsed) {
        log_url_parse_error(mynewloc, up_error);
        abandon_chain();
        break;
      }
      if (++redirection_count > opt.maxredirect) {
        logprintf(LOG_UNLESS_QUIET, _("%d redirections exceeded.\n"), opt.maxredirect);
        url_free(newloc_parsed);
        abandon_chain();
        result = UNEXPECTED_STATUS;
        break;
      }
      xfree(url_text);
      url_text = xstrdup(newloc_parsed->url);
      xfree(mynewloc);
      mynewloc = nullptr;
      if (u != orig_parsed)
        url_free(u);
      u = newloc_parsed;
      if (result != REDIRECT_KEEP_POST && !post_suspended) {
        saved_post_data = opt.postdata;
        saved_post_file = opt.postfile;
        opt.postdata = opt.postfile = nullptr;
        post_suspended = true;
      }
      continue;
    }

    // Once only: a redirection re-arms the UTF-8 form, and falling back
    // again would replay the whole chain until the redirection limit.
    if (!(*dt & DOC_RETRIEVED) && iri && iri->convert_to_utf8 && !iri_fallbacked) {
      iri->convert_to_utf8 = false;
      int up_error;
      url *raw = url_parse(origurl, &up_error, iri, true);
      // The raw-bytes form is worth a second request only when it names
      // something else than the requested URL did.
      const url *first = orig_parsed ? orig_parsed : u;
      if (raw && first && std::strcmp(raw->url, first->url) == 0) {
        url_free(raw);
        break;
      }
      if (u != orig_parsed)
        url_free(u);
      u = raw;
      char *shown = url_text_hide_password(url_text);
      if (u) {
        DEBUGP(("[IRI fallbacking to non-utf8 for %s\n", quote(shown)));
        xfree(shown);
        xfree(url_text);
        url_text = xstrdup(u->url);
        iri_fallbacked = true;
        continue;
      }
      DEBUGP(("[Couldn't fallback to non-utf8 for %s\n", quote(shown)));
      xfree(shown);
    }
    break;
  }

  if (local_file && u && (*dt & DOC_RETRIEVED)) {
    register_download(u->url, local_file);
    if (!opt.spider && redirection_count && std::strcmp(origurl, u->url) != 0)
      register_redirection(origurl, u->url);
    if (*dt & DOC_HTML)
      register_html(u->url, local_file);
    if (*dt & DOC_CSS)
      register_css(u->url, local_file);
  }
  if (file)
    *file = local_file;
  else
    xfree(local_file);
  if (u && u != orig_parsed)
    url_free(u);
  if ((redirection_count || iri_fallbacked) && newloc)
    *newloc = url_text;
  else
    xfree(url_text);
  xfree(mynewloc);

  if (post_suspended) {
    opt.postdata = saved_post_data;
    opt.postfile = saved_post_file;
  }
  if (register_status)
    inform_exit_status(result);
  return result;
}

namespace {

void delete_after(const char *file, const char *where)
{
  if (!opt.deleteafter || !file)
    return;
  // Only what this run wrote is removed: a file -nc or -N left alone stays.
  if (downloaded_file(DL_QUERY, file) == DL_NOT_RECORDED || !file_exists_p(file))
    return;
  DEBUGP(("Removing file due to --delete-after in %s:\n", where));
  logprintf(LOG_IF_VERBOSE, _("Removing %s.\n"), escnonprint(file));
  if (unlink(file) != 0)
    logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", std::strerror(errno));
}

} // namespace

void delete_after_download(const char *file) { delete_after(file, "main()"); }

void log_url_parse_error(const char *text, int url_err)
{
  char *error = url_error(text, url_err);
  char *shown = url_text_hide_password(text);
  logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", escnonprint_uri(shown), error);
  xfree(shown);
  xfree(error);
}

namespace {

// Whether the list can be read: a directory opens and passes access(),
// but reading it fails later, unnoticed. Sets errno when it cannot.
bool readable_list(const char *name)
{
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && S_ISDIR(st.st_mode)) {
    ok = false;
    errno = EISDIR;
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

} // namespace

uerr_t retrieve_from_file(const char *file, bool html, int *count)
{
  uerr_t status = RETRIEVAL_OK;
  *count = 0;
  iri *base_iri = iri_new();
  set_uri_encoding(base_iri, opt.localencoding, true);
  set_content_encoding(base_iri, opt.localencoding);
  char *input_file = xstrdup(file);

  if (url_valid_scheme(file)) {
    int dt = 0, url_err;
    url *u = url_parse(file, &url_err, base_iri, true);
    if (!u) {
      log_url_parse_error(file, url_err);
      iri_free(base_iri);
      xfree(input_file);
      return URL_ERROR;
    }
    http_note_user_url(u);
    if (!opt.base)
      opt.base = xstrdup(u->url);
    char *local = nullptr;
    status = retrieve_url(u, u->url, &local, nullptr, nullptr, &dt, false, base_iri, true);
    url_free(u);
    if (!local || status != RETRIEVAL_OK) {
      xfree(local);
      iri_free(base_iri);
      xfree(input_file);
      return status;
    }
    // Links in the downloaded copy are in the charset the server declared.
    if (base_iri->document_charset && opt.localencoding &&
        strcasecmp(base_iri->document_charset, opt.localencoding) != 0)
      set_uri_encoding(base_iri, base_iri->document_charset, true);
    base_iri->convert_to_utf8 = opt.iri;
    xfree(base_iri->unconverted_url);
    if (dt & DOC_HTML)
      html = true;
    xfree(input_file);
    input_file = local;
  }
  // A list that cannot be read is a failed run, not an empty one.
  if (std::strcmp(input_file, "-") != 0 && !readable_list(input_file)) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", input_file, std::strerror(errno));
    xfree(input_file);
    iri_free(base_iri);
    return FILE_BAD_FILE;
  }
  urlpos *links = html ? get_urls_html(input_file, nullptr, nullptr, base_iri) : get_urls_file(input_file);
  xfree(input_file);

  for (urlpos *cur = links; cur; cur = cur->next) {
    ++*count;
    if (cur->ignore_on_download)
      continue;
    if (opt.quota && total_downloaded_bytes > opt.quota) {
      status = QUOTA_EXCEEDED;
      break;
    }
    iri *tmpiri = iri_dup(base_iri);
    int url_err, dt = 0;
    url *parsed = url_parse(cur->url->url, &url_err, tmpiri, true);
    url *u = parsed ? parsed : cur->url;
    http_note_user_url(u);
    char *filename = nullptr, *new_file = nullptr;
    status = retrieve_url(u, cur->url->url, &filename, &new_file, nullptr, &dt, opt.recursive, tmpiri, true);
    if (filename && opt.deleteafter)
      delete_after(filename, "retrieve_from_file()");
    xfree(new_file);
    xfree(filename);
    if (parsed)
      url_free(parsed);
    iri_free(tmpiri);
  }
  free_urlpos(links);
  iri_free(base_iri);
  return status;
}

void sleep_between_retrievals(int count)
{
  if (first_retrieval) {
    first_retrieval = false;
    return;
  }
  if (opt.waitretry && count > 1) {
    if (count <= opt.waitretry)
      xsleep(count - 1);
    else
      xsleep(opt.waitretry);
  } else if (opt.wait) {
    if (!opt.randomwait || count > 1)
      xsleep(opt.wait);
    else {
      double waitsecs = (0.5 + random_float()) * opt.wait;
      DEBUGP(("sleep_between_retrievals: avg=%f,sleep=%f\n", opt.wait, waitsecs));
      xsleep(waitsecs);
    }
  }
}

void printwhat(int n1, int n2) { logputs(LOG_IF_VERBOSE, n1 == n2 ? _("Giving up.\n\n") : _("Retrying.\n\n")); }

void rotate_backups(const char *fname)
{
  struct stat sb;
  if (lstat(fname, &sb) == 0 && !S_ISREG(sb.st_mode))
    return;
  for (int i = opt.backups; i > 1; i--) {
    std::string from = std::string(fname) + "." + std::to_string(i - 1);
    std::string to = std::string(fname) + "." + std::to_string(i);
    rename(from.c_str(), to.c_str());
  }
  std::string to = std::string(fname) + ".1";
  rename(fname, to.c_str());
}

void set_local_file(char **file, const char *default_file)
{
  if (opt.outputdocument) {
    if (output_stream_regular)
      *file = xstrdup(opt.outputdocument);
  } else
    *file = xstrdup(default_file);
}

bool input_file_url(const char *input_file)
{
  if (input_file && url_has_scheme(input_file) && first_input_url) {
    first_input_url = false;
    return true;
  }
  return false;
}
