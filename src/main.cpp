// Program entry: the command line, the startup files, and the checks that
// the settings agree, up to the hand-over to the run driver.
#include <cassert>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <getopt.h>
#include <libintl.h>
#include <string>
#include <vector>

#include "build_info.h"
#include "exits.h"
#include "init.h"
#include "kivo.h"
#include "log.h"
#include "main.h"
#include "utils.h"

namespace {

enum option_kind {
  OPTION_VALUE,         // hands its argument to a startup-file command
  OPTION_BOOLEAN,       // a switch, also with a generated "--no-" form
  OPTION_CALL,          // help or version
  OPTION_APPEND_OUTPUT, // --append-output
  OPTION_CLOBBER,       // --clobber, the inverse of noclobber
  OPTION_KEEP_LISTING,  // --dont-remove-listing
  OPTION_EXECUTE,       // -e: one startup-file line
  OPTION_NO_LETTERS,    // -n followed by letters
  OPTION_PARENT         // --parent, the inverse of noparent
};

struct cmdline_option {
  const char *long_name;
  char short_name;     // 0 when there is none
  option_kind kind;
  const char *data;    // the command driven (VALUE, BOOLEAN), or the action (CALL)
  int argtype;         // no_argument, required_argument, optional_argument; -1: the kind decides
};

// Sorted by long name. When two rows share a short letter the later row wins.
const cmdline_option option_data[] = {
    {"accept", 'A', OPTION_VALUE, "accept", -1},
    {"adjust-extension", 'E', OPTION_BOOLEAN, "adjustextension", -1},
    {"append-output", 'a', OPTION_APPEND_OUTPUT, "logfile", required_argument},
    {"ask-password", 0, OPTION_BOOLEAN, "askpassword", -1},
    {"auth-no-challenge", 0, OPTION_BOOLEAN, "authnochallenge", -1},
    {"background", 'b', OPTION_BOOLEAN, "background", -1},
    {"backup-converted", 'K', OPTION_BOOLEAN, "backupconverted", -1},
    {"backups", 0, OPTION_BOOLEAN, "backups", -1},
    {"base", 'B', OPTION_VALUE, "base", -1},
    {"bind-address", 0, OPTION_VALUE, "bindaddress", -1},
    {"ca-certificate", 0, OPTION_VALUE, "cacertificate", -1},
    {"ca-directory", 0, OPTION_VALUE, "cadirectory", -1},
    {"cache", 0, OPTION_BOOLEAN, "cache", -1},
    {"certificate", 0, OPTION_VALUE, "certificate", -1},
    {"certificate-type", 0, OPTION_VALUE, "certificatetype", -1},
    {"check-certificate", 0, OPTION_BOOLEAN, "checkcertificate", -1},
    {"clobber", 0, OPTION_CLOBBER, "noclobber", optional_argument},
    {"compressed", 0, OPTION_BOOLEAN, "compressed", -1},
    {"config", 0, OPTION_VALUE, "chooseconfig", -1},
    {"connect-timeout", 0, OPTION_VALUE, "connecttimeout", -1},
    {"content-disposition", 0, OPTION_BOOLEAN, "contentdisposition", -1},
    {"content-on-error", 0, OPTION_BOOLEAN, "contentonerror", -1},
    {"continue", 'c', OPTION_BOOLEAN, "continue", -1},
    {"convert-links", 'k', OPTION_BOOLEAN, "convertlinks", -1},
    {"cookies", 0, OPTION_BOOLEAN, "cookies", -1},
    {"cut-dirs", 0, OPTION_VALUE, "cutdirs", -1},
    {"debug", 'd', OPTION_BOOLEAN, "debug", -1},
    {"default-page", 0, OPTION_VALUE, "defaultpage", -1},
    {"delete-after", 0, OPTION_BOOLEAN, "deleteafter", -1},
    {"directories", 0, OPTION_BOOLEAN, "dirstruct", -1},
    {"directory-prefix", 'P', OPTION_VALUE, "dirprefix", -1},
    {"dns-cache", 0, OPTION_BOOLEAN, "dnscache", -1},
    {"dns-timeout", 0, OPTION_VALUE, "dnstimeout", -1},
    {"domains", 'D', OPTION_VALUE, "domains", -1},
    {"dont-remove-listing", 0, OPTION_KEEP_LISTING, "removelisting", no_argument},
    {"dot-style", 0, OPTION_VALUE, "dotstyle", -1},
    {"egd-file", 0, OPTION_VALUE, "egdfile", -1},
    {"exclude-directories", 'X', OPTION_VALUE, "excludedirectories", -1},
    {"exclude-domains", 0, OPTION_VALUE, "excludedomains", -1},
    {"execute", 'e', OPTION_EXECUTE, nullptr, required_argument},
    {"follow-ftp", 0, OPTION_BOOLEAN, "followftp", -1},
    {"follow-tags", 0, OPTION_VALUE, "followtags", -1},
    {"force-directories", 'x', OPTION_BOOLEAN, "dirstruct", -1},
    {"force-html", 'F', OPTION_BOOLEAN, "forcehtml", -1},
    {"ftp-password", 0, OPTION_VALUE, "ftppassword", -1},
    {"ftp-user", 0, OPTION_VALUE, "ftpuser", -1},
    {"glob", 0, OPTION_BOOLEAN, "glob", -1},
    {"header", 0, OPTION_VALUE, "header", -1},
    {"help", 'h', OPTION_CALL, "help", no_argument},
    {"host-directories", 0, OPTION_BOOLEAN, "addhostdir", -1},
    {"html-extension", 'E', OPTION_BOOLEAN, "adjustextension", -1},
    {"hsts", 0, OPTION_BOOLEAN, "hsts", -1},
    {"hsts-store", 0, OPTION_VALUE, "hstsstore", -1},
    {"htmlify", 0, OPTION_BOOLEAN, "htmlify", -1},
    {"http-keep-alive", 0, OPTION_BOOLEAN, "httpkeepalive", -1},
    {"http-passwd", 0, OPTION_VALUE, "httppassword", -1},
    {"http-password", 0, OPTION_VALUE, "httppassword", -1},
    {"http-user", 0, OPTION_VALUE, "httpuser", -1},
    {"ignore-case", 0, OPTION_BOOLEAN, "ignorecase", -1},
    {"ignore-length", 0, OPTION_BOOLEAN, "ignorelength", -1},
    {"ignore-tags", 0, OPTION_VALUE, "ignoretags", -1},
    {"include-directories", 'I', OPTION_VALUE, "includedirectories", -1},
    {"inet4-only", '4', OPTION_BOOLEAN, "inet4only", -1},
    {"inet6-only", '6', OPTION_BOOLEAN, "inet6only", -1},
    {"input-file", 'i', OPTION_VALUE, "input", -1},
    {"iri", 0, OPTION_BOOLEAN, "iri", -1},
    {"keep-session-cookies", 0, OPTION_BOOLEAN, "keepsessioncookies", -1},
    {"level", 'l', OPTION_VALUE, "reclevel", -1},
    {"limit-rate", 0, OPTION_VALUE, "limitrate", -1},
    {"load-cookies", 0, OPTION_VALUE, "loadcookies", -1},
    {"local-encoding", 0, OPTION_VALUE, "localencoding", -1},
    {"max-redirect", 0, OPTION_VALUE, "maxredirect", -1},
    {"mirror", 'm', OPTION_BOOLEAN, "mirror", -1},
    {"no", 'n', OPTION_NO_LETTERS, nullptr, required_argument},
    {"no-clobber", 0, OPTION_BOOLEAN, "noclobber", -1},
    {"no-parent", 0, OPTION_BOOLEAN, "noparent", -1},
    {"output-document", 'O', OPTION_VALUE, "outputdocument", -1},
    {"output-file", 'o', OPTION_VALUE, "logfile", -1},
    {"page-requisites", 'p', OPTION_BOOLEAN, "pagerequisites", -1},
    {"parent", 0, OPTION_PARENT, "noparent", optional_argument},
    {"passive-ftp", 0, OPTION_BOOLEAN, "passiveftp", -1},
    {"password", 0, OPTION_VALUE, "password", -1},
    {"post-data", 0, OPTION_VALUE, "postdata", -1},
    {"post-file", 0, OPTION_VALUE, "postfile", -1},
    {"prefer-family", 0, OPTION_VALUE, "preferfamily", -1},
    {"preserve-permissions", 0, OPTION_BOOLEAN, "preservepermissions", -1},
    {"private-key", 0, OPTION_VALUE, "privatekey", -1},
    {"private-key-type", 0, OPTION_VALUE, "privatekeytype", -1},
    {"progress", 0, OPTION_VALUE, "progress", -1},
    {"protocol-directories", 0, OPTION_BOOLEAN, "protocoldirectories", -1},
    {"proxy", 0, OPTION_BOOLEAN, "useproxy", -1},
    {"proxy-passwd", 0, OPTION_VALUE, "proxypassword", -1},
    {"proxy-password", 0, OPTION_VALUE, "proxypassword", -1},
    {"proxy-user", 0, OPTION_VALUE, "proxyuser", -1},
    {"proxy__compat", 'Y', OPTION_VALUE, "useproxy", -1},
    {"quiet", 'q', OPTION_BOOLEAN, "quiet", -1},
    {"quota", 'Q', OPTION_VALUE, "quota", -1},
    {"random-file", 0, OPTION_VALUE, "randomfile", -1},
    {"random-wait", 0, OPTION_BOOLEAN, "randomwait", -1},
    {"read-timeout", 0, OPTION_VALUE, "readtimeout", -1},
    {"recursive", 'r', OPTION_BOOLEAN, "recursive", -1},
    {"referer", 0, OPTION_VALUE, "referer", -1},
    {"reject", 'R', OPTION_VALUE, "reject", -1},
    {"relative", 'L', OPTION_BOOLEAN, "relativeonly", -1},
    {"remote-encoding", 0, OPTION_VALUE, "remoteencoding", -1},
    {"remove-listing", 0, OPTION_BOOLEAN, "removelisting", -1},
    {"restrict-file-names", 0, OPTION_BOOLEAN, "restrictfilenames", -1},
    {"retr-symlinks", 0, OPTION_BOOLEAN, "retrsymlinks", -1},
    {"retry-after", 0, OPTION_BOOLEAN, "retryafter", -1},
    {"retry-connrefused", 0, OPTION_BOOLEAN, "retryconnrefused", -1},
    {"save-cookies", 0, OPTION_VALUE, "savecookies", -1},
    {"save-headers", 0, OPTION_BOOLEAN, "saveheaders", -1},
    {"save-origin", 0, OPTION_BOOLEAN, "saveorigin", -1},
    {"secure-protocol", 0, OPTION_VALUE, "secureprotocol", -1},
    {"server-response", 'S', OPTION_BOOLEAN, "serverresponse", -1},
    {"span-hosts", 'H', OPTION_BOOLEAN, "spanhosts", -1},
    {"spider", 0, OPTION_BOOLEAN, "spider", -1},
    {"strict-comments", 0, OPTION_BOOLEAN, "strictcomments", -1},
    {"timeout", 'T', OPTION_VALUE, "timeout", -1},
    {"timestamping", 'N', OPTION_BOOLEAN, "timestamping", -1},
    {"tries", 't', OPTION_VALUE, "tries", -1},
    {"trust-server-names", 0, OPTION_BOOLEAN, "trustservernames", -1},
    {"unlink", 0, OPTION_BOOLEAN, "unlink", -1},
    {"use-server-timestamps", 0, OPTION_BOOLEAN, "useservertimestamps", -1},
    {"user", 0, OPTION_VALUE, "user", -1},
    {"user-agent", 'U', OPTION_VALUE, "useragent", -1},
    {"verbose", 'v', OPTION_BOOLEAN, "verbose", -1},
    {"version", 'V', OPTION_CALL, "version", no_argument},
    {"wait", 'w', OPTION_VALUE, "wait", -1},
    {"waitretry", 0, OPTION_VALUE, "waitretry", -1},
    {"warc-cdx", 0, OPTION_BOOLEAN, "warccdx", -1},
    {"warc-compression", 0, OPTION_BOOLEAN, "warccompression", -1},
    {"warc-dedup", 0, OPTION_VALUE, "warccdxdedup", -1},
    {"warc-digests", 0, OPTION_BOOLEAN, "warcdigests", -1},
    {"warc-file", 0, OPTION_VALUE, "warcfile", -1},
    {"warc-header", 0, OPTION_VALUE, "warcheader", -1},
    {"warc-keep-log", 0, OPTION_BOOLEAN, "warckeeplog", -1},
    {"warc-max-size", 0, OPTION_VALUE, "warcmaxsize", -1},
    {"warc-tempdir", 0, OPTION_VALUE, "warctempdir", -1},
};

// getopt_long returns the long entry's value; rows are numbered from 256 so
// that no value can be mistaken for a short letter or for '?'.
constexpr int ROW_VALUE_BASE = 256;
constexpr int NEGATION_BIT = 1024;
static_assert(countof(option_data) + ROW_VALUE_BASE < NEGATION_BIT);

std::vector<option> long_options;
std::deque<std::string> negated_names; // a deque never moves its strings
std::string short_options;
int optmap[96];                         // short letter - 32 -> long_options index, or -1

void init_switches()
{
  for (int &m : optmap)
    m = -1;
  for (size_t i = 0; i < countof(option_data); ++i) {
    const cmdline_option &row = option_data[i];
    int value = ROW_VALUE_BASE + static_cast<int>(i);
    if (row.kind == OPTION_VALUE || row.kind == OPTION_BOOLEAN) {
      assert(row.argtype == -1);
      // Checked here: a row naming a missing command would otherwise fail
      // only when someone uses that option.
      assert(command_index(row.data) >= 0);
    } else {
      assert(row.argtype != -1);
    }

    if (row.short_name) {
      short_options += row.short_name;
      optmap[row.short_name - 32] = static_cast<int>(long_options.size());
    }
    switch (row.kind) {
    case OPTION_VALUE:
      long_options.push_back({row.long_name, required_argument, nullptr, value});
      if (row.short_name)
        short_options += ':';
      break;
    case OPTION_BOOLEAN:
      // --name=VALUE passes the value through; the short switch takes none, so -rN works.
      long_options.push_back({row.long_name, optional_argument, nullptr, value});
      negated_names.push_back(std::string("no-") + row.long_name);
      long_options.push_back({negated_names.back().c_str(), no_argument, nullptr, value | NEGATION_BIT});
      break;
    default:
      long_options.push_back({row.long_name, row.argtype, nullptr, value});
      if (row.short_name && row.argtype == required_argument)
        short_options += ':';
      break;
    }
  }
  long_options.push_back({nullptr, 0, nullptr, 0});
}

// The long-option value of what getopt_long returned, or -1 when it is not ours.
int option_value(int c)
{
  if (c >= ROW_VALUE_BASE)
    return c;
  if (c > 32 && c < 128 && optmap[c - 32] >= 0)
    return long_options[optmap[c - 32]].val;
  return -1;
}

// Help and version end the program: 0, or 3 when the text could not be written.
[[noreturn]] void exit_after_output(FILE *fp)
{
  if (std::fflush(fp) != 0 || std::ferror(fp))
    std::exit(KIVO_EXIT_IO_FAIL);
  std::exit(KIVO_EXIT_SUCCESS);
}

// The help text: one catalogue entry per heading, option and blank line.
const char *const help_entries[] = {
    "\n",
    N_("Mandatory arguments to long options are mandatory for short options too.\n\n"),
    N_("Startup:\n"),
    N_("  -V,  --version                 display the version of Kivo and exit.\n"),
    N_("  -h,  --help                    print this help.\n"),
    N_("  -b,  --background              go to background after startup.\n"),
    N_("  -e,  --execute=COMMAND         execute a `.kivorc'-style command.\n"),
    N_("       --config=FILE             specify config file to use.\n"),
    "\n",
    N_("Logging and input file:\n"),
    N_("  -o,  --output-file=FILE        log messages to FILE.\n"),
    N_("  -a,  --append-output=FILE      append messages to FILE.\n"),
    N_("  -d,  --debug                   print lots of debugging information.\n"),
    N_("  -q,  --quiet                   quiet (no output).\n"),
    N_("  -v,  --verbose                 be verbose (this is the default).\n"),
    N_("  -nv, --no-verbose              turn off verboseness, without being quiet.\n"),
    N_("  -i,  --input-file=FILE         download URLs found in local FILE.\n"),
    N_("  -F,  --force-html              treat input file as HTML.\n"),
    N_("  -B,  --base=URL                resolve HTML input-file links (-i -F)\n"
        "                                 relative to URL.\n"),
    "\n",
    N_("Download:\n"),
    N_("  -t,  --tries=NUMBER            set number of retries to NUMBER (0 unlimits).\n"),
    N_("       --retry-connrefused       retry even if connection is refused.\n"),
    N_("       --no-retry-after          don't retry a 503 or 429 reply after the\n"
        "                                 wait its Retry-After asks for (at most\n"
        "                                 --waitretry when given, else 10 minutes).\n"),
    N_("  -O,  --output-document=FILE    write documents to FILE.\n"),
    N_("  -nc, --no-clobber              skip downloads that would download to\n"
        "                                 existing files (overwriting them).\n"),
    N_("  -c,  --continue                resume getting a partially-downloaded file.\n"),
    N_("       --progress=TYPE           select progress gauge type.\n"),
    N_("  -N,  --timestamping            don't re-retrieve files unless newer than\n"
        "                                 local.\n"),
    N_("       --no-use-server-timestamps\n"
        "                                 don't set the local file's timestamp by\n"
        "                                 the one on the server.\n"),
    N_("  -S,  --server-response         print server response.\n"),
    N_("       --spider                  don't download anything.\n"),
    N_("  -T,  --timeout=SECONDS         set all timeout values to SECONDS.\n"),
    N_("       --dns-timeout=SECS        set the DNS lookup timeout to SECS.\n"),
    N_("       --connect-timeout=SECS    set the connect timeout to SECS.\n"),
    N_("       --read-timeout=SECS       set the read timeout to SECS.\n"),
    N_("  -w,  --wait=SECONDS            wait SECONDS between retrievals.\n"),
    N_("       --waitretry=SECONDS       wait 1..SECONDS between retries of a\n"
        "                                 retrieval.\n"),
    N_("       --random-wait             wait from 0.5*WAIT...1.5*WAIT secs between\n"
        "                                 retrievals.\n"),
    N_("       --no-proxy                explicitly turn off proxy.\n"),
    N_("  -Q,  --quota=NUMBER            set retrieval quota to NUMBER.\n"),
    N_("       --bind-address=ADDRESS    bind to ADDRESS (hostname or IP) on local\n"
        "                                 host.\n"),
    N_("       --limit-rate=RATE         limit download rate to RATE.\n"),
    N_("       --no-dns-cache            disable caching DNS lookups.\n"),
    N_("       --restrict-file-names=OS  restrict chars in file names to ones OS\n"
        "                                 allows.\n"),
    N_("       --ignore-case             ignore case when matching files and\n"
        "                                 directories.\n"),
    N_("  -4,  --inet4-only              connect only to IPv4 addresses.\n"),
    N_("  -6,  --inet6-only              connect only to IPv6 addresses.\n"),
    N_("       --prefer-family=FAMILY    connect first to addresses of specified\n"
        "                                 family, one of IPv6, IPv4, or none.\n"),
    N_("       --user=USER               set both ftp and http user to USER.\n"),
    N_("       --password=PASS           set both ftp and http password to PASS.\n"),
    N_("       --ask-password            prompt for passwords.\n"),
    N_("       --no-iri                  turn off IRI support.\n"),
    N_("       --local-encoding=ENC      use ENC as the local encoding for IRIs.\n"),
    N_("       --remote-encoding=ENC     use ENC as the default remote encoding.\n"),
    N_("       --unlink                  remove file before clobber.\n"),
    N_("       --backups=N               before writing file X, rotate up to N\n"
        "                                 backup files.\n"),
    N_("       --save-origin             record each file's URL in its extended\n"
        "                                 attributes (user.xdg.origin.url).\n"),
    "\n",
    N_("Directories:\n"),
    N_("  -nd, --no-directories          don't create directories.\n"),
    N_("  -x,  --force-directories       force creation of directories.\n"),
    N_("  -nH, --no-host-directories     don't create host directories.\n"),
    N_("       --protocol-directories    use protocol name in directories.\n"),
    N_("  -P,  --directory-prefix=PREFIX save files to PREFIX/...\n"),
    N_("       --cut-dirs=NUMBER         ignore NUMBER remote directory components.\n"),
    "\n",
    N_("HTTP options:\n"),
    N_("       --http-user=USER          set http user to USER.\n"),
    N_("       --http-password=PASS      set http password to PASS.\n"),
    N_("       --no-cache                disallow server-cached data.\n"),
    N_("       --default-page=NAME       change the default page name (normally\n"
        "                                 this is `index.html'.).\n"),
    N_("  -E,  --adjust-extension        save HTML/CSS documents with proper\n"
        "                                 extensions.\n"),
    N_("       --ignore-length           ignore `Content-Length' header field.\n"),
    N_("       --header=STRING           insert STRING among the headers.\n"),
    N_("       --max-redirect=NUMBER     maximum redirections allowed per page.\n"),
    N_("       --proxy-user=USER         set USER as proxy username.\n"),
    N_("       --proxy-password=PASS     set PASS as proxy password.\n"),
    N_("       --referer=URL             include `Referer: URL' header in HTTP\n"
        "                                 request.\n"),
    N_("       --save-headers            save the HTTP headers to file.\n"),
    N_("  -U,  --user-agent=AGENT        identify as AGENT instead of Kivo/VERSION.\n"),
    N_("       --no-http-keep-alive      disable HTTP keep-alive (persistent\n"
        "                                 connections).\n"),
    N_("       --no-cookies              don't use cookies.\n"),
    N_("       --load-cookies=FILE       load cookies from FILE before session.\n"),
    N_("       --save-cookies=FILE       save cookies to FILE after session.\n"),
    N_("       --keep-session-cookies    load and save session (non-permanent)\n"
        "                                 cookies.\n"),
    N_("       --post-data=STRING        use the POST method; send STRING as the\n"
        "                                 data.\n"),
    N_("       --post-file=FILE          use the POST method; send contents of FILE.\n"),
    N_("       --content-disposition     honor the Content-Disposition header when\n"
        "                                 choosing local file names.\n"),
    N_("       --content-on-error        output the received content on server\n"
        "                                 errors.\n"),
    N_("       --compressed              ask for gzip or deflate encoding and save\n"
        "                                 the decoded document.\n"),
    N_("       --auth-no-challenge       send Basic HTTP authentication information\n"
        "                                 without first waiting for the server's\n"
        "                                 challenge.\n"),
    "\n",
    N_("HTTPS (SSL/TLS) options:\n"),
    N_("       --secure-protocol=PR      choose secure protocol, one of auto,\n"
        "                                 SSLv2, SSLv3, and TLSv1.\n"),
    N_("       --no-check-certificate    don't validate the server's certificate.\n"),
    N_("       --no-hsts                 disable HSTS (known hosts fetched over\n"
        "                                 HTTPS only).\n"),
    N_("       --hsts-store=FILE         keep the HSTS hosts in FILE instead of\n"
        "                                 ~/.kivo-hsts.\n"),
    N_("       --certificate=FILE        client certificate file.\n"),
    N_("       --certificate-type=TYPE   client certificate type, PEM or DER.\n"),
    N_("       --private-key=FILE        private key file.\n"),
    N_("       --private-key-type=TYPE   private key type, PEM or DER.\n"),
    N_("       --ca-certificate=FILE     file with the bundle of CA's.\n"),
    N_("       --ca-directory=DIR        directory where hash list of CA's is\n"
        "                                 stored.\n"),
    N_("       --random-file=FILE        file with random data for seeding the TLS\n"
        "                                 random generator.\n"),
    "\n",
    N_("FTP options:\n"),
    N_("       --ftp-user=USER           set ftp user to USER.\n"),
    N_("       --ftp-password=PASS       set ftp password to PASS.\n"),
    N_("       --no-remove-listing       don't remove `.listing' files.\n"),
    N_("       --no-glob                 turn off FTP file name globbing.\n"),
    N_("       --no-passive-ftp          disable the \"passive\" transfer mode.\n"),
    N_("       --preserve-permissions    preserve remote file permissions.\n"),
    N_("       --retr-symlinks           when recursing, get linked-to files (not\n"
        "                                 dir).\n"),
    "\n",
    N_("WARC options:\n"),
    N_("       --warc-file=FILENAME      save request/response data to a .warc.gz\n"
        "                                 file.\n"),
    N_("       --warc-header=STRING      insert STRING into the warcinfo record.\n"),
    N_("       --warc-max-size=NUMBER    set maximum size of WARC files to NUMBER.\n"),
    N_("       --warc-cdx                write CDX index files.\n"),
    N_("       --warc-dedup=FILENAME     do not store records listed in this CDX\n"
        "                                 file.\n"),
    N_("       --no-warc-compression     do not compress WARC files with GZIP.\n"),
    N_("       --no-warc-digests         do not calculate SHA1 digests.\n"),
    N_("       --no-warc-keep-log        do not store the log file in a WARC\n"
        "                                 record.\n"),
    N_("       --warc-tempdir=DIRECTORY  location for temporary files created by\n"
        "                                 the WARC writer.\n"),
    "\n",
    N_("Recursive download:\n"),
    N_("  -r,  --recursive               specify recursive download.\n"),
    N_("  -l,  --level=NUMBER            maximum recursion depth (inf or 0 for\n"
        "                                 infinite).\n"),
    N_("       --delete-after            delete files locally after downloading\n"
        "                                 them.\n"),
    N_("  -k,  --convert-links           make links in downloaded HTML or CSS point\n"
        "                                 to local files.\n"),
    N_("  -K,  --backup-converted        before converting file X, back up as\n"
        "                                 X.orig.\n"),
    N_("  -m,  --mirror                  shortcut for -N -r -l inf\n"
        "                                 --no-remove-listing.\n"),
    N_("  -p,  --page-requisites         get all images, etc. needed to display\n"
        "                                 HTML page.\n"),
    N_("       --strict-comments         turn on strict (SGML) handling of HTML\n"
        "                                 comments.\n"),
    "\n",
    N_("Recursive accept/reject:\n"),
    N_("  -A,  --accept=LIST             comma-separated list of accepted\n"
        "                                 extensions.\n"),
    N_("  -R,  --reject=LIST             comma-separated list of rejected\n"
        "                                 extensions.\n"),
    N_("  -D,  --domains=LIST            comma-separated list of accepted domains.\n"),
    N_("       --exclude-domains=LIST    comma-separated list of rejected domains.\n"),
    N_("       --follow-ftp              follow FTP links from HTML documents.\n"),
    N_("       --follow-tags=LIST        comma-separated list of followed HTML\n"
        "                                 tags.\n"),
    N_("       --ignore-tags=LIST        comma-separated list of ignored HTML tags.\n"),
    N_("  -H,  --span-hosts              go to foreign hosts when recursive.\n"),
    N_("  -L,  --relative                follow relative links only.\n"),
    N_("  -I,  --include-directories=LIST\n"
        "                                 list of allowed directories.\n"),
    N_("       --trust-server-names      use the name specified by the redirection\n"
        "                                 URL's last component.\n"),
    N_("  -X,  --exclude-directories=LIST\n"
        "                                 list of excluded directories.\n"),
    N_("  -np, --no-parent               don't ascend to the parent directory.\n"),
    "\n",
    N_("Report bugs and suggestions through the Kivo issue tracker (see README.md).\n"),
};

[[noreturn]] void print_help()
{
  if (std::printf(_("Kivo %s, a non-interactive network retriever.\n"), KIVO_VERSION) < 0)
    std::exit(KIVO_EXIT_IO_FAIL);
  print_usage(false);
  for (const char *entry : help_entries)
    if (std::fputs(_(entry), stdout) < 0)
      std::exit(KIVO_EXIT_IO_FAIL);
  exit_after_output(stdout);
}

// Prints the prefix and the words of the line, wrapped at 72 columns with
// continuation lines indented by four spaces.
int format_and_print_line(const char *prefix, const char *line)
{
  assert(prefix != nullptr && line != nullptr);
  constexpr int line_length = 72;
  constexpr int indent = 4;
  if (std::printf("%s", prefix) < 0)
    return -1;
  int remaining = line_length;
  const char *p = line;
  while (*p) {
    size_t len = std::strcspn(p, " ");
    if (len > 0) {
      if (static_cast<int>(len) >= remaining) {
        if (std::printf("\n%*s", indent, "") < 0)
          return -1;
        remaining = line_length - indent;
      }
      if (std::printf("%.*s ", static_cast<int>(len), p) < 0)
        return -1;
      remaining -= static_cast<int>(len) + 1;
    }
    p += len;
    if (*p == ' ')
      ++p;
  }
  return std::printf("\n") < 0 ? -1 : 0;
}

[[noreturn]] void print_version()
{
  static const char *const features[] = {"+digest", "+https", "+ipv6", "+iri", "+large-file",
                                         "+nls",    "+ntlm",  "+opie", "+ssl/openssl"};
  bool failed = std::printf(_("Kivo %s built on %s.\n\n"), KIVO_VERSION, KIVO_OS) < 0;

  constexpr int max_width = 72;
  int width = max_width;
  for (const char *word : features) {
    failed |= std::printf("%s ", word) < 0;
    width -= static_cast<int>(std::strlen(word)) + 2;
    if (width <= 0) {
      failed |= std::printf("\n") < 0;
      width = max_width;
    }
  }
  if (width != max_width)
    failed |= std::printf("\n") < 0;
  failed |= std::printf("\n") < 0;

  failed |= std::printf("%s\n", _("Kivorc: ")) < 0;
  if (char *env = kivorc_env_file_name()) {
    failed |= std::printf(_("    %s (env)\n"), env) < 0;
    free(env);
  }
  if (char *user = kivorc_user_file_name()) {
    failed |= std::printf(_("    %s (user)\n"), user) < 0;
    free(user);
  }
  failed |= std::printf(_("    %s (system)\n"), KIVO_SYSTEM_KIVORC) < 0;

  failed |= format_and_print_line(_("Locale: "), KIVO_LOCALEDIR) < 0;
  failed |= format_and_print_line(_("Compile: "), KIVO_COMPILE_LINE) < 0;
  failed |= format_and_print_line(_("Link: "), KIVO_LINK_LINE) < 0;
  failed |= std::fputs("\n", stdout) < 0;
  failed |= std::fputs(_("Kivo comes with ABSOLUTELY NO WARRANTY, to the extent permitted by law.\n"), stdout) < 0;
  if (failed)
    std::exit(KIVO_EXIT_IO_FAIL);
  exit_after_output(stdout);
}

[[noreturn]] void unrecognized_option()
{
  print_usage(false);
  std::printf("\n");
  std::printf(_("Try `%s --help' for more options.\n"), exec_name);
  std::exit(KIVO_EXIT_PARSE_ERROR);
}

// The message, the usage line, and exit status 1.
[[noreturn]] void fatal_with_usage(const char *message)
{
  std::fputs(message, stderr);
  print_usage(true);
  std::exit(KIVO_EXIT_GENERIC_ERROR);
}

bool clobber_argument_true_p(const char *arg)
{
  return !arg || arg[0] == '1' || arg[0] == 'y' || arg[0] == 'Y'
         || ((arg[0] == 'o' || arg[0] == 'O') && (arg[1] == 'n' || arg[1] == 'N'));
}

void apply_no_letters(const char *letters)
{
  for (const char *p = letters; *p; ++p) {
    switch (*p) {
    case 'H': setoptval("addhostdir", "0", "no-host-directories"); break;
    case 'c': setoptval("noclobber", "1", "no-clobber"); break;
    case 'd': setoptval("dirstruct", "0", "no-directories"); break;
    case 'p': setoptval("noparent", "1", "no-parent"); break;
    case 'v': setoptval("verbose", "0", "no-verbose"); break;
    default:
      std::fprintf(stderr, _("%s: illegal option -- `-n%c'\n"), exec_name, *p);
      print_usage(true);
      std::fprintf(stderr, "\n");
      std::fprintf(stderr, _("Try `%s --help' for more options.\n"), exec_name);
      std::exit(KIVO_EXIT_GENERIC_ERROR);
    }
  }
}

// Password texts in argv are overwritten once parsed, so that other users
// cannot read them from the process list.
struct argv_secret {
  char *text;
  size_t len;
};
std::vector<argv_secret> secrets_in_argv;

void remember_secret(char *text, size_t len)
{
  if (text && len > 0)
    secrets_in_argv.push_back({text, len});
}

void remember_execute_secret(char *line)
{
  char *com, *val;
  int comind;
  if (parse_line(line, &com, &val, &comind) == PARSE_LINE_OK && command_hides_value_p(comind)) {
    char *value = std::strchr(line, '=') + 1;
    remember_secret(value, std::strlen(value));
  }
  free(com);
  free(val);
}

// The password of "scheme://user:password@host/..." (or of the same without the scheme).
void remember_url_secret(char *url)
{
  char *authority = std::strstr(url, "://");
  authority = authority ? authority + 3 : url;
  char *end = authority + std::strcspn(authority, "/?#");
  char *at = nullptr;
  for (char *p = authority; p < end; ++p)
    if (*p == '@')
      at = p;
  if (!at)
    return;
  char *colon = static_cast<char *>(std::memchr(authority, ':', at - authority));
  if (colon)
    remember_secret(colon + 1, at - (colon + 1));
}

void wipe_secrets()
{
  for (const argv_secret &s : secrets_in_argv)
    std::memset(s.text, '*', s.len);
}

// "-r" "U" : every argument in double quotes, followed by a space. With
// mask_secrets, each password found in the arguments is replaced by the
// same fixed text, which does not tell its length either.
char *build_argstring(const std::vector<char *> &args, bool mask_secrets)
{
  std::string s;
  for (const char *a : args) {
    s += '"';
    std::size_t len = std::strlen(a);
    for (std::size_t i = 0; i < len;) {
      const argv_secret *hit = nullptr;
      for (const argv_secret &sec : secrets_in_argv)
        if (mask_secrets && sec.text == a + i && sec.len > 0 && i + sec.len <= len)
          hit = &sec;
      if (hit) {
        s += "*password*";
        i += hit->len;
      } else
        s += a[i++];
    }
    s += "\" ";
  }
  return xstrdup(s.c_str());
}

void parse_startup_files(int argc, char **argv)
{
  bool config_read = false;
  int longindex;
  for (;;) {
    longindex = -1;
    int c = getopt_long(argc, argv, short_options.c_str(), long_options.data(), &longindex);
    if (c == -1)
      break;
    int value = option_value(c);
    if (value < 0 || (value & NEGATION_BIT))
      continue;
    const cmdline_option &row = option_data[value - ROW_VALUE_BASE];
    if (!std::strcmp(row.long_name, "config")) {
      if (!run_kivorc(optarg, true)) {
        std::printf(_("Exiting due to error in %s\n"), optarg);
        std::exit(KIVO_EXIT_PARSE_ERROR);
      }
      config_read = true;
    }
  }
  if (!config_read)
    initialize();
}

void parse_command_line(int argc, char **argv)
{
  optind = 0; // glibc: start over, forgetting the first pass's state
  opterr = 0;
  int longindex;
  for (;;) {
    longindex = -1;
    int c = getopt_long(argc, argv, short_options.c_str(), long_options.data(), &longindex);
    if (c == -1)
      break;
    int value = option_value(c);
    if (value < 0)
      unrecognized_option();
    bool negated = value & NEGATION_BIT;
    const cmdline_option &row = option_data[(value & ~NEGATION_BIT) - ROW_VALUE_BASE];
    // Messages name the option as written: "--no-proxy", not "--proxy".
    const char *optname = longindex >= 0 ? long_options[longindex].name : row.long_name;

    switch (row.kind) {
    case OPTION_VALUE:
      setoptval(row.data, optarg, row.long_name);
      if (command_hides_value_p(command_index(row.data)))
        remember_secret(optarg, std::strlen(optarg));
      break;
    case OPTION_BOOLEAN:
      setoptval(row.data, optarg ? optarg : negated ? "0" : "1", optname);
      break;
    case OPTION_CALL:
      if (!std::strcmp(row.data, "help"))
        print_help();
      print_version();
    case OPTION_APPEND_OUTPUT:
      setoptval("logfile", optarg, row.long_name);
      append_to_log = true;
      break;
    case OPTION_CLOBBER:
      setoptval("noclobber", clobber_argument_true_p(optarg) ? "0" : "1", row.long_name);
      break;
    case OPTION_PARENT:
      setoptval("noparent", clobber_argument_true_p(optarg) ? "0" : "1", row.long_name);
      break;
    case OPTION_KEEP_LISTING:
      setoptval("removelisting", "0", row.long_name);
      break;
    case OPTION_EXECUTE:
      run_command(optarg);
      remember_execute_secret(optarg);
      break;
    case OPTION_NO_LETTERS:
      apply_no_letters(optarg);
      break;
    }
  }
}

void check_settings(int nurls)
{
  if (opt.noclobber && opt.convertlinks) {
    std::fprintf(stderr, _("Both --no-clobber and --convert-links were specified,"
                           "only --convert-links will be used.\n"));
    opt.noclobber = false;
  }
  if (opt.reclevel == 0)
    opt.reclevel = -1; // 0 and "inf" both mean no depth limit
  if (opt.spider || opt.deleteafter)
    opt.nodirstruct = true;
  if (opt.pagerequisites && !opt.recursive) {
    opt.reclevel = 0;
    if (!opt.nodirstruct)
      opt.dirstruct = true;
  }
  if (opt.verbose == -1)
    opt.verbose = !opt.quiet;

  if (opt.verbose && opt.quiet)
    fatal_with_usage(_("Can't be verbose and quiet at the same time.\n"));
  if (opt.timestamping && opt.noclobber)
    fatal_with_usage(_("Can't timestamp and not clobber old files at the same time.\n"));
  if (opt.inet4only && opt.inet6only)
    fatal_with_usage(_("Cannot specify both --inet4-only and --inet6-only.\n"));

  if (opt.outputdocument) {
    if (opt.convertlinks && (nurls > 1 || opt.pagerequisites || opt.recursive)) {
      fatal_with_usage(_("Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
                         "with -p or -r. See the manual for details.\n\n"));
    }
    if (!opt.convertlinks && (opt.pagerequisites || opt.recursive))
      logprintf(LOG_UNLESS_QUIET,
                _("WARNING: combining -O with -r or -p will mean that all downloaded content\n"
                  "will be placed in the single file you specified.\n\n"));
    if (opt.timestamping) {
      logprintf(LOG_UNLESS_QUIET, _("WARNING: timestamping does nothing in combination with -O. See the manual\n"
                                    "for details.\n\n"));
      opt.timestamping = false;
    }
    // "-" is standard output, never a file that could be clobbered.
    if (opt.noclobber && std::strcmp(opt.outputdocument, "-") != 0 && file_exists_p(opt.outputdocument)) {
      logprintf(LOG_IF_VERBOSE, _("File `%s' already there; not retrieving.\n"), opt.outputdocument);
      std::exit(KIVO_EXIT_GENERIC_ERROR);
    }
  }

  if (opt.warcfile) {
    if (opt.noclobber) {
      std::fprintf(stderr, _("WARC output does not work with --no-clobber, --no-clobber will be disabled.\n"));
      opt.noclobber = false;
    }
    if (opt.timestamping) {
      std::fprintf(stderr, _("WARC output does not work with timestamping, timestamping will be disabled.\n"));
      opt.timestamping = false;
    }
    if (opt.spider) {
      std::fprintf(stderr, _("WARC output does not work with --spider.\n"));
      std::exit(KIVO_EXIT_GENERIC_ERROR);
    }
    if (opt.continue_) {
      std::fprintf(stderr, _("WARC output does not work with --continue, --continue will be disabled.\n"));
      opt.continue_ = false;
    }
    if (opt.warccdxdedup && !opt.warcdigests)
      std::fprintf(stderr, _("Digests are disabled; WARC deduplication will not find duplicate records.\n"));
    if (opt.warckeeplog) {
      free(opt.progress);
      opt.progress = xstrdup("dot");
    }
  }

  if (opt.askpassword && opt.password)
    fatal_with_usage(_("Cannot specify both --ask-password and --password.\n"));

  if (nurls == 0 && !opt.input) {
    std::fprintf(stderr, _("%s: missing URL\n"), exec_name);
    print_usage(true);
    std::printf("\n");
    std::fprintf(stderr, _("Try `%s --help' for more options.\n"), exec_name);
    std::exit(KIVO_EXIT_GENERIC_ERROR);
  }
}

// A standard stream closed by the caller (">&-") would hand its number to
// the first socket or file opened, and "-O -" would then send the body to
// the server. A closed stream is held by /dev/null opened read-only, so that
// reading it finds nothing and writing to it still fails as on a closed one
// (EBADF).
void keep_standard_streams_open()
{
  for (int fd = 0; fd < 3; ++fd) {
    // The lower descriptors are open by now, so open takes this number.
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDONLY) < 0)
      std::exit(KIVO_EXIT_GENERIC_ERROR);
  }
}

} // namespace

int main(int argc, char **argv)
{
  keep_standard_streams_open();
  run_driver_start();
  program_name = argv[0];

  std::setlocale(LC_ALL, "");
  bindtextdomain("kivo", KIVO_LOCALEDIR);
  textdomain("kivo");

  const char *slash = std::strrchr(argv[0], '/');
  exec_name = slash ? slash + 1 : argv[0];

  // getopt permutes argv; the recorded command line keeps the order as given.
  std::vector<char *> args_as_given(argv + 1, argv + argc);
  program_argstring = build_argstring(args_as_given, false);

  defaults();
  init_switches();
  parse_startup_files(argc, argv);
  parse_command_line(argc, argv);

  int nurls = argc - optind;
  check_settings(nurls);

  // The run driver gets copies: the originals lose their passwords now.
  char **urls = static_cast<char **>(xcalloc(nurls + 1, sizeof(char *)));
  for (int i = 0; i < nurls; ++i) {
    urls[i] = xstrdup(argv[optind + i]);
    remember_url_secret(argv[optind + i]);
  }
  free(const_cast<char *>(program_argstring));
  program_argstring = build_argstring(args_as_given, true);
  wipe_secrets();

  int status = run_driver(nurls, urls);
  for (int i = 0; i < nurls; ++i)
    free(urls[i]);
  free(urls);
  return status;
}
