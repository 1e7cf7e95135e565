// The records mode on several threads, in the manner of a parallel
// compressor: the input is read in chunks that end where a record ends,
// each chunk is enciphered by the next free worker into an output block of
// its own, and the blocks are written out in the input's order.
#ifndef STRIDECIPHER_PARALLEL_H_
#define STRIDECIPHER_PARALLEL_H_

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cipher.h"
#include "input.h"
#include "kernels.h"
#include "offset_source.h"
#include "options.h"
#include "output.h"
#include "records.h"

namespace stridecipher {

// How a run went: the errno of the first failed read and of the failed
// write, or 0; and how many jobs enciphered its records, the thread that
// ran it among them.
struct RunReport {
  int read = 0;
  int write = 0;
  int jobs = 1;
};

// Writes to a sink, counting the bytes it took.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink& sink) : sink_(sink) {}

  ssize_t write(const char* data, std::size_t size) override {
    const ssize_t count = sink_.write(data, size);
    if (count > 0) written_ += static_cast<std::uint64_t>(count);
    return count;
  }

  // The bytes written so far.
  std::uint64_t written() const { return written_; }

 private:
  ByteSink& sink_;
  std::uint64_t written_ = 0;
};

// Enciphers the records of in into out until in ends or a write fails.
using EncipherChunk = void (*)(const Options& options, const Kernels& kernels,
                               Input& in, Output& out);

// The least sizes of a pipeline's buffers: a chunk holds a whole record
// whose number is short, and an output block the output of a record.
constexpr std::size_t kMinChunkOutput = std::size_t{32} << 10;

// The sizes of a pipeline's buffers, raised to the least where smaller, and
// when one is worth starting.
struct PipelineSizes {
  std::size_t input = std::size_t{64} << 10;  // a chunk, at most
  // A chunk's output gathered before it must wait for its turn to be
  // written.
  std::size_t output = std::size_t{256} << 10;
  // Threads start once a read gives this many bytes, the input coming in
  // bulk rather than a record at a time, if its lines are no longer than
  // this on average: the work of long lines is mostly reading them, which
  // one thread does for all.
  std::size_t bulk_read = std::size_t{64} << 10;
  std::size_t long_line = 256;
  // Whether a chunk is cut to the input whose output its block holds, as the
  // records of the first read expand: records whose output outgrows the
  // block wait for their turn to be written, and the threads with them.
  bool fit_output = true;
  // Where threads read a file each for themselves, the bytes a first read
  // holds for each place where records may be cut that it shows, at most:
  // where such places are rarer, each chunk waits for the one before to
  // walk its records to it.
  std::size_t cut_spacing = std::size_t{16} << 10;
};

// Whether the lines of bytes[0, size) are short enough to be worth threads.
bool areLinesShort(const char* bytes, std::size_t size,
                   const PipelineSizes& sizes);

// Whether each sizes.cut_spacing bytes of bytes[0, size) hold a newline
// after which a chunk may begin whatever came before (findChunkStart).
bool areCutsNear(const char* bytes, std::size_t size, bool fixed_stride,
                 const PipelineSizes& sizes);

// The longest run of bytes[0, size) without a place where a chunk may begin
// that its bytes show (findChunkStart), from its start: how far past a
// chunk's nominal start the next chunk's start may lie, in records like
// these.
std::size_t longestCutGap(const char* bytes, std::size_t size,
                          bool fixed_stride);

// The input of a chunk, for records like those of bytes[0, size) as format
// writes them: sizes.input, or less, as much as the output block holds the
// output of; 0 where it holds that of too little input to be worth threads.
std::size_t chunkInputFor(const RecordFormat& format, const char* bytes,
                          std::size_t size, const PipelineSizes& sizes);

// The number of processors this process may run on, from 1 to kMaxJobs.
int countProcessors();

// Runs records through worker threads. Its memory, fixed by the number of
// jobs and the sizes, is taken when it is made.
class Pipeline {
 public:
  Pipeline(const Options& options, const Kernels& kernels,
           EncipherChunk encipher, PipelineSizes sizes);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  // Whether its memory could be had; if not, run must not be called. Of its
  // jobs, the thread that runs it is one, and the others are as many as
  // could be started.
  bool started() const { return memory_ != nullptr; }

  // Cuts the chunks to input bytes, from kMinChunkInput to the sizes' input.
  void limitChunks(std::size_t input) {
    chunk_input_ = std::max(kMinChunkInput, std::min(input, sizes_.input));
  }

  // Of a file: leaves room in a chunk's buffer, past the chunk, for gap
  // bytes and a quarter more, from a sixteenth of the buffer to a quarter,
  // so that the chunk's first read most often holds where the next begins.
  void leaveRoomPast(std::size_t gap) {
    room_past_ =
        std::max(sizes_.input / 16, std::min(gap + gap / 4, sizes_.input / 4));
  }

  // Enciphers the records of source, which begins where a record begins,
  // writing them to sink in order, until the input ends or a write fails.
  // Before a read that would wait, every record read so far is written. A
  // failed read ends the input, as its end does. Reports the jobs it ran.
  RunReport run(ByteSource& source, ByteSink& sink);

  // Enciphers the records of file from offset start, where a record begins,
  // writing them to sink in order, until the file ends or a write fails.
  // No thread reads for the others: each job takes the next chunk of about
  // an input buffer's size, finds where its records begin and end, reads
  // them at their offsets and enciphers them. size is the file's size when
  // the run begins; the last chunk reads on until the file ends, so that a
  // file that grows is read as a reader of it in turn would read it; the
  // first chunk that finds the file ended before its own end ends the input
  // there, so that a file that shrinks gives what a reader in turn read
  // before it met the end. A failed read ends the input after the whole
  // records before it: no chunk after it is written, and where the read
  // looked for where a chunk begins, the input ends where that chunk
  // begins. Sets consumed to the end of the records of the last chunk
  // whose output was written whole. Reports the jobs.
  RunReport runFile(OffsetSource& file, std::int64_t start, std::int64_t size,
                    ByteSink& sink, std::int64_t& consumed);

  // After runFile: the bytes of output written of the records after
  // consumed, those of the chunk whose write failed; 0 where none failed.
  std::uint64_t writtenPast() const { return written_past_; }

 private:
  // A chunk of input and the output block of its records.
  struct Slot {
    char* input = nullptr;   // sizes_.input bytes
    char* output = nullptr;  // sizes_.output bytes
    std::size_t size = 0;
    std::size_t sequence = 0;
    bool done = false;
    const char* gathered = nullptr;  // its output still to write, once done
    std::size_t gathered_size = 0;
    // Of a chunk of a file: the offset where the input it took ends, or -1
    // where it took none.
    std::int64_t stop = -1;
  };
  class TurnSink;

  static void* work(void* pipeline);
  void workLoop();
  // With the lock held: enciphers the next chunk dispatched, or of a file
  // the next chunk, and writes what is done in order; false if no chunk
  // waits, or no slot is free for the next of a file. job is the caller's
  // number: 0 for the thread that runs the pipeline.
  bool helpOnce(int job);
  // Of a file: the chunk of the slot's sequence, read into the buffer of
  // the calling job's own, the input of its slot, and enciphered; its
  // searches for where chunks begin read into the job's search room.
  void encipherFileChunk(Slot& slot, int job);
  // Of a file: what a job's buffer holds, bytes from offset on, until a
  // walk that reads more into it clobbers it; and the job's search room.
  struct Held {
    char* bytes;
    std::int64_t offset;
    std::size_t size;
    char* search;
  };
  // Of a file: where the chunk after `chunk`, whose records begin at start
  // (or kEnd, kFailed, kFailedBefore), begins, as the bytes around its
  // nominal start or a walk of this chunk's records find it, told to the
  // chunk after. -1 for the end of the file, with last set where the file
  // ends before the next chunk; where a read failed, its offset, with error
  // set to its errno.
  std::int64_t endOf(const Held& held, char* buffer, std::size_t chunk,
                     std::int64_t start, bool& clobbered, int& error,
                     bool& last);
  // Of a file: enciphers the records of [start, end), end -1 for the end of
  // the file, from the bytes held where they hold them all, else read
  // again; where failing, a read at end failed, and only the whole records
  // before it are taken. Sets last where the file ends before end. Returns
  // the errno of a failed read, or 0.
  int encipherBetween(Slot& slot, const Held& held, char* buffer,
                      std::int64_t start, std::int64_t end, bool failing,
                      bool clobbered, Output& out, bool& last);
  // Of a file: the offset where the chunk `chunk` begins, found by the
  // chunk before it or from the bytes around its nominal start; kEnd where
  // the records end before it, kFailed with errno set where a read of its
  // failed, kFailedBefore where a chunk before it failed.
  std::int64_t startOf(const Held& held, std::size_t chunk);
  // Of a file: the start of chunk `chunk`, as the bytes from its nominal
  // start to the next's show it (findChunkStart), those that held has
  // first, where clobbered is not set, and then those it reads into held's
  // search room; -1 where they do not, kEnd where the file ends before
  // they do, kFailed with errno and failed_at, its offset, set where a read
  // failed.
  std::int64_t findStartNear(const Held& held, std::size_t chunk,
                             bool clobbered, std::int64_t& failed_at);
  // Of a file: walks the records from start, a record's start, to where a
  // chunk may begin at or after offset; kEnd, or kFailed with errno and
  // failed_at set.
  std::int64_t walkTo(char* buffer, std::int64_t start, std::int64_t offset,
                      std::int64_t& failed_at);
  // Of a file: says where chunk `chunk` begins, to the job that waits for
  // it: an offset, kEnd or kFailedBefore.
  void publishStart(std::size_t chunk, std::int64_t offset);
  // Of a file: enciphers the records of [start, end), end -1 for the end of
  // the file, into out; false, with errno set, where a read failed, the
  // whole records read until then enciphered and stop their end. Where
  // failing, a read at end failed, as if it were this one's. Sets last
  // where the file ends before end.
  bool encipherRange(Slot& slot, char* buffer, std::int64_t start,
                     std::int64_t end, bool failing, Output& out, bool& last);
  // With the lock held: ends the input of a file after the records of the
  // chunk of sequence, whose read failed with error.
  void endInputAt(std::size_t sequence, int error);
  void encipherSlot(Slot& slot);
  // With the lock held: writes the done slots that are next in order.
  void writeDone();
  // Writes data for the slot of the given sequence once all before it are
  // written; as ByteSink::write.
  ssize_t writeInTurn(std::size_t sequence, const char* data, std::size_t size);
  Slot* takeFreeSlot();
  void dispatch(Slot* slot, std::size_t size);
  // Dispatches the whole records of slot, which end at end, and returns a
  // free slot that holds the rest of its fill bytes; fill becomes their
  // count.
  Slot* passOn(Slot* slot, std::size_t end, std::size_t& fill);
  // Waits until every slot dispatched has been written.
  void drain();
  // With the lock held: waits for cond, after spinning a while for the
  // pipeline to move without it.
  void await(pthread_cond_t& cond);
  bool failed();

  const Options& options_;
  const Kernels& kernels_;
  const EncipherChunk encipher_;
  const PipelineSizes sizes_;
  std::size_t chunk_input_;  // the input of a chunk, at most
  std::size_t room_past_;    // of a file, a chunk's buffer past the chunk
  ByteSink* sink_ = nullptr;

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t work_ready_ = PTHREAD_COND_INITIALIZER;    // workers wait
  pthread_cond_t slot_written_ = PTHREAD_COND_INITIALIZER;  // the reader
  pthread_cond_t turn_moved_ = PTHREAD_COND_INITIALIZER;    // TurnSinks
  pthread_t workers_[kMaxJobs] = {};
  // The processors this process may run on, which each worker, started on
  // the others than its maker's, takes back where restore_affinity_.
  cpu_set_t allowed_{};
  bool restore_affinity_ = false;
  int workers_started_ = 0;
  int jobs_joined_ = 0;     // the workers that have begun, each a job's number
  char* memory_ = nullptr;  // the slots' chunks and output blocks
  char* searches_[kMaxJobs] = {};  // each job's room for its searches
  Slot slots_[kMaxJobs + 2];
  std::size_t slot_count_ = 0;
  // Guarded by mutex_.
  Slot* free_[kMaxJobs + 2] = {};  // the free slots, a stack
  std::size_t free_count_ = 0;
  Slot* order_[kMaxJobs + 2] = {};  // the slot of each sequence in flight
  std::size_t next_work_ = 0;       // the next sequence for a worker
  std::size_t next_sequence_ = 0;   // the next sequence to dispatch
  std::size_t next_write_ = 0;      // the next sequence to write
  bool writing_ = false;
  // Counts each chunk dispatched, each block written and the stop, so that
  // a waiter can watch for them without the lock.
  std::atomic<unsigned> moves_{0};
  const int spins_;  // how many times a waiter looks before it sleeps
  bool stopping_ = false;
  int write_error_ = 0;

  // Of a file, guarded by mutex_ where it changes during the run.
  static constexpr std::int64_t kEnd = -2;
  static constexpr std::int64_t kFailed = -3;
  static constexpr std::int64_t kFailedBefore = -4;
  OffsetSource* file_ = nullptr;
  std::int64_t file_start_ = 0;
  std::int64_t file_size_ = 0;
  std::int64_t chunk_size_ = 0;
  std::size_t chunk_count_ = 0;
  // The starts that chunks found for the chunk after theirs, by chunk, in a
  // ring of 2 * (kMaxJobs + 2): no chunk waits for one further back.
  struct Start {
    std::size_t chunk = static_cast<std::size_t>(-1);
    std::int64_t offset = 0;
  };
  Start starts_[2 * (kMaxJobs + 2)];
  pthread_cond_t start_found_ = PTHREAD_COND_INITIALIZER;
  std::size_t input_end_ = static_cast<std::size_t>(-1);  // the last sequence
  int read_error_ = 0;
  std::int64_t consumed_ = -1;
  // The bytes of the output of chunk next_write_ written so far.
  std::uint64_t turn_written_ = 0;
  std::uint64_t written_past_ = 0;
};

}  // namespace stridecipher

#endif  // STRIDECIPHER_PARALLEL_H_
