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
#include <initializer_list>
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
// objects without the GIL. So once every exit handler has run, just
// before the interpreter finalizes, the calls that are taking the GIL back
// are let through; from then on a call that has done its work without the
// GIL waits for the process to end, as a daemon thread does in Python
// code, but in the thread that runs the exit. Until then, while exit
// handlers run, every call returns, so a handler may wait for another
// thread's. Never destroyed: a daemon thread may still run once static
// destructors have.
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
void closeReleasedCalls() noexcept {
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

// The capsule that closes the released calls when it is freed: atexit
// holds it alone, as the argument of a handler that does nothing, and lets
// it go once it has run every handler, those registered before the import
// too, and before the interpreter finalizes.
void closeAtExit(PyObject* /*capsule*/) noexcept { closeReleasedCalls(); }

// In the child of a fork: the calls counted were the parent's threads',
// which the child has not, and the mutex may have been held by one of
// them. The old state is left as it is.
void forgetReleasedCalls() { released_calls = new ReleasedCalls; }

// Whether object gives a buffer with flags; the error it raised otherwise
// is left set.
bool givesBuffer(PyObject* object, int flags) {
  Py_buffer view{};
  if (PyObject_GetBuffer(object, &view, flags) != 0) return false;
  PyBuffer_Release(&view);
  return true;
}

// Raises what an object whose buffer cannot be had with PyBUF_SIMPLE (to
// read) or PyBUF_WRITABLE (to write) is refused with: TypeError in our
// words for a str, a buffer whose bytes are not one run in their order (a
// memoryview with a step, a numpy array's column or a Fortran-ordered
// one), a read-only buffer where one is written, or an object without a
// buffer; the exporter's own error for one that gives none at all now,
// as a released memoryview or a closed mmap does (ValueError), as bytes()
// would raise it.
[[noreturn]] void refuseBuffer(PyObject* object, bool writable) {
  PyErr_Clear();
  const bool text = PyUnicode_Check(object) != 0;
  if (!text && givesBuffer(object, writable ? PyBUF_STRIDES | PyBUF_WRITABLE
                                            : PyBUF_STRIDES))
    throw py::type_error(
        std::string(writable ? "a contiguous writable bytes-like object is "
                               "required; this '"
                             : "a contiguous bytes-like object is required; "
                               "this '") +
        Py_TYPE(object)->tp_name +
        (writable ? "' is not C-contiguous: give a bytearray or a "
                    "C-contiguous array"
                  : "' is not C-contiguous: copy it with bytes() first"));
  PyErr_Clear();
  if (!text && !givesBuffer(object, PyBUF_STRIDES) &&
      PyErr_ExceptionMatches(PyExc_TypeError) == 0)
    throw py::error_already_set();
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

// Whether object is numpy's bool_, which operator.index takes as 0 or 1
// (numpy 1's "numpy.bool_", numpy 2's "numpy.bool"), told by its static
// type's name without importing numpy: a class of Python code is named
// without its module.
bool isNumpyBool(PyObject* object) {
  const char* const name = Py_TYPE(object)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 ||
         std::strcmp(name, "numpy.bool") == 0;
}

// A stride from a Python integer, an int or what operator.index takes
// (numpy's int64): TypeError for anything else, a bool too (numpy's bool_
// as Python's); ValueError outside the int32 range, however large. Only a
// TypeError of operator.index is said in our words: any other exception of
// an __index__ (KeyboardInterrupt, MemoryError) passes as it is.
std::int32_t strideOf(const py::handle& object) {
  PyObject* const given = object.ptr();
  const bool truth =
      PyBool_Check(given) || (!PyLong_Check(given) && isNumpyBool(given));
  PyObject* const index = truth ? nullptr : PyNumber_Index(given);
  if (index == nullptr) {
    if (!truth && PyErr_ExceptionMatches(PyExc_TypeError) == 0)
      throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error(std::string("stride must be an int, not '") +
                         Py_TYPE(given)->tp_name + "'");
  }
  const auto integer = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (overflow != 0 || value < INT32_MIN || value > INT32_MAX)
    throw py::value_error("stride must lie from -2147483648 to 2147483647");
  return static_cast<std::int32_t>(value);
}

// The hex argument: a bool, numpy's bool_, or None for False, as the stubs
// say. TypeError in our words for anything else: a number, which a stride
// given in its place would be, too.
bool hexOf(const py::handle& object) {
  if (object.is_none()) return false;
  if (PyBool_Check(object.ptr()) || isNumpyBool(object.ptr())) {
    const int value = PyObject_IsTrue(object.ptr());
    if (value < 0) throw py::error_already_set();
    return value != 0;
  }
  throw py::type_error(std::string("hex must be a bool, not '") +
                       Py_TYPE(object.ptr())->tp_name + "'");
}

// A function's parameters, for saying what a call gave that binds none of
// them: the positional ones, the first required of them required, and the
// keyword-only one, if any.
struct Parameters {
  const char* function;
  std::initializer_list<const char*> positional;
  std::size_t required;
  const char* keyword;
};

// Raises TypeError, as Python says it of a function of its own, for a call
// whose arguments bound no parameter list: an argument missing, one too
// many, or a keyword it does not have. The overload that takes any
// arguments, tried only once the real one has refused them.
[[noreturn]] void refuseArguments(const Parameters& parameters,
                                  const py::args& args,
                                  const py::kwargs& kwargs) {
  const std::string name = std::string(parameters.function) + "()";
  const std::size_t given = args.size();
  if (given > parameters.positional.size()) {
    std::string message =
        name + " takes " + std::to_string(parameters.positional.size()) +
        " positional argument" +
        (parameters.positional.size() == 1 ? "" : "s") + " but " +
        std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    if (parameters.keyword != nullptr)
      message += std::string("; ") + parameters.keyword +
                 " is given by its name (" + parameters.keyword + "=...)";
    throw py::type_error(message);
  }
  for (const auto& item : kwargs) {
    const std::string key = py::str(item.first);
    std::size_t at = 0;
    bool known = parameters.keyword != nullptr && key == parameters.keyword;
    for (const char* parameter : parameters.positional) {
      if (key == parameter) {
        if (at < given)
          throw py::type_error(name + " got multiple values for argument '" +
                               key + "'");
        known = true;
      }
      ++at;
    }
    if (!known)
      throw py::type_error(name + " got an unexpected keyword argument '" +
                           key + "'");
  }
  std::size_t at = 0;
  for (const char* parameter : parameters.positional) {
    if (at >= parameters.required) break;
    if (at >= given && !kwargs.contains(parameter))
      throw py::type_error(name + " missing required argument '" + parameter +
                           "'");
    ++at;
  }
  throw py::type_error(name + ": these arguments bind no parameter");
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
// sequence holds the values, and the views the buffers, while it lives. A
// str's UTF-8 is its own bytes where it is ASCII, or the copy it already
// keeps; else it is encoded into bytes of the run's own, freed with it,
// which leave no copy in the caller's str (PyUnicode_AsUTF8 would keep
// one there for good, doubling a column's memory).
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
#if PY_VERSION_HEX < 0x030C0000
      if (PyUnicode_READY(item) != 0) throw py::error_already_set();
#endif
      if (PyUnicode_IS_ASCII(item))
        return {static_cast<const char*>(PyUnicode_DATA(item)),
                static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)), false};
      // Not ASCII: compact or not, the str has the field of its UTF-8.
      const auto* const compact =
          reinterpret_cast<const PyCompactUnicodeObject*>(item);
      if (compact->utf8 != nullptr)
        return {compact->utf8, static_cast<std::size_t>(compact->utf8_length),
                false};
      PyObject* const encoded = PyUnicode_AsUTF8String(item);
      if (encoded == nullptr) throw py::error_already_set();
      encoded_.push_back(encoded);
      return {PyBytes_AS_STRING(encoded),
              static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)), false};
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
    for (PyObject* encoded : encoded_) Py_DECREF(encoded);
    encoded_.clear();
  }

  std::vector<Row> rows_;
  std::vector<Py_buffer> views_;
  std::vector<PyObject*> encoded_;  // the UTF-8 of str values, owned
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

// Enciphers rows from first into block, each as one record, for as long as
// their outputs fit, up to the first line that is several records (with
// lines); returns the row it stopped at. Runs without the GIL.
std::size_t encipherBlock(const Rows& rows, std::size_t first,
                          std::int32_t stride, unsigned flags, bool lines,
                          EachBlock& block) noexcept {
  std::size_t used = 0;
  std::size_t row = first;
  for (;
       row < rows.size() && EachBlock::kSize - used >= STRIDECIPHER_RECORD_MAX;
       ++row) {
    std::size_t size = rows[row].size;
    // In lines, an empty value is a file without a line: no record.
    if (!rows[row].missing && !(lines && size == 0)) {
      if (lines && !isOneRecord(rows[row].data, size)) break;
      used += static_cast<std::size_t>(
          stridecipher_encipher(stride, rows[row].data, size, flags,
                                block.bytes + used, EachBlock::kSize - used));
    }
    block.ends[row] = used;
  }
  return row;
}

// Makes the outputs of rows [first, end) of block, those of values
// [at + first, at + end), items of outputs: bytes, or None for a missing
// value.
void giveBlock(const Rows& rows, std::size_t first, std::size_t end,
               const EachBlock& block, const py::list& outputs,
               std::size_t at) {
  std::size_t start = 0;
  for (std::size_t row = first; row < end; ++row) {
    PyObject* output = Py_None;
    const std::size_t stop = block.ends[row];
    if (rows[row].missing) {
      Py_INCREF(output);
    } else {
      output = PyBytes_FromStringAndSize(block.bytes + start,
                                         static_cast<Py_ssize_t>(stop - start));
      if (output == nullptr) throw py::error_already_set();
    }
    PyList_SET_ITEM(outputs.ptr(), static_cast<Py_ssize_t>(at + row), output);
    start = stop;
  }
}

// Enciphers each value as one record, as stridecipher_encipher does, or,
// with lines, as the lines of a file of its bytes alone, as
// `stridecipher -a -s STRIDE` does (what Dask's read_text gives, each line
// with its newline); returns a list of their outputs, None for a missing
// value. The values are taken a run at a time, the records enciphered a
// block at a time with the GIL released, and each output then made bytes
// of its own; a line of several records is enciphered by itself, as
// encipher_lines does it, and the run goes on after it.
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
  auto outputs = py::reinterpret_steal<py::list>(
      PyList_New(static_cast<Py_ssize_t>(count)));
  if (!outputs) throw py::error_already_set();
  const unsigned flags = flagsOf(hex, false);
  thread_local const std::unique_ptr<EachBlock> block(new EachBlock);
  for (std::size_t first = 0; first < count;) {
    const Rows rows(items + first, std::min(Rows::kMost, count - first), text);
    for (std::size_t next = 0; next < rows.size();) {
      const std::size_t done = withoutGil([&]() noexcept {
        return encipherBlock(rows, next, stride, flags, lines, *block);
      });
      giveBlock(rows, next, done, *block, outputs, first);
      if (done == next) {
        const Stream stream(flagsOf(hex, true), stride);
        py::bytes output =
            feedWhole(stream.get(), rows[next].data, rows[next].size, true);
        PyList_SET_ITEM(outputs.ptr(), static_cast<Py_ssize_t>(first + next),
                        output.release().ptr());
        next += 1;
      } else {
        next = done;
      }
    }
    first += rows.size();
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
    const bool locked = withoutGil(
        [&lock]() noexcept {
          try {
            lock.lock();
            return true;
          } catch (const std::system_error&) {
            return false;
          }
        },
        &lock);
    if (!locked)
      throw std::runtime_error("this Encipherer's lock cannot be taken");
    if (broken_)
      throw py::value_error(
          "this Encipherer cannot go on: the input of an earlier call changed "
          "during it; make a new one");
    if (input && input_ended_) throw py::value_error("input after finish()");
    input_ended_ = input_ended_ || !input;
    return lock;
  }

  // The room must hold a byte, lest a loop that fills it never ends, and
  // must share none with the input; an empty input shares none, wherever
  // it lies.
  static void checkRoom(const Buffer& room, const char* data,
                        std::size_t size) {
    if (room.size() == 0) throw py::value_error("out holds no byte");
    if (size != 0 && room.data() < data + size &&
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

// The Encipherer type and pybind11's record of it, set once the module has
// made it.
PyTypeObject* encipherer_type = nullptr;
py::detail::type_info* encipherer_info = nullptr;

// The default of encipher's required arguments, an object of no one
// else's: a call that leaves one out is told so in Python's words, where
// a second overload, as the other functions have, would cost each call of
// the record a time about a tenth of its own.
PyObject* missing_argument = nullptr;

// The Encipherer that self is. TypeError where it is none, or where its
// __init__ never ran (Encipherer.__new__(Encipherer)), whose memory
// pybind11 would give as it is, unmade.
Encipherer& enciphererOf(const py::handle& self) {
  if (PyObject_TypeCheck(self.ptr(), encipherer_type)) {
    const py::detail::value_and_holder made =
        reinterpret_cast<py::detail::instance*>(self.ptr())
            ->get_value_and_holder(encipherer_info, false);
    if (made && made.holder_constructed()) return *made.value_ptr<Encipherer>();
    throw py::type_error(
        "this Encipherer was never made: its __init__ did not run; make "
        "one with Encipherer(stride, hex)");
  }
  throw py::type_error(std::string("an Encipherer is required, not '") +
                       Py_TYPE(self.ptr())->tp_name + "'");
}

// What pickling or copying an Encipherer raises, at any protocol: its
// stream and the input it holds stay in this process.
[[noreturn]] void refusePickling(const py::handle& self) {
  throw py::type_error(std::string("cannot pickle '") +
                       Py_TYPE(self.ptr())->tp_name +
                       "' object: its stream stays in this process");
}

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
not change meanwhile. A released memoryview or a closed mmap raises its
own ValueError, as bytes() does. A stride is an int from -2**31 to
2**31 - 1, or any integer that operator.index takes (numpy's int64):
another type, a bool or numpy's bool_ too, raises TypeError, another
value ValueError; any other exception of its __index__ passes as it is.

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
    R"(encipher($module, /, line, stride, *, hex=False)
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
    R"(encipher_lines($module, /, data, stride, *, hex=False)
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
    R"(encipher_records($module, /, data, *, hex=False)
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
    R"(output_size($module, /, data, stride=None, *, hex=False)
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
    R"(Encipherer($type, /, stride=None, *, hex=False)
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
calls take turns. It is neither pickled nor copied (TypeError).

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
    R"(__init__(self, /, stride=None, *, hex=False)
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

constexpr const char* kReduceExDoc =
    R"(__reduce_ex__(self, /, protocol)
--

Raises TypeError: an Encipherer is neither pickled nor copied.)";

constexpr const char* kReduceDoc =
    R"(__reduce__(self, /)
--

Raises TypeError: an Encipherer is neither pickled nor copied.)";

// Defines the module's functions and type.
void defineModule(py::module_& module) {
  // The docstrings give each signature, once, with its real types.
  py::options options;
  options.disable_function_signatures();

  module.doc() = kModuleDoc;
  const auto closer = py::reinterpret_steal<py::object>(
      PyCapsule_New(released_calls, "stridecipher.exit", &closeAtExit));
  if (!closer) throw py::error_already_set();
  py::module_::import("atexit").attr("register")(
      py::cpp_function([](const py::handle&) {}), closer);
  py::module_::import("os").attr("register_at_fork")(
      py::arg("after_in_child") = py::cpp_function(&forgetReleasedCalls));
  module.attr("__version__") = stridecipher_version();
  module.attr("LINE_MAX") = STRIDECIPHER_LINE_MAX;

  const auto missing = py::module_::import("builtins").attr("object")();
  missing_argument = missing.inc_ref().ptr();  // for as long as the process
  module.def(
      "encipher",
      [](const py::handle& line, const py::handle& stride,
         const py::handle& hex) {
        for (const auto& [given, name] :
             {std::pair{line.ptr(), "line"}, std::pair{stride.ptr(), "stride"}})
          if (given == missing_argument)
            throw py::type_error(
                std::string("encipher() missing required argument '") + name +
                "'");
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
      py::arg("line") = missing, py::arg("stride") = missing, py::kw_only(),
      py::arg("hex") = false, kEncipherDoc);
  // Each other function's second overload takes what its first refused, and
  // says why in Python's words, not pybind11's.
  module.def(
      "encipher_lines",
      [](const py::handle& data, const py::handle& stride,
         const py::handle& hex) {
        return encipherAll(data, flagsOf(hexOf(hex), true), strideOf(stride));
      },
      py::arg("data"), py::arg("stride"), py::kw_only(), py::arg("hex") = false,
      kEncipherLinesDoc);
  module.def("encipher_lines",
             [](const py::args& args, const py::kwargs& kwargs) {
               refuseArguments({"encipher_lines", {"data", "stride"}, 2, "hex"},
                               args, kwargs);
             });
  module.def(
      "encipher_records",
      [](const py::handle& data, const py::handle& hex) {
        return encipherAll(data, flagsOf(hexOf(hex), false), 0);
      },
      py::arg("data"), py::kw_only(), py::arg("hex") = false,
      kEncipherRecordsDoc);
  module.def(
      "encipher_records", [](const py::args& args, const py::kwargs& kwargs) {
        refuseArguments({"encipher_records", {"data"}, 1, "hex"}, args, kwargs);
      });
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
      py::arg("data"), py::arg("stride") = py::none(), py::kw_only(),
      py::arg("hex") = false, kOutputSizeDoc);
  module.def("output_size", [](const py::args& args, const py::kwargs& kwargs) {
    refuseArguments({"output_size", {"data", "stride"}, 1, "hex"}, args,
                    kwargs);
  });

  module.def("_encipher_each", &encipherEach, py::arg("values"),
             py::arg("stride"), py::arg("hex"), py::arg("lines"),
             py::arg("text"), kEncipherEachDoc);

  // Each method takes self as it is, and finds its Encipherer itself: one
  // whose __init__ never ran is refused rather than read.
  py::class_<Encipherer> type(module, "Encipherer", kEnciphererDoc);
  type.def(py::init<const py::object&, const py::handle&>(),
           py::arg("stride") = py::none(), py::kw_only(),
           py::arg("hex") = false, kInitDoc)
      .def(py::init(
          [](const py::args& args, const py::kwargs& kwargs) -> Encipherer* {
            refuseArguments({"Encipherer", {"stride"}, 0, "hex"}, args, kwargs);
          }))
      .def(
          "feed",
          [](const py::handle& self, const py::handle& data) {
            return enciphererOf(self).feed(data);
          },
          py::arg("data"), kFeedDoc)
      .def("feed",
           [](const py::handle&, const py::args& args,
              const py::kwargs& kwargs) {
             refuseArguments({"Encipherer.feed", {"data"}, 1, nullptr}, args,
                             kwargs);
           })
      .def(
          "finish",
          [](const py::handle& self) { return enciphererOf(self).finish(); },
          kFinishDoc)
      .def(
          "feed_into",
          [](const py::handle& self, const py::handle& data,
             const py::handle& out) {
            return enciphererOf(self).feedInto(data, out);
          },
          py::arg("data"), py::arg("out"), kFeedIntoDoc)
      .def("feed_into",
           [](const py::handle&, const py::args& args,
              const py::kwargs& kwargs) {
             refuseArguments(
                 {"Encipherer.feed_into", {"data", "out"}, 2, nullptr}, args,
                 kwargs);
           })
      .def(
          "finish_into",
          [](const py::handle& self, const py::handle& out) {
            return enciphererOf(self).finishInto(out);
          },
          py::arg("out"), kFinishIntoDoc)
      .def("finish_into",
           [](const py::handle&, const py::args& args,
              const py::kwargs& kwargs) {
             refuseArguments({"Encipherer.finish_into", {"out"}, 1, nullptr},
                             args, kwargs);
           })
      // pickle's protocols 0 and 1 would otherwise make an instance of
      // pybind11's base type, which aborts the process.
      .def(
          "__reduce_ex__",
          [](const py::handle& self, const py::handle&) {
            refusePickling(self);
          },
          py::arg("protocol"), kReduceExDoc)
      .def(
          "__reduce__", [](const py::handle& self) { refusePickling(self); },
          kReduceDoc);
  encipherer_type = reinterpret_cast<PyTypeObject*>(type.ptr());
  encipherer_info = py::detail::get_type_info(typeid(Encipherer));
}

}  // namespace
}  // namespace stridecipher

// The module's entry, as PYBIND11_MODULE makes it, but refused with
// ImportError in a subinterpreter: there pybind11's first use takes the GIL
// state of the main interpreter's thread, and hangs for ever. Once the main
// interpreter has imported it, a subinterpreter's import copies that
// module and does not come here.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" PYBIND11_EXPORT PyObject* PyInit__stridecipher();
extern "C" PYBIND11_EXPORT PyObject* PyInit__stridecipher() {
  PYBIND11_CHECK_PYTHON_VERSION
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "stridecipher cannot be first imported in a "
                    "subinterpreter: import it in the main interpreter "
                    "first, and subinterpreters may import it after");
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  static pybind11::module_::module_def definition;
  auto module = pybind11::module_::create_extension_module(
      "_stridecipher", nullptr, &definition);
  try {
    stridecipher::defineModule(module);
    return module.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
