// The input-file driver: every URL of a list (plain, or HTML read for its
// links), the list itself fetched first when it is given as a URL. It sits
// above recursion, which it hands a URL to under -r and -p, and above the
// single-URL driver, so that neither calls back up into it.

#include "retr.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convert.h"
#include "html-url.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "recur.h"
#include "retr-file.h"
#include "url.h"
#include "utils.h"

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

// Downloads an input file given as a URL: RETRIEVAL_OK with *local_copy
// naming the copy (and *html set when it is HTML), else the result.
uerr_t download_input_file(const char *file, iri *base_iri, std::string *local_copy, bool *html)
{
  int url_err;
  url_ptr u(url_parse(file, &url_err, base_iri, true));
  if (!u) {
    log_url_parse_error(file, url_err);
    return URL_ERROR;
  }
  note_user_url(u.get());
  if (!opt.base)
    opt.base = xstrdup(u->url);
  retrieval r;
  r.parsed = u.get();
  r.url_text = u->url;
  r.iri = base_iri;
  uerr_t status = retrieve_url(r);
  u.reset();
  if (r.local_file.empty() || status != RETRIEVAL_OK)
    return status;
  // Links in the downloaded copy are in the charset the server declared.
  if (base_iri->document_charset && opt.localencoding &&
      strcasecmp(base_iri->document_charset, opt.localencoding) != 0)
    set_uri_encoding(base_iri, base_iri->document_charset, true);
  base_iri->convert_to_utf8 = opt.iri;
  xfree(base_iri->unconverted_url);
  if (r.dt & DOC_HTML)
    *html = true;
  *local_copy = r.local_file;
  return RETRIEVAL_OK;
}

} // namespace

uerr_t retrieve_from_file(const char *file, bool html, int *count)
{
  uerr_t status = RETRIEVAL_OK;
  *count = 0;
  iri_ptr base_iri(iri_new());
  set_uri_encoding(base_iri.get(), opt.localencoding, true);
  set_content_encoding(base_iri.get(), opt.localencoding);
  std::string input_file = file;

  if (url_valid_scheme(file)) {
    status = download_input_file(file, base_iri.get(), &input_file, &html);
    if (status != RETRIEVAL_OK)
      return status;
  }
  // A list that cannot be read is a failed run, not an empty one.
  if (input_file != "-" && !readable_list(input_file.c_str())) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", input_file.c_str(), std::strerror(errno));
    return FILE_BAD_FILE;
  }
  auto fetch_one = [&](url *listed) {
    if (opt.quota && total_downloaded_bytes > opt.quota) {
      status = QUOTA_EXCEEDED;
      return false;
    }
    iri_ptr tmpiri(iri_dup(base_iri.get()));
    int url_err;
    url_ptr parsed(url_parse(listed->url, &url_err, tmpiri.get(), true));
    url *u = parsed ? parsed.get() : listed;
    note_user_url(u);
    if ((opt.recursive || opt.pagerequisites) && (u->scheme != SCHEME_FTP || url_uses_proxy(u))) {
      status = retrieve_tree_following_ftp(u, tmpiri.get());
      return true;
    }
    retrieval r;
    r.parsed = u;
    r.url_text = listed->url;
    r.iri = tmpiri.get();
    r.recursive = opt.recursive;
    status = retrieve_url(r);
    if (!r.local_file.empty() && opt.deleteafter)
      delete_after(r.local_file.c_str(), "retrieve_from_file()");
    return true;
  };

  if (html) {
    // An HTML list is read whole: its base element and document order
    // decide what each link means.
    urlpos_ptr links(get_urls_html(input_file.c_str(), nullptr, nullptr, base_iri.get()));
    for (urlpos *cur = links.get(); cur; cur = cur->next) {
      ++*count;
      if (!cur->ignore_on_download && !fetch_one(cur->url))
        break;
    }
    return status;
  }
  // A plain list is fetched as it is read, one line at a time, so that a
  // long list costs no memory per URL and the first fetch starts at once.
  url_list_reader_ptr reader = url_list_open(input_file.c_str());
  if (!reader) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", input_file.c_str(), std::strerror(errno));
    return FILE_BAD_FILE;
  }
  while (url_ptr listed{url_list_next(reader.get())}) {
    ++*count;
    if (!fetch_one(listed.get()))
      break;
  }
  return status;
}
