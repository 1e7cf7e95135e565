// The records mode on several threads, in the manner of a parallel
// compressor: the input is read in chunks that end where a record ends,
// each chunk is enciphered by the next free worker into an output block of
// its own, and the blocks are written out in the input's order.
#ifndef STRIDECIPHER_PARALLEL_H_
#define STRIDECIPHER_PARALLEL_H_

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "cipher.h"
#include "input.h"
#include "kernels.h"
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
};

// Whether the lines of bytes[0, size) are short enough to be worth threads.
bool areLinesShort(const char* bytes, std::size_t size,
                   const PipelineSizes& sizes);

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

  // Enciphers the records of source, which begins where a record begins,
  // writing them to sink in order, until the input ends or a write fails.
  // Before a read that would wait, every record read so far is written. A
  // failed read ends the input, as its end does. Reports the jobs it ran.
  RunReport run(ByteSource& source, ByteSink& sink);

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
  };
  class TurnSink;

  static void* work(void* pipeline);
  void workLoop();
  // With the lock held: enciphers the next chunk dispatched and writes what
  // is done in order; false if no chunk waits.
  bool helpOnce();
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
  ByteSink* sink_ = nullptr;

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t work_ready_ = PTHREAD_COND_INITIALIZER;    // workers wait
  pthread_cond_t slot_written_ = PTHREAD_COND_INITIALIZER;  // the reader
  pthread_cond_t turn_moved_ = PTHREAD_COND_INITIALIZER;    // TurnSinks
  pthread_t workers_[kMaxJobs] = {};
  int workers_started_ = 0;
  char* memory_ = nullptr;  // the slots' chunks and output blocks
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
};

}  // namespace stridecipher

#endif  // STRIDECIPHER_PARALLEL_H_
