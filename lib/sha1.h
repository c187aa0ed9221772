#pragma once
// SHA-1 (FIPS 180-1), for the digests of WARC records.

#include <cstddef>
#include <cstdio>

#include "digest.h"

constexpr std::size_t SHA1_DIGEST_SIZE = 20;

using sha1_ctx = digest_ctx;

// Every started context must be finished: that releases it.
void sha1_init_ctx(sha1_ctx *ctx);
void sha1_process_bytes(const void *buffer, std::size_t len, sha1_ctx *ctx);
void *sha1_finish_ctx(sha1_ctx *ctx, void *resbuf);
void *sha1_buffer(const char *buffer, std::size_t len, void *resblock);
// 0 on success, 1 on a read error.
int sha1_stream(FILE *stream, void *resblock);
