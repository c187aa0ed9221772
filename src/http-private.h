#pragma once
// What the stages of the HTTP client share among themselves: the request and
// response records of the message layer and their owning handles, the
// per-retrieval transfer record the loop carries from try to try, and the
// state one transaction's steps share (http.cpp up to the final head,
// http-response.cpp after it). Not for other modules.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "http-ntlm.h"
#include "http.h"
#include "kivo.h"
#include "retr-decode.h"
#include "retr.h"
#include "xalloc.h"

struct request_header {
  std::string name;
  std::string value;
};

// A request head in memory: the method (a literal), the target and the
// headers in the order they go out.
struct http_request {
  const char *method = nullptr;
  std::string target;
  std::vector<request_header> headers;
};

http_request *request_new();
// Sets one header, copying its texts; a null value sets nothing. A name set
// again (in any case) is overwritten in place.
void request_set_header(http_request *req, const char *name, const char *value);
void request_set_user_header(http_request *req, const char *line);
void request_drop_header(http_request *req, const char *name);
const char *request_header_value(const http_request *req, const char *name);
// The head as it goes on the wire.
char *request_head_text(const http_request *req, int *length);
// True when a method, target, name or value holds CR, LF or NUL-less control
// text that would split the head.
bool request_splits_head_p(const http_request *req);
// How request_send fails; otherwise it returns the bytes written on fd.
enum { REQUEST_WRITE_FAILED = -1, REQUEST_COPY_WRITE_FAILED = -2 };
// Writes the head on fd (a failure is logged) and, when copy_stream is
// given, its archived form (credentials masked) there.
int request_send(const http_request *req, int fd, FILE *copy_stream);
void request_free(http_request *req);

// A response head cut into lines: the start of each line (continuation
// lines joined), the blank line that ends the head, then a null marker. The
// head text is the caller's and must outlive the record.
struct http_response {
  const char *head = nullptr;
  std::vector<const char *> lines; // empty for a reply without a head (HTTP/0.9)
};

http_response *resp_new(const char *head);
void resp_free(http_response *resp);
int resp_header_locate(const http_response *resp, const char *name, int start, const char **begin,
                       const char **end);
char *resp_header_strdup(const http_response *resp, const char *name);
bool resp_header_to_buffer(const http_response *resp, const char *name, char *buf, size_t bufsize);
int resp_status(const http_response *resp, char **message);
// The version the status line names: 10 for HTTP/1.0, 11 for HTTP/1.1, 9
// for a reply without a head, 0 when none is given.
int resp_version(const http_response *resp);
const char *response_head_terminator(const char *start, const char *peeked, int peeklen);
// Whether a head read with response_head_terminator ends with its blank
// line (a connection closed inside the head gives one that does not).
bool response_head_complete_p(const char *head);
// The head with the values of credential and cookie headers masked, the
// passwords of URLs hidden and control bytes escaped, for -d.
std::string response_head_for_log(const char *head);
// The head for -S, each line under `prefix`, passwords of URLs hidden and
// control bytes escaped (cookies and credentials masked as well with -d).
void print_response_head(const http_response *resp, const char *prefix);

bool skip_short_body(int fd, wgint contlen, bool chunked);

// Owning handles for the message records (texts the message layer hands
// out are malloc_text, from xalloc.h).
struct request_deleter {
  void operator()(http_request *req) const { request_free(req); }
};
using request_ptr = std::unique_ptr<http_request, request_deleter>;
struct response_deleter {
  void operator()(http_response *resp) const { resp_free(resp); }
};
using response_ptr = std::unique_ptr<http_response, response_deleter>;

// A response head as read off the connection, and its lines (which point
// into the text, so they go first).
struct response_head {
  malloc_text text;
  response_ptr resp;

  void reset()
  {
    resp.reset();
    text.reset();
  }
};

// The value of header name (nullopt when absent: an empty header and a
// missing one mean different things).
std::optional<std::string> resp_header_string(const http_response *resp, const char *name);

// The state of one HTTP retrieval, carried from try to try by the loop.
struct http_transfer {
  // How much of the document the local copy holds: the restart offset plus
  // what this try wrote.
  wgint local_length = 0;
  // The whole document's length, -1 when unknown.
  wgint expected_length = -1;
  wgint restart_offset = 0;
  body_read_result read_result = BODY_READ_FAILED;
  std::string read_error_text;
  std::optional<std::string> new_location;
  std::optional<std::string> last_modified;
  std::optional<std::string> retry_after; // of a 503 or 429
  std::string error_text;
  int status_code = 0;
  std::string reason;
  // Body bytes this try read off the connection, those it skipped because
  // the file had them included: what the rate and the totals count.
  wgint body_bytes_read = 0;
  double download_seconds = 0;
  const char *referer = nullptr;
  std::string local_file; // empty until known (a Content-Disposition name comes with the reply)
  bool name_checked = false;
  bool stamp_checked = false;
  std::string compare_name; // empty: no local copy to compare with
  wgint compare_size = 0;
  time_t compare_time = 0;
  // The body was read to its known end (or to the last chunk), so the
  // connection may carry another request.
  bool body_complete = false;
  // A body read was attempted in this try (so local_length is where
  // the file now ends).
  bool body_attempted = false;
  // Why the try failed, in words, when the step that found the fault had
  // more to say than its result code: what -nv reports for a URL that
  // finally failed. Cleared before every try.
  std::string failure;
  // The version of the document the bytes already here came from, as the
  // tries of this run that brought them saw it: its total length (-1:
  // unknown) and its Last-Modified. A resumed try whose reply names
  // another version must not add its bytes to these.
  wgint partial_total = -1;
  std::optional<std::string> partial_modified;
  // Bytes of this document at the destination that belong to another
  // version: the next body saved drops them and is written from the start.
  wgint stale_bytes = 0;
  // This try's reply was a range of another version: the whole file is to
  // be asked for at once. Cleared before every try.
  bool ask_whole_file = false;
  // This try's body did not decode: the bytes written from it are no
  // prefix of the document to resume from. Cleared before every try.
  bool body_corrupt = false;
};

// One exchange as its WARC records name it; `on` is false without WARC
// output. The response fields are filled in once the head is read.
struct warc_exchange {
  bool on = false;
  std::string url; // the target URI, without user information
  char date[21] = "";
  char request_id[48] = "";
  ip_address ip{};
  bool have_ip = false; // none behind a proxy
  const char *head = nullptr;
  const char *content_type = nullptr;
  int status = 0;
  const char *location = nullptr;
};

// The one connection remembered between transactions (http-connection.cpp),
// and what was negotiated on it.
struct persistent_connection {
  int socket = -1;
  std::string host;
  int port = 0;
  bool uses_tls = false;
  bool auth_done = false; // NTLM authenticated the connection itself
  ntlm_exchange ntlm;
};
// The remembered connection, or null when there is none.
persistent_connection *remembered_connection();
// Remembers fd (forgetting any other) for the next transaction.
void remember_connection(int fd, const char *host, int port, bool tls);
// Reuse test: the same port and TLS use, and the same host name or (without
// TLS, where a certificate names one host) a name that resolves to the
// remembered peer. A failed look-up is reported through *lookup_failed.
bool persistent_connection_usable(const char *host, int port, bool tls, bool *lookup_failed);
bool persistent_p(int fd);

// The connection of one transaction: the remembered persistent one, or one
// of its own.
struct http_connection {
  int fd = -1;
  bool keep_alive = false;
  bool fresh = false; // opened by this transaction for its first request

  // Closes it (forgetting it when it is the persistent one).
  void close();
  // Closes it unless it may carry another request.
  void finish();
};

// What the steps of one transaction share, from the request to the saved
// body.
struct http_exchange {
  const url *u = nullptr;
  const url *original_url = nullptr; // names the local file unless trustservernames
  const url *proxy = nullptr;
  http_transfer *hs = nullptr;
  int *dt = nullptr;
  struct iri *iri = nullptr;
  bool head_only = false;
  bool inhibit_keep_alive = false;

  request_ptr req;
  wgint post_size = 0;
  // Credentials for the origin (borrowed from the URL, .netrc or the
  // settings).
  const char *user = nullptr;
  const char *passwd = nullptr;
  // Whether the user named this origin: only then do the configured
  // credentials and the user's credential headers go there.
  bool user_origin = false;
  bool basic_sent_preemptively = false;
  bool auth_finished = false;
  bool ntlm_chosen = false;
  int auth_passes = 0;
  ntlm_exchange local_ntlm;

  http_connection conn;
  const url *conn_target = nullptr; // the proxy, or the origin once tunnelled
  // The peer ended the connection without a byte of a reply (an end of
  // data or a reset where the head should be).
  bool unanswered = false;
  // A reused connection the server had dropped was replaced once already.
  bool replaced_stale = false;
  bool using_tls = false;
  warc_exchange warc;

  response_head head; // the final head once the exchange is done
  int statcode = -1;
  // The body's framing: its announced length (-1: unknown), chunking, and
  // whether the reply has a body at all.
  wgint contlen = -1;
  bool chunked = false;
  bool no_body = false;
  // The coding the body is decoded from (identity: saved as it comes).
  content_coding coding = CODING_IDENTITY;

  // What the response handling reads off the final head.
  std::optional<std::string> content_type; // the media type, parameters cut off
  wgint contrange = 0;          // where the range the reply holds starts
  wgint unsatisfied_total = -1; // the N of "bytes */N" in a 416
  wgint range_total = -1;       // the total a Content-Range names
  std::string range_text;       // the Content-Range value as it came
};

uerr_t gethttp(const url *u, const url *original_url, http_transfer *hs, int *dt, const url *proxy,
               iri *iri);

// With WARC output, a body nobody saves is still read, into its response
// record, instead of being skipped. RETRIEVAL_OK when the transaction goes
// on (the connection finished or closed as the read left it), else the
// result that ends it.
uerr_t read_warc_only_body(http_exchange &x, const char *type, const char *location);

// What is done with the final reply (http-response.cpp): the local name,
// redirections, ranges, and saving the body. The result ends the
// transaction.
uerr_t handle_response(http_exchange &x);
