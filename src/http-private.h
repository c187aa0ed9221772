#pragma once
// What the stages of the HTTP client share among themselves: the request and
// response records of the message layer, the per-retrieval transfer record,
// and the transaction the loop runs once per try. Not for other modules.

#include <cstdio>
#include <ctime>
#include <string>

#include "host.h"
#include "http.h"
#include "kivo.h"
#include "retr.h"

enum header_release { FREE_NOTHING = 0, FREE_NAME = 1, FREE_VALUE = 2, FREE_BOTH = 3 };

struct request_header {
  char *name;
  char *value;
  header_release release;
};

struct http_request {
  const char *method = nullptr;
  char *target = nullptr;
  request_header *headers = nullptr;
  int header_count = 0;
  int header_capacity = 0;
};

http_request *request_new();
void request_set_header(http_request *req, const char *name, const char *value, header_release release);
void request_set_user_header(http_request *req, const char *line);
void request_drop_header(http_request *req, const char *name);
const char *request_header_value(const http_request *req, const char *name);
// The head as it goes on the wire.
char *request_head_text(const http_request *req, int *length);
// True when a method, target, name or value holds CR, LF or NUL-less control
// text that would split the head.
bool request_splits_head_p(const http_request *req);
int request_send(const http_request *req, int fd, FILE *copy_stream);
void request_free(http_request *req);

struct http_response {
  const char *head = nullptr;
  const char **lines = nullptr; // null for a reply without a head (HTTP/0.9)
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
// The head with the values of credential and cookie headers masked, the
// passwords of URLs hidden and control bytes escaped, for -d.
std::string response_head_for_log(const char *head);
// The head for -S, each line under `prefix`, passwords of URLs hidden and
// control bytes escaped (cookies and credentials masked as well with -d).
void print_response_head(const http_response *resp, const char *prefix);

bool skip_short_body(int fd, wgint contlen, bool chunked);

// The state of one HTTP retrieval, carried from try to try by the loop.
struct http_transfer {
  // How much of the document the local copy holds: the restart offset plus
  // what this try wrote.
  wgint local_length = 0;
  // The whole document's length, -1 when unknown.
  wgint expected_length = -1;
  wgint restart_offset = 0;
  body_read_result read_result = BODY_READ_FAILED;
  char *read_error_text = nullptr;
  char *new_location = nullptr;
  char *last_modified = nullptr;
  char *error_text = nullptr;
  int status_code = 0;
  char *reason = nullptr;
  // Body bytes this try read off the connection, those it skipped because
  // the file had them included: what the rate and the totals count.
  wgint body_bytes_read = 0;
  double download_seconds = 0;
  const char *referer = nullptr;
  char *local_file = nullptr;
  bool name_checked = false;
  bool stamp_checked = false;
  char *compare_name = nullptr;
  wgint compare_size = 0;
  time_t compare_time = 0;
  // The body was read to its known end (or to the last chunk), so the
  // connection may carry another request.
  bool body_complete = false;
  // A body read was attempted in this try (so local_length is where
  // the file now ends).
  bool body_attempted = false;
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

// Reads the body into fp (which may be null) and, with warc on, into a
// response record.
uerr_t read_response_body(http_transfer *hs, int fd, FILE *fp, wgint contlen, wgint contrange, bool chunked,
                          const warc_exchange *warc = nullptr);

uerr_t gethttp(const url *u, const url *original_url, http_transfer *hs, int *dt, const url *proxy,
               iri *iri, int count);

