#pragma once
// The one result-code enumeration every retrieval step returns, and the
// folding of results into the process exit status.

enum uerr_t {
  CONN_NO_ERROR,            // 0
  HOST_LOOKUP_FAILED,       // 1
  SOCKET_CREATE_FAILED,     // 2
  CONNECT_FAILED,           // 3
  TLS_CONNECT_FAILED,       // 4
  CONNECT_IMPOSSIBLE,       // 5
  REDIRECT_NEW_LOCATION,    // 6
  OUT_OF_MEMORY,            // 7
  PORT_SETUP_FAILED,        // 8
  CONN_CLOSED,              // 9
  FTP_COMMAND_OK,           // 10
  FTP_LOGIN_INCORRECT,      // 11
  FTP_LOGIN_REFUSED,        // 12
  FTP_PORT_FAILED,          // 13
  FTP_SYSTEM_ERROR,         // 14
  FTP_NO_SUCH_ENTRY,        // 15
  FTP_RETR_OK,              // 16
  FTP_UNKNOWN_TYPE,         // 17
  FTP_READ_ERROR,           // 18
  FTP_REST_EXCEEDED,        // 19
  FTP_SERVER_ERROR,         // 20
  FTP_RETR_INTERRUPTED,     // 21
  FTP_REST_FAILED,          // 22
  URL_ERROR,                // 23
  FILE_OPEN_FAILED,         // 24
  FILE_EXCL_OPEN_FAILED,    // 25
  FILE_WRITE_FAILED,        // 26
  HTTP_HEADER_OK,           // 27
  HTTP_HEADER_TOO_LONG,     // 28
  HTTP_EOF,                 // 29
  HTTP_READ_ERROR,          // 30
  RETRIEVAL_OK,             // 31
  RECURSION_DEPTH_EXCEEDED, // 32
  FTP_ACCESS_DENIED,        // 33
  UNEXPECTED_STATUS,        // 34
  FTP_BAD_PASV_REPLY,       // 35
  FTP_NO_PASSIVE,           // 36
  CONTINUE_UNSUPPORTED,     // 37
  RETRIEVAL_UNNEEDED,       // 38
  RETRIEVAL_FINISHED,       // 39
  READ_ERROR,               // 40
  TRY_LIMIT_EXCEEDED,       // 41
  URL_BAD_PATTERN,          // 42
  FILE_BAD_FILE,            // 43
  RANGE_ERROR,              // 44
  RETR_BAD_PATTERN,         // 45
  RETR_NOT_SUPPORTED,       // 46
  ROBOTS_OK,                // 47
  NO_ROBOTS,                // 48
  PROXY_ERROR,              // 49
  AUTH_FAILED,              // 50
  QUOTA_EXCEEDED,           // 51
  WRITE_FAILED,             // 52
  TLS_INIT_FAILED,          // 53
  CERT_VERIFY_FAILED,       // 54
  UNLINK_FAILED,            // 55
  REDIRECT_KEEP_POST,       // 56
  WARC_WRITE_FAILED,        // 57
  WARC_TEMP_OPEN_FAILED,    // 58
  WARC_TEMP_WRITE_FAILED    // 59
};

// Exit statuses of the process.
enum {
  KIVO_EXIT_SUCCESS = 0,
  KIVO_EXIT_GENERIC_ERROR = 1,
  KIVO_EXIT_PARSE_ERROR = 2,
  KIVO_EXIT_IO_FAIL = 3,
  KIVO_EXIT_NETWORK_FAIL = 4,
  KIVO_EXIT_SSL_AUTH_FAIL = 5,
  KIVO_EXIT_SERVER_AUTH_FAIL = 6,
  KIVO_EXIT_PROTOCOL_ERROR = 7,
  KIVO_EXIT_SERVER_ERROR = 8,
  KIVO_EXIT_UNKNOWN = 9 // only inside the folding; reported as 1
};

// Folds one result into the run's exit status: the smallest non-zero class wins.
void inform_exit_status(uerr_t err);
// The status the process exits with.
int get_exit_status();
// The exit-status class of one result code (0 for success, 9 for "generic").
int exit_status_class(uerr_t err);
// Forgets what was folded so far (for tests).
void exit_status_reset();
