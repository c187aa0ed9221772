/*
 * Binds the shared digest functions to MD5. The algorithm is fixed when a context is started, so
 * adding data and finishing need not name it again.
 */
#include "md5.h"

#include <openssl/evp.h>

void md5_init_ctx(md5_ctx *ctx)
{
  digest_init(ctx, EVP_md5());
}

void md5_process_bytes(const void *buffer, std::size_t len, md5_ctx *ctx)
{
  digest_update(ctx, buffer, len);
}

void *md5_finish_ctx(md5_ctx *ctx, void *resbuf)
{
  return digest_finish(ctx, resbuf);
}

void *md5_buffer(const char *buffer, std::size_t len, void *resblock)
{
  return digest_buffer(EVP_md5(), buffer, len, resblock);
}

int md5_stream(FILE *stream, void *resblock)
{
  return digest_stream(EVP_md5(), stream, resblock);
}
