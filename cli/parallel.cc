#include "parallel.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "records.h"

namespace stridecipher {

bool areLinesShort(const char* bytes, std::size_t size,
                   const PipelineSizes& sizes) {
  const char* const end = bytes + size;
  for (std::size_t lines = size / sizes.long_line; lines > 0; --lines) {
    bytes = static_cast<const char*>(
        std::memchr(bytes, '\n', static_cast<std::size_t>(end - bytes)));
    if (bytes == nullptr) return false;
    ++bytes;
  }
  return true;
}

int countProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count < 1 ? 1 : count > kMaxJobs ? kMaxJobs : count;
}

// The sink of a worker's output block when it fills before the slot's turn
// has come: it waits for the turn.
class Pipeline::TurnSink final : public ByteSink {
 public:
  TurnSink(Pipeline& pipeline, std::size_t sequence)
      : pipeline_(pipeline), sequence_(sequence) {}

  ssize_t write(const char* data, std::size_t size) override {
    return pipeline_.writeInTurn(sequence_, data, size);
  }

 private:
  Pipeline& pipeline_;
  std::size_t sequence_;
};

namespace {

// Holds a mutex for its scope.
class Lock {
 public:
  explicit Lock(pthread_mutex_t& mutex) : mutex_(mutex) {
    pthread_mutex_lock(&mutex_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t& mutex_;
};

// How many times a waiter looks for the pipeline to move before it sleeps,
// where each job has a processor of its own: 80 microseconds on a Zen 5,
// from 20 to 250 elsewhere as pause takes 10 to 140 cycles. A worker that
// runs out of chunks most often has the next within that, and a processor
// woken from sleep costs more, the most on a virtual machine. With more jobs
// than processors a spin would take the time of a thread with work, so
// there the waiters sleep at once.
constexpr int kSpins = 4000;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

Pipeline::Pipeline(const Options& options, const Kernels& kernels,
                   EncipherChunk encipher, PipelineSizes sizes)
    : options_(options),
      kernels_(kernels),
      encipher_(encipher),
      sizes_{std::max(sizes.input, kMinChunkInput),
             std::max(sizes.output, kMinChunkOutput), sizes.bulk_read},
      spins_(options.jobs <= countProcessors() ? kSpins : 0) {
  const auto jobs = static_cast<std::size_t>(options.jobs);
  // A chunk for each worker, one being read and one read ahead.
  slot_count_ = jobs + 2;
  // malloc rather than new: nothing here throws, and the program links no
  // exception support.
  memory_ = static_cast<char*>(
      std::malloc(slot_count_ * (sizes_.input + sizes_.output)));
  if (memory_ == nullptr) return;
  char* buffers = memory_;
  for (std::size_t i = 0; i < slot_count_; ++i) {
    slots_[i].input = buffers;
    slots_[i].output = buffers + sizes_.input;
    buffers += sizes_.input + sizes_.output;
    free_[free_count_++] = &slots_[i];
  }
  // The reader enciphers chunks too while it waits, so it is one of the
  // jobs.
  for (std::size_t i = 0; i + 1 < jobs; ++i) {
    if (pthread_create(&workers_[i], nullptr, &Pipeline::work, this) != 0)
      break;
    ++workers_started_;
  }
}

Pipeline::~Pipeline() {
  {
    Lock lock(mutex_);
    stopping_ = true;
    moves_.fetch_add(1, std::memory_order_relaxed);
    pthread_cond_broadcast(&work_ready_);
  }
  for (int i = 0; i < workers_started_; ++i) pthread_join(workers_[i], nullptr);
  std::free(memory_);
  pthread_cond_destroy(&work_ready_);
  pthread_cond_destroy(&slot_written_);
  pthread_cond_destroy(&turn_moved_);
  pthread_mutex_destroy(&mutex_);
}

void* Pipeline::work(void* pipeline) {
  static_cast<Pipeline*>(pipeline)->workLoop();
  return nullptr;
}

void Pipeline::workLoop() {
  Lock lock(mutex_);
  while (!stopping_) {
    if (!helpOnce()) await(work_ready_);
  }
}

void Pipeline::encipherSlot(Slot& slot) {
  TurnSink sink(*this, slot.sequence);
  Output out(sink, slot.output, sizes_.output);
  if (!failed()) {
    Input in(slot.input, slot.size);
    encipher_(options_, kernels_, in, out);
  }
  slot.gathered = out.gathered(slot.gathered_size);
}

void Pipeline::writeDone() {
  while (!writing_ && next_write_ != next_sequence_) {
    Slot* slot = order_[next_write_ % slot_count_];
    if (!slot->done) return;
    writing_ = true;
    const bool skip = write_error_ != 0;
    pthread_mutex_unlock(&mutex_);
    Output out(*sink_);
    if (!skip) out.write(slot->gathered, slot->gathered_size);
    pthread_mutex_lock(&mutex_);
    writing_ = false;
    if (out.error() != 0) write_error_ = out.error();
    slot->done = false;
    free_[free_count_++] = slot;
    ++next_write_;
    moves_.fetch_add(1, std::memory_order_relaxed);
    pthread_cond_signal(&slot_written_);
    pthread_cond_broadcast(&turn_moved_);
  }
}

ssize_t Pipeline::writeInTurn(std::size_t sequence, const char* data,
                              std::size_t size) {
  {
    Lock lock(mutex_);
    while ((next_write_ != sequence || writing_) && write_error_ == 0)
      pthread_cond_wait(&turn_moved_, &mutex_);
    if (write_error_ != 0) {
      errno = write_error_;
      return -1;
    }
    writing_ = true;
  }
  const ssize_t count = sink_->write(data, size);
  const int error = count < 0 ? errno : count == 0 ? EIO : 0;
  Lock lock(mutex_);
  writing_ = false;
  if (error != 0) write_error_ = error;
  pthread_cond_broadcast(&turn_moved_);
  errno = error;
  return count;
}

bool Pipeline::helpOnce() {
  if (next_work_ == next_sequence_) return false;
  Slot* slot = order_[next_work_++ % slot_count_];
  pthread_mutex_unlock(&mutex_);
  encipherSlot(*slot);
  pthread_mutex_lock(&mutex_);
  slot->done = true;
  writeDone();
  return true;
}

Pipeline::Slot* Pipeline::takeFreeSlot() {
  Lock lock(mutex_);
  while (free_count_ == 0) {
    if (!helpOnce()) await(slot_written_);
  }
  return free_[--free_count_];
}

void Pipeline::dispatch(Slot* slot, std::size_t size) {
  Lock lock(mutex_);
  slot->size = size;
  slot->sequence = next_sequence_;
  order_[next_sequence_++ % slot_count_] = slot;
  moves_.fetch_add(1, std::memory_order_relaxed);
  pthread_cond_signal(&work_ready_);
}

Pipeline::Slot* Pipeline::passOn(Slot* slot, std::size_t end,
                                 std::size_t& fill) {
  Slot* next = takeFreeSlot();
  std::memcpy(next->input, slot->input + end, fill - end);
  dispatch(slot, end);
  fill -= end;
  return next;
}

void Pipeline::drain() {
  Lock lock(mutex_);
  while (next_write_ != next_sequence_) {
    if (!helpOnce()) await(slot_written_);
  }
}

void Pipeline::await(pthread_cond_t& cond) {
  // moves_ changes only under the lock, so a move missed by the spin is
  // seen once the lock is back, before a signal could be missed.
  const unsigned seen = moves_.load(std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
  for (int i = 0; i < spins_; ++i) {
    if (moves_.load(std::memory_order_relaxed) != seen) break;
    relax();
  }
  pthread_mutex_lock(&mutex_);
  if (moves_.load(std::memory_order_relaxed) == seen)
    pthread_cond_wait(&cond, &mutex_);
}

bool Pipeline::failed() {
  Lock lock(mutex_);
  return write_error_ != 0;
}

RunReport Pipeline::run(ByteSource& source, ByteSink& sink) {
  sink_ = &sink;
  const std::size_t capacity = sizes_.input;
  const bool fixed = options_.fixed_stride;
  int read_error = 0;
  Slot* slot = takeFreeSlot();
  std::size_t fill = 0;
  bool ended = false;
  while (!failed()) {
    // The answers to the records read so far go out before a read that
    // would wait for more.
    if (!source.ready()) {
      if (const std::size_t end = findRecordsEnd(slot->input, fill, fixed))
        slot = passOn(slot, end, fill);
      drain();
      // A write that failed in the drain ends the run before a read that
      // could wait for ever.
      if (failed()) break;
    }
    const ssize_t count = source.read(slot->input + fill, capacity - fill);
    if (count <= 0) {
      read_error = count < 0 ? errno : 0;
      ended = true;
      break;
    }
    fill += static_cast<std::size_t>(count);
    if (fill < capacity) continue;
    const std::size_t end = findRecordsEnd(slot->input, fill, fixed);
    if (end == 0) {
      // One record fills the chunk, which only a number of many digits
      // can make: it is shortened to the value it has.
      fill -= shortenNumber(slot->input, fill);
      continue;
    }
    slot = passOn(slot, end, fill);
  }
  if (ended && !failed()) {
    dispatch(slot, fill);
  } else {
    Lock lock(mutex_);
    free_[free_count_++] = slot;
  }
  drain();
  Lock lock(mutex_);
  return {read_error, write_error_, 1 + workers_started_};
}

}  // namespace stridecipher
