#pragma once
// The process-wide settings record, its defaults, the startup files and the
// command language that sets it. Each member is named by the startup-file
// command that sets it; texts are owned C strings (null when unset) and lists
// are owned null-terminated vectors of owned strings (null when empty).

#include <string>
#include <vector>

#include "kivo.h"

struct options {
  int verbose;               // -1 until resolved at start-up
  bool quiet;
  int tries;
  bool retryconnrefused;
  bool background;
  bool ignorelength;
  bool recursive;
  bool spanhosts;
  int maxredirect;
  bool relativeonly;
  bool noparent;
  int reclevel;
  bool dirstruct;
  bool nodirstruct;
  int cutdirs;
  bool addhostdir;
  bool protocoldirectories;
  bool noclobber;
  bool unlink;
  char *dirprefix;
  char *logfile;
  char *input;
  char *chooseconfig;
  bool forcehtml;
  char *defaultpage;
  bool spider;
  char **accept;
  char **reject;
  char **excludedirectories;
  char **includedirectories;
  bool ignorecase;
  char **domains;
  char **excludedomains;
  bool dnscache;
  char **followtags;
  char **ignoretags;
  bool followftp;
  bool retrsymlinks;
  char *outputdocument;
  char *warcfile;
  char *warctempdir;
  char *warccdxdedup;
  wgint warcmaxsize;
  bool warccompression;
  bool warcdigests;
  bool warccdx;
  bool warckeeplog;
  char **warcheader;
  char *user;
  char *password;
  bool askpassword;
  bool continue_; // the command is "continue", a C++ keyword
  char *ftpuser;
  char *ftppassword;
  bool netrc;
  bool glob;
  bool passiveftp;
  char *httpuser;
  char *httppassword;
  char **header;
  bool httpkeepalive;
  bool useproxy;
  bool cache;
  char *httpproxy;
  char *ftpproxy;
  char *httpsproxy;
  char **noproxy;
  char *base;
  char *progress;
  char *proxyuser;
  char *proxypassword;
  double readtimeout;
  double dnstimeout;
  double connecttimeout;
  bool randomwait;
  double wait;
  double waitretry;
  bool robots;
  wgint limitrate;
  wgint quota;
  bool serverresponse;
  bool saveheaders;
  bool contentonerror;
  bool debug;
  bool timestamping;
  bool backupconverted;
  int backups;
  char *useragent;
  char *referer;
  bool convertlinks;
  bool removelisting;
  bool htmlify;
  char *dotstyle;
  wgint dotbytes;
  int dotsinline;
  int dotspacing;
  bool deleteafter;
  bool adjustextension;
  bool pagerequisites;
  char *bindaddress;
  int secureprotocol;
  bool checkcertificate;
  char *certificate;
  char *privatekey;
  int certificatetype;
  int privatekeytype;
  char *cadirectory;
  char *cacertificate;
  char *randomfile;
  char *egdfile;
  bool cookies;
  char *loadcookies;
  char *savecookies;
  bool keepsessioncookies;
  char *postdata;
  char *postfile;
  int restrictos;
  bool restrictcontrol;
  bool restrictnonascii;
  int restrictcase;
  bool strictcomments;
  bool preservepermissions;
  bool inet4only;
  bool inet6only;
  int preferfamily;
  bool contentdisposition;
  bool authnochallenge;
  bool iri;
  char *remoteencoding;
  char *localencoding;
  bool trustservernames;
  bool useservertimestamps;
  bool showalldnsentries;
  bool saveorigin;           // record the URL in the file's extended attributes
  bool hsts;                 // honour and remember Strict-Transport-Security
  char *hstsstore;           // the HSTS store file; null: the one in the home directory
  bool compressed;           // ask for gzip or deflate and decode it
  bool retryafter;           // retry a 503 or 429 after its Retry-After
  bool waitretry_given;      // waitretry was set (not only its default): it caps Retry-After
};

extern options opt;

// Values of the enumerated members.
enum { SECURE_PROTOCOL_AUTO, SECURE_PROTOCOL_SSLV2, SECURE_PROTOCOL_SSLV3, SECURE_PROTOCOL_TLSV1 };
enum { PREFER_IPV4, PREFER_IPV6, PREFER_NONE };
enum { KEYFILE_PEM, KEYFILE_ASN1 };
enum { RESTRICT_OS_UNIX, RESTRICT_OS_WINDOWS };
enum { RESTRICT_NO_CASE_RESTRICTION, RESTRICT_LOWERCASE, RESTRICT_UPPERCASE };

extern const char *program_name;     // argv[0] as given
extern const char *program_argstring; // every argument quoted, password values masked

// Built-in defaults; runs once before anything else.
void defaults();
// Frees every text and list the settings hold and clears them, so that a
// process that loads the defaults again leaves nothing behind.
void free_options();
// Reads the system and the user startup file (when --config named none).
void initialize();
// Reads one startup file; false when a line was rejected. An unreadable file
// is not an error, unless must_read (a file the user named): then the program
// ends with status 1.
bool run_kivorc(const char *file, bool must_read = false);
// Applies one -e command; a bad line or value ends the program with status 2.
void run_command(const char *line);
// Applies a command-line option; a rejected value ends the program with status 2.
void setoptval(const char *com, const char *val, const char *optname);

// Results of parse_line.
enum {
  PARSE_LINE_OK,
  PARSE_LINE_EMPTY,           // empty or comment line
  PARSE_LINE_SYNTAX_ERROR,
  PARSE_LINE_UNKNOWN_COMMAND  // *com still holds the name as written
};
// Splits "name = value"; name and value are new strings owned by the caller.
int parse_line(const char *line, char **com, char **val, int *comind);
// Runs the value parser of the command at comind; com is the name as written.
bool setval_internal(int comind, const char *com, const char *val);
// The table index of a command (any case, '-' and '_' ignored), or -1.
int command_index(const char *name);
// Whether the command's value is a password that must never be shown.
bool command_hides_value_p(int comind);

char *kivorc_env_file_name();
char *kivorc_user_file_name();
char *kivorc_file_name();
char *home_dir();
// Forgets the home directory found so far (for tests that change HOME).
void home_dir_forget();

// Shared by the value parsers. A size with an optional k/m/g/t suffix ("inf" is 0).
bool parse_bytes_helper(const char *val, double *result);
// A decimal number with at most one point and no exponent, covering [beg, end).
bool simple_atof(const char *beg, const char *end, double *dest);
// "Name: value" with no white space in the name and no control bytes anywhere.
bool check_user_specified_header(const char *s);

// What a command's value is, for the generated manual page, shell completion
// and sample startup file.
enum command_value_kind {
  COMMAND_VALUE_BOOLEAN,
  COMMAND_VALUE_NUMBER,
  COMMAND_VALUE_BYTES,
  COMMAND_VALUE_TIME,
  COMMAND_VALUE_TEXT,
  COMMAND_VALUE_FILE,
  COMMAND_VALUE_DIRECTORY,
  COMMAND_VALUE_LIST,      // comma-separated texts
  COMMAND_VALUE_WORD,      // one of `words`
  COMMAND_VALUE_WORD_LIST, // comma-separated `words`
  COMMAND_VALUE_OTHER      // a parser the description does not know
};

struct command_description {
  const char *name;
  command_value_kind kind;
  std::vector<std::string> words; // the accepted words, for the word kinds
  const void *member;             // commands writing the same member are aliases
  bool hides_value;
  bool has_default = false;       // false: unset, or no single value (timeout)
  std::string default_value;      // the current value as a startup-file value
};

int command_count();
// The command's value as the settings record holds it now (after defaults():
// the built-in default).
command_description command_describe(int comind);
