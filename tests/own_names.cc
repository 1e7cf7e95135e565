// A program with names of its own that the library's internals also use,
// linked against libstridecipher.a: it links, and each side keeps its own.
// With the library's names global, the link failed with "multiple
// definition of formatHex", or a class of the same name broke the
// one-definition rule without a word.
#include <stridecipher.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

// Upper-case digits, unlike the library's.
void formatHex(const char* bytes, std::size_t count, char* hex) {
  for (std::size_t i = 0; i < count; ++i)
    (void)std::snprintf(hex + 2 * i, 3, "%02X",
                        static_cast<unsigned char>(bytes[i]));
}

// Deletes the letter 'x', not spaces.
void delSpaces(const char* src, char* dst) {
  for (; *src != '\0'; ++src)
    if (*src != 'x') *dst++ = *src;
  *dst = '\0';
}

// Classes named as the library's, with members of the same signatures.
class Input {
 public:
  explicit Input(std::string text) : text_(std::move(text)) {}
  bool refill();
  std::size_t readLine(char* line, std::size_t capacity);

 private:
  std::string text_;
};

bool Input::refill() { return !text_.empty(); }

std::size_t Input::readLine(char* line, std::size_t capacity) {
  const std::size_t size = std::min(text_.size(), capacity - 1);
  std::memcpy(line, text_.data(), size);
  line[size] = '\0';
  return size + 1000;
}

class Output {
 public:
  void write(const char* data, std::size_t size);
  void flush();
  std::string written;
};

void Output::write(const char* data, std::size_t size) {
  written.append(data, size).append("|");
}

void Output::flush() { written += "flushed"; }

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (ok) return;
  (void)std::fprintf(stderr, "own_names: %s\n", what);
  ++failures;
}

}  // namespace

int main() {
  char hex[5];
  formatHex("\xab\x01", 2, hex);
  check(std::strcmp(hex, "AB01") == 0, "the program's formatHex was replaced");
  char kept[16];
  delSpaces("a x b", kept);
  check(std::strcmp(kept, "a  b") == 0, "the program's delSpaces was replaced");
  Input in("line");
  char line[8];
  check(in.refill() && in.readLine(line, sizeof line) == 1004,
        "the program's Input was replaced");
  Output out;
  out.write("ab", 2);
  out.flush();
  check(out.written == "ab|flushed", "the program's Output was replaced");

  // The library enciphers as it always does: hex digits in lower case, the
  // spaces gone, lines read through its own Input and Output.
  char record[STRIDECIPHER_RECORD_MAX];
  const long size = stridecipher_encipher(
      3, "HELLO WORLD", 11, STRIDECIPHER_HEX, record, sizeof record);
  const std::string expected =
      "HELLOWORLD\n52000045574c4c004f4c" + std::string(180, '0') + "\n";
  check(size == static_cast<long>(expected.size()) &&
            std::string(record, expected.size()) == expected,
        "the library's record is wrong");
  stridecipher_stream* stream = stridecipher_stream_new(STRIDECIPHER_HEX, 0);
  check(stream != nullptr, "no stream");
  if (stream != nullptr) {
    const char input[] = "3 HELLO WORLD\n3\nHELLO WORLD";
    std::string streamed(std::size_t{3} * STRIDECIPHER_RECORD_MAX, '\0');
    std::size_t in_used = 0;
    std::size_t out_used = 0;
    const int done = stridecipher_stream_feed(stream, input, sizeof input - 1,
                                              &in_used, streamed.data(),
                                              streamed.size(), &out_used, 1);
    streamed.resize(out_used);
    check(done == 1 && streamed == expected + expected,
          "the library's stream is wrong");
    stridecipher_stream_free(stream);
  }
  if (failures == 0) std::puts("own_names: ok");
  return failures == 0 ? 0 : 1;
}
