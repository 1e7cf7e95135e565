// End-to-end: runs the built program with exact bytes on standard input and
// checks the exact bytes of its standard output and error and its status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "bytes.h"

namespace {

using namespace std::string_literals;

enum class Stdin { kFileAndPipe, kDirectory };
enum class Stdout { kFile, kFull, kClosedPipe };

struct Outcome {
  std::string out;
  std::string err;
  int status;  // the exit status, or 128 + the signal that ended the run
};

std::string readFrom(int fd) {
  std::string bytes;
  char block[4096];
  ssize_t count;
  while ((count = read(fd, block, sizeof block)) > 0)
    bytes.append(block, static_cast<std::size_t>(count));
  return bytes;
}

// An unnamed temporary file holding bytes, its offset at the start.
int fileWith(const std::string& bytes) {
  char path[] = "/tmp/stridecipher_test.XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
            write(fd, bytes.data(), bytes.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The read end of a pipe that holds bytes, its write end closed.
int pipeWith(const std::string& bytes) {
  int ends[2];
  EXPECT_EQ(0, pipe(ends));
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
            write(ends[1], bytes.data(), bytes.size()));
  close(ends[1]);
  return ends[0];
}

// Runs the program once with stdin_fd as its standard input.
Outcome runOn(int stdin_fd, Stdout stdout_kind = Stdout::kFile) {
  const int out = fileWith("");
  const int err = fileWith("");
  int target = out;
  if (stdout_kind == Stdout::kFull) target = open("/dev/full", O_WRONLY);
  int ends[2] = {-1, -1};
  if (stdout_kind == Stdout::kClosedPipe) {
    EXPECT_EQ(0, pipe(ends));
    close(ends[0]);
    target = ends[1];
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // A closed pipe then fails the write with EPIPE instead of a signal.
    (void)signal(SIGPIPE, SIG_IGN);
    dup2(stdin_fd, STDIN_FILENO);
    dup2(target, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execl(STRIDECIPHER_PATH, "stridecipher", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (target != out) close(target);
  Outcome run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  lseek(out, 0, SEEK_SET);
  run.out = readFrom(out);
  lseek(err, 0, SEEK_SET);
  run.err = readFrom(err);
  close(out);
  close(err);
  return run;
}

// What a run writes for a compacted text: the text, a newline, and 100
// bytes that start with head and are zero bytes after it.
std::string enciphered(const std::string& text, const std::string& head = "") {
  std::string output = head;
  output.resize(100, '\0');
  return text + "\n" + output;
}

std::string letters(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i)
    text += static_cast<char>('a' + i % 8);
  return text;
}

struct Case {
  const char* name;
  std::string input;
  std::string out;
  std::string rest{};  // what a file on standard input still holds after
  std::string err{};
  int status = 0;
  Stdin stdin_kind = Stdin::kFileAndPipe;
  Stdout stdout_kind = Stdout::kFile;
};

void expectRun(const Case& c, const Outcome& run, const char* how) {
  EXPECT_TRUE(bytesEqual(c.out, run.out)) << c.name << ", " << how;
  EXPECT_EQ(c.err, run.err) << c.name << ", " << how;
  EXPECT_EQ(c.status, run.status) << c.name << ", " << how;
}

TEST(Stridecipher, WritesExactlyTheEnciphermentOfItsInput) {
  const std::string hello = enciphered("HELLOWORLD", "R\0\0EWLL\0OL"s);
  const std::string long_line = letters(10001);
  const Case cases[] = {
      {"walk-through", "3\nHELLO WORLD\n", hello},
      {"stride 1 copies", "1\nHELLO WORLD\n",
       enciphered("HELLOWORLD", "HELLOWORLD")},
      {"stride equal to the length", "10\nHELLO WORLD\n",
       enciphered("HELLOWORLD", "D")},
      {"stride one past the length", "11\nHELLO WORLD\n",
       enciphered("HELLOWORLD")},
      {"number and text on one line", "3 HELLO WORLD\n", hello},
      {"extra spaces after the number", "3    HELLO WORLD\n", hello},
      {"no final newline", "3\nHELLO WORLD", hello},
      {"second line left unread", "3\nHELLO WORLD\nNEXT\n", hello, "NEXT\n"},
      {"CRLF", "3\r\nHELLO WORLD\r\n", enciphered(""), "HELLO WORLD\r\n"},
      {"letter after the number", "3x\nHELLO WORLD\n", enciphered(""),
       "HELLO WORLD\n"},
      {"no number", "HELLO WORLD\n", enciphered("ELLOWORLD")},
      {"sign without digits", "-\nHELLO WORLD\n", enciphered("HELLOWORLD")},
      {"negative stride", "-3\nHELLO WORLD\n", enciphered("HELLOWORLD")},
      {"overflowing stride", "99999999999999999999 HELLO WORLD\n",
       enciphered("HELLOWORLD")},
      {"zero byte in the line", "3\nHELLO\0 WORLD\n"s,
       enciphered("HELLO", "O\0\0EL"s)},
      {"empty input", "", enciphered("")},
      {"input ends after the number", "3", enciphered("")},
      {"10000 characters", "1\n" + long_line.substr(0, 10000) + "\nNEXT",
       enciphered(long_line.substr(0, 10000), long_line.substr(0, 100)),
       "NEXT"},
      {"10001 characters", "1\n" + long_line + "\n",
       enciphered(long_line.substr(0, 10000), long_line.substr(0, 100)),
       long_line.substr(10000) + "\n"},
      {"huge stride on a long line",
       "2147483647\n" + long_line.substr(0, 10000) + "\n",
       enciphered(long_line.substr(0, 10000))},
      {"directory on stdin", "", enciphered(""), "",
       "stridecipher: read error: Is a directory\n", 1, Stdin::kDirectory},
      {"full disk", "3\nHELLO WORLD\n", "", "",
       "stridecipher: write error: No space left on device\n", 1,
       Stdin::kFileAndPipe, Stdout::kFull},
      {"closed pipe", "3\nHELLO WORLD\n", "", "",
       "stridecipher: write error: Broken pipe\n", 1, Stdin::kFileAndPipe,
       Stdout::kClosedPipe},
  };
  for (const Case& c : cases) {
    if (c.stdin_kind == Stdin::kDirectory) {
      const int dir = open(".", O_RDONLY | O_DIRECTORY);
      expectRun(c, runOn(dir, c.stdout_kind), "directory");
      close(dir);
      continue;
    }
    const int file = fileWith(c.input);
    expectRun(c, runOn(file, c.stdout_kind), "from a file");
    EXPECT_TRUE(bytesEqual(c.rest, readFrom(file)))
        << c.name << ": unread rest of the file";
    close(file);
    const int pipe = pipeWith(c.input);
    expectRun(c, runOn(pipe, c.stdout_kind), "from a pipe");
    close(pipe);
  }
}

TEST(Stridecipher, EnciphersOneRecordAfterAnotherFromOneFile) {
  const int file = fileWith("3\nHELLO WORLD\n1 AB C\nTAIL");
  const Outcome first = runOn(file);
  const Outcome second = runOn(file);
  EXPECT_TRUE(
      bytesEqual(enciphered("HELLOWORLD", "R\0\0EWLL\0OL"s), first.out));
  EXPECT_TRUE(bytesEqual(enciphered("ABC", "ABC"), second.out));
  EXPECT_EQ("TAIL", readFrom(file));
  close(file);
}

}  // namespace
