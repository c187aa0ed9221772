// The settings table: every value parser, the line syntax and startup files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "init.h"

namespace {

// Every test works on the global opt record, so each starts from fresh defaults and releases what
// it stored. A test that calls defaults again in its middle does so to forget its earlier
// settings.
class InitTest : public ::testing::Test {
protected:
  void SetUp() override { defaults(); }
  void TearDown() override { free_options(); }
};

// Applies one command as a startup file would; the parser's message, if any,
// goes to standard error.
bool set(const char *name, const char *val)
{
  int ind = command_index(name);
  // This expectation does not stop the function, so the return below checks the index again and
  // never passes -1 on. The name goes along as written, since messages quote it in that spelling.
  EXPECT_GE(ind, 0) << name;
  return ind >= 0 && setval_internal(ind, name, val);
}

// One command, the member it writes, a value, and what must happen.
template <typename T> struct setting_case {
  const char *cmd;
  // Points straight into the global opt record, so the tables can be built before any command
  // runs.
  T *member;
  const char *val;
  bool ok;
  T result; // the member afterwards, when ok
};

// A rejected value must leave the member as it was.
template <typename T, size_t N> void expect_settings(const setting_case<T> (&cases)[N], T untouched)
{
  // T is deduced from both arguments, which must therefore agree exactly; callers write wgint(77)
  // or int(99) for that reason. The filler should differ from the accepted results, or a parser
  // that reports success without storing anything would go unnoticed.
  for (const auto &c : cases) {
    *c.member = untouched;
    EXPECT_EQ(set(c.cmd, c.val), c.ok) << c.cmd << "=" << c.val;
    EXPECT_EQ(*c.member, c.ok ? c.result : untouched) << c.cmd << "=" << c.val;
  }
}

// Copies a null-terminated vector into a comparable form. A null vector gives an empty list too,
// so tests that care whether a list was really cleared compare the pointer itself with nullptr.
std::vector<std::string> list_of(char **vec)
{
  std::vector<std::string> out;
  for (char **p = vec; p && *p; ++p)
    out.push_back(*p);
  return out;
}

// A startup file in a fresh temporary directory.
class TempFile {
public:
  explicit TempFile(const std::string &text)
  {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kivo-init-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    name_ = tmpl;
    // A short write would leave a cut-off file and misleading failures later, so the count is
    // compared with the full size.
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  // Removes the file when the object leaves scope, so the object must outlive the run_kivorc call
  // that reads it.
  ~TempFile() { unlink(name_.c_str()); }
  const char *name() const { return name_.c_str(); }

private:
  std::string name_;
};

} // namespace

TEST_F(InitTest, EveryCommandIsFoundByBinarySearch)
{
  // The position in this list is the expected index, so the list has to mirror the order of the
  // command table. A new command must be inserted at its sorted place here, and the count below
  // raised with it.
  static const char *const names[] = {
      "accept", "addhostdir", "adjustextension", "alwaysrest", "askpassword", "authnochallenge",
      "background", "backupconverted", "backups", "base", "bindaddress", "cacertificate", "cache",
      "cadirectory", "certificate", "certificatetype", "checkcertificate", "chooseconfig",
      "compressed", "connecttimeout", "contentdisposition", "contentonerror", "continue", "convertlinks", "cookies",
      "cutdirs", "debug", "defaultpage", "deleteafter", "dirprefix", "dirstruct", "dnscache",
      "dnstimeout", "domains", "dotbytes", "dotsinline", "dotspacing", "dotstyle", "egdfile",
      "excludedirectories", "excludedomains", "followftp", "followtags", "forcehtml", "ftppasswd",
      "ftppassword", "ftpproxy", "ftpuser", "glob", "header", "hsts", "hstsstore", "htmlextension", "htmlify",
      "httpkeepalive", "httppasswd", "httppassword", "httpproxy", "httpsproxy", "httpuser",
      "ignorecase", "ignorelength", "ignoretags", "includedirectories", "inet4only", "inet6only",
      "input", "iri", "keepsessioncookies", "limitrate", "loadcookies", "localencoding", "logfile",
      "login", "maxredirect", "mirror", "netrc", "noclobber", "noparent", "noproxy", "numtries",
      "outputdocument", "pagerequisites", "passiveftp", "passwd", "password", "postdata", "postfile",
      "preferfamily", "preservepermissions", "privatekey", "privatekeytype", "progress",
      "protocoldirectories", "proxypasswd", "proxypassword", "proxyuser", "quiet", "quota",
      "randomfile", "randomwait", "readtimeout", "reclevel", "recursive", "referer", "reject",
      "relativeonly", "remoteencoding", "removelisting", "restrictfilenames", "retrsymlinks",
      "retryafter", "retryconnrefused", "robots", "savecookies", "saveheaders", "saveorigin", "secureprotocol", "serverresponse",
      "showalldnsentries", "spanhosts", "spider", "strictcomments", "timeout", "timestamping", "tries",
      "trustservernames", "unlink", "useproxy", "user", "useragent", "useservertimestamps", "verbose",
      "wait", "waitretry", "warccdx", "warccdxdedup", "warccompression", "warcdigests", "warcfile",
      "warcheader", "warckeeplog", "warcmaxsize", "warctempdir"};
  // Catches a name added or dropped here by mistake, before the loop reports every later index as
  // shifted.
  ASSERT_EQ(countof(names), 144u);
  for (size_t i = 0; i < countof(names); ++i)
    EXPECT_EQ(command_index(names[i]), static_cast<int>(i)) << names[i];
  // Lookup ignores case, underscores and dashes, so these spellings all reach the same entry.
  EXPECT_EQ(command_index("Dir_Prefix"), command_index("dirprefix"));
  EXPECT_EQ(command_index("dir-prefix"), command_index("dirprefix"));
  EXPECT_EQ(command_index("bogus"), -1);
  // An empty name is simply not found; parse_line depends on the same answer for a line such as "=
  // 1".
  EXPECT_EQ(command_index(""), -1);
}

TEST_F(InitTest, DefaultsMatchTheSettingsTable)
{
  // -1 is a third state besides 0 and 1: neither on nor off has been asked for yet.
  EXPECT_EQ(opt.verbose, -1);
  EXPECT_EQ(opt.tries, 20);
  EXPECT_EQ(opt.maxredirect, 20);
  EXPECT_EQ(opt.reclevel, 5);
  EXPECT_DOUBLE_EQ(opt.readtimeout, 900);
  EXPECT_DOUBLE_EQ(opt.waitretry, 10);
  EXPECT_EQ(opt.dotbytes, 1024);
  EXPECT_EQ(opt.dotsinline, 50);
  EXPECT_EQ(opt.dotspacing, 10);
  EXPECT_EQ(opt.preferfamily, PREFER_NONE);
  EXPECT_TRUE(opt.addhostdir && opt.dnscache && opt.warccompression && opt.warcdigests && opt.warckeeplog);
  EXPECT_TRUE(opt.netrc && opt.glob && opt.passiveftp && opt.httpkeepalive && opt.useproxy && opt.cache);
  EXPECT_TRUE(opt.robots && opt.removelisting && opt.htmlify && opt.checkcertificate && opt.cookies);
  EXPECT_TRUE(opt.restrictcontrol && opt.iri && opt.useservertimestamps && opt.hsts && opt.retryafter);
  EXPECT_FALSE(opt.compressed);
  // hsts is on by default while the path of its store is unset.
  EXPECT_EQ(opt.hstsstore, nullptr);
  EXPECT_FALSE(opt.quiet || opt.recursive || opt.noclobber || opt.continue_ || opt.debug);
  EXPECT_EQ(opt.dirprefix, nullptr);
  EXPECT_EQ(opt.accept, nullptr);
}

TEST_F(InitTest, DefaultNoProxyComesFromTheEnvironment)
{
  // The variable is read while defaults runs, so it must be in place before that call. SetUp has
  // already run defaults once, which is why it is called again here.
  setenv("no_proxy", "localhost, .example.org", 1);
  defaults();
  // Removed at once, so that neither the second defaults below nor a later test in this process
  // sees it.
  unsetenv("no_proxy");
  // The blank after the comma is not part of the second entry.
  EXPECT_EQ(list_of(opt.noproxy), (std::vector<std::string>{"localhost", ".example.org"}));
  free_options();
  defaults();
  EXPECT_EQ(opt.noproxy, nullptr);
}

TEST_F(InitTest, FreeOptionsClearsTextsListsAndAliasesOnce)
{
  // The first two commands write the same member, opt.ftppassword, so the table reaches that
  // pointer by more than one name. Freeing must leave it null, or the second visit would free it
  // again.
  for (const char *line : {"passwd = a", "ftp_password = b", "header = X-A: 1", "accept = a,b", "dir_prefix = d/",
                           "user_agent = ua", "progress = dot", "exclude_directories = /x/"})
    run_command(line);
  // TearDown calls this once more after the test, so a second run over cleared members has to be
  // harmless as well.
  free_options();
  EXPECT_EQ(opt.ftppassword, nullptr);
  EXPECT_EQ(opt.header, nullptr);
  EXPECT_EQ(opt.accept, nullptr);
  EXPECT_EQ(opt.dirprefix, nullptr);
  EXPECT_EQ(opt.useragent, nullptr);
  EXPECT_EQ(opt.progress, nullptr);
  EXPECT_EQ(opt.excludedirectories, nullptr);
}

TEST_F(InitTest, ParseLineStatuses)
{
  // A hash sign starts a comment only at the beginning of a line, so "a # b" is a whole value. An
  // empty value is fine, but a missing equals sign is a syntax error.
  struct {
    const char *line;
    int status;
    // An unknown command still hands back its name, so that the message can quote it, but no
    // value.
    const char *com; // name as written, when one is returned
    const char *val;
  } cases[] = {
      {"", PARSE_LINE_EMPTY, nullptr, nullptr},
      {"   \t \n", PARSE_LINE_EMPTY, nullptr, nullptr},
      {"  # tries = 3", PARSE_LINE_EMPTY, nullptr, nullptr},
      {"tries = 5", PARSE_LINE_OK, "tries", "5"},
      {"TRIES=5\n", PARSE_LINE_OK, "TRIES", "5"},
      {"  dir_prefix =\t /tmp/x  \r\n", PARSE_LINE_OK, "dir_prefix", "/tmp/x"},
      {"Dir-Prefix=x", PARSE_LINE_OK, "Dir-Prefix", "x"},
      {"useragent = a # b", PARSE_LINE_OK, "useragent", "a # b"},
      {"tries =", PARSE_LINE_OK, "tries", ""},
      {"tries 5", PARSE_LINE_SYNTAX_ERROR, nullptr, nullptr},
      {"tries", PARSE_LINE_SYNTAX_ERROR, nullptr, nullptr},
      {"tries: 5", PARSE_LINE_SYNTAX_ERROR, nullptr, nullptr},
      {"tri.es = 5", PARSE_LINE_SYNTAX_ERROR, nullptr, nullptr},
      {"bogus = 1", PARSE_LINE_UNKNOWN_COMMAND, "bogus", nullptr},
      {"= 1", PARSE_LINE_UNKNOWN_COMMAND, "", nullptr},
  };
  for (const auto &c : cases) {
    // Both start as null because many rows return neither, and they are compared and freed below.
    char *com = nullptr, *val = nullptr;
    int ind = -1;
    EXPECT_EQ(parse_line(c.line, &com, &val, &ind), c.status) << c.line;
    if (c.com) {
      EXPECT_STREQ(com, c.com) << c.line;
    }
    if (c.val) {
      EXPECT_STREQ(val, c.val) << c.line;
    }
    // The index is meaningful only for a line that parsed; for the other rows it is not looked at.
    if (c.status == PARSE_LINE_OK) {
      EXPECT_EQ(ind, command_index(c.com));
    }
    // The caller owns both strings, whichever status came back.
    free(com);
    free(val);
  }
}

TEST_F(InitTest, BooleanWords)
{
  // Only on, yes, 1, off, no and 0 count, in any case. No blanks are trimmed here, as " on" shows;
  // for lines of a file parse_line has already done that.
  struct {
    const char *val;
    bool ok;
    bool result;
  } cases[] = {{"on", true, true},   {"ON", true, true},    {"Yes", true, true}, {"1", true, true},
               {"off", true, false}, {"No", true, false},   {"0", true, false},  {"", false, false},
               {"true", false, false}, {"2", false, false}, {" on", false, false}};
  for (const auto &c : cases) {
    // Starts from the opposite of the expected result, so an accepted word has to write the member
    // to pass.
    opt.spider = !c.result;
    EXPECT_EQ(set("spider", c.val), c.ok) << c.val;
    if (c.ok) {
      EXPECT_EQ(opt.spider, c.result) << c.val;
    }
  }
}

TEST_F(InitTest, Numbers)
{
  // Blanks and a plus sign may lead, but nothing may follow the digits. 2147483647 is the largest
  // int, and one more must be refused instead of wrapping round. The word inf belongs to some
  // commands only: it stores 0 for tries and reclevel, while maxredirect refuses it.
  setting_case<int> cases[] = {
      {"cutdirs", &opt.cutdirs, "5", true, 5},
      {"cutdirs", &opt.cutdirs, "+5", true, 5},
      {"cutdirs", &opt.cutdirs, "  7", true, 7},
      {"cutdirs", &opt.cutdirs, "-0", true, 0},
      {"cutdirs", &opt.cutdirs, "2147483647", true, 2147483647},
      {"cutdirs", &opt.cutdirs, "2147483648", false, 0},
      {"cutdirs", &opt.cutdirs, "-1", false, 0},
      {"cutdirs", &opt.cutdirs, "5 ", false, 0},
      {"cutdirs", &opt.cutdirs, "5x", false, 0},
      {"cutdirs", &opt.cutdirs, "", false, 0},
      {"cutdirs", &opt.cutdirs, "+", false, 0},
      {"cutdirs", &opt.cutdirs, "1.5", false, 0},
      {"maxredirect", &opt.maxredirect, "inf", false, 0},
      {"tries", &opt.tries, "inf", true, 0},
      {"tries", &opt.tries, "INF", true, 0},
      {"numtries", &opt.tries, "3", true, 3},
      {"tries", &opt.tries, "infinite", false, 0},
      {"reclevel", &opt.reclevel, "Inf", true, 0},
      {"dotsinline", &opt.dotsinline, "0", false, 0},
      {"dotspacing", &opt.dotspacing, "0", false, 0},
      {"dotspacing", &opt.dotspacing, "1", true, 1},
  };
  // 99 is none of the accepted results above, so a value that was never written shows up.
  expect_settings(cases, int(99));
}

TEST_F(InitTest, ByteValues)
{
  // Suffixes are powers of 1024 and apply to fractions too: "2.5k" is 2.5 * 1024 = 2560. Here inf
  // must be in lower case, unlike in the plain numbers. It is stored as 0, and dotbytes, which
  // refuses 0, refuses inf as well. The largest warcmaxsize row is (2^23 - 1) * 2^40 = 2^63 -
  // 2^40, which still fits a signed 64-bit value.
  setting_case<wgint> cases[] = {
      {"limitrate", &opt.limitrate, "2.5k", true, 2560},
      {"limitrate", &opt.limitrate, "inf", true, 0},
      {"limitrate", &opt.limitrate, "INF", false, 0},
      {"limitrate", &opt.limitrate, "10", true, 10},
      {"limitrate", &opt.limitrate, " 10 k ", true, 10240},
      {"limitrate", &opt.limitrate, "1G", true, 1073741824},
      {"limitrate", &opt.limitrate, "2t", true, 2199023255552},
      {"limitrate", &opt.limitrate, ".5k", true, 512},
      {"limitrate", &opt.limitrate, "k", false, 0},
      {"limitrate", &opt.limitrate, "", false, 0},
      {"limitrate", &opt.limitrate, "  ", false, 0},
      {"limitrate", &opt.limitrate, "1e3", false, 0},
      {"limitrate", &opt.limitrate, "1.2.3", false, 0},
      {"limitrate", &opt.limitrate, "5x", false, 0},
      {"limitrate", &opt.limitrate, "-", false, 0},
      {"quota", &opt.quota, "-1", false, 0},
      {"quota", &opt.quota, "inf", true, 0},
      {"quota", &opt.quota, "3m", true, 3145728},
      {"warcmaxsize", &opt.warcmaxsize, "8388607t", true, 8388607LL * 1099511627776LL},
      {"warcmaxsize", &opt.warcmaxsize, "8388608t", false, 0}, // 2^63 does not fit
      {"warcmaxsize", &opt.warcmaxsize, "99999999999999999999", false, 0},
      {"dotbytes", &opt.dotbytes, "1m", true, 1048576},
      {"dotbytes", &opt.dotbytes, "0", false, 0},
      {"dotbytes", &opt.dotbytes, "inf", false, 0},
  };
  expect_settings(cases, wgint(77));
}

TEST_F(InitTest, SimpleAtof)
{
  // At least one digit is needed, on either side of the point, so "5." and ".5" pass and "." alone
  // does not. Exponents are refused.
  struct {
    const char *text;
    bool ok;
    double result;
  } cases[] = {{"5", true, 5},    {"5.", true, 5},     {".5", true, 0.5}, {"+1", true, 1},
               {"-2.25", true, -2.25}, {" 3", true, 3}, {"1.2.3", false, 0}, {"1e3", false, 0},
               {"+", false, 0},   {".", false, 0},     {"", false, 0},    {"3 ", false, 0}};
  for (const auto &c : cases) {
    // A filler outside the expected results, so success without a stored value is noticed.
    double d = -99;
    // The parser is given the end of the text as a pointer and must use it up completely: the
    // blank in "3 " makes it fail.
    EXPECT_EQ(simple_atof(c.text, c.text + std::strlen(c.text), &d), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(d, c.result) << c.text;
    }
  }
}

TEST_F(InitTest, TimePeriods)
{
  // Seconds are the default unit, and a suffix in either case multiplies: "1.5m" is 1.5 * 60 = 90
  // and "2w" is 2 * 7 * 86400 = 1209600. Blanks around the number and the unit are allowed, but
  // negative periods and inf are not.
  struct {
    const char *val;
    bool ok;
    double result;
  } cases[] = {{"5", true, 5},        {"1.5m", true, 90},     {"2w", true, 1209600}, {"1h", true, 3600},
               {"1D", true, 86400},   {"10S", true, 10},      {" 5 s ", true, 5},    {".5", true, 0.5},
               {"3x", false, 0},      {"", false, 0},         {"s", false, 0},       {"-1", false, 0},
               {"-1m", false, 0},     {"1..5", false, 0},     {"inf", false, 0}};
  for (const auto &c : cases) {
    // Reset for each row, so a rejected value can be shown to leave 42 behind.
    opt.wait = 42;
    EXPECT_EQ(set("wait", c.val), c.ok) << c.val;
    EXPECT_DOUBLE_EQ(opt.wait, c.ok ? c.result : 42) << c.val;
  }
}

TEST_F(InitTest, TimeoutSetsAllThreeTimeouts)
{
  // One command writes three members, each of which also has a command of its own, so whichever is
  // set last wins.
  ASSERT_TRUE(set("timeout", "30"));
  EXPECT_DOUBLE_EQ(opt.readtimeout, 30);
  EXPECT_DOUBLE_EQ(opt.connecttimeout, 30);
  EXPECT_DOUBLE_EQ(opt.dnstimeout, 30);
  // The value is rejected before anything is stored, so the earlier 30 remains.
  EXPECT_FALSE(set("timeout", "soon"));
  EXPECT_DOUBLE_EQ(opt.readtimeout, 30);
}

TEST_F(InitTest, StringsFilesAndDirectories)
{
  ASSERT_TRUE(set("base", "http://a/"));
  // An empty text replaces the old value and is stored as an empty string, not as null, which
  // would mean unset.
  ASSERT_TRUE(set("base", ""));
  ASSERT_NE(opt.base, nullptr);
  EXPECT_STREQ(opt.base, "");
  // login and passwd are further names for the FTP user and password members.
  ASSERT_TRUE(set("login", "anon"));
  EXPECT_STREQ(opt.ftpuser, "anon");
  ASSERT_TRUE(set("passwd", "s3"));
  EXPECT_STREQ(opt.ftppassword, "s3");
  ASSERT_TRUE(set("outputdocument", "out.html"));
  EXPECT_STREQ(opt.outputdocument, "out.html");

  // All trailing slashes go, except one that is the whole path: "dl///" becomes "dl", but "//"
  // becomes "/" because an empty result would no longer name the root.
  struct {
    const char *val;
    const char *stored;
  } dirs[] = {{"dl", "dl"}, {"dl///", "dl"}, {"/a/b/", "/a/b"}, {"/", "/"}, {"//", "/"}, {"", ""}};
  for (const auto &d : dirs) {
    ASSERT_TRUE(set("dirprefix", d.val));
    EXPECT_STREQ(opt.dirprefix, d.stored) << d.val;
  }
}

TEST_F(InitTest, VectorsAccumulateUntilEmptied)
{
  ASSERT_TRUE(set("accept", "gif,jpg"));
  // A second use appends to the list instead of replacing it.
  ASSERT_TRUE(set("accept", "png"));
  EXPECT_EQ(list_of(opt.accept), (std::vector<std::string>{"gif", "jpg", "png"}));
  // An empty value is the only way here to drop earlier entries, and it leaves a null pointer, not
  // an empty vector.
  ASSERT_TRUE(set("accept", ""));
  EXPECT_EQ(opt.accept, nullptr);

  // A blank after a comma is skipped, but one before a comma stays part of the entry, as in "b.org
  // ".
  ASSERT_TRUE(set("domains", "a.org, b.org ,c.org"));
  EXPECT_EQ(list_of(opt.domains), (std::vector<std::string>{"a.org", "b.org ", "c.org"}));

  // Only one trailing slash is removed from each entry, so "/b//" becomes "/b/", unlike dirprefix,
  // which loses them all. A lone "/" is kept.
  ASSERT_TRUE(set("excludedirectories", "/a/,/b//,/"));
  ASSERT_TRUE(set("includedirectories", "x/"));
  EXPECT_EQ(list_of(opt.excludedirectories), (std::vector<std::string>{"/a", "/b/", "/"}));
  EXPECT_EQ(list_of(opt.includedirectories), (std::vector<std::string>{"x"}));
  ASSERT_TRUE(set("excludedirectories", ""));
  EXPECT_EQ(opt.excludedirectories, nullptr);
}

TEST_F(InitTest, Keywords)
{
  // Words are matched without regard to case, and DER and asn1 are two names for one value. A
  // rejected word leaves the member alone; preferfamily breaks that rule and has its own test
  // below.
  setting_case<int> cases[] = {
      {"certificatetype", &opt.certificatetype, "pem", true, KEYFILE_PEM},
      {"certificatetype", &opt.certificatetype, "DER", true, KEYFILE_ASN1},
      {"privatekeytype", &opt.privatekeytype, "asn1", true, KEYFILE_ASN1},
      {"privatekeytype", &opt.privatekeytype, "crt", false, 0},
      {"secureprotocol", &opt.secureprotocol, "auto", true, SECURE_PROTOCOL_AUTO},
      {"secureprotocol", &opt.secureprotocol, "SSLv2", true, SECURE_PROTOCOL_SSLV2},
      {"secureprotocol", &opt.secureprotocol, "sslv3", true, SECURE_PROTOCOL_SSLV3},
      {"secureprotocol", &opt.secureprotocol, "TLSv1", true, SECURE_PROTOCOL_TLSV1},
      {"secureprotocol", &opt.secureprotocol, "tls", false, 0},
      {"preferfamily", &opt.preferfamily, "ipv4", true, PREFER_IPV4},
      {"preferfamily", &opt.preferfamily, "IPv6", true, PREFER_IPV6},
      {"preferfamily", &opt.preferfamily, "NONE", true, PREFER_NONE},
  };
  expect_settings(cases, int(9));
}

TEST_F(InitTest, UnknownFamilyIsReportedAndLeavesNone)
{
  // Starts from IPv4, because with the default the final check could not tell a reset from an
  // untouched member.
  ASSERT_TRUE(set("preferfamily", "IPv4"));
  // Each capture has to be closed with GetCapturedStderr before the next one starts.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(set("preferfamily", "ipx"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("preferfamily: Invalid value `ipx'."),
            std::string::npos);
  // Unlike the other keyword settings, a rejected family does write the member: it falls back to
  // PREFER_NONE.
  EXPECT_EQ(opt.preferfamily, PREFER_NONE);
}

TEST_F(InitTest, ProgressNames)
{
  // Only the part before the colon is checked. It may be shortened, even to nothing, but not
  // lengthened: "d" passes and "dots" does not. What follows the colon is accepted here unseen.
  struct {
    const char *val;
    bool ok;
  } cases[] = {{"dot", true},  {"d", true},          {"bar", true},   {"b", true},
               {"", true},     {"bar:force", true},  {"dot:mega", true}, {":x", true},
               {"dots", false}, {"foo", false},      {"bars:x", false}};
  for (const auto &c : cases) {
    EXPECT_EQ(set("progress", c.val), c.ok) << c.val;
    if (c.ok) {
      // The text is stored whole as given, neither expanded to the full name nor split at the
      // colon.
      EXPECT_STREQ(opt.progress, c.val);
    }
  }
}

TEST_F(InitTest, HeaderLikeTextsRefuseControlBytes)
{
  ASSERT_TRUE(set("useragent", ""));
  EXPECT_STREQ(opt.useragent, "");
  ASSERT_TRUE(set("useragent", "Tool/1.0 (test)"));
  // A line break inside the value would end the header and begin another one in the request, so
  // the whole value is refused, not cut short.
  EXPECT_FALSE(set("useragent", "Tool\r\nX-Evil: 1"));
  EXPECT_FALSE(set("useragent", "Tool\x01"));
  // Two rejected values later, the last accepted text is still in place.
  EXPECT_STREQ(opt.useragent, "Tool/1.0 (test)");

  ASSERT_TRUE(set("referer", "http://a/b"));
  EXPECT_FALSE(set("referer", "http://a/\nHost: b"));
  EXPECT_STREQ(opt.referer, "http://a/b");
}

TEST_F(InitTest, CheckUserSpecifiedHeader)
{
  // The name before the colon must not be empty or contain a blank, but the value may be empty. A
  // tab is the one control byte allowed in the value; line ends, escape and delete are refused.
  struct {
    const char *text;
    bool ok;
  } cases[] = {{"X-A: b", true},      {"X-A:b", true},         {"X-A:", true},
               {"X-A: b\tc", true},   {": b", false},          {" X-A: b", false},
               {"X A: b", false},     {"NoColon", false},      {"", false},
               {"X-A: b\r\nY: c", false}, {"X-A: b\n", false}, {"X-A: \x7f", false},
               {"X-A: \x1b[31m", false}};
  for (const auto &c : cases)
    EXPECT_EQ(check_user_specified_header(c.text), c.ok) << c.text;
}

TEST_F(InitTest, HeadersAccumulateAndEmptyClears)
{
  ASSERT_TRUE(set("header", "Accept: */*"));
  ASSERT_TRUE(set("header", "X-A: 1"));
  EXPECT_EQ(list_of(opt.header), (std::vector<std::string>{"Accept: */*", "X-A: 1"}));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(set("header", "broken"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("header: Invalid header `broken'."), std::string::npos);
  // The refused header was neither added nor did it clear the two already there.
  EXPECT_EQ(list_of(opt.header).size(), 2u);
  ASSERT_TRUE(set("header", ""));
  EXPECT_EQ(opt.header, nullptr);

  // WARC headers go into a list of their own and are checked in the same way, but the message
  // names them differently.
  ASSERT_TRUE(set("warcheader", "operator: me"));
  EXPECT_EQ(list_of(opt.warcheader), (std::vector<std::string>{"operator: me"}));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(set("warcheader", "x\ny: z"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid WARC header"), std::string::npos);
}

TEST_F(InitTest, RestrictFileNames)
{
  ASSERT_TRUE(set("restrictfilenames", "windows,lowercase"));
  EXPECT_EQ(opt.restrictos, RESTRICT_OS_WINDOWS);
  EXPECT_EQ(opt.restrictcase, RESTRICT_LOWERCASE);
  EXPECT_TRUE(opt.restrictcontrol);

  // One value can set all four members. A comma at the very end is tolerated, though an empty word
  // between two commas is not, and nocontrol is the word that turns a switch off.
  ASSERT_TRUE(set("restrictfilenames", "unix,uppercase,nocontrol,ascii,"));
  EXPECT_EQ(opt.restrictos, RESTRICT_OS_UNIX);
  EXPECT_EQ(opt.restrictcase, RESTRICT_UPPERCASE);
  EXPECT_FALSE(opt.restrictcontrol);
  EXPECT_TRUE(opt.restrictnonascii);

  // Needed so that the checks below compare with the default unix and not with what the earlier
  // lists set.
  defaults();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(set("restrictfilenames", "windows,bogus,ascii"));
  // The message quotes everything from the bad word to the end of the list, not just that word.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid restriction `bogus,ascii',"), std::string::npos);
  // windows came before the bad word and still was not applied: the list takes effect as a whole
  // or not at all.
  EXPECT_EQ(opt.restrictos, RESTRICT_OS_UNIX);
  EXPECT_FALSE(opt.restrictnonascii);

  // These words are matched by case, unlike the other keywords, so "Windows" is refused.
  for (const char *bad : {"", "Windows", "unix,,ascii", "1"})
    EXPECT_FALSE(set("restrictfilenames", bad)) << bad;
}

TEST_F(InitTest, SwitchesThatWriteSeveralMembers)
{
  ASSERT_TRUE(set("verbose", "on"));
  // The member is a number, so that on and off can both be told from the unset -1.
  EXPECT_EQ(opt.verbose, 1);
  ASSERT_TRUE(set("verbose", "off"));
  EXPECT_EQ(opt.verbose, 0);
  EXPECT_FALSE(set("verbose", "loud"));

  // Turning on recursion also turns on the directory structure, unless that was switched off by
  // name.
  ASSERT_TRUE(set("recursive", "on"));
  EXPECT_TRUE(opt.recursive && opt.dirstruct);

  defaults();
  // Off is remembered in nodirstruct besides clearing dirstruct; the two commands after it consult
  // that record before turning the structure on.
  ASSERT_TRUE(set("dirstruct", "off"));
  EXPECT_TRUE(opt.nodirstruct);
  ASSERT_TRUE(set("recursive", "on"));
  ASSERT_TRUE(set("mirror", "on"));
  EXPECT_FALSE(opt.dirstruct); // switched off explicitly, so it stays off
  ASSERT_TRUE(set("dirstruct", "on"));
  EXPECT_FALSE(opt.nodirstruct);

  defaults();
  // Switching mirror off undoes nothing and sets nothing, so the depth keeps its default of 5.
  ASSERT_TRUE(set("mirror", "off"));
  EXPECT_FALSE(opt.recursive);
  EXPECT_EQ(opt.reclevel, 5);
  ASSERT_TRUE(set("mirror", "on"));
  EXPECT_TRUE(opt.recursive && opt.dirstruct && opt.timestamping);
  // Mirroring replaces the default depth with -1 and keeps the directory listings.
  EXPECT_EQ(opt.reclevel, -1);
  EXPECT_FALSE(opt.removelisting);

  defaults();
  // The coupling works one way: off clears removelisting too, while on leaves it as it was.
  ASSERT_TRUE(set("htmlify", "on"));
  EXPECT_TRUE(opt.removelisting);
  ASSERT_TRUE(set("htmlify", "off"));
  EXPECT_FALSE(opt.htmlify || opt.removelisting);
}

TEST_F(InitTest, StartupFileReportsBadLinesWithTheirNumbers)
{
  // Comments and empty lines count towards the line numbers, which is why the first bad line is
  // number 5.
  TempFile rc("# comment\n"
              "\n"
              "tries = 5\n"
              "TRIES=7\n"
              "tries 5\n"
              "bogus_cmd = 1\n"
              "wait = soon\n"
              "quota = inf\n");
  testing::internal::CaptureStderr();
  // The result is false if any line was bad, but reading goes on to the end, so one run reports
  // every mistake.
  EXPECT_FALSE(run_kivorc(rc.name()));
  std::string err = testing::internal::GetCapturedStderr();
  std::string f = rc.name();
  EXPECT_NE(err.find("Syntax error in " + f + " at line 5."), std::string::npos) << err;
  EXPECT_NE(err.find("Unknown command `bogus_cmd' in " + f + " at line 6."), std::string::npos) << err;
  // A bad value gives two messages: the parser's own about the value, then one with the file and
  // line.
  EXPECT_NE(err.find("wait: Invalid time period `soon'"), std::string::npos) << err;
  EXPECT_NE(err.find("Error in " + f + " at line 7."), std::string::npos) << err;
  // Both spellings name one command and the later line wins, so 7 replaces 5.
  EXPECT_EQ(opt.tries, 7); // good lines still apply
}

TEST_F(InitTest, UnreadableStartupFileIsNotAnError)
{
  testing::internal::CaptureStderr();
  // A startup file that cannot be read gets a message but counts as success; false is kept for
  // files with bad lines.
  EXPECT_TRUE(run_kivorc("/nonexistent/kivorc"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot read /nonexistent/kivorc ("), std::string::npos);

  // A directory opens, but its first read fails: said the same way.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(run_kivorc("/"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot read / (Is a directory)."), std::string::npos);
}

TEST_F(InitTest, HomeIsExpandedForFilesAndDirectoriesInStartupFilesOnly)
{
  // home_dir returns an allocated string that the caller frees.
  char *home = home_dir();
  ASSERT_NE(home, nullptr);
  std::string h(home);
  free(home);
  // Removes trailing slashes so that appending "/dl" gives exactly one. A home of "/" becomes
  // empty, and the expected path is then "/dl".
  while (!h.empty() && h.back() == '/')
    h.pop_back();

  // Only a leading "~/" is expanded, and only for commands that take a file or a directory.
  // Further slashes after it collapse, so "~//urls.txt" lands directly in the home directory.
  // Texts and lists keep the tilde, and so does "~log", which has no slash after it.
  TempFile rc("dirprefix = ~/dl/\n"
              "input = ~//urls.txt\n"
              "useragent = ~/ua\n"
              "accept = ~/x\n"
              "logfile = ~log\n");
  ASSERT_TRUE(run_kivorc(rc.name()));
  EXPECT_EQ(std::string(opt.dirprefix), h + "/dl");
  EXPECT_EQ(std::string(opt.input), h + "/urls.txt");
  EXPECT_STREQ(opt.useragent, "~/ua");
  EXPECT_EQ(list_of(opt.accept), (std::vector<std::string>{"~/x"}));
  EXPECT_STREQ(opt.logfile, "~log");

  // Values given through setoptval or run_command are stored with the tilde unchanged.
  setoptval("dirprefix", "~/dl", "directory-prefix");
  EXPECT_STREQ(opt.dirprefix, "~/dl");
  run_command("dirprefix=~/other");
  EXPECT_STREQ(opt.dirprefix, "~/other");
}

TEST_F(InitTest, PasswordValuesAreMaskedInDebugOutput)
{
  // The messages examined here are written only while debugging is on.
  opt.debug = true;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(set("http-password", "hunter2"));
  ASSERT_TRUE(set("tries", "3"));
  std::string err = testing::internal::GetCapturedStderr();
  // Only the output is masked; the real password is still stored, as the check further down shows.
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  // The name appears as typed and then in its table form. The text put in place of the password is
  // left open here.
  EXPECT_NE(err.find("Setting http-password (httppassword) to "), std::string::npos) << err;
  EXPECT_NE(err.find("Setting tries (tries) to 3"), std::string::npos) << err;
  EXPECT_STREQ(opt.httppassword, "hunter2");
  // An alias of a password command has to be masked as well, so the mark must be set on each
  // entry.
  EXPECT_TRUE(command_hides_value_p(command_index("proxy_passwd")));
  EXPECT_FALSE(command_hides_value_p(command_index("proxyuser")));
}

using InitDeathTest = InitTest;

TEST_F(InitDeathTest, RejectedValuesEndTheProgramWithStatusTwo)
{
  // Each statement runs in a child process that is expected to exit, so opt in this process is
  // untouched and no order among them matters. The third argument is the option name shown after
  // the two dashes in the message.
  EXPECT_EXIT(setoptval("tries", "abc", "tries"), testing::ExitedWithCode(2), "--tries: Invalid number `abc'");
  EXPECT_EXIT(run_command(""), testing::ExitedWithCode(2), "Invalid --execute command `'");
  // A comment line is fine in a startup file, but as a command given for execution it does nothing
  // and is therefore refused.
  EXPECT_EXIT(run_command("# tries=3"), testing::ExitedWithCode(2), "Invalid --execute command");
  EXPECT_EXIT(run_command("nosuch=1"), testing::ExitedWithCode(2), "Invalid --execute command `nosuch=1'");
  EXPECT_EXIT(run_command("quota=-1"), testing::ExitedWithCode(2), "quota: Invalid byte value `-1'");
}

TEST_F(InitTest, CommandDescriptionsGiveKindWordsAndDefaults)
{
  // Descriptions are looked up by index, so a misspelt name here would pass -1 to
  // command_describe.
  auto describe = [](const char *name) { return command_describe(command_index(name)); };
  struct expected {
    // The name in the command table, which the description must return unchanged.
    const char *name;
    command_value_kind kind;
    bool has_default;
    // Empty when has_default is false. Numbers appear in the plain base unit, so the read timeout
    // is "900" and not "15m".
    const char *default_value;
  } cases[] = {
      {"tries", COMMAND_VALUE_NUMBER, true, "20"},
      {"robots", COMMAND_VALUE_BOOLEAN, true, "on"},
      {"readtimeout", COMMAND_VALUE_TIME, true, "900"},
      {"dotbytes", COMMAND_VALUE_BYTES, true, "1024"},
      {"outputdocument", COMMAND_VALUE_FILE, false, ""},
      {"dirprefix", COMMAND_VALUE_DIRECTORY, false, ""},
      {"useragent", COMMAND_VALUE_TEXT, false, ""},
      {"accept", COMMAND_VALUE_LIST, false, ""},
      {"secureprotocol", COMMAND_VALUE_WORD, true, "auto"},
      {"preferfamily", COMMAND_VALUE_WORD, true, "none"},
      {"certificatetype", COMMAND_VALUE_WORD, true, "pem"},
      {"progress", COMMAND_VALUE_WORD, false, ""},
      {"restrictfilenames", COMMAND_VALUE_WORD_LIST, true, "unix"},
      {"hsts", COMMAND_VALUE_BOOLEAN, true, "on"},
      {"hstsstore", COMMAND_VALUE_FILE, false, ""},
      {"compressed", COMMAND_VALUE_BOOLEAN, true, "off"},
      {"retryafter", COMMAND_VALUE_BOOLEAN, true, "on"},
      // Any value given to these changes what the unset state does.
      {"verbose", COMMAND_VALUE_BOOLEAN, false, ""},
      {"dirstruct", COMMAND_VALUE_BOOLEAN, false, ""},
      {"timeout", COMMAND_VALUE_TIME, false, ""},
  };
  for (const expected &e : cases) {
    command_description d = describe(e.name);
    EXPECT_STREQ(d.name, e.name);
    EXPECT_EQ(d.kind, e.kind) << e.name;
    EXPECT_EQ(d.has_default, e.has_default) << e.name;
    EXPECT_EQ(d.default_value, e.default_value) << e.name;
  }
  // Lists the full names only; the short forms that the progress parser also accepts are left out.
  EXPECT_EQ(describe("progress").words, (std::vector<std::string>{"dot", "bar"}));
  // Words keep their display spelling, although the parser matches them without regard to case.
  EXPECT_EQ(describe("preferfamily").words, (std::vector<std::string>{"IPv4", "IPv6", "none"}));
  EXPECT_EQ(describe("restrictfilenames").words,
            (std::vector<std::string>{"unix", "windows", "lowercase", "uppercase", "nocontrol", "ascii"}));
  // Aliases write the same member; passwords are marked.
  EXPECT_EQ(describe("numtries").member, describe("tries").member);
  // Checked on the alias, since its entry carries its own mark.
  EXPECT_TRUE(describe("httppasswd").hides_value);
  // The description follows the record: what a setting made is shown.
  ASSERT_TRUE(set("restrictfilenames", "windows,lowercase,nocontrol"));
  // The text is rebuilt from several members and can be given back to the same command. Therefore
  // defaults must have run, with nothing set since, before descriptions show the built-in values.
  EXPECT_EQ(describe("restrictfilenames").default_value, "windows,lowercase,nocontrol");
  ASSERT_TRUE(set("accept", "gif,jpg"));
  // List entries are joined by commas, the same form that the command reads.
  EXPECT_EQ(describe("accept").default_value, "gif,jpg");
  // Every command has a kind the generated documents know.
  for (int i = 0; i < command_count(); ++i)
    EXPECT_NE(command_describe(i).kind, COMMAND_VALUE_OTHER) << command_describe(i).name;
}
