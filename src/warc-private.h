#pragma once
// What the WARC writer shares with the CDX index and deduplication. Not for
// other modules.

#include <cstddef>
#include <string>

#include "kivo.h"

constexpr std::size_t WARC_SHA1_SIZE = 20;
// "sha1:" and 32 Base32 characters, and the NUL.
constexpr std::size_t WARC_DIGEST_STRING_SIZE = 38;

// The archive file receiving records now, as opened.
extern std::string warc_current_filename;
extern bool warc_write_ok;

// CDX output (warccdx) and the deduplication table (warccdxdedup).
// Loading fails only when the file cannot be opened.
bool warc_load_cdx_dedup_file();
bool warc_start_cdx_file();
void warc_cdx_close();

// Whether an index of an earlier run was loaded.
bool warc_dedup_active_p();
// An earlier response with this payload digest under exactly this URL: its
// record id, or null.
const char *warc_find_duplicate(const unsigned char digest[WARC_SHA1_SIZE], const char *url);

// One index line for a response record starting at offset. payload_digest
// is the Base32 text without its "sha1:" prefix, or null.
void warc_write_cdx_record(const char *url, const char *timestamp, const char *mime_type, int response_code,
                           const char *payload_digest, const char *redirect_location, wgint offset,
                           const char *warc_filename, const char *record_id);

// The CDX column text of a value from the server: "-" when empty, blanks
// and control bytes percent-escaped so the columns stay aligned.
std::string warc_cdx_column(const char *value);

// "sha1:" + Base32 of the digest.
void warc_base32_sha1_digest(const unsigned char digest[WARC_SHA1_SIZE], char *out, std::size_t size);

// The recorded command line: program_argstring with the password part of
// every URL user information masked as well, and line breaks escaped.
std::string warc_recorded_arguments(const char *argstring);

// SHA-1 of the whole block and of the payload from payload_offset (when
// it is 0 or more); a chunked HTTP message body is digested without its
// framing. False on a read error.
bool warc_sha1_stream_with_payload(int fd, wgint payload_offset, bool chunked, unsigned char *block_digest,
                                   unsigned char *payload_digest);
