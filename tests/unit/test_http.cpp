// The HTTP message layer: request heads, response heads, value parsers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "http-private.h"
#include "init.h"
#include "utils.h"

namespace {

std::string wire(const http_request *req)
{
  int len;
  char *text = request_head_text(req, &len);
  std::string s(text, len);
  free(text);
  return s;
}

std::string span(const text_span &s) { return s.begin ? std::string(s.begin, s.end) : std::string("<none>"); }

} // namespace

TEST(HttpRequest, HeadersReplaceInPlaceAndWireFormIsExact)
{
  http_request *req = request_new();
  req->method = "GET";
  req->target = "/p?q";
  EXPECT_EQ(wire(req), "GET /p?q HTTP/1.1\r\n\r\n");
  // Names match without regard to case. The third call takes over the slot of the first, with its
  // own spelling and value, so Connection stays ahead of Accept and the count is 2.
  request_set_header(req, "connection", "a");
  request_set_header(req, "Accept", "*/*");
  request_set_header(req, "Connection", "Keep-Alive");
  EXPECT_EQ(req->headers.size(), 2u);
  EXPECT_EQ(wire(req), "GET /p?q HTTP/1.1\r\nConnection: Keep-Alive\r\nAccept: */*\r\n\r\n");
  // User lines are split at the colon: one blank is put after it, a blank before it stays with the
  // name, a line with no colon adds nothing, and accept takes the place of Accept.
  request_set_user_header(req, "X-Test:value");
  request_set_user_header(req, "X-Other : v");
  request_set_user_header(req, "no colon here");
  request_set_user_header(req, "accept: text/html");
  EXPECT_EQ(wire(req), "GET /p?q HTTP/1.1\r\nConnection: Keep-Alive\r\naccept: text/html\r\nX-Test: value\r\n"
                       "X-Other : v\r\n\r\n");
  request_drop_header(req, "CONNECTION");
  request_drop_header(req, "absent");
  EXPECT_EQ(req->headers.size(), 3u);
  EXPECT_FALSE(request_splits_head_p(req));
  request_set_user_header(req, "X-Bad: a\r\nInjected: 1");
  EXPECT_TRUE(request_splits_head_p(req));
  request_set_header(req, "Referer", nullptr);
  EXPECT_EQ(request_header_value(req, "Referer"), nullptr);
  request_free(req);
}

TEST(HttpResponse, LinesHeadersAndStatus)
{
  // Covers a value with no blank after the colon, a trailing blank that is cut off, and a folded
  // line, which keeps its line break in the returned value.
  const char *head = "HTTP/1.1 200 OK\r\nContent-Length:5\r\ncontent-type: text/html \r\nX: a\r\n b\r\n\r\n";
  http_response *resp = resp_new(head);
  char *msg = nullptr;
  EXPECT_EQ(resp_status(resp, &msg), 200);
  EXPECT_STREQ(msg, "OK");
  free(msg);
  char *v = resp_header_strdup(resp, "content-length");
  EXPECT_STREQ(v, "5");
  free(v);
  v = resp_header_strdup(resp, "Content-Type");
  EXPECT_STREQ(v, "text/html");
  free(v);
  v = resp_header_strdup(resp, "X");
  EXPECT_STREQ(v, "a\r\n b");
  free(v);
  EXPECT_EQ(resp_header_strdup(resp, "Content"), nullptr);
  EXPECT_EQ(resp_version(resp), 11);
  resp_free(resp);

  // A status needs three digits, so 20 gives -1, but the version may be missing and the reason may
  // be empty. A wholly empty head counts as 200. A null message means the text is not compared.
  struct {
    const char *head;
    int status;
    const char *message;
  } cases[] = {
      {"HTTP 404 Not Found\r\n\r\n", 404, "Not Found"},
      {"HTTP/1.1 20\r\n\r\n", -1, nullptr},
      {"HTTP/1.0 200\r\n\r\n", 200, ""},
      {"HTTPX\r\n\r\n", -1, nullptr},
      {"", 200, "No headers, assuming HTTP/0.9"},
  };
  for (auto &c : cases) {
    http_response *r = resp_new(c.head);
    char *m = nullptr;
    EXPECT_EQ(resp_status(r, &m), c.status) << c.head;
    if (c.message) {
      EXPECT_STREQ(m, c.message) << c.head;
    }
    free(m);
    resp_free(r);
  }
}

TEST(HttpResponse, HeadTerminator)
{
  const char *icy = "ICY 200 OK\r\n";
  // Null asks for more data, a pointer past the blank line marks the end of the head, and the
  // start itself, as here, means there is no HTTP head to read.
  EXPECT_EQ(response_head_terminator(icy, icy, 12), icy);
  const char *h = "HTTP/1.0 200 OK\n\nbody";
  EXPECT_EQ(response_head_terminator(h, h, 21), h + 17);
  const char *crlf = "HTTP/1.0 200 OK\r\n\r\nbody";
  EXPECT_EQ(response_head_terminator(crlf, crlf, 23), crlf + 19);
  // The two line ends arrive in different reads.
  const char *split = "HTTP/1.0 200 OK\n\n";
  EXPECT_EQ(response_head_terminator(split, split, 16), nullptr);
  // Just the last byte is new, yet it ends the head only together with the line end before it,
  // which is why the start of the data is passed along with the new part.
  EXPECT_EQ(response_head_terminator(split, split + 16, 1), split + 17);
  EXPECT_EQ(response_head_terminator(h, h, 2), nullptr);
}

TEST(HttpParsers, Dates)
{
  const time_t expect = 784111777;
  // Two-digit years, a blank-padded day and mixed forms give the same instant. The +0200 offset is
  // accepted but not applied, whereas the unknown zone name below fails with -1.
  for (const char *d : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                        "Sun, 06-Nov-1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 +0200"})
    EXPECT_EQ(http_atotm(d), expect) << d;
  EXPECT_EQ(http_atotm("Sun, 06 Nov 1994 08:49:37 XYZ"), -1);
  EXPECT_EQ(http_atotm("yesterday"), -1);
}

TEST(HttpParsers, RetryAfterIsSecondsOrADate)
{
  const time_t now = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
  // Whole seconds may have blanks around them and are capped at 1e9. A date is taken relative to
  // now: 08:50:07 less 08:49:37 is 30, and a past date gives 0, not a negative wait. Unreadable
  // values give -1.
  const struct {
    const char *value;
    double wait;
  } cases[] = {
      {"120", 120}, {" 0 ", 0}, {"99999999999999999999999", 1e9}, {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0}, {"Sat, 05 Nov 1994 08:49:37 GMT", 0}, // now, and a date past
      {"", -1}, {"-5", -1}, {"1.5", -1}, {"10 s", -1}, {"soon", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(retry_after_delay(c.value, now), c.wait) << c.value;
}

TEST(HttpParsers, ContentRange)
{
  wgint f, l, t;
  for (const char *v : {"bytes 100-199/1000", "bytes: 100-199/1000", "100-199/1000"}) {
    ASSERT_TRUE(scan_content_range(v, &f, &l, &t)) << v;
    EXPECT_EQ(f, 100);
    EXPECT_EQ(l, 199);
    EXPECT_EQ(t, 1000);
  }
  for (const char *v : {"bytes 100-199/*", "bytes */1000", "bytes ", "bytes 1-2", "bytes 99999999999999999999-1/2"})
    EXPECT_FALSE(scan_content_range(v, &f, &l, &t)) << v;
}

TEST(HttpParsers, ExtractParam)
{
  // Each successful call moves cursor past one parameter. The junk after the closing quote is
  // skipped up to the separator, and the call at the end of the text returns false.
  const char *cursor = "realm=\"x\"junk, nonce=y";
  text_span n, v;
  ASSERT_TRUE(extract_param(&cursor, &n, &v, ','));
  EXPECT_EQ(span(n), "realm");
  EXPECT_EQ(span(v), "x");
  ASSERT_TRUE(extract_param(&cursor, &n, &v, ','));
  EXPECT_EQ(span(n), "nonce");
  EXPECT_EQ(span(v), "y");
  EXPECT_FALSE(extract_param(&cursor, &n, &v, ','));

  // A name with no equals sign has no value. The star form loses its star, charset and quotes,
  // leaving filename and a.txt.
  cursor = "attachment; filename*=UTF-8''a.txt";
  ASSERT_TRUE(extract_param(&cursor, &n, &v, ';'));
  EXPECT_EQ(span(n), "attachment");
  EXPECT_EQ(span(v), "<none>");
  ASSERT_TRUE(extract_param(&cursor, &n, &v, ';'));
  EXPECT_EQ(span(n), "filename");
  EXPECT_EQ(span(v), "a.txt");
  cursor = "a=\"unterminated";
  EXPECT_FALSE(extract_param(&cursor, &n, &v, ';'));
}

TEST(HttpParsers, DispositionFileName)
{
  // The part after the last slash or backslash is kept, and numbered pieces are joined. The result
  // is null when nothing is left, when the name starts with a dot, or when decoding yields a
  // newline, as %0A does.
  struct {
    const char *value;
    const char *name;
  } cases[] = {
      {"attachment; filename=\"../dir/a.txt\"", "a.txt"},
      {"attachment; filename=\"dir/\"", nullptr},
      {"attachment; filename=\"dir\\\\\"", nullptr},
      {"attachment; filename*0=a; filename*1=b.txt", "ab.txt"},
      {"attachment; filename=report.pdf", "report.pdf"},
      // The encoded form wins and is never joined with the plain one.
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''n%C3%A9.txt", "n\xc3\xa9.txt"},
      {"attachment; filename=\"..\"", nullptr},
      {"attachment; filename=\".\"", nullptr},
      {"attachment; filename=\".bashrc\"", nullptr},
      {"attachment; filename=\"\"", nullptr},
      {"attachment; filename*=UTF-8''a%0Ab", nullptr},
      {"inline", nullptr},
  };
  for (auto &c : cases) {
    char *got = scan_disposition_filename(c.value);
    if (c.name) {
      EXPECT_STREQ(got, c.name) << c.value;
    } else {
      EXPECT_EQ(got, nullptr) << c.value;
    }
    free(got);
  }
}

TEST(HttpRequest, TheArchivedCopyMasksCredentialsAndKeepsTheRest)
{
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  http_request *req = request_new();
  req->method = "GET";
  req->target = "/";
  request_set_header(req, "Authorization", "Basic dTpzZWNyZXQ=");
  request_set_header(req, "Proxy-Authorization", "opaquetoken");
  request_set_header(req, "Referer", "http://u:pw@h/");
  request_set_header(req, "Cookie", "a=b");
  FILE *copy = tmpfile();
  // The test has to stop on failure here: with nothing sent, the read below would block.
  ASSERT_GT(request_send(req, sv[0], copy), 0);
  std::string sent(4096, '\0');
  sent.resize(static_cast<size_t>(read(sv[1], sent.data(), sent.size())));
  EXPECT_EQ(sent, wire(req));
  std::string archived(4096, '\0');
  rewind(copy);
  archived.resize(fread(archived.data(), 1, archived.size(), copy));
  // The scheme word Basic is kept, but a value with no scheme is masked whole. Referer loses just
  // its password, and Cookie is copied as it is.
  EXPECT_EQ(archived, "GET / HTTP/1.1\r\nAuthorization: Basic *****\r\nProxy-Authorization: *****\r\n"
                      "Referer: http://u:*password*@h/\r\nCookie: a=b\r\n\r\n");
  fclose(copy);
  request_free(req);
  close(sv[0]);
  close(sv[1]);
}
