// A C++ program that links the installed library, found with
// find_package(stridecipher): a few records through a stream.
#include <stridecipher.h>

#include <cstdio>
#include <string>

int main() {
  const std::string input = "HELLO WORLD\nAB\n";
  // Stride 3 is fixed for both records, so the input holds text lines only.
  stridecipher_stream* stream =
      stridecipher_stream_new(STRIDECIPHER_FIXED_STRIDE | STRIDECIPHER_HEX, 3);
  std::string out(2 * STRIDECIPHER_RECORD_MAX, '\0');
  std::size_t in_used = 0;
  std::size_t out_used = 0;
  const int done =
      stridecipher_stream_feed(stream, input.data(), input.size(), &in_used,
                               out.data(), out.size(), &out_used, 1);
  stridecipher_stream_free(stream);
  out.resize(out_used);
  // Each of the 100 scattered bytes becomes two digits: 20 for the ten positions the text spans,
  // 180 zeros for the rest, then a newline.
  const std::string first =
      "HELLOWORLD\n52000045574c4c004f4c" + std::string(180, '0') + "\n";
  // The second record is checked by length alone: AB and its newline make 3, then 200 digits and a
  // newline make 201.
  if (done != 1 || out.compare(0, first.size(), first) != 0 ||
      out.size() != first.size() + 3 + 201) {
    std::fprintf(stderr, "consumer: the stream gave %zu bytes\n", out.size());
    return 1;
  }
  std::printf("C++ consumer of stridecipher %s: ok\n", stridecipher_version());
  return 0;
}
