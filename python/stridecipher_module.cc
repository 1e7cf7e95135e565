// The Python module stridecipher: the library's records over any bytes-like
// object, read in place, with the GIL released while they are enciphered.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "stridecipher.h"

namespace py = pybind11;

namespace {

// The bytes of a bytes-like object, held in place while it lives.
class Bytes {
 public:
  explicit Bytes(const py::handle& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      throw py::type_error(
          std::string("a bytes-like object is required, not '") +
          Py_TYPE(object.ptr())->tp_name + "'");
    }
  }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { PyBuffer_Release(&view_); }

  const char* data() const { return static_cast<const char*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// A stride from a Python int: TypeError for anything else, ValueError
// outside the int32 range.
std::int32_t strideOf(const py::handle& object) {
  if (!PyLong_Check(object.ptr()) || PyBool_Check(object.ptr()))
    throw py::type_error(std::string("stride must be an int, not '") +
                         Py_TYPE(object.ptr())->tp_name + "'");
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
  if (overflow != 0 || value < INT32_MIN || value > INT32_MAX)
    throw py::value_error("stride must lie from -2147483648 to 2147483647");
  return static_cast<std::int32_t>(value);
}

unsigned flagsOf(bool hex, bool fixed_stride) {
  return (hex ? unsigned{STRIDECIPHER_HEX} : 0U) |
         (fixed_stride ? unsigned{STRIDECIPHER_FIXED_STRIDE} : 0U);
}

// The most output that size bytes of input can make: a record ends at a
// newline, after 10,000 bytes of its line, or at the end, and writes its
// line's bytes at most and STRIDECIPHER_RECORD_MAX - 10,000 more. held is
// what a stream may hold from earlier input.
std::size_t mostOutput(const char* data, std::size_t size, std::size_t held) {
  std::size_t records = 2 + (size + held) / 10000;
  for (const char* at = data;
       (at = static_cast<const char*>(std::memchr(
            at, '\n', size - static_cast<std::size_t>(at - data)))) != nullptr;
       ++at)
    ++records;
  return size + held + records * (STRIDECIPHER_RECORD_MAX - 10000);
}

// Runs input through stream into a new bytes object, with the GIL released:
// all of it, and with last the end of the input.
py::bytes runStream(stridecipher_stream* stream, const char* data,
                    std::size_t size, bool last, std::size_t held) {
  std::size_t room = 0;
  {
    py::gil_scoped_release release;
    room = mostOutput(data, size, held);
  }
  PyObject* out =
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room));
  if (out == nullptr) throw py::error_already_set();
  std::size_t given = 0;
  std::size_t taken = 0;
  int status = 0;
  for (;;) {
    {
      py::gil_scoped_release release;
      std::size_t in_used = 0;
      std::size_t out_used = 0;
      status =
          stridecipher_stream_feed(stream, data + taken, size - taken, &in_used,
                                   PyBytes_AS_STRING(out) + given, room - given,
                                   &out_used, last ? 1 : 0);
      taken += in_used;
      given += out_used;
    }
    if (status < 0) {
      Py_DECREF(out);
      throw py::value_error(stridecipher_strerror(status));
    }
    // Done, or all input taken and its output given: else more room.
    if (status == 1 || (!last && taken == size && given < room)) break;
    room += room / 2 + STRIDECIPHER_RECORD_MAX;
    if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(room)) != 0)
      throw py::error_already_set();
  }
  if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(given)) != 0)
    throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(out);
}

// Enciphers data whole as the command's records mode does.
py::bytes encipherAll(const py::handle& data, unsigned flags,
                      std::int32_t stride) {
  const Bytes bytes(data);
  stridecipher_stream* stream = stridecipher_stream_new(flags, stride);
  if (stream == nullptr) throw std::bad_alloc();
  struct Free {
    stridecipher_stream* stream;
    ~Free() { stridecipher_stream_free(stream); }
  } free_stream{stream};
  return runStream(stream, bytes.data(), bytes.size(), true, 0);
}

// About the most input a stream holds back: the start of a record.
constexpr std::size_t kHeld = STRIDECIPHER_RECORD_MAX;

// Records fed a piece at a time, for Encipherer.
class Encipherer {
 public:
  Encipherer(const py::object& stride, bool hex)
      : stream_(
            stridecipher_stream_new(flagsOf(hex, !stride.is_none()),
                                    stride.is_none() ? 0 : strideOf(stride))) {
    if (stream_ == nullptr) throw std::bad_alloc();
  }
  Encipherer(const Encipherer&) = delete;
  Encipherer& operator=(const Encipherer&) = delete;
  ~Encipherer() { stridecipher_stream_free(stream_); }

  py::bytes feed(const py::handle& data) {
    const Bytes bytes(data);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) throw py::value_error("feed after finish");
    return runStream(stream_, bytes.data(), bytes.size(), false, kHeld);
  }

  py::bytes finish() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return py::bytes();
    finished_ = true;
    return runStream(stream_, nullptr, 0, true, kHeld);
  }

 private:
  stridecipher_stream* stream_;
  std::mutex mutex_;
  bool finished_ = false;
};

}  // namespace

PYBIND11_MODULE(stridecipher, module) {
  module.doc() =
      "Encipher lines by scattering their characters in stride passes.\n\n"
      "A record is a stride and a line. Its output is the line without its\n"
      "spaces, a newline, and 100 bytes over which the text is scattered in\n"
      "stride passes (or, with hex=True, those bytes as 200 hex digits and a\n"
      "newline): what the stridecipher command writes. Every function takes\n"
      "any bytes-like object (bytes, bytearray, memoryview, mmap) without\n"
      "copying it, and releases the GIL while it enciphers.";
  module.attr("__version__") = stridecipher_version();

  module.def(
      "encipher",
      [](const py::handle& line, const py::handle& stride, bool hex) {
        const std::int32_t value = strideOf(stride);
        const Bytes bytes(line);
        char out[STRIDECIPHER_RECORD_MAX];
        const long size =
            stridecipher_encipher(value, bytes.data(), bytes.size(),
                                  flagsOf(hex, false), out, sizeof out);
        if (size < 0)
          throw py::value_error(stridecipher_strerror(static_cast<int>(size)));
        return py::bytes(out, static_cast<std::size_t>(size));
      },
      py::arg("line"), py::arg("stride"), py::arg("hex") = false,
      "encipher(line, stride, hex=False) -> bytes\n\n"
      "One record: line (without its newline; its first 10,000 bytes count,\n"
      "and a zero byte ends it) at stride.");
  module.def(
      "encipher_lines",
      [](const py::handle& data, const py::handle& stride, bool hex) {
        return encipherAll(data, flagsOf(hex, true), strideOf(stride));
      },
      py::arg("data"), py::arg("stride"), py::arg("hex") = false,
      "encipher_lines(data, stride, hex=False) -> bytes\n\n"
      "Every line of data a record at stride, as `stridecipher -a -s STRIDE\n"
      "[-x]`.");
  module.def(
      "encipher_records",
      [](const py::handle& data, bool hex) {
        return encipherAll(data, flagsOf(hex, false), 0);
      },
      py::arg("data"), py::arg("hex") = false,
      "encipher_records(data, hex=False) -> bytes\n\n"
      "Records of a stride and a line each, as `stridecipher -a [-x]`.");

  py::class_<Encipherer>(
      module, "Encipherer",
      "Encipherer(stride=None, hex=False)\n\n"
      "Records fed a piece at a time: with a stride, every line is a record\n"
      "at it; with None, records carry their stride. feed(data) returns the\n"
      "output of the records that data completes, finish() the rest.")
      .def(py::init<const py::object&, bool>(), py::arg("stride") = py::none(),
           py::arg("hex") = false)
      .def("feed", &Encipherer::feed, py::arg("data"),
           "feed(data) -> bytes: takes data, returns the output so far.")
      .def(
          "finish", &Encipherer::finish,
          "finish() -> bytes: ends the input, returns the rest of the output.");
}
