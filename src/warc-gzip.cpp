/*
 * Writes an archive through a buffered output and wraps each record in one gzip member, deflated
 * either on the calling thread or in 128 KiB pieces by pool workers. Pieces are queued in order,
 * compressed independently and collected in the same order, so the joined output is a single
 * deflate stream whose CRC is combined from the pieces. A member starts with zeroed length fields,
 * takes an optional stored prefix and then data, and needs finish to write its trailer and fill in
 * the lengths. Failures stick: once an ok flag is cleared, later writes are refused.
 */
#include "warc-gzip.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <zlib.h>

#include "utils.h"

warc_stage_times warc_stages;

double now_seconds()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

namespace {

const std::size_t OUTPUT_BUFFER_SIZE = 1 << 20;
// Deflate looks back this far: each piece is primed with the end of the
// one before, so the pieces compress about as well as one stream.
const std::size_t DICTIONARY_SIZE = 32768;

void put32(unsigned char *p, std::uint32_t v)
{
  p[0] = v & 0xff;
  p[1] = (v >> 8) & 0xff;
  p[2] = (v >> 16) & 0xff;
  p[3] = (v >> 24) & 0xff;
}

// Raw deflate at level 9 with zlib's defaults otherwise, as "wb9" gives.
bool deflate_init_raw(z_stream *strm)
{
  // Null allocator fields make zlib use its own memory functions.
  std::memset(strm, 0, sizeof *strm);
  // Negative window bits suppress zlib's own header and trailer, since gzip_member writes the gzip
  // framing itself. The window is 2^15 = 32768 bytes, the same as DICTIONARY_SIZE.
  return deflateInit2(strm, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

} // namespace

bool warc_output_flush(warc_output *out)
{
  if (!out->buf.empty()) {
    if (out->ok && !write_all(out->fd, out->buf.data(), out->buf.size()))
      out->ok = false;
    // Dropped after a failure too, so a later flush does not retry bytes that may be partly
    // written.
    out->buf.clear();
  }
  return out->ok;
}

bool warc_output_write(warc_output *out, const void *data, std::size_t len)
{
  if (!out->ok)
    return false;
  const char *p = static_cast<const char *>(data);
  // Advanced before the bytes reach the file and not taken back on failure, so pos is meaningful
  // only while ok holds.
  out->pos += static_cast<wgint>(len);
  // Large blocks skip the copy into the buffer, but what is pending must go out first to keep the
  // order.
  if (len >= OUTPUT_BUFFER_SIZE) {
    if (!warc_output_flush(out))
      return false;
    if (!write_all(out->fd, p, len))
      out->ok = false;
    return out->ok;
  }
  // With 1,048,000 bytes pending, another 1,000 would exceed 1,048,576, so the buffer is emptied
  // first and then holds just the new 1,000.
  if (out->buf.size() + len > OUTPUT_BUFFER_SIZE && !warc_output_flush(out))
    return false;
  if (out->buf.capacity() < OUTPUT_BUFFER_SIZE)
    out->buf.reserve(OUTPUT_BUFFER_SIZE);
  out->buf.insert(out->buf.end(), p, p + len);
  return true;
}

bool warc_output_pwrite(warc_output *out, const void *data, std::size_t len, wgint offset)
{
  // The bytes to overwrite may still sit in the buffer; flushing puts them in the file, where
  // pwrite can replace them. Neither pos nor the descriptor's own offset moves, so appending
  // continues at the end.
  if (!warc_output_flush(out))
    return false;
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(out->fd, p, len, offset);
    if (n < 0 && errno == EINTR)
      continue;
    // A zero return counts as failure too, as retrying it could loop forever.
    if (n <= 0) {
      out->ok = false;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

void warc_gzip_extra_field(unsigned char out[12], wgint compressed, wgint uncompressed)
{
  const wgint LIMIT = 0xffffffffLL;
  out[0] = 10;
  out[1] = 0;
  out[2] = 's';
  out[3] = 'l';
  put32(out + 4, compressed >= 0 && compressed <= LIMIT ? static_cast<std::uint32_t>(compressed) : 0);
  put32(out + 8, uncompressed >= 0 && uncompressed <= LIMIT ? static_cast<std::uint32_t>(uncompressed) : 0);
}

// The thread pool.

struct compress_pool::job {
  std::vector<unsigned char> input;
  std::vector<unsigned char> dict;
  bool last = false;
  std::vector<unsigned char> output; // its first `used` bytes
  std::size_t used = 0;
  std::uint32_t crc = 0;
  bool failed = false;
  bool done = false;
  std::mutex mutex;
  std::condition_variable cv;
};

namespace {

// One piece: primed with the dictionary, ended with a sync flush so that
// the next piece starts on a byte boundary, or with the final block.
void compress_piece(z_stream *strm, compress_pool::job &j)
{
  j.crc = crc32(0, j.input.data(), static_cast<uInt>(j.input.size()));
  // Reuses the worker's stream and its memory while forgetting the previous piece, which may
  // belong to another member.
  if (deflateReset(strm) != Z_OK) {
    j.failed = true;
    return;
  }
  // Must come after the reset and before the first deflate call. The first piece of a member has
  // no dictionary.
  if (!j.dict.empty() && deflateSetDictionary(strm, j.dict.data(), static_cast<uInt>(j.dict.size())) != Z_OK) {
    j.failed = true;
    return;
  }
  std::size_t bound = deflateBound(strm, j.input.size()) + 64;
  if (j.output.size() < bound)
    j.output.resize(bound);
  strm->next_in = j.input.data();
  strm->avail_in = static_cast<uInt>(j.input.size());
  strm->next_out = j.output.data();
  strm->avail_out = static_cast<uInt>(j.output.size());
  int flush = j.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    int rc = deflate(strm, flush);
    if (rc == Z_STREAM_ERROR) {
      j.failed = true;
      return;
    }
    // With a sync flush, consumed input alone is not enough: flush bytes may still be pending if
    // the output is full. Leftover output space shows that everything came out.
    if (j.last ? rc == Z_STREAM_END : (strm->avail_in == 0 && strm->avail_out > 0))
      break;
    // Resizing may move the buffer, so next_out is rebuilt from the count of bytes already
    // produced.
    std::size_t used = j.output.size() - strm->avail_out;
    j.output.resize(j.output.size() * 2);
    strm->next_out = j.output.data() + used;
    strm->avail_out = static_cast<uInt>(j.output.size() - used);
  }
  j.used = j.output.size() - strm->avail_out;
}

} // namespace

compress_pool::compress_pool(unsigned threads)
{
  if (threads < 1)
    threads = 1;
  // Threads start in the body because run uses the mutex, condition and queue, which are declared
  // after workers_ and are constructed by now.
  for (unsigned i = 0; i < threads; ++i)
    workers_.emplace_back([this] { run(); });
}

compress_pool::~compress_pool()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread &t : workers_)
    t.join();
}

void compress_pool::submit(const std::shared_ptr<job> &j)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(j);
  }
  wake_.notify_one();
}

void compress_pool::wait(job &j)
{
  std::unique_lock<std::mutex> lock(j.mutex);
  j.cv.wait(lock, [&] { return j.done; });
}

void compress_pool::run()
{
  z_stream strm;
  bool have_stream = deflate_init_raw(&strm);
  for (;;) {
    std::shared_ptr<job> j;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Reached with an empty queue only when stopping, so jobs queued before the destructor ran
      // are still completed and their waiters released.
      if (queue_.empty())
        break;
      j = queue_.front();
      queue_.pop_front();
    }
    if (have_stream)
      compress_piece(&strm, *j);
    else
      j->failed = true;
    {
      // Setting done under the job's mutex keeps wait from missing the wakeup between its check
      // and its sleep, and makes the results visible to it.
      std::lock_guard<std::mutex> lock(j->mutex);
      j->done = true;
    }
    j->cv.notify_one();
  }
  if (have_stream)
    deflateEnd(&strm);
}

// The member.

gzip_member::gzip_member(warc_output *out, compress_pool *pool, wgint expected)
    : out_(out), pool_(pool && pool->threads() > 1 && expected >= WARC_PARALLEL_MIN ? pool : nullptr),
      start_(out->pos)
{
  // MTIME 0, XFL 2 (slowest, best compression), OS 3 (Unix), as zlib
  // writes them; the flag byte announces the extra field.
  unsigned char header[WARC_GZIP_HEADER_SIZE] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 2, 3};
  // Zero lengths hold the place until finish knows the real ones and overwrites these twelve
  // bytes.
  warc_gzip_extra_field(header + 10, 0, 0);
  ok_ = warc_output_write(out_, header, sizeof header);
  if (!pool_) {
    auto strm = std::make_unique<z_stream>();
    // Ownership passes to strm_ only after a successful init, because its deleter calls
    // deflateEnd.
    if (deflate_init_raw(strm.get()))
      strm_.reset(strm.release());
    else
      ok_ = false;
    zbuf_.resize(64 * 1024);
  } else
    piece_.reserve(WARC_PIECE_SIZE);
}

void gzip_member::zstream_deleter::operator()(z_stream *strm) const
{
  deflateEnd(strm);
  std::default_delete<z_stream>()(strm);
}

gzip_member::~gzip_member()
{
  // Workers may still hold pieces of a member abandoned after a failure.
  for (auto &j : inflight_)
    compress_pool::wait(*j);
}

bool gzip_member::write_serial(const unsigned char *data, std::size_t len, int flush)
{
  z_stream *strm = strm_.get();
  strm->next_in = const_cast<unsigned char *>(data);
  strm->avail_in = static_cast<uInt>(len);
  for (;;) {
    strm->next_out = zbuf_.data();
    strm->avail_out = static_cast<uInt>(zbuf_.size());
    int rc = deflate(strm, flush);
    // Z_BUF_ERROR is not a failure here: it comes when the previous round filled zbuf_ exactly and
    // nothing was left to do.
    if (rc == Z_STREAM_ERROR)
      return ok_ = false;
    std::size_t have = zbuf_.size() - strm->avail_out;
    if (have && !warc_output_write(out_, zbuf_.data(), have))
      return ok_ = false;
    if (flush == Z_FINISH ? rc == Z_STREAM_END : strm->avail_out != 0)
      return true;
  }
}

bool gzip_member::write(const void *data, std::size_t len)
{
  if (!ok_ || finished_)
    return false;
  if (len == 0)
    return true;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  total_in_ += static_cast<wgint>(len);
  double t0 = now_seconds();
  bool good = true;
  if (!pool_) {
    crc_ = crc32(crc_, p, static_cast<uInt>(len));
    good = write_serial(p, len, Z_NO_FLUSH);
  } else {
    while (len > 0 && good) {
      // With 131,000 bytes gathered and 200 arriving, 72 complete the piece of 131,072 and the
      // other 128 start the next.
      std::size_t take = std::min(len, WARC_PIECE_SIZE - piece_.size());
      piece_.insert(piece_.end(), p, p + take);
      p += take;
      len -= take;
      if (piece_.size() == WARC_PIECE_SIZE)
        good = submit_piece(false);
    }
  }
  warc_stages.compress += now_seconds() - t0;
  return good;
}

bool gzip_member::write_stored_prefix(const void *data, std::size_t len)
{
  // The prefix must come before other data, and its length must fit the block's 16-bit LEN. A call
  // that breaks this spoils the whole member.
  if (!ok_ || !pool_ || total_in_ != 0 || len > 65535)
    return ok_ = false;
  // BFINAL 0, BTYPE 00 (stored), then LEN and its complement.
  unsigned char head[5] = {0, static_cast<unsigned char>(len & 0xff), static_cast<unsigned char>(len >> 8),
                           static_cast<unsigned char>(~len & 0xff), static_cast<unsigned char>((~len >> 8) & 0xff)};
  if (!warc_output_write(out_, head, sizeof head))
    return ok_ = false;
  prefix_offset_ = out_->pos;
  // Kept for the CRC in finish, since patching may change it. crc_ leaves the prefix out, and so
  // does dict_, so no later piece refers back to bytes that may change.
  prefix_.assign(static_cast<const char *>(data), len);
  total_in_ = static_cast<wgint>(len);
  return ok_ = warc_output_write(out_, data, len);
}

bool gzip_member::patch_prefix(const void *data, std::size_t len)
{
  if (!ok_ || prefix_offset_ < 0 || len != prefix_.size())
    return ok_ = false;
  // Must happen before finish, which takes the prefix's CRC from this copy.
  prefix_.assign(static_cast<const char *>(data), len);
  return ok_ = warc_output_pwrite(out_, data, len, prefix_offset_);
}

bool gzip_member::submit_piece(bool last)
{
  std::shared_ptr<compress_pool::job> j;
  if (spare_.empty())
    j = std::make_shared<compress_pool::job>();
  else {
    j = spare_.back();
    spare_.pop_back();
    // A done flag left from the previous round would let wait return before this piece is
    // compressed.
    j->done = j->failed = false;
  }
  // Hands the full buffer over without copying; piece_ receives the recycled job's old one.
  j->input.swap(piece_);
  // Copied before dict_ is replaced below, as this piece needs the end of the previous one.
  j->dict = dict_;
  j->last = last;
  if (!last) {
    // The next piece looks back over the last 32 KiB; pieces are full
    // except the last, so that is the end of this one.
    std::size_t n = std::min(j->input.size(), DICTIONARY_SIZE);
    dict_.assign(j->input.end() - static_cast<std::ptrdiff_t>(n), j->input.end());
  }
  piece_.clear();
  piece_.reserve(WARC_PIECE_SIZE);
  pool_->submit(j);
  inflight_.push_back(j);
  // Two pieces per thread keep every thread busy while bounding memory.
  return drain(2 * pool_->threads());
}

bool gzip_member::drain(std::size_t keep)
{
  // Takes the oldest piece first, even if later ones are ready, because file order and
  // crc32_combine both depend on it. After a failure it still waits but writes nothing more.
  while (inflight_.size() > keep) {
    std::shared_ptr<compress_pool::job> j = inflight_.front();
    inflight_.pop_front();
    compress_pool::wait(*j);
    if (j->failed)
      ok_ = false;
    if (!ok_)
      continue;
    crc_ = crc32_combine(crc_, j->crc, static_cast<z_off_t>(j->input.size()));
    if (!warc_output_write(out_, j->output.data(), j->used))
      ok_ = false;
    spare_.push_back(j);
  }
  return ok_;
}

bool gzip_member::finish()
{
  if (finished_)
    return ok_;
  finished_ = true;
  double t0 = now_seconds();
  if (ok_) {
    if (!pool_)
      write_serial(nullptr, 0, Z_FINISH);
    else {
      // The last piece may be empty, when the data ended exactly on a piece boundary; it still
      // supplies the final deflate block.
      submit_piece(true);
      drain(0);
    }
  }
  warc_stages.compress += now_seconds() - t0;
  if (!ok_)
    return false;
  std::uint32_t crc = crc_;
  if (prefix_offset_ >= 0) {
    wgint rest = total_in_ - static_cast<wgint>(prefix_.size());
    // Joins the prefix's CRC with that of the rest, whose length crc32_combine needs.
    crc = crc32_combine(crc32(0, reinterpret_cast<const unsigned char *>(prefix_.data()),
                              static_cast<uInt>(prefix_.size())),
                        crc_, static_cast<z_off_t>(rest));
  }
  unsigned char trailer[8];
  put32(trailer, crc);
  // The trailer keeps the length modulo 2^32: 5,000,000,000 becomes 705,032,704, while the extra
  // field gives 0 for it.
  put32(trailer + 4, static_cast<std::uint32_t>(total_in_ & 0xffffffff));
  if (!warc_output_write(out_, trailer, sizeof trailer))
    return ok_ = false;
  unsigned char extra[12];
  // Computed after the trailer is written, so the compressed length spans the whole member, header
  // and trailer included.
  warc_gzip_extra_field(extra, out_->pos - start_, total_in_);
  if (!warc_output_pwrite(out_, extra, sizeof extra, start_ + 10))
    return ok_ = false;
  return true;
}
