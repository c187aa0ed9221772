// The HTTP retrieval loop: the local name, HEAD first for spider and
// time-stamping, one transaction per try, the retry decisions, the final
// log lines, and counting the download.

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "convert.h"
#include "http-private.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "main.h"
#include "retr.h"
#include "retr-file.h"
#include "spider.h"
#include "url.h"
#include "utils.h"

#include "cookies.h"

namespace {

bool cookies_loaded_p;

void free_transfer(http_transfer *hs)
{
  xfree(hs->new_location);
  xfree(hs->last_modified);
  xfree(hs->error_text);
  xfree(hs->read_error_text);
  xfree(hs->local_file);
  xfree(hs->compare_name);
  xfree(hs->reason);
}

// The name to use for u: with trustservernames, the redirected URL's name,
// unless that name is empty or a dot name (then the requested one).
const url *naming_url(const url *u, const url *requested)
{
  if (!opt.trustservernames)
    return requested;
  if (!u->file || !*u->file || u->file[0] == '.')
    return requested;
  return u;
}

} // namespace

uerr_t http_loop(loop_call &call)
{
  const url *u = call.u, *proxy = call.proxy;
  int *dt = call.dt;
  iri *iri = call.iri;
  call.local_file.clear();
  if (opt.outputdocument && std::strcmp(opt.outputdocument, "-") != 0)
    call.local_file = opt.outputdocument;
  call.new_location.clear();

  if (opt.cookies) {
    if (!kivo_cookie_jar)
      kivo_cookie_jar = cookie_jar_new();
    if (opt.loadcookies && !cookies_loaded_p) {
      cookie_jar_load(kivo_cookie_jar, opt.loadcookies);
      cookies_loaded_p = true;
    }
  }

  if (opt.glob && has_wildcards_p(u->path))
    logputs(LOG_IF_VERBOSE, _("Warning: wildcards not supported in HTTP.\n"));

  http_transfer hstat;
  hstat.referer = call.referer;
  const url *name_url = naming_url(u, call.requested);

  bool name_known = false;
  if (opt.outputdocument) {
    hstat.local_file = xstrdup(opt.outputdocument);
    name_known = true;
  } else if (!opt.contentdisposition) {
    hstat.local_file = url_file_name(name_url, nullptr);
    name_known = true;
  }
  // An existing file under -nc is not fetched again; its name still goes
  // back, so that recursion can read its links.
  if (name_known && !opt.outputdocument && opt.noclobber && file_exists_p(hstat.local_file)) {
    get_file_flags(hstat.local_file, dt);
    call.local_file = hstat.local_file;
    free_transfer(&hstat);
    return RETRIEVAL_OK;
  }

  *dt = 0;
  bool send_head_first = opt.spider;
  if (opt.timestamping) {
    char *fname = url_file_name(name_url, nullptr);
    if (opt.contentdisposition || file_exists_p(opt.outputdocument ? opt.outputdocument : fname))
      send_head_first = true;
    xfree(fname);
  }
  bool got_head = false, time_came_from_head = false, force_full_retrieve = opt.warcfile != nullptr;
  time_t tmr = -1;
  int count = 0;
  uerr_t result = RETRIEVAL_OK;
  // The offset reached by the last try that got data: a try that fails
  // before any byte arrives keeps it.
  wgint resume_point = 0;

  for (;;) {
    ++count;
    sleep_between_retrievals(count);
    if (opt.spider && !got_head)
      logputs(LOG_IF_VERBOSE, _("Spider mode enabled. Check if remote file exists.\n"));
    log_try_banner(u, count);
    if (send_head_first && !got_head)
      *dt |= DOC_HEAD_ONLY;
    else
      *dt &= ~DOC_HEAD_ONLY;

    hstat.restart_offset =
        choose_restart_offset(name_known ? hstat.local_file : nullptr, count, resume_point, force_full_retrieve);

    if (!opt.cache || (count > 1 && proxy))
      *dt |= DOC_NO_CACHE;
    else
      *dt &= ~DOC_NO_CACHE;

    uerr_t err = gethttp(u, name_url, &hstat, dt, proxy, iri, count);
    std::string tms = datetime_str(time(nullptr));
    if (hstat.new_location)
      call.new_location = hstat.new_location;
    // A try that failed before any body byte arrived keeps the point
    // reached so far.
    if (hstat.body_attempted)
      resume_point = hstat.local_length;

    bool retry = false;
    switch (err) {
    case HOST_LOOKUP_FAILED:
    case CONNECT_IMPOSSIBLE:
    case CONTINUE_UNSUPPORTED:
    case PROXY_ERROR:
    case AUTH_FAILED:
    case TLS_INIT_FAILED:
    case CERT_VERIFY_FAILED:
    case URL_ERROR:
      result = err;
      goto done;
    case TLS_CONNECT_FAILED:
      logputs(LOG_UNLESS_QUIET, _("Unable to establish SSL connection.\n"));
      result = err;
      goto done;
    case REDIRECT_NEW_LOCATION:
    case REDIRECT_KEEP_POST:
      if (!hstat.new_location) {
        logprintf(LOG_UNLESS_QUIET, _("ERROR: Redirection (%d) without location.\n"), hstat.status_code);
        result = UNEXPECTED_STATUS;
      } else
        result = err;
      goto done;
    case FILE_OPEN_FAILED:
    case FILE_WRITE_FAILED:
      logputs(LOG_IF_VERBOSE, "\n");
      logprintf(LOG_UNLESS_QUIET, _("Cannot write to %s (%s).\n"), quote(hstat.local_file), std::strerror(errno));
      result = err;
      goto done;
    case UNLINK_FAILED:
      logputs(LOG_IF_VERBOSE, "\n");
      logprintf(LOG_UNLESS_QUIET, _("Cannot unlink %s (%s).\n"), quote(hstat.local_file), std::strerror(errno));
      result = err;
      goto done;
    case WARC_WRITE_FAILED:
    case WARC_TEMP_OPEN_FAILED:
    case WARC_TEMP_WRITE_FAILED:
      logputs(LOG_IF_VERBOSE, "\n");
      logputs(LOG_UNLESS_QUIET, err == WARC_WRITE_FAILED ? _("Cannot write to WARC file..\n")
                                                         : _("Cannot write to temporary WARC file.\n"));
      result = err;
      goto done;
    case SOCKET_CREATE_FAILED:
    case CONNECT_FAILED:
    case CONN_CLOSED:
    case FILE_EXCL_OPEN_FAILED:
    case HTTP_EOF:
    case HTTP_READ_ERROR:
    case READ_ERROR:
    case RANGE_ERROR:
    case WRITE_FAILED:
      retry = true;
      break;
    case RETRIEVAL_UNNEEDED:
      result = RETRIEVAL_OK;
      goto done;
    case RETRIEVAL_FINISHED:
      break;
    default:
      // The transaction returns nothing else; a neutral code here is a fault.
      result = UNEXPECTED_STATUS;
      goto done;
    }

    if (!retry) {
      if (!(*dt & DOC_RETRIEVED)) {
        char *hurl = url_string(u, URL_AUTH_HIDE_PASSWORD);
        if (!opt.verbose)
          logprintf(LOG_IF_NONVERBOSE, "%s:\n", hurl);
        int st = hstat.status_code;
        if ((*dt & DOC_HEAD_ONLY) && (st == 500 || st == 501 || st == 405)) {
          // The server cannot answer HEAD: ask with GET instead.
          got_head = true;
          xfree(hurl);
          if (opt.tries == 0 || count < opt.tries)
            continue;
          result = TRY_LIMIT_EXCEEDED;
          goto done;
        }
        if (opt.spider && !(iri && iri->convert_to_utf8)) {
          nonexisting_url(hurl);
          logputs(LOG_UNLESS_QUIET, _("Remote file does not exist -- broken link!!!\n"));
        } else
          logprintf(LOG_UNLESS_QUIET, _("%s ERROR %d: %s.\n"), tms.c_str(), st, escnonprint(hstat.error_text));
        logputs(LOG_IF_VERBOSE, "\n");
        xfree(hurl);
        result = UNEXPECTED_STATUS;
        goto done;
      }

      // A spider without recursion reports the reply to the GET that
      // replaced a refused HEAD in the same way as a HEAD reply.
      if (!got_head || (opt.spider && !opt.recursive)) {
        if (opt.timestamping && !hstat.last_modified)
          logputs(LOG_UNLESS_QUIET, _("Last-modified header missing -- time-stamps turned off.\n"));
        else if (hstat.last_modified) {
          tmr = http_atotm(hstat.last_modified);
          if (tmr == -1)
            logputs(LOG_IF_VERBOSE, _("Last-modified header invalid -- time-stamp ignored.\n"));
          if (*dt & DOC_HEAD_ONLY)
            time_came_from_head = true;
        }
        got_head = true;
        if (send_head_first) {
          if (opt.timestamping) {
            if (hstat.compare_name && tmr != -1 && hstat.last_modified) {
              if (hstat.compare_time < tmr) {
                logputs(LOG_IF_VERBOSE, _("Remote file is newer, retrieving.\n"));
                logputs(LOG_IF_VERBOSE, "\n");
                force_full_retrieve = true;
                resume_point = 0;
              } else if (hstat.expected_length == -1 || hstat.expected_length == hstat.compare_size) {
                logprintf(LOG_IF_VERBOSE, _("Server file no newer than local file %s -- not retrieving.\n\n"),
                          quote(hstat.compare_name));
                result = RETRIEVAL_OK;
                goto done;
              } else {
                logprintf(LOG_IF_VERBOSE, _("The sizes do not match (local %s) -- retrieving.\n"),
                          number_to_static_string(hstat.compare_size));
                logputs(LOG_IF_VERBOSE, "\n");
              }
            }
            hstat.stamp_checked = true;
          }
          if (opt.spider) {
            char *hurl = url_string(u, URL_AUTH_HIDE_PASSWORD);
            bool report = true;
            if (!opt.recursive) {
              logputs(LOG_IF_VERBOSE,
                      (*dt & DOC_HTML) ? _("Remote file exists and could contain further links,\n"
                                           "but recursion is disabled -- not retrieving.\n\n")
                                       : _("Remote file exists.\n\n"));
            } else if (!(*dt & DOC_HTML)) {
              logputs(LOG_IF_VERBOSE, _("Remote file exists but does not contain any link -- not retrieving.\n\n"));
            } else {
              logputs(LOG_IF_VERBOSE,
                      _("Remote file exists and could contain links to other resources -- retrieving.\n\n"));
              report = false;
            }
            if (report) {
              logprintf(LOG_IF_NONVERBOSE, "%s URL: %s %2d %s\n", tms.c_str(), hurl, hstat.status_code,
                        escnonprint(hstat.reason ? hstat.reason : ""));
              xfree(hurl);
              result = RETRIEVAL_OK;
              goto done;
            }
            xfree(hurl);
          }
          *dt &= ~DOC_HEAD_ONLY;
          name_known = true;
          count = 0;
          continue;
        }
      }

      if (opt.useservertimestamps && tmr != -1 &&
          ((hstat.expected_length != -1 && hstat.local_length == hstat.expected_length) ||
           (hstat.read_result == BODY_READ_OK && hstat.expected_length == -1))) {
        const char *fl = nullptr;
        char *stamp_file = nullptr;
        set_local_file(&stamp_file, hstat.local_file);
        fl = stamp_file;
        if (fl && std::strcmp(fl, "-") != 0) {
          if (time_came_from_head && hstat.last_modified && *hstat.last_modified) {
            time_t t = http_atotm(hstat.last_modified);
            if (t != -1)
              tmr = t;
          }
          touch(fl, tmr);
        }
        xfree(stamp_file);
      }
      std::string rate = retr_rate(hstat.body_bytes_read, hstat.download_seconds);
      total_download_time += hstat.download_seconds;

      char *hurl = url_string(u, URL_AUTH_HIDE_PASSWORD);
      bool to_stdout = opt.outputdocument && std::strcmp(opt.outputdocument, "-") == 0;
      if (hstat.read_result == BODY_READ_OK &&
          (hstat.local_length == hstat.expected_length || hstat.expected_length == -1)) {
        std::string received = number_to_static_string(hstat.local_length);
        if (hstat.expected_length != -1) {
          std::string expected = number_to_static_string(hstat.expected_length);
          if (to_stdout)
            logprintf(LOG_IF_VERBOSE, _("%s (%s) - written to stdout %s[%s/%s]\n\n"), tms.c_str(), rate.c_str(),
                      "", received.c_str(), expected.c_str());
          else
            logprintf(LOG_IF_VERBOSE, _("%s (%s) - %s saved [%s/%s]\n\n"), tms.c_str(), rate.c_str(),
                      quote(hstat.local_file), received.c_str(), expected.c_str());
          logprintf(LOG_IF_NONVERBOSE, "%s URL:%s [%s/%s] -> \"%s\" [%d]\n", tms.c_str(), hurl, received.c_str(),
                    expected.c_str(), escnonprint(hstat.local_file), count);
        } else {
          if (to_stdout)
            logprintf(LOG_IF_VERBOSE, _("%s (%s) - written to stdout %s[%s]\n\n"), tms.c_str(), rate.c_str(), "",
                      received.c_str());
          else
            logprintf(LOG_IF_VERBOSE, _("%s (%s) - %s saved [%s]\n\n"), tms.c_str(), rate.c_str(),
                      quote(hstat.local_file), received.c_str());
          logprintf(LOG_IF_NONVERBOSE, "%s URL:%s [%s] -> \"%s\" [%d]\n", tms.c_str(), hurl, received.c_str(),
                    escnonprint(hstat.local_file), count);
        }
        ++numurls;
        total_downloaded_bytes += hstat.body_bytes_read;
        downloaded_file((*dt & DOC_EXTENSION_ADDED) ? DL_EXTENSION_ADDED : DL_PLAIN, hstat.local_file);
        xfree(hurl);
        result = RETRIEVAL_OK;
        goto done;
      }
      xfree(hurl);
      if (hstat.read_result == BODY_READ_OK) {
        if (hstat.local_length < hstat.expected_length) {
          logprintf(LOG_IF_VERBOSE, _("%s (%s) - Connection closed at byte %s. "), tms.c_str(), rate.c_str(),
                    number_to_static_string(hstat.local_length));
          retry = true;
        } else {
          result = RETRIEVAL_OK;
          goto done;
        }
      } else {
        if (hstat.expected_length == -1)
          logprintf(LOG_IF_VERBOSE, _("%s (%s) - Read error at byte %s (%s)."), tms.c_str(), rate.c_str(),
                    number_to_static_string(hstat.local_length), hstat.read_error_text);
        else
          logprintf(LOG_IF_VERBOSE, _("%s (%s) - Read error at byte %s/%s (%s). "), tms.c_str(), rate.c_str(),
                    number_to_static_string(hstat.local_length), number_to_static_string(hstat.expected_length),
                    hstat.read_error_text);
        retry = true;
      }
    }

    // Try again, under the limit.
    printwhat(count, opt.tries);
    if (opt.tries != 0 && count >= opt.tries) {
      result = TRY_LIMIT_EXCEEDED;
      goto done;
    }
  }

done:
  if (result == RETRIEVAL_OK && hstat.local_file)
    call.local_file = hstat.local_file;
  free_transfer(&hstat);
  return result;
}
