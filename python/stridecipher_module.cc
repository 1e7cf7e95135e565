// The Python module stridecipher: the library's records over any bytes-like
// object, read in place, with the GIL released while they are counted or
// enciphered.
#include <pybind11/pybind11.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "counted_feed.h"
#include "stridecipher.h"

namespace stridecipher {
namespace {

namespace py = pybind11;

// The GIL's return at the interpreter's exit. A thread that takes the GIL
// back once the interpreter is finalizing is ended there by pthread_exit,
// whose unwinding through the frames of a call aborts the process
// ("terminate called without an active exception"), or frees its Python
// objects without the GIL. So at exit, before finalizing, the calls that
// are taking the GIL back are let through; from then on a call that has
// done its work without the GIL waits for the process to end, as a daemon
// thread does in Python code, but in the thread that runs the exit. Never
// destroyed: a daemon thread may still run once static destructors have.
struct ReleasedCalls {
  std::mutex mutex;
  std::condition_variable none_returning;
  std::condition_variable never;  // what the calls that stay out wait for
  int returning = 0;              // guarded by mutex
  bool exiting = false;           // guarded by mutex
  std::thread::id exit_thread;    // guarded by mutex
};

ReleasedCalls* released_calls = new ReleasedCalls;

// Returns work(), run with the GIL released. work must not throw, and must
// not touch Python. At the interpreter's exit it may never return; held,
// a lock the caller holds, is then let go, so that the exit's own calls
// can take it.
template <typename Work>
auto withoutGil(Work work, std::unique_lock<std::mutex>* held = nullptr)
    -> decltype(work()) {
  static_assert(noexcept(work()),
                "work runs without the GIL, and cannot throw");
  ReleasedCalls& calls = *released_calls;
  PyThreadState* const state = PyEval_SaveThread();
  auto result = work();
  {
    std::unique_lock<std::mutex> lock(calls.mutex);
    if (calls.exiting && std::this_thread::get_id() != calls.exit_thread) {
      if (held != nullptr && held->owns_lock()) held->unlock();
      for (;;) calls.never.wait(lock);
    }
    ++calls.returning;
  }
  PyEval_RestoreThread(state);
  const std::lock_guard<std::mutex> lock(calls.mutex);
  if (--calls.returning == 0) calls.none_returning.notify_all();
  return result;
}

// At the interpreter's exit, before it finalizes: lets the calls that are
// taking the GIL back have it, and keeps every other thread's call from
// taking it again.
void closeReleasedCalls() {
  ReleasedCalls& calls = *released_calls;
  PyThreadState* const state = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> lock(calls.mutex);
    calls.exiting = true;
    calls.exit_thread = std::this_thread::get_id();
    calls.none_returning.wait(lock, [&calls] { return calls.returning == 0; });
  }
  PyEval_RestoreThread(state);
}

// In the child of a fork: the calls counted were the parent's threads',
// which the child has not, and the mutex may have been held by one of
// them. The old state is left as it is.
void forgetReleasedCalls() { released_calls = new ReleasedCalls; }

// Raises the TypeError for an object whose buffer cannot be had with
// PyBUF_SIMPLE (to read) or PyBUF_WRITABLE (to write), with the Python
// error that said so cleared. A buffer whose bytes are not one run in
// their order (a memoryview with a step, a numpy array's column or a
// Fortran-ordered one) is told from an object without one.
[[noreturn]] void refuseBuffer(PyObject* object, bool writable) {
  PyErr_Clear();
  Py_buffer strided{};
  if (!PyUnicode_Check(object) &&
      PyObject_GetBuffer(
          object, &strided,
          writable ? PyBUF_STRIDES | PyBUF_WRITABLE : PyBUF_STRIDES) == 0) {
    PyBuffer_Release(&strided);
    throw py::type_error(
        std::string(writable ? "a contiguous writable bytes-like object is "
                               "required; this '"
                             : "a contiguous bytes-like object is required; "
                               "this '") +
        Py_TYPE(object)->tp_name +
        (writable ? "' is not C-contiguous: give a bytearray or a "
                    "C-contiguous array"
                  : "' is not C-contiguous: copy it with bytes() first"));
  }
  PyErr_Clear();
  throw py::type_error(
      std::string(writable ? "a writable bytes-like object is required, not '"
                           : "a bytes-like object is required, not '") +
      Py_TYPE(object)->tp_name + "'");
}

// The bytes of a buffer object, held in place while it lives: any
// bytes-like object to read, or a writable one to fill.
class Buffer {
 public:
  enum Access { kRead, kWrite };

  Buffer(const py::handle& object, Access access) {
    const int flags = access == kWrite ? PyBUF_WRITABLE : PyBUF_SIMPLE;
    // A str is text, not bytes, whatever buffer a subclass of it offers
    // (numpy's str_ offers its UCS-4 code points): refused, as hashlib
    // refuses it.
    if (PyUnicode_Check(object.ptr()) ||
        PyObject_GetBuffer(object.ptr(), &view_, flags) != 0)
      refuseBuffer(object.ptr(), access == kWrite);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { PyBuffer_Release(&view_); }

  char* data() const { return static_cast<char*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// A stride from a Python integer, an int or what operator.index takes
// (numpy's int64): TypeError for anything else, a bool too; ValueError
// outside the int32 range, however large.
std::int32_t strideOf(const py::handle& object) {
  PyObject* const index =
      PyBool_Check(object.ptr()) ? nullptr : PyNumber_Index(object.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    throw py::type_error(std::string("stride must be an int, not '") +
                         Py_TYPE(object.ptr())->tp_name + "'");
  }
  const auto integer = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (overflow != 0 || value < INT32_MIN || value > INT32_MAX)
    throw py::value_error("stride must lie from -2147483648 to 2147483647");
  return static_cast<std::int32_t>(value);
}

// The hex argument: a bool, or None for False, as the stubs say; or, as
// the module has always taken, a number's truth (numpy's bool_, 0 or 1).
// TypeError in our words for anything else.
bool hexOf(const py::handle& object) {
  if (object.is_none()) return false;
  const PyNumberMethods* const number = Py_TYPE(object.ptr())->tp_as_number;
  if (PyBool_Check(object.ptr()) ||
      (number != nullptr && number->nb_bool != nullptr)) {
    const int value = PyObject_IsTrue(object.ptr());
    if (value < 0) throw py::error_already_set();
    return value != 0;
  }
  throw py::type_error(std::string("hex must be a bool, not '") +
                       Py_TYPE(object.ptr())->tp_name + "'");
}

unsigned flagsOf(bool hex, bool fixed_stride) {
  return (hex ? unsigned{STRIDECIPHER_HEX} : 0U) |
         (fixed_stride ? unsigned{STRIDECIPHER_FIXED_STRIDE} : 0U);
}

// A stream, freed with its scope.
class Stream {
 public:
  Stream(unsigned flags, std::int32_t stride)
      : stream_(stridecipher_stream_new(flags, stride)) {
    if (stream_ == nullptr) throw std::bad_alloc();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { stridecipher_stream_free(stream_); }

  stridecipher_stream* get() const { return stream_; }

 private:
  stridecipher_stream* stream_;
};

// Readies fresh memory of size bytes at bytes, to be written once, whole:
// where it is larger than glibc ever takes from its heap (its mmap threshold
// grows to 32 MiB at most), and so is a mapping of its own, the kernel is
// asked to back it with huge pages, which fault in 512 times fewer, and to
// fault it in at once, in one call rather than a trap a page. Heap memory,
// which a freed object's successor may reuse, is left as it is. Each is a
// request that may be refused (an older kernel, huge pages turned off),
// and then the memory faults in as it would have.
void readyFreshMemory(char* bytes, std::size_t size) {
#if defined(__linux__)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  constexpr std::size_t kMapped = std::size_t{32} << 20;
  if (size <= kMapped) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  void* const aligned = reinterpret_cast<void*>(first);
  (void)madvise(aligned, last - first, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
  (void)madvise(aligned, last - first, MADV_POPULATE_WRITE);
#endif
#else
  (void)bytes;
  (void)size;
#endif
}

// What a call whose input changed while it read it raises: ValueError.
class InputChanged : public py::value_error {
 public:
  InputChanged()
      : py::value_error(
            "the input changed during the call; a buffer must not change "
            "while a call reads it") {}
};

// Feeds all of data[0, size) to stream with last as given and returns its
// output as a new bytes object of exactly the size that the stream says it
// takes, so no byte of room is reserved and not used. The GIL is released
// while the output is counted and while it is enciphered; held is the
// stream's lock, if it has one.
py::bytes feedWhole(stridecipher_stream* stream, const char* data,
                    std::size_t size, bool last,
                    std::unique_lock<std::mutex>* held = nullptr) {
  const std::int64_t room = withoutGil(
      [&]() noexcept {
        return stridecipher_stream_output_size(stream, data, size,
                                               last ? 1 : 0);
      },
      held);
  if (room < 0)
    throw py::value_error(stridecipher_strerror(static_cast<int>(room)));
  PyObject* out =
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room));
  if (out == nullptr) throw py::error_already_set();
  auto bytes = py::reinterpret_steal<py::bytes>(out);
  std::size_t in_used = 0;
  std::size_t out_used = 0;
  char* const room_start = PyBytes_AS_STRING(out);
  const int status = withoutGil(
      [&]() noexcept {
        readyFreshMemory(room_start, static_cast<std::size_t>(room));
        return stridecipher_stream_feed(
            stream, data, size, &in_used, room_start,
            static_cast<std::size_t>(room), &out_used, last ? 1 : 0);
      },
      held);
  if (status < 0) throw py::value_error(stridecipher_strerror(status));
  if (!gaveCountedOutput(stream, status, in_used, size, out_used,
                         static_cast<std::size_t>(room), last))
    throw InputChanged();
  return bytes;
}

// Enciphers data whole as the command's records mode does.
py::bytes encipherAll(const py::handle& data, unsigned flags,
                      std::int32_t stride) {
  const Buffer in(data, Buffer::kRead);
  const Stream stream(flags, stride);
  return feedWhole(stream.get(), in.data(), in.size(), true);
}

// A run of the values of a sequence, each one's bytes read in place:
// bytes, any other bytes-like object, or, where text is taken, a str as
// UTF-8; None and NaN, as pandas marks a missing value, are missing. The
// sequence holds the values, and the views the buffers, while it lives.
class Rows {
 public:
  // The most values in a run.
  static constexpr std::size_t kMost = 4096;

  struct Row {
    const char* data;
    std::size_t size;
    bool missing;
  };

  Rows(PyObject* const* items, std::size_t count, bool text) {
    rows_.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i)
        rows_.push_back(rowOf(items[i], text));
    } catch (...) {
      releaseViews();
      throw;
    }
  }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { releaseViews(); }

  std::size_t size() const { return rows_.size(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }

 private:
  Row rowOf(PyObject* item, bool text) {
    if (PyBytes_CheckExact(item))
      return {PyBytes_AS_STRING(item),
              static_cast<std::size_t>(PyBytes_GET_SIZE(item)), false};
    if (item == Py_None ||
        (PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item))))
      return {nullptr, 0, true};
    if (PyUnicode_Check(item)) {
      if (!text)
        throw py::type_error(
            std::string("a bytes-like object is required, not '") +
            Py_TYPE(item)->tp_name + "'");
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(item, &size);
      if (data == nullptr) throw py::error_already_set();
      return {data, static_cast<std::size_t>(size), false};
    }
    Py_buffer view{};
    if (PyObject_GetBuffer(item, &view, PyBUF_SIMPLE) != 0)
      refuseBuffer(item, false);
    views_.push_back(view);
    return {static_cast<const char*>(view.buf),
            static_cast<std::size_t>(view.len), false};
  }

  void releaseViews() {
    for (Py_buffer& view : views_) PyBuffer_Release(&view);
    views_.clear();
  }

  std::vector<Row> rows_;
  std::vector<Py_buffer> views_;
};

// Whether a line's output is one record, which stridecipher_encipher makes:
// no newline within it but one at its end, which is taken off, and at most
// STRIDECIPHER_LINE_MAX bytes before that.
bool isOneRecord(const char* data, std::size_t& size) {
  if (size > 0 && data[size - 1] == '\n') --size;
  return size <= STRIDECIPHER_LINE_MAX &&
         (size == 0 || std::memchr(data, '\n', size) == nullptr);
}

// The memory where a thread's records are enciphered: the same each call,
// so it stays mapped and in cache from one partition to the next.
struct EachBlock {
  static constexpr std::size_t kSize = std::size_t{1} << 20;
  char bytes[kSize];
  std::size_t ends[Rows::kMost];  // of each row's output in bytes
};

// Enciphers each value as one record, as stridecipher_encipher does, or,
// with lines, as the lines of a file of its bytes alone, as
// `stridecipher -a -s STRIDE` does (what Dask's read_text gives, each line
// with its newline); returns a list of their outputs, None for a missing
// value. The values are taken a run at a time, the records enciphered a
// block at a time with the GIL released, and each output then made bytes
// of its own.
py::list encipherEach(const py::handle& values, const py::handle& stride_object,
                      const py::handle& hex_object, bool lines, bool text) {
  const bool hex = hexOf(hex_object);
  const std::int32_t stride = strideOf(stride_object);
  // A tuple of its own: a list's items could be replaced, and freed, by
  // another thread while the GIL is released.
  const auto sequence =
      py::reinterpret_steal<py::object>(PySequence_Tuple(values.ptr()));
  if (!sequence) throw py::error_already_set();
  const auto count =
      static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence.ptr()));
  PyObject** const items = PySequence_Fast_ITEMS(sequence.ptr());
  const auto outputs = py::reinterpret_steal<py::list>(
      PyList_New(static_cast<Py_ssize_t>(count)));
  if (!outputs) throw py::error_already_set();
  const unsigned flags = flagsOf(hex, false);
  thread_local const std::unique_ptr<EachBlock> block(new EachBlock);
  for (std::size_t first = 0; first < count;) {
    const Rows rows(items + first, std::min(Rows::kMost, count - first), text);
    // The rows whose outputs fit the block, each one record, up to the
    // first line that is several.
    const std::size_t done = withoutGil([&]() noexcept {
      std::size_t used = 0;
      std::size_t row = 0;
      for (; row < rows.size() &&
             EachBlock::kSize - used >= STRIDECIPHER_RECORD_MAX;
           ++row) {
        std::size_t size = rows[row].size;
        // In lines, an empty value is a file without a line: no record.
        if (!rows[row].missing && !(lines && size == 0)) {
          if (lines && !isOneRecord(rows[row].data, size)) break;
          used += static_cast<std::size_t>(stridecipher_encipher(
              stride, rows[row].data, size, flags, block->bytes + used,
              EachBlock::kSize - used));
        }
        block->ends[row] = used;
      }
      return row;
    });
    std::size_t start = 0;
    for (std::size_t row = 0; row < done; ++row) {
      PyObject* output = Py_None;
      const std::size_t end = block->ends[row];
      if (rows[row].missing) {
        Py_INCREF(output);
      } else {
        output = PyBytes_FromStringAndSize(
            block->bytes + start, static_cast<Py_ssize_t>(end - start));
        if (output == nullptr) throw py::error_already_set();
      }
      PyList_SET_ITEM(outputs.ptr(), static_cast<Py_ssize_t>(first + row),
                      output);
      start = end;
    }
    if (done == 0) {
      // A line of several records: the records mode's stream.
      const Stream stream(flagsOf(hex, true), stride);
      py::bytes output =
          feedWhole(stream.get(), rows[0].data, rows[0].size, true);
      PyList_SET_ITEM(outputs.ptr(), static_cast<Py_ssize_t>(first),
                      output.release().ptr());
      first += 1;
    } else {
      first += done;
    }
  }
  return outputs;
}

// Records fed a piece at a time, for Encipherer. A call holds the lock for
// its whole length; it waits for the lock with the GIL released, as the
// holder may be waiting for the GIL.
class Encipherer {
 public:
  Encipherer(const py::object& stride, const py::handle& hex)
      : stream_(flagsOf(hexOf(hex), !stride.is_none()),
                stride.is_none() ? 0 : strideOf(stride)) {}

  py::bytes feed(const py::handle& data) {
    const Buffer in(data, Buffer::kRead);
    auto lock = lockStream(true);
    try {
      return feedWhole(stream_.get(), in.data(), in.size(), false, &lock);
    } catch (const InputChanged&) {
      // The stream has taken input whose output is gone.
      broken_ = true;
      throw;
    }
  }

  // Once the stream has given its last byte, a feed of its end gives none.
  py::bytes finish() {
    auto lock = lockStream(false);
    return feedWhole(stream_.get(), nullptr, 0, true, &lock);
  }

  py::tuple feedInto(const py::handle& data, const py::handle& out) {
    const Buffer in(data, Buffer::kRead);
    const Buffer room(out, Buffer::kWrite);
    checkRoom(room, in.data(), in.size());
    std::pair<std::size_t, std::size_t> fed;
    {
      auto lock = lockStream(true);
      fed = feedRoom(in.data(), in.size(), room, false, lock);
    }
    return py::make_tuple(fed.first, fed.second);
  }

  std::size_t finishInto(const py::handle& out) {
    const Buffer room(out, Buffer::kWrite);
    checkRoom(room, nullptr, 0);
    auto lock = lockStream(false);
    return feedRoom(nullptr, 0, room, true, lock).second;
  }

 private:
  // Takes the lock, the GIL released while it waits. A call that brings
  // input is refused once the input has ended; one that ends it ends it.
  // The lock is held only while the stream works and its bytes are made,
  // where no Python code runs; a call kept at the interpreter's exit lets
  // it go.
  std::unique_lock<std::mutex> lockStream(bool input) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    withoutGil(
        [&lock]() noexcept {
          lock.lock();
          return true;
        },
        &lock);
    if (broken_)
      throw py::value_error(
          "this Encipherer cannot go on: the input of an earlier call changed "
          "during it; make a new one");
    if (input && input_ended_) throw py::value_error("input after finish()");
    input_ended_ = input_ended_ || !input;
    return lock;
  }

  // The room must hold a byte, lest a loop that fills it never ends, and
  // must not be the input.
  static void checkRoom(const Buffer& room, const char* data,
                        std::size_t size) {
    if (room.size() == 0) throw py::value_error("out holds no byte");
    if (data != nullptr && room.data() < data + size &&
        data < room.data() + room.size())
      throw py::value_error("out overlaps data");
  }

  // One feed into the room; what it took and gave.
  std::pair<std::size_t, std::size_t> feedRoom(
      const char* data, std::size_t size, const Buffer& room, bool last,
      std::unique_lock<std::mutex>& held) {
    std::size_t in_used = 0;
    std::size_t out_used = 0;
    const int status = withoutGil(
        [&]() noexcept {
          return stridecipher_stream_feed(stream_.get(), data, size, &in_used,
                                          room.data(), room.size(), &out_used,
                                          last ? 1 : 0);
        },
        &held);
    if (status < 0) throw py::value_error(stridecipher_strerror(status));
    return {in_used, out_used};
  }

  Stream stream_;
  std::mutex mutex_;
  bool input_ended_ = false;  // by finish() or finish_into()
  bool broken_ = false;       // its input changed during a call, as feed saw
};

constexpr const char* kModuleDoc =
    R"(Encipher lines by scattering their characters in stride passes.

A record is a stride and a line. Its output is the line without its
spaces, a newline, and 100 bytes over which that text is scattered in
stride passes; with hex=True, those 100 bytes are written as 200 lowercase
hex digits and a newline. That is what the stridecipher command writes.

Every function takes any bytes-like object (bytes, bytearray, memoryview,
mmap) and reads it in place; one that takes long (all but encipher, whose
one record costs less than letting the GIL go) releases the GIL while it
counts or enciphers, so threads run side by side, and the buffer must
not change meanwhile. A stride is an int from -2**31 to
2**31 - 1, or any integer that operator.index takes (numpy's int64):
another type, a bool too, raises TypeError, another value ValueError.

  encipher(line, stride)        one record
  encipher_lines(data, stride)  every line a record, as stridecipher -a -s
  encipher_records(data)        records with their strides, as stridecipher -a
  output_size(data, stride)     the size of what those two return
  Encipherer(stride)            records fed a piece at a time
  LINE_MAX                      the most bytes of a line one record takes

A str is refused with TypeError, as hashlib refuses it: encode it first.
stridecipher.cluster enciphers files on a Dask cluster, and Dask's bags
and dataframe columns.)";

// Each docstring opens with the call's signature, which Python reads as its
// __text_signature__, as it does those of its own C modules.
constexpr const char* kEncipherDoc =
    R"(encipher($module, /, line, stride, hex=False)
--

Encipher one record, as `stridecipher -s STRIDE [-x]` does a line.

  line
    A bytes-like object: the line, without its newline. Its first 10,000
    bytes are taken, and a zero byte ends the text; a newline in it is a
    byte like another.
  stride
    An int from -2**31 to 2**31 - 1.
  hex
    If true, the 100 bytes come as 200 lowercase hex digits and a newline.

Returns bytes: the line without its spaces, a newline, and the 100 bytes.
Raises TypeError if line is not bytes-like or stride is not an int, and
ValueError if stride lies outside its range.)";

constexpr const char* kEncipherLinesDoc =
    R"(encipher_lines($module, /, data, stride, hex=False)
--

Encipher every line of data as a record at stride, as
`stridecipher -a -s STRIDE [-x]` does.

  data
    A bytes-like object. An empty line is a record, and a line of more
    than 10,000 bytes makes several.
  stride
    An int from -2**31 to 2**31 - 1.
  hex
    If true, each record's 100 bytes come as hex digits and a newline.

Returns bytes: the output of every record, in memory of exactly its size.
Raises TypeError if data is not bytes-like or stride is not an int, and
ValueError if stride lies outside its range.)";

constexpr const char* kEncipherRecordsDoc =
    R"(encipher_records($module, /, data, hex=False)
--

Encipher the records of data, each a stride and a line, as
`stridecipher -a [-x]` does.

  data
    A bytes-like object: records of a number, one byte that is discarded
    and a line; white space before a record is skipped.
  hex
    If true, each record's 100 bytes come as hex digits and a newline.

Returns bytes: the output of every record. Raises TypeError if data is
not bytes-like.)";

constexpr const char* kOutputSizeDoc =
    R"(output_size($module, /, data, stride=None, hex=False)
--

Count the bytes that enciphering all of data writes, at the speed of a
memory scan: the size depends on the records' texts, never on the
stride's value.

  data
    A bytes-like object.
  stride
    An int from -2**31 to 2**31 - 1: the size of encipher_lines(data,
    stride, hex). None: that of encipher_records(data, hex).
  hex
    If true, each record's 100 bytes counted as hex digits and a newline.

Returns an int. Raises TypeError if data is not bytes-like or stride is
neither an int nor None, and ValueError if stride lies outside its
range.)";

constexpr const char* kEncipherEachDoc =
    R"(_encipher_each($module, /, values, stride, hex, lines, text)
--

Encipher each value of a sequence as one record, as encipher() does, or,
with lines, as encipher_lines() does its bytes alone. Missing values (None,
NaN) give None. With text, a str is taken as its UTF-8 bytes. Returns a
list, an output for each value. For stridecipher.cluster's collections.)";

constexpr const char* kEnciphererDoc =
    R"(Encipherer($type, /, stride=None, hex=False)
--

Records fed a piece at a time, however the input is cut.

  stride
    An int from -2**31 to 2**31 - 1: every line is a record at it, as
    with stridecipher -a -s STRIDE. None: the records carry their
    strides, as with stridecipher -a.
  hex
    If true, each record's 100 bytes come as hex digits and a newline.

Raises TypeError if stride is neither an int nor None, and ValueError if
it lies outside its range. One Encipherer may be shared by threads: their
calls take turns.

Each call may return new bytes:

    e = stridecipher.Encipherer(3)
    for block in iter(lambda: f.read(1 << 20), b""):
        out.write(e.feed(block))
    out.write(e.finish())

or fill a buffer of the caller's, the same memory every time:

    e = stridecipher.Encipherer(3)
    room = bytearray(1 << 22)
    for block in iter(lambda: f.read(1 << 20), b""):
        view = memoryview(block)
        while view:
            taken, given = e.feed_into(view, room)
            out.write(room[:given])
            view = view[taken:]
    while given := e.finish_into(room):
        out.write(room[:given]))";

constexpr const char* kInitDoc =
    R"(__init__(self, /, stride=None, hex=False)
--

A stream of records; see help(Encipherer).)";

constexpr const char* kFeedDoc =
    R"(feed(self, /, data)
--

Take all of data, and return the output of the records that it
completes, in new bytes of exactly that size. A record that data leaves
unfinished is kept for the next call.

  data
    A bytes-like object.

Returns bytes. Raises TypeError if data is not bytes-like, and ValueError
once the input has ended (finish() or finish_into()).)";

constexpr const char* kFinishDoc =
    R"(finish(self, /)
--

End the input, and return the output of the records still held: b"" once
all of it has been given. The Encipherer takes no more input.

Returns bytes.)";

constexpr const char* kFeedIntoDoc =
    R"(feed_into(self, /, data, out)
--

Take what of data fits, and write its output into out, from its start.
Nothing is allocated, so a loop that passes the same out touches the same
memory every time.

  data
    A bytes-like object.
  out
    A writable bytes-like object (bytearray, memoryview, mmap) of at least
    one byte, apart from data.

Returns (taken, given): how many bytes of data it took and of out it
wrote. Where taken is less than len(data), out is full: write out[:given]
away and call again with data[taken:]. Raises TypeError if data is not
bytes-like or out is not writable, and ValueError if out holds no byte or
overlaps data, or once the input has ended (finish() or finish_into()).)";

constexpr const char* kFinishIntoDoc =
    R"(finish_into(self, /, out)
--

End the input, and write into out what fits of the output still held.
Input that feed_into did not take is not enciphered: feed it first. The
Encipherer takes no more input.

  out
    A writable bytes-like object of at least one byte.

Returns an int: the bytes written; call again until it is 0. Raises
TypeError if out is not writable, and ValueError if out holds no byte.)";

// Defines the module's functions and type.
void defineModule(py::module_& module) {
  // The docstrings give each signature, once, with its real types.
  py::options options;
  options.disable_function_signatures();

  module.doc() = kModuleDoc;
  py::module_::import("atexit").attr("register")(
      py::cpp_function(&closeReleasedCalls));
  py::module_::import("os").attr("register_at_fork")(
      py::arg("after_in_child") = py::cpp_function(&forgetReleasedCalls));
  module.attr("__version__") = stridecipher_version();
  module.attr("LINE_MAX") = STRIDECIPHER_LINE_MAX;

  module.def(
      "encipher",
      [](const py::handle& line, const py::handle& stride,
         const py::handle& hex) {
        const std::int32_t value = strideOf(stride);
        const Buffer in(line, Buffer::kRead);
        char out[STRIDECIPHER_RECORD_MAX];
        const long size =
            stridecipher_encipher(value, in.data(), in.size(),
                                  flagsOf(hexOf(hex), false), out, sizeof out);
        if (size < 0)
          throw py::value_error(stridecipher_strerror(static_cast<int>(size)));
        return py::bytes(out, static_cast<std::size_t>(size));
      },
      py::arg("line"), py::arg("stride"), py::arg("hex") = false, kEncipherDoc);
  module.def(
      "encipher_lines",
      [](const py::handle& data, const py::handle& stride,
         const py::handle& hex) {
        return encipherAll(data, flagsOf(hexOf(hex), true), strideOf(stride));
      },
      py::arg("data"), py::arg("stride"), py::arg("hex") = false,
      kEncipherLinesDoc);
  module.def(
      "encipher_records",
      [](const py::handle& data, const py::handle& hex) {
        return encipherAll(data, flagsOf(hexOf(hex), false), 0);
      },
      py::arg("data"), py::arg("hex") = false, kEncipherRecordsDoc);
  module.def(
      "output_size",
      [](const py::handle& data, const py::handle& stride,
         const py::handle& hex) {
        if (!stride.is_none()) (void)strideOf(stride);
        const unsigned flags = flagsOf(hexOf(hex), !stride.is_none());
        const Buffer in(data, Buffer::kRead);
        return withoutGil([&]() noexcept {
          return stridecipher_output_size(in.data(), in.size(), flags);
        });
      },
      py::arg("data"), py::arg("stride") = py::none(), py::arg("hex") = false,
      kOutputSizeDoc);

  module.def("_encipher_each", &encipherEach, py::arg("values"),
             py::arg("stride"), py::arg("hex"), py::arg("lines"),
             py::arg("text"), kEncipherEachDoc);

  py::class_<Encipherer>(module, "Encipherer", kEnciphererDoc)
      .def(py::init<const py::object&, const py::handle&>(),
           py::arg("stride") = py::none(), py::arg("hex") = false, kInitDoc)
      .def("feed", &Encipherer::feed, py::arg("data"), kFeedDoc)
      .def("finish", &Encipherer::finish, kFinishDoc)
      .def("feed_into", &Encipherer::feedInto, py::arg("data"), py::arg("out"),
           kFeedIntoDoc)
      .def("finish_into", &Encipherer::finishInto, py::arg("out"),
           kFinishIntoDoc);
}

}  // namespace
}  // namespace stridecipher

PYBIND11_MODULE(_stridecipher, module) { stridecipher::defineModule(module); }
