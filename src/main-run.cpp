// The run driver: after the settings are checked, prepare the run, retrieve
// every URL and the input file, print the totals and fold the exit status.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "build_info.h"
#include "convert-links.h"
#include "convert.h"
#include "exits.h"
#include "http.h"
#include "init.h"
#include "iri.h"
#include "getpass.h"
#include "host.h"
#include "hsts.h"
#include "log.h"
#include "main.h"
#include "progress.h"
#include "recur.h"
#include "retr.h"
#include "retr-file.h"
#include "spider.h"
#include "url.h"
#include "utils.h"
#include "warc.h"

#include "cookies.h"

FILE *output_stream;
bool output_stream_regular;
bool append_to_log;

// Here rather than beside the command line, so that the library the tests
// link holds every symbol the run driver uses.
void print_usage(bool to_stderr)
{
  std::fprintf(to_stderr ? stderr : stdout, _("Usage: %s [OPTION]... [URL]...\n"), exec_name);
}

namespace {

double run_start_seconds;

std::string aprintf_string(const char *fmt, const char *arg)
{
  return malloc_text(aprintf(fmt, arg)).get();
}

double wall_seconds()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}


void redirect_output_signal(int sig)
{
  const char *signal_name = sig == SIGHUP ? "SIGHUP" : sig == SIGUSR1 ? "SIGUSR1" : "SIGNAL";
  log_request_redirect_output(signal_name);
  progress_schedule_redirect();
  std::signal(sig, redirect_output_signal);
}

void cleanup()
{
  if (output_stream && output_stream != stdout)
    std::fclose(output_stream);
  output_stream = nullptr;
}

} // namespace

void run_driver_start() { run_start_seconds = wall_seconds(); }

const char *secs_to_human_time(double interval)
{
  static char buf[32];
  int secs = static_cast<int>(interval + 0.5);
  int mins = secs / 60;
  secs %= 60;
  int hours = mins / 60;
  mins %= 60;
  int days = hours / 24;
  hours %= 24;
  if (days)
    std::snprintf(buf, sizeof buf, "%dd %dh %dm %ds", days, hours, mins, secs);
  else if (hours)
    std::snprintf(buf, sizeof buf, "%dh %dm %ds", hours, mins, secs);
  else if (mins)
    std::snprintf(buf, sizeof buf, "%dm %ds", mins, secs);
  else
    std::snprintf(buf, sizeof buf, "%ss", print_decimal(interval));
  return buf;
}

int run_driver(int nurls, char **urls)
{
  if (opt.iri) {
    if (opt.localencoding && !check_encoding_name(opt.localencoding)) {
      xfree(opt.localencoding);
      opt.localencoding = nullptr;
    }
    if (!opt.localencoding)
      opt.localencoding = find_locale();
    if (opt.remoteencoding && !check_encoding_name(opt.remoteencoding)) {
      xfree(opt.remoteencoding);
      opt.remoteencoding = nullptr;
    }
  }

  if (opt.askpassword) {
    std::string prompt = opt.user ? aprintf_string(_("Password for user %s: "), quote(opt.user)) : _("Password: ");
    malloc_text answer(getpass_dup(prompt.c_str()));
    if (!answer || !*answer)
      std::exit(1);
    xfree(opt.password);
    opt.password = answer.release();
  }
  FILE *background_log = opt.background ? fork_to_background() : nullptr;
  if (opt.verbose)
    set_progress_implementation(opt.progress);

  std::vector<std::string> url_list;
  for (int i = 0; i < nurls; i++) {
    malloc_text rewritten(rewrite_shorthand_url(urls[i]));
    url_list.emplace_back(rewritten ? rewritten.get() : urls[i]);
  }

  if (background_log)
    log_init_stream(background_log);
  else
    log_init(opt.logfile, append_to_log);
  warc_init();
  hsts_start();
  if (opt.debug)
    debug_logprintf("DEBUG output created by Kivo %s on %s.\n\n", KIVO_VERSION, KIVO_OS);

  if (opt.outputdocument) {
    if (std::strcmp(opt.outputdocument, "-") == 0) {
      output_stream = stdout;
      unbuffer_body_stream(output_stream);
    }
    else {
      output_stream = std::fopen(opt.outputdocument, opt.continue_ ? "ab" : "wb");
      if (!output_stream) {
        std::perror(opt.outputdocument);
        std::exit(1);
      }
      unbuffer_body_stream(output_stream);
      struct stat st;
      if (fstat(fileno(output_stream), &st) == 0 && S_ISREG(st.st_mode))
        output_stream_regular = true;
    }
    if (!output_stream_regular && opt.convertlinks) {
      std::fprintf(stderr, _("-k can be used together with -O only if outputting to a regular file.\n"));
      print_usage(true);
      std::exit(1);
    }
  }

  struct sigaction old_hup;
  if (sigaction(SIGHUP, nullptr, &old_hup) == 0 && old_hup.sa_handler != SIG_IGN)
    std::signal(SIGHUP, redirect_output_signal);
  std::signal(SIGUSR1, redirect_output_signal);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGWINCH, progress_handle_sigwinch);

  for (const std::string &text : url_list) {
    iri *i = iri_new();
    set_uri_encoding(i, opt.localencoding, true);
    int url_err;
    url *u = url_parse(text.c_str(), &url_err, i, true);
    if (!u) {
      log_url_parse_error(text.c_str(), url_err);
      inform_exit_status(URL_ERROR);
      iri_free(i);
      continue;
    }
    note_user_url(u);
    if ((opt.recursive || opt.pagerequisites) && (u->scheme != SCHEME_FTP || url_uses_proxy(u)))
      retrieve_tree_following_ftp(u, nullptr);
    else {
      retrieval r;
      r.parsed = u;
      r.url_text = text.c_str();
      r.iri = i;
      r.recursive = opt.recursive;
      retrieve_url(r);
      if (opt.deleteafter && !r.local_file.empty())
        delete_after_download(r.local_file.c_str());
    }
    url_free(u);
    iri_free(i);
  }

  if (opt.input) {
    int count;
    uerr_t status = retrieve_from_file(opt.input, opt.forcehtml, &count);
    inform_exit_status(status);
    if (!count) {
      // The input may be a URL with a password.
      malloc_text shown(url_valid_scheme(opt.input) ? url_text_hide_password(opt.input) : xstrdup(opt.input));
      logprintf(LOG_UNLESS_QUIET, _("No URLs found in %s.\n"), shown.get());
    }
  }

  if (opt.recursive && opt.spider)
    print_broken_links();

  if ((opt.recursive || opt.pagerequisites || url_list.size() > 1 || opt.input) && total_downloaded_bytes != 0) {
    double wall = wall_seconds() - run_start_seconds;
    std::string wall_text = secs_to_human_time(wall);
    std::string dl_text = secs_to_human_time(total_download_time);
    std::string size_text = human_readable(total_downloaded_bytes);
    // One English text for any count (scripts read it); the catalogue gives
    // other languages their plural forms.
    logprintf(LOG_UNLESS_QUIET,
              ngettext("FINISHED --%s--\nTotal wall clock time: %s\nDownloaded: %d files, %s in %s (%s)\n",
                       "FINISHED --%s--\nTotal wall clock time: %s\nDownloaded: %d files, %s in %s (%s)\n",
                       numurls),
              datetime_str(time(nullptr)), wall_text.c_str(), numurls, size_text.c_str(), dl_text.c_str(),
              retr_rate(total_downloaded_bytes, total_download_time));
    if (opt.quota && total_downloaded_bytes > opt.quota)
      logprintf(LOG_UNLESS_QUIET, _("Download quota of %s EXCEEDED!\n"), human_readable(opt.quota));
  }

  if (opt.savecookies)
    save_cookies();
  hsts_finish();
  if (opt.convertlinks && !opt.deleteafter)
    convert_all_links();
  warc_close();
  http_cleanup();
  host_cleanup();
  log_close();
  cleanup();
  return get_exit_status();
}
