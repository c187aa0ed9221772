/*
 * Binds the shared digest functions to SHA-1. Only starting a context, or a one-call digest,
 * selects the algorithm; later steps take it from the context.
 */
#include "sha1.h"

#include <openssl/evp.h>

void sha1_init_ctx(sha1_ctx *ctx)
{
  digest_init(ctx, EVP_sha1());
}

void sha1_process_bytes(const void *buffer, std::size_t len, sha1_ctx *ctx)
{
  digest_update(ctx, buffer, len);
}

void *sha1_finish_ctx(sha1_ctx *ctx, void *resbuf)
{
  return digest_finish(ctx, resbuf);
}

void *sha1_buffer(const char *buffer, std::size_t len, void *resblock)
{
  return digest_buffer(EVP_sha1(), buffer, len, resblock);
}

int sha1_stream(FILE *stream, void *resblock)
{
  return digest_stream(EVP_sha1(), stream, resblock);
}
