#pragma once
// The archive file as the WARC writer sees it, and the gzip member that
// holds one record: level 9, FEXTRA with the 's' 'l' field giving the
// member's compressed and uncompressed lengths. Large records are deflated
// in pieces on several threads and joined into that one member.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivo.h"

// An archive file opened for writing, with its own buffer so that the
// position is always known without asking the system.
struct warc_output {
  int fd = -1;
  wgint pos = 0; // bytes written so far, buffered ones included
  std::vector<char> buf;
  bool ok = true; // cleared by the first failed write
};

bool warc_output_write(warc_output *out, const void *data, std::size_t len);
bool warc_output_flush(warc_output *out);
// Writes at an earlier offset (after flushing what is pending).
bool warc_output_pwrite(warc_output *out, const void *data, std::size_t len, wgint offset);

// Size of the member header this writer produces: the ten fixed bytes,
// XLEN, and the 's' 'l' field.
constexpr std::size_t WARC_GZIP_HEADER_SIZE = 22;

// The twelve bytes from XLEN on: XLEN = 10, 's', 'l', then the compressed
// and the uncompressed length, little-endian 32-bit. A length that does
// not fit in 32 bits is written as 0 ("not given") rather than wrapped.
void warc_gzip_extra_field(unsigned char out[12], wgint compressed, wgint uncompressed);

// Worker threads for the pieces of large records.
class compress_pool {
public:
  explicit compress_pool(unsigned threads);
  ~compress_pool();
  compress_pool(const compress_pool &) = delete;
  compress_pool &operator=(const compress_pool &) = delete;
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

  struct job;
  void submit(const std::shared_ptr<job> &j);
  static void wait(job &j);

private:
  void run();
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<job>> queue_;
  bool stopping_ = false;
};

// Time spent per stage, for the benchmark and -d.
struct warc_stage_times {
  double digest = 0;   // SHA-1 of blocks
  double copy = 0;     // reading blocks back from their temporary files
  double compress = 0; // deflating (wall time of the writer's main thread)
};
extern warc_stage_times warc_stages;
// Seconds on the monotonic clock, which the stage times are taken with.
double now_seconds();

// One gzip member, written to out from its current position. expected is
// the number of bytes that will be written (a hint: records at least
// WARC_PARALLEL_MIN bytes long go to the pool when there is one).
class gzip_member {
public:
  gzip_member(warc_output *out, compress_pool *pool, wgint expected);
  ~gzip_member();
  gzip_member(const gzip_member &) = delete;
  gzip_member &operator=(const gzip_member &) = delete;

  bool ok() const { return ok_; }
  // Compressed in pieces on the pool.
  bool parallel() const { return pool_ != nullptr; }
  bool write(const void *data, std::size_t len);
  // For a member compressed in pieces, as its first bytes: data (at most
  // 65535 bytes) as a stored deflate block, which patch_prefix may later
  // overwrite in place with other bytes of the same length.
  bool write_stored_prefix(const void *data, std::size_t len);
  bool patch_prefix(const void *data, std::size_t len);
  // Ends the deflate stream, writes the trailer and the extra field.
  bool finish();
  wgint uncompressed() const { return total_in_; }

private:
  bool write_serial(const unsigned char *data, std::size_t len, int flush);
  bool submit_piece(bool last);
  bool drain(std::size_t keep);

  warc_output *out_;
  compress_pool *pool_;
  wgint start_;
  wgint total_in_ = 0;
  std::uint32_t crc_ = 0; // of what follows the prefix
  std::string prefix_;
  wgint prefix_offset_ = -1; // of its bytes in the file
  bool ok_ = true;
  bool finished_ = false;
  // One thread: one stream.
  struct zstream_deleter {
    void operator()(struct z_stream_s *strm) const;
  };
  std::unique_ptr<struct z_stream_s, zstream_deleter> strm_;
  std::vector<unsigned char> zbuf_;
  // Several: the piece being filled, the dictionary for the next one, and
  // the pieces in flight in order.
  std::vector<unsigned char> piece_;
  std::vector<unsigned char> dict_;
  std::deque<std::shared_ptr<compress_pool::job>> inflight_;
  // Jobs done with, kept with their buffers: fresh 128 KiB buffers for
  // every piece cost a page fault per page.
  std::vector<std::shared_ptr<compress_pool::job>> spare_;
};

constexpr wgint WARC_PARALLEL_MIN = 1 << 20;
constexpr std::size_t WARC_PIECE_SIZE = 128 * 1024;
