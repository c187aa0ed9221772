#pragma once
// WARC output: every request and response, every FTP file, the log and the
// command line of a run, written as WARC 1.0 records into archive files
// (rotated by size), with an optional CDX index and deduplication against
// the index of an earlier run.
//
// Callers hand each record's block over as a temporary file from
// warc_tempfile; the record writers close it.

#include <cstddef>
#include <cstdio>

#include "kivo.h"

struct ip_address;

// Record ids are "<urn:uuid:...>": 47 characters and the NUL.
constexpr std::size_t WARC_UUID_SIZE = 48;
// "2026-01-31T12:00:00Z" and the NUL.
constexpr std::size_t WARC_TIMESTAMP_SIZE = 21;

// Starts the writer when the warcfile setting is given (else does
// nothing); on failure it logs why and ends the program with status 1,
// before any network activity.
void warc_init();
// Writes the metadata records and closes every file.
void warc_close();
// True between warc_init and warc_close when WARC output is on.
bool warc_active_p();

// An anonymous temporary file for a record block (gone when closed), or
// null.
FILE *warc_tempfile();
void warc_timestamp(char *timestamp, std::size_t size);
void warc_uuid_str(char *urn, std::size_t size);

// The record writers. payload_offset is where the payload starts in the
// block (-1: no payload digest); ip may be null. Each closes body and
// returns false once the archive cannot be written.
bool warc_write_request_record(const char *url, const char *timestamp, const char *record_id,
                               const ip_address *ip, FILE *body, wgint payload_offset);
// body holds the response head and the body as received (chunked framing
// included); concurrent_to is the request record's id. A body the server
// cut short (truncated) is kept as it came, marked, and neither indexed
// nor deduplicated.
bool warc_write_response_record(const char *url, const char *timestamp, const char *concurrent_to,
                                const ip_address *ip, FILE *body, wgint payload_offset, const char *mime_type,
                                int response_code, const char *redirect_location, bool truncated = false);
// A file fetched without an HTTP envelope (FTP): record_id, timestamp,
// concurrent_to, ip and content_type may each be null (a fresh id, now,
// no header, "application/octet-stream").
bool warc_write_resource_record(const char *record_id, const char *url, const char *timestamp,
                                const char *concurrent_to, const ip_address *ip, const char *content_type,
                                FILE *body, wgint payload_offset);

