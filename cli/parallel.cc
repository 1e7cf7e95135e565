#include "parallel.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output_counter.h"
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

bool areCutsNear(const char* bytes, std::size_t size, bool fixed_stride,
                 const PipelineSizes& sizes) {
  const std::size_t spacing = std::max<std::size_t>(sizes.cut_spacing, 2);
  for (std::size_t at = 0; at + spacing <= size; at += spacing) {
    if (findChunkStart(bytes + at, spacing, fixed_stride) == 0) return false;
  }
  return true;
}

std::size_t longestCutGap(const char* bytes, std::size_t size,
                          bool fixed_stride) {
  std::size_t longest = 0;
  std::size_t last = 0;  // the last place found
  // Each search from the byte before the last place.
  for (std::size_t at = 0; at < size;) {
    const std::size_t found =
        findChunkStart(bytes + at, size - at, fixed_stride);
    if (found == 0) break;
    longest = std::max(longest, at + found - last);
    last = at + found;
    at = last - 1;
  }
  return longest;
}

std::size_t chunkInputFor(const RecordFormat& format, const char* bytes,
                          std::size_t size, const PipelineSizes& sizes) {
  if (!sizes.fit_output || size == 0) return sizes.input;
  // Three quarters of the block, for the records that expand more than
  // those of the first read.
  const std::uint64_t output = countOutput(format, bytes, size);
  const std::uint64_t room = std::max(sizes.output, kMinChunkOutput) / 4 * 3;
  const std::uint64_t input = room * size / std::max<std::uint64_t>(output, 1);
  if (input < kMinChunkInput) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(input, sizes.input));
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

// The bytes of a cache line, by which a read's destination is aligned as
// its offset in the file is.
constexpr std::int64_t kCacheLine = 64;

// The bytes a job's search for where a chunk begins reads at once, at most,
// past those its chunk's first read took: into room of its own, so that
// the bytes of that read stay whole for the chunk's records.
constexpr std::size_t kSearchRead = std::size_t{16} << 10;
constexpr std::size_t kSearchRoom = kSearchRead + kCacheLine + 1;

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
      chunk_input_(sizes_.input),
      room_past_(sizes_.input / 16),
      spins_(options.jobs <= countProcessors() ? kSpins : 0) {
  const auto jobs = static_cast<std::size_t>(options.jobs);
  // A chunk for each worker, one being read and one read ahead.
  slot_count_ = jobs + 2;
  // malloc rather than new: nothing here throws, and the program links no
  // exception support.
  memory_ = static_cast<char*>(std::malloc(
      slot_count_ * (sizes_.input + sizes_.output) + jobs * kSearchRoom));
  if (memory_ == nullptr) return;
  char* buffers = memory_;
  for (std::size_t i = 0; i < slot_count_; ++i) {
    slots_[i].input = buffers;
    slots_[i].output = buffers + sizes_.input;
    buffers += sizes_.input + sizes_.output;
    free_[free_count_++] = &slots_[i];
  }
  for (std::size_t i = 0; i < jobs; ++i) {
    searches_[i] = buffers;
    buffers += kSearchRoom;
  }
  // The reader enciphers chunks too while it waits, so it is one of the
  // jobs.
  // A thread is queued first on the processor of the thread that made it,
  // and while that one runs on, it waits there for the scheduler to move
  // it: some 3 ms on a virtual machine, a sixth of a run on 88 MB of short
  // lines. So each worker starts on the processors this process may run
  // on but the maker's, where it runs at once, and takes them all back.
  pthread_attr_t attributes;
  const bool placed = pthread_attr_init(&attributes) == 0;
  const int here = sched_getcpu();
  if (placed && here >= 0 && here < CPU_SETSIZE &&
      sched_getaffinity(0, sizeof allowed_, &allowed_) == 0 &&
      CPU_ISSET(static_cast<std::size_t>(here), &allowed_) &&
      CPU_COUNT(&allowed_) > 1) {
    cpu_set_t others = allowed_;
    CPU_CLR(static_cast<std::size_t>(here), &others);
    restore_affinity_ =
        pthread_attr_setaffinity_np(&attributes, sizeof others, &others) == 0;
  }
  for (std::size_t i = 0; i + 1 < jobs; ++i) {
    if (pthread_create(&workers_[i], placed ? &attributes : nullptr,
                       &Pipeline::work, this) != 0)
      break;
    ++workers_started_;
  }
  if (placed) pthread_attr_destroy(&attributes);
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
  pthread_cond_destroy(&start_found_);
  pthread_mutex_destroy(&mutex_);
}

void* Pipeline::work(void* pipeline) {
  static_cast<Pipeline*>(pipeline)->workLoop();
  return nullptr;
}

void Pipeline::workLoop() {
  if (restore_affinity_) (void)sched_setaffinity(0, sizeof allowed_, &allowed_);
  Lock lock(mutex_);
  const int job = ++jobs_joined_;
  while (!stopping_) {
    if (!helpOnce(job)) await(work_ready_);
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
    // A chunk after the end of a file's input is thrown away.
    const bool skip = write_error_ != 0 || next_write_ > input_end_;
    pthread_mutex_unlock(&mutex_);
    CountingSink counted(*sink_);
    Output out(counted);
    if (!skip) out.write(slot->gathered, slot->gathered_size);
    pthread_mutex_lock(&mutex_);
    writing_ = false;
    turn_written_ += counted.written();
    // The input is taken to the end of the last chunk whose output went out
    // whole; of the chunk whose write failed, its output written so far is
    // told, for its records within it to be found.
    if (out.error() != 0 && write_error_ == 0) {
      write_error_ = out.error();
      written_past_ = turn_written_;
    }
    if (!skip && out.error() == 0 && slot->stop >= 0) consumed_ = slot->stop;
    turn_written_ = 0;
    slot->done = false;
    free_[free_count_++] = slot;
    ++next_write_;
    moves_.fetch_add(1, std::memory_order_relaxed);
    pthread_cond_signal(&slot_written_);
    if (file_ != nullptr) pthread_cond_signal(&work_ready_);
    pthread_cond_broadcast(&turn_moved_);
  }
}

ssize_t Pipeline::writeInTurn(std::size_t sequence, const char* data,
                              std::size_t size) {
  {
    Lock lock(mutex_);
    while ((next_write_ != sequence || writing_) && write_error_ == 0 &&
           sequence <= input_end_)
      pthread_cond_wait(&turn_moved_, &mutex_);
    if (write_error_ != 0) {
      errno = write_error_;
      return -1;
    }
    // Past the end of a file's input, which a failed read set: its output
    // goes nowhere.
    if (sequence > input_end_) {
      errno = ECANCELED;
      return -1;
    }
    writing_ = true;
  }
  const ssize_t count = sink_->write(data, size);
  const int error = count < 0 ? errno : count == 0 ? EIO : 0;
  Lock lock(mutex_);
  writing_ = false;
  if (count > 0) turn_written_ += static_cast<std::uint64_t>(count);
  if (error != 0 && write_error_ == 0) {
    write_error_ = error;
    written_past_ = turn_written_;
  }
  pthread_cond_broadcast(&turn_moved_);
  errno = error;
  return count;
}

bool Pipeline::helpOnce(int job) {
  if (file_ != nullptr) {
    if (next_sequence_ == chunk_count_ || next_sequence_ > input_end_ ||
        write_error_ != 0 || free_count_ == 0)
      return false;
    Slot* slot = free_[--free_count_];
    slot->sequence = next_sequence_;
    slot->stop = -1;
    order_[next_sequence_++ % slot_count_] = slot;
    pthread_mutex_unlock(&mutex_);
    // Each job reads into a buffer of its own, which stays in its
    // processor's cache, not the slot's, which comes from any job.
    encipherFileChunk(*slot, job);
    pthread_mutex_lock(&mutex_);
    slot->done = true;
    writeDone();
    return true;
  }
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
    if (!helpOnce(0)) await(slot_written_);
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
    if (!helpOnce(0)) await(slot_written_);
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
  const std::size_t capacity = chunk_input_;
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

RunReport Pipeline::runFile(OffsetSource& file, std::int64_t start,
                            std::int64_t size, ByteSink& sink,
                            std::int64_t& consumed) {
  sink_ = &sink;
  Lock lock(mutex_);
  file_ = &file;
  file_start_ = start;
  file_size_ = size;
  // A chunk and the bytes just past it fit its buffer, so that one read
  // most often takes them.
  chunk_size_ = static_cast<std::int64_t>(
      std::min(sizes_.input - room_past_, chunk_input_));
  const std::int64_t span = size > start ? size - start : 0;
  chunk_count_ = static_cast<std::size_t>(
      std::max<std::int64_t>(1, (span + chunk_size_ - 1) / chunk_size_));
  consumed_ = start;
  turn_written_ = 0;
  written_past_ = 0;
  moves_.fetch_add(1, std::memory_order_relaxed);
  pthread_cond_broadcast(&work_ready_);
  for (;;) {
    if (helpOnce(0)) continue;
    const bool all_taken = next_sequence_ == chunk_count_ ||
                           next_sequence_ > input_end_ || write_error_ != 0;
    if (all_taken && next_write_ == next_sequence_) break;
    await(slot_written_);
  }
  file_ = nullptr;
  next_work_ = next_sequence_;
  consumed = consumed_;
  return {read_error_, write_error_, 1 + workers_started_};
}

void Pipeline::encipherFileChunk(Slot& slot, int job) {
  char* const buffer = slots_[job].input;
  const std::size_t chunk = slot.sequence;
  TurnSink sink(*this, chunk);
  Output out(sink, slot.output, sizes_.output);
  // One read most often takes the chunk and the bytes around its bounds:
  // from the byte before its nominal start to some way past the next's.
  // The kernel copies several times faster where the bytes land at an
  // address that matches their offset in the file modulo a cache line.
  Held held{buffer,
            file_start_ + static_cast<std::int64_t>(chunk) * chunk_size_ -
                (chunk == 0 ? 0 : 1),
            0, searches_[job]};
  held.bytes += static_cast<std::size_t>(
      (held.offset - reinterpret_cast<std::intptr_t>(buffer)) &
      (kCacheLine - 1));
  const ssize_t count =
      file_->readAt(held.bytes, sizes_.input - kCacheLine, held.offset);
  int error = count < 0 ? errno : 0;
  if (count > 0) held.size = static_cast<std::size_t>(count);
  bool clobbered = false;  // whether buffer holds what held says no more
  const std::int64_t start = error != 0 ? kFailed : startOf(held, chunk);
  if (start == kFailed && error == 0) error = errno;
  // The end of the file, unless a later chunk begins; where the search for
  // it failed, the offset of the read that failed.
  std::int64_t end = -1;
  bool last = false;  // whether the file ends before the next chunk
  if (chunk + 1 < chunk_count_)
    end = endOf(held, buffer, chunk, start, clobbered, error, last);
  if (start >= 0) {
    // A file rewritten under us may give bounds that cross.
    if (end >= 0 && end < start) end = start;
    const int failed = encipherBetween(slot, held, buffer, start, end,
                                       error != 0, clobbered, out, last);
    if (error == 0) error = failed;
  }
  // A read of this chunk's that failed, or the file's end met before the
  // next chunk, ends the input here, whatever the chunks after it read;
  // one before it has ended it already.
  if (error != 0 || last) {
    Lock lock(mutex_);
    endInputAt(chunk, error);
  }
  slot.gathered = out.gathered(slot.gathered_size);
}

std::int64_t Pipeline::endOf(const Held& held, char* buffer, std::size_t chunk,
                             std::int64_t start, bool& clobbered, int& error,
                             bool& last) {
  if (start < 0) {
    // The records ended, or a read failed, before the next chunk.
    publishStart(chunk + 1, start == kEnd ? kEnd : kFailedBefore);
    return -1;
  }
  std::int64_t failed_at = -1;
  std::int64_t end = findStartNear(held, chunk + 1, clobbered, failed_at);
  if (end == -1) {
    clobbered = true;
    end =
        walkTo(buffer, start,
               file_start_ + static_cast<std::int64_t>(chunk + 1) * chunk_size_,
               failed_at);
  }
  if (end == kFailed) {
    error = errno;
    publishStart(chunk + 1, kFailedBefore);
    return failed_at;
  }
  publishStart(chunk + 1, end);
  last = end == kEnd;
  return last ? -1 : end;
}

int Pipeline::encipherBetween(Slot& slot, const Held& held, char* buffer,
                              std::int64_t start, std::int64_t end,
                              bool failing, bool clobbered, Output& out,
                              bool& last) {
  const std::int64_t held_end =
      held.offset + static_cast<std::int64_t>(held.size);
  if (!failing && !clobbered && start >= held.offset && start < held_end) {
    const char* const bytes = held.bytes + (start - held.offset);
    if (end >= 0 && end <= held_end) {
      Input in(bytes, static_cast<std::size_t>(end - start));
      encipher_(options_, kernels_, in, out);
      slot.stop = end;
      return 0;
    }
    // The whole records that the bytes held show, then the rest read.
    const std::size_t records =
        findRecordsEnd(bytes, static_cast<std::size_t>(held_end - start),
                       options_.fixed_stride);
    Input in(bytes, records);
    encipher_(options_, kernels_, in, out);
    start += static_cast<std::int64_t>(records);
    slot.stop = start;
    if (out.error() != 0) return 0;
  }
  return encipherRange(slot, buffer, start, end, failing, out, last) ? 0
                                                                     : errno;
}

std::int64_t Pipeline::startOf(const Held& held, std::size_t chunk) {
  if (chunk == 0) return file_start_;
  std::int64_t failed_at = -1;
  const std::int64_t found = findStartNear(held, chunk, false, failed_at);
  if (found != -1 && found != kEnd) return found;
  // The chunk before walks its records to where this one begins, or meets
  // the file's end for it.
  Lock lock(mutex_);
  const Start& start = starts_[chunk % (sizeof starts_ / sizeof starts_[0])];
  while (start.chunk != chunk) pthread_cond_wait(&start_found_, &mutex_);
  return start.offset;
}

std::int64_t Pipeline::findStartNear(const Held& held, std::size_t chunk,
                                     bool clobbered, std::int64_t& failed_at) {
  const std::int64_t nominal =
      file_start_ + static_cast<std::int64_t>(chunk) * chunk_size_;
  const std::int64_t limit = std::min(nominal + chunk_size_, file_size_);
  // From the byte before the nominal start, which decides for a newline
  // right at it. Each read after the first lands a byte into the search's
  // room, behind the last byte read, so that a read of any length, one
  // byte too, goes on where the last stopped: the chunk before must find
  // what this one finds, whatever the reads give.
  std::int64_t at = nominal - 1;  // the offset of the next byte to read
  bool previous = false;          // whether `before` is the byte before at
  char before = 0;
  if (!clobbered && held.offset <= at &&
      held.offset + static_cast<std::int64_t>(held.size) > at + 1) {
    // The bytes that the chunk's read took first.
    const auto skip = static_cast<std::size_t>(at - held.offset);
    const auto size = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(held.size - skip), limit - at));
    if (const std::size_t after =
            findChunkStart(held.bytes + skip, size, options_.fixed_stride))
      return at + static_cast<std::int64_t>(after);
    if (at + static_cast<std::int64_t>(size) >= limit) return -1;
    before = held.bytes[skip + size - 1];
    previous = true;
    at += static_cast<std::int64_t>(size);
  }
  std::size_t want = 512;
  while (at < limit) {
    const auto size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(want), limit - at));
    // Where the bytes land as their offset is modulo a cache line, the byte
    // before them behind them.
    char* const bytes =
        held.search + 1 +
        ((at - reinterpret_cast<std::intptr_t>(held.search + 1)) &
         (kCacheLine - 1));
    bytes[-1] = before;
    const ssize_t count = file_->readAt(bytes, size, at);
    if (count < 0) {
      failed_at = at;
      return kFailed;
    }
    // The file ended sooner: it shrank. Where the next chunk found its
    // start in bytes read before, a walk would stop elsewhere, at the end
    // of a record that shows no place to cut.
    if (count == 0) return kEnd;
    const auto got = static_cast<std::size_t>(count);
    // The bytes from the one before the read's, where there is one.
    const char* const seen_from = previous ? bytes - 1 : bytes;
    const std::size_t seen = previous ? got + 1 : got;
    if (const std::size_t after =
            findChunkStart(seen_from, seen, options_.fixed_stride))
      return at - (previous ? 1 : 0) + static_cast<std::int64_t>(after);
    before = bytes[got - 1];
    previous = true;
    at += count;
    want = std::min(want * 4, kSearchRead);
  }
  return -1;
}

std::int64_t Pipeline::walkTo(char* buffer, std::int64_t start,
                              std::int64_t offset, std::int64_t& failed_at) {
  RecordWalker walker(options_.fixed_stride);
  for (std::int64_t at = start;;) {
    const ssize_t count = file_->readAt(buffer, sizes_.input, at);
    if (count < 0) {
      failed_at = at;
      return kFailed;
    }
    if (count == 0) return kEnd;
    const auto got = static_cast<std::size_t>(count);
    const std::int64_t ahead = offset - at;
    const std::size_t from = ahead > count ? got + 1
                             : ahead > 0   ? static_cast<std::size_t>(ahead)
                                           : 0;
    const std::size_t found = walker.walk(buffer, got, from);
    if (found != RecordWalker::kNone)
      return at + static_cast<std::int64_t>(found);
    at += count;
  }
}

void Pipeline::publishStart(std::size_t chunk, std::int64_t offset) {
  Lock lock(mutex_);
  starts_[chunk % (sizeof starts_ / sizeof starts_[0])] = {chunk, offset};
  pthread_cond_broadcast(&start_found_);
}

bool Pipeline::encipherRange(Slot& slot, char* buffer, std::int64_t start,
                             std::int64_t end, bool failing, Output& out,
                             bool& last) {
  const bool fixed = options_.fixed_stride;
  const std::size_t capacity = sizes_.input;
  // buffer holds the bytes from offset taken to offset at, less the
  // digits that shortening took out of its first record's number.
  std::int64_t taken = start;
  std::int64_t at = start;
  std::size_t shortened = 0;
  std::size_t fill = 0;
  auto encipherFirst = [&](std::size_t count) {
    Input in(buffer, count);
    encipher_(options_, kernels_, in, out);
    taken += static_cast<std::int64_t>(count + shortened);
    shortened = 0;
    std::memmove(buffer, buffer + count, fill - count);
    fill -= count;
  };
  while (out.error() == 0) {
    std::size_t want = capacity - fill;
    if (end >= 0)
      want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(want), end - at));
    const ssize_t count = want > 0 ? file_->readAt(buffer + fill, want, at) : 0;
    if (count < 0 || (want == 0 && failing)) {
      // The whole records before the read that failed, no record completed.
      const int error = count < 0 ? errno : 0;
      if (const std::size_t records = findRecordsEnd(buffer, fill, fixed))
        encipherFirst(records);
      slot.stop = taken;
      errno = error;
      return error == 0;
    }
    if (count == 0) {
      // The file ended before the chunk did: it shrank, and the input ends
      // with this chunk's records as a reader in turn meets its end.
      if (want > 0 && end >= 0) last = true;
      encipherFirst(fill);
      slot.stop = at;
      return true;
    }
    at += count;
    fill += static_cast<std::size_t>(count);
    if (fill < capacity) continue;
    const std::size_t records = findRecordsEnd(buffer, fill, fixed);
    if (records == 0) {
      // One record fills the buffer, which only a number of many digits
      // can make: it is shortened to the value it has.
      const std::size_t saved = shortenNumber(buffer, fill);
      fill -= saved;
      shortened += saved;
      continue;
    }
    encipherFirst(records);
  }
  return true;
}

void Pipeline::endInputAt(std::size_t sequence, int error) {
  if (sequence < input_end_) {
    input_end_ = sequence;
    read_error_ = error;
  }
  moves_.fetch_add(1, std::memory_order_relaxed);
  pthread_cond_broadcast(&turn_moved_);
  pthread_cond_signal(&slot_written_);
}

}  // namespace stridecipher
