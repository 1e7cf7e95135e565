// End-to-end: runs the built program with exact bytes on standard input and
// checks the exact bytes of its standard output and error and its status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bytes.h"
#include "model.h"

namespace stridecipher {
namespace {

using namespace std::string_literals;
using Args = std::vector<std::string>;

enum class Stdin { kFileAndPipe, kDirectory };
enum class Stdout { kFile, kFull, kClosedPipe };

struct Outcome {
  std::string out;
  std::string err;
  int status;  // the exit status, or 128 + the signal that ended the run

  bool operator==(const Outcome& other) const {
    return out == other.out && err == other.err && status == other.status;
  }
};

// Prints an outcome where a test fails.
void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << "status " << outcome.status << ", err \"" << outcome.err << "\", "
      << outcome.out.size() << " bytes out";
}

// No run of the program takes this long; a run that does has hung.
constexpr auto kDeadline = std::chrono::seconds(60);

// Reads size bytes from fd, or fewer where its input ends or the deadline
// passes first.
std::string readWithin(int fd, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::string bytes;
  pollfd ready{fd, POLLIN, 0};
  char block[4096];
  while (bytes.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) != 1) break;
    const ssize_t count =
        read(fd, block, std::min(sizeof block, size - bytes.size()));
    if (count <= 0) break;
    bytes.append(block, static_cast<std::size_t>(count));
  }
  return bytes;
}

// Reads fd to its end, within the deadline.
std::string readFrom(int fd) { return readWithin(fd, SIZE_MAX); }

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
    if (count <= 0) return;
    done += static_cast<std::size_t>(count);
  }
}

// An unnamed temporary file holding bytes, its offset at the start.
int fileWith(const std::string& bytes) {
  char path[] = "/tmp/stridecipher_test.XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  writeAll(fd, bytes);
  lseek(fd, 0, SEEK_SET);
  return fd;
}

enum class Feeding { kPipe, kSocket };

// Makes a pipe or a stream socket; ends[0] is the end to read.
void makeChannel(Feeding kind, int (&ends)[2]) {
  if (kind == Feeding::kPipe) {
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
  } else {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
  }
}

// The reading end of a pipe or a stream socket that a thread fills with
// bytes and then closes: so that a run can be fed an input larger than
// either holds.
class Feed {
 public:
  Feed(Feeding kind, std::string bytes) {
    // A reader that stops early must fail the write, not kill the tests.
    (void)signal(SIGPIPE, SIG_IGN);
    int ends[2] = {-1, -1};
    makeChannel(kind, ends);
    read_end_ = ends[0];
    writer_ = std::thread([fd = ends[1], bytes = std::move(bytes)] {
      writeAll(fd, bytes);
      close(fd);
    });
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  // Closing the reading end first ends a write still blocked in the pipe.
  ~Feed() {
    close(read_end_);
    writer_.join();
  }

  int fd() const { return read_end_; }

 private:
  int read_end_ = -1;
  std::thread writer_;
};

// How a run is started, beyond its arguments and standard streams.
struct RunSetup {
  // SIGPIPE ignored, so that a closed pipe fails the write, or at its
  // default.
  bool ignore_sigpipe = true;
  int cpus = 0;  // the CPUs it may run on, the first so many; 0: as we may
  // Variables to set, as NAME=value, or to unset, as NAME.
  std::vector<std::string> environment{};
};

// The environment of a run: ours, changed as setup says.
std::vector<std::string> environmentFor(const RunSetup& setup) {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    const std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const std::string& change : setup.environment)
      changed = changed || change.substr(0, change.find('=')) == name;
    if (!changed) variables.push_back(entry);
  }
  for (const std::string& change : setup.environment) {
    if (change.find('=') != std::string::npos) variables.push_back(change);
  }
  return variables;
}

// Starts the program with args and the given standard streams. Everything
// it needs is made before the fork, as the tests' own threads may hold
// locks that the child would wait on.
pid_t spawn(const Args& args, int in, int out, int err,
            const RunSetup& setup = {}) {
  std::vector<char*> argv{const_cast<char*>("stridecipher")};
  argv.reserve(args.size() + 2);
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables = environmentFor(setup);
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (std::size_t cpu = 0; cpu < static_cast<std::size_t>(setup.cpus); ++cpu)
    CPU_SET(cpu, &cpus);
  const pid_t pid = fork();
  if (pid == 0) {
    (void)signal(SIGPIPE, setup.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    if (setup.cpus > 0 && sched_setaffinity(0, sizeof cpus, &cpus) != 0)
      _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execve(STRIDECIPHER_PATH, argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Waits for the run to end; returns its exit status, or 128 + the signal
// that ended it. A run still going at the deadline is killed, and fails the
// test.
int waitFor(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the run did not end in time; killed";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether the process has not yet ended, though it may not be reaped.
bool isRunning(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  const std::size_t state = stat.rfind(") ");
  return state != std::string::npos && stat.compare(state + 2, 1, "Z") != 0;
}

// Waits until the running program is blocked reading its standard input:
// it has taken all that was there and wants more. False, after a failure,
// where it ends or does not block in time.
bool waitsForInput(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline && isRunning(pid)) {
    std::ifstream file(path);
    long call = -1;
    std::string fd;
    // The call it is blocked in and its first argument, or "running".
    if (file >> call >> fd && fd == "0x0" &&
        (call == SYS_read || call == SYS_tee || call == SYS_recvfrom))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the run does not wait for input";
  return false;
}

#if defined(__SANITIZE_THREAD__)
#define STRIDECIPHER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STRIDECIPHER_TSAN 1
#endif
#endif

// The threads that ThreadSanitizer runs beside a program's own, once it
// has started one.
#ifdef STRIDECIPHER_TSAN
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif

// How many threads the running program has, those of a sanitizer aside.
int countThreads(pid_t pid) {
  int count = 0;
  for (const auto& entry [[maybe_unused]] : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task"))
    ++count;
  return count > 1 ? count - kSanitizerThreads : count;
}

// Runs the program once with stdin_fd as its standard input.
Outcome runOn(int stdin_fd, const Args& args = {},
              Stdout stdout_kind = Stdout::kFile) {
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
  Outcome run;
  run.status = waitFor(spawn(args, stdin_fd, target, err));
  if (target != out) close(target);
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

// The same with -x: the 100 bytes as hex digits and a newline.
std::string encipheredHex(const std::string& text,
                          const std::string& head = "") {
  return text + "\n" +
         hexModel(enciphered(text, head).substr(text.size() + 1)) + "\n";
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
  std::string rest{};  // what standard input still holds after the run
  std::string err{};
  int status = 0;
  Stdin stdin_kind = Stdin::kFileAndPipe;
  Stdout stdout_kind = Stdout::kFile;
  Args args{};
  // What a regular file on standard input still holds, where it keeps
  // more than a pipe or a socket can: rest otherwise.
  const char* file_rest = nullptr;
};

void expectRun(const Case& c, const Outcome& run, const char* how) {
  EXPECT_TRUE(bytesEqual(c.out, run.out)) << c.name << ", " << how;
  EXPECT_EQ(c.err, run.err) << c.name << ", " << how;
  EXPECT_EQ(c.status, run.status) << c.name << ", " << how;
}

// Runs c with its input in a file, a pipe and a stream socket, and checks
// what each still holds after; or with a directory on standard input.
void expectRuns(const Case& c) {
  if (c.stdin_kind == Stdin::kDirectory) {
    const int dir = open(".", O_RDONLY | O_DIRECTORY);
    expectRun(c, runOn(dir, c.args, c.stdout_kind), "directory");
    close(dir);
    return;
  }
  const int file = fileWith(c.input);
  expectRun(c, runOn(file, c.args, c.stdout_kind), "from a file");
  EXPECT_TRUE(
      bytesEqual(c.file_rest != nullptr ? c.file_rest : c.rest, readFrom(file)))
      << c.name << ": unread rest of the file";
  close(file);
  for (Feeding kind : {Feeding::kPipe, Feeding::kSocket}) {
    const char* how = kind == Feeding::kPipe ? "from a pipe" : "from a socket";
    const Feed feed(kind, c.input);
    expectRun(c, runOn(feed.fd(), c.args, c.stdout_kind), how);
    EXPECT_TRUE(bytesEqual(c.rest, readFrom(feed.fd())))
        << c.name << ": unread rest, " << how;
  }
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
  for (const Case& c : cases) expectRuns(c);
}

// `{ stridecipher; stridecipher; cat; }`: each run takes one record and
// leaves the rest, whatever standard input is.
void expectTwoRecordsAndTheRest(int fd, const char* how) {
  EXPECT_TRUE(
      bytesEqual(enciphered("HELLOWORLD", "R\0\0EWLL\0OL"s), runOn(fd).out))
      << how;
  EXPECT_TRUE(bytesEqual(enciphered("ABC", "ABC"), runOn(fd).out)) << how;
  EXPECT_EQ("TAIL", readFrom(fd)) << how;
}

TEST(Stridecipher, EnciphersOneRecordAfterAnotherFromOneInput) {
  const std::string input = "3\nHELLO WORLD\n1 AB C\nTAIL";
  const int file = fileWith(input);
  expectTwoRecordsAndTheRest(file, "from a file");
  close(file);
  const Feed pipe(Feeding::kPipe, input);
  expectTwoRecordsAndTheRest(pipe.fd(), "from a pipe");
  const Feed socket(Feeding::kSocket, input);
  expectTwoRecordsAndTheRest(socket.fd(), "from a socket");
}

// A writer that sends a record in pieces, each once the run has taken all
// before it: the run waits for each and still takes only its record.
void expectOnlyItsRecordFromPieces(Feeding kind) {
  int ends[2] = {-1, -1};
  makeChannel(kind, ends);
  const int out = fileWith("");
  const pid_t pid = spawn({}, ends[0], out, STDERR_FILENO);
  for (const char* piece : {"3", "\nHEL", "LO WORLD"}) {
    writeAll(ends[1], piece);
    EXPECT_TRUE(waitsForInput(pid)) << "after " << piece;
  }
  writeAll(ends[1], "\nNE");
  EXPECT_EQ(0, waitFor(pid));
  writeAll(ends[1], "XT\n");
  close(ends[1]);
  lseek(out, 0, SEEK_SET);
  EXPECT_TRUE(
      bytesEqual(enciphered("HELLOWORLD", "R\0\0EWLL\0OL"s), readFrom(out)));
  EXPECT_EQ("NEXT\n", readFrom(ends[0]));
  close(ends[0]);
  close(out);
}

TEST(Stridecipher, TakesOnlyItsRecordWhenItArrivesInPieces) {
  expectOnlyItsRecordFromPieces(Feeding::kPipe);
  expectOnlyItsRecordFromPieces(Feeding::kSocket);
}

// `{ stridecipher | head -c 1; cat; }`: the run is ended by SIGPIPE at its
// first write, and the next reader still gets the rest.
TEST(Stridecipher, LeavesTheRestWhenItsOutputGoesAway) {
  const std::string input = "3\nHELLO WORLD\nNEXT\n";
  for (Feeding kind : {Feeding::kPipe, Feeding::kSocket}) {
    const Feed feed(kind, input);
    int ends[2];
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
    close(ends[0]);
    const pid_t pid = spawn({}, feed.fd(), ends[1], STDERR_FILENO, {false});
    close(ends[1]);
    EXPECT_EQ(128 + SIGPIPE, waitFor(pid));
    EXPECT_EQ("NEXT\n", readFrom(feed.fd()));
  }
}

// A device that cannot be looked into is read as it comes.
TEST(Stridecipher, ReadsADeviceAsItComes) {
  const int zero = open("/dev/zero", O_RDONLY);
  const Outcome run = runOn(zero);
  close(zero);
  EXPECT_TRUE(bytesEqual(enciphered(""), run.out));
  EXPECT_EQ("", run.err);
  EXPECT_EQ(0, run.status);
}

std::string joined(const Args& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

TEST(Stridecipher, ParsesItsCommandLine) {
  struct Row {
    Args args;
    std::string out;
    std::string err{};  // the first line; "Try ..." follows
    int status = 0;
  };
  const std::string input = "HELLO WORLD\n";
  const std::string hello3 = enciphered("HELLOWORLD", "R\0\0EWLL\0OL"s);
  const std::string none = enciphered("HELLOWORLD");
  const std::string hex3 = encipheredHex("HELLOWORLD", "R\0\0EWLL\0OL"s);
  const Row rows[] = {
      // No number on the input: stride 0, and the H is the discarded byte.
      {{}, enciphered("ELLOWORLD")},
      {{"--"}, enciphered("ELLOWORLD")},
      {{"-s3"}, hello3},
      {{"-s", "3"}, hello3},
      {{"--stride=3"}, hello3},
      {{"--stride", "3"}, hello3},
      {{"--str=3"}, hello3},
      {{"-s", "+3"}, hello3},
      {{"-s", "003"}, hello3},
      {{"-s", "9", "-s", "3"}, hello3},
      {{"-s3", "--"}, hello3},
      {{"-s0"}, none},
      {{"-s", "-3"}, none},
      {{"-s", "-2147483648"}, none},
      {{"-s", "2147483647"}, none},
      {{"-as3"}, hello3},
      {{"-a", "-s", "3"}, hello3},
      {{"-s3", "--all"}, hello3},
      {{"-xs3"}, hex3},
      {{"-axs", "3"}, hex3},
      {{"--hex", "--all", "--stride=3"}, hex3},
      {{"-q"}, "", "unknown option: -q", 2},
      {{"-aq"}, "", "unknown option: -q", 2},
      {{"--foo"}, "", "unknown option: --foo", 2},
      {{"--=x"}, "", "unknown option: --=x", 2},
      {{"--h"},
       "",
       "option '--h' is ambiguous; possibilities: '--hex' "
       "'--help'",
       2},
      {{"--he=1"},
       "",
       "option '--he' is ambiguous; possibilities: '--hex' "
       "'--help'",
       2},
      {{"-s3", "--co=never"}, hello3},  // --color and --colour are one
      {{"--hex=1"}, "", "option takes no argument: --hex=1", 2},
      {{"--version=2"}, "", "option takes no argument: --version=2", 2},
      {{"-s"}, "", "option requires an argument: -s", 2},
      {{"-as"}, "", "option requires an argument: -s", 2},
      {{"--stride"}, "", "option requires an argument: --stride", 2},
      {{"-s", "3x"}, "", "invalid stride: '3x'", 2},
      {{"-s", ""}, "", "invalid stride: ''", 2},
      {{"-s", " 3"}, "", "invalid stride: ' 3'", 2},
      {{"-s", "0x10"}, "", "invalid stride: '0x10'", 2},
      {{"-s", "-"}, "", "invalid stride: '-'", 2},
      {{"-s", "+-3"}, "", "invalid stride: '+-3'", 2},
      {{"-s", "2147483648"}, "", "stride out of range: '2147483648'", 2},
      {{"-s", "-2147483649"}, "", "stride out of range: '-2147483649'", 2},
      {{"-s", "99999999999999999999"},
       "",
       "stride out of range: '99999999999999999999'",
       2},
      {{"-s3", "--color=never"}, hello3},
      {{"-as3", "-j", "1"}, hello3},
      {{"-as3", "--jobs=256"}, hello3},
      {{"-s3", "-j8"}, hello3},
      {{"-as3", "--jobs=+2"}, hello3},
      {{"-as3", "-j", "002"}, hello3},
      {{"-j", "0"}, "", "number of jobs out of range (1 to 256): '0'", 2},
      {{"-j", "257"}, "", "number of jobs out of range (1 to 256): '257'", 2},
      {{"-j", "-2"}, "", "number of jobs out of range (1 to 256): '-2'", 2},
      {{"-j", "2x"}, "", "invalid number of jobs: '2x'", 2},
      {{"-j", ""}, "", "invalid number of jobs: ''", 2},
      {{"-aj"}, "", "option requires an argument: -j", 2},
      {{"-s3", "--color"}, hello3},
      {{"--color=sometimes"}, "", "invalid color mode: 'sometimes'", 2},
      {{"-s3", "--colour=never"}, hello3},
      {{"-s3", "--col=never"}, hello3},
      {{"--colour=often"}, "", "invalid color mode: 'often'", 2},
      {{"--color="}, "", "invalid color mode: ''", 2},
      {{"--trace=1"}, "", "option takes no argument: --trace=1", 2},
      {{"-tq"}, "", "unknown option: -q", 2},
  };
  for (const Row& row : rows) {
    const std::string name = "stridecipher " + joined(row.args);
    Case c{name.c_str(), input, row.out};
    c.args = row.args;
    if (row.status == 2) {
      // A usage error reads nothing and writes only its diagnostic.
      c.rest = input;
      c.err = "stridecipher: " + row.err + "\nTry 'stridecipher --help'.\n";
      c.status = 2;
    }
    expectRuns(c);
  }
}

// Runs the program with args on a file that holds input.
Outcome runOnAFileOf(const std::string& input, const Args& args) {
  const int in = fileWith(input);
  Outcome run = runOn(in, args);
  close(in);
  return run;
}

// Holds a run with args on input to the outcome expected.
void expectOutcome(const Outcome& expected, const std::string& input,
                   const Args& args) {
  const Outcome run = runOnAFileOf(input, args);
  EXPECT_EQ(expected.status, run.status) << joined(args);
  EXPECT_TRUE(bytesEqual(expected.out, run.out)) << joined(args);
  EXPECT_EQ(expected.err, run.err) << joined(args);
}

// Every option in every form that getopt_long takes: short, long, long with
// its argument after an =, and an abbreviation of the long name; each form
// does what the first of its row does.
TEST(Stridecipher, TakesEachOptionInEachForm) {
  const std::string input = "3\nHELLO WORLD\n5\nAB CD\n";
  const std::vector<Args> rows[] = {
      {{"-a"}, {"--all"}, {"--al"}},
      {{"-x"}, {"--hex"}},
      {{"-t"}, {"--trace"}, {"--tr"}},
      {{"-s3"},
       {"-s", "3"},
       {"--stride", "3"},
       {"--stride=3"},
       {"--str=3"},
       {"--str", "3"}},
      {{"-a", "-j2"},
       {"-a", "-j", "2"},
       {"-a", "--jobs", "2"},
       {"-a", "--jobs=2"},
       {"-a", "--jo=2"},
       {"-a", "--j", "2"}},
      {{"-t", "--color=always"},
       {"-t", "--color"},
       {"-t", "--colour=always"},
       {"-t", "--col=always"},
       {"-t", "--c"}},
      {{"-h"}, {"--help"}, {"--hel"}},
      {{"--version"}, {"--vers"}, {"--v"}},
  };
  for (const std::vector<Args>& forms : rows) {
    const Outcome expected = runOnAFileOf(input, forms[0]);
    EXPECT_EQ(0, expected.status) << joined(forms[0]);
    for (const Args& form : forms) expectOutcome(expected, input, form);
  }
}

// Passes when text is the help: the usage line first, then every option.
::testing::AssertionResult isHelp(const std::string& text) {
  if (text.rfind(
          "usage: stridecipher [-atx] [-j jobs] [-s stride] [--color[=when]] "
          "[file ...]\n",
          0) != 0)
    return ::testing::AssertionFailure() << "no usage line:\n" << text;
  for (const char* option :
       {"-a, --all", "-j, --jobs=N", "-s, --stride=N", "-x, --hex",
        "-t, --trace", "--color[=when]", "-h, --help", "--version"}) {
    if (text.find(option) == std::string::npos)
      return ::testing::AssertionFailure() << "no " << option << ":\n" << text;
  }
  return ::testing::AssertionSuccess();
}

TEST(Stridecipher, AnswersHelpWithoutReading) {
  const std::string input = "3\nHELLO WORLD\n";
  for (const char* help : {"-h", "--help", "--hel"}) {
    const int file = fileWith(input);
    const Outcome run = runOn(file, {help});
    EXPECT_EQ(0, run.status) << help;
    EXPECT_EQ("", run.err) << help;
    EXPECT_TRUE(isHelp(run.out)) << help;
    EXPECT_EQ(input, readFrom(file)) << help;
    close(file);
  }
}

TEST(Stridecipher, AnswersVersionWithoutReading) {
  const std::string input = "3\nHELLO WORLD\n";
  const int file = fileWith(input);
  const Outcome version = runOn(file, {"--version"});
  EXPECT_EQ("stridecipher " STRIDECIPHER_VERSION "\n", version.out);
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(input, readFrom(file));
  const Outcome full = runOn(file, {"--version"}, Stdout::kFull);
  EXPECT_EQ("stridecipher: write error: No space left on device\n", full.err);
  EXPECT_EQ(1, full.status);
  close(file);
}

// The manual's footer names the version that --version gives.
// The release that the changelog names first: its version, and its date as
// a manual page's .Dd writes one ("January 2, 2027").
std::pair<std::string, std::string> newestRelease() {
  std::ifstream changelog(STRIDECIPHER_CHANGELOG);
  std::string line;
  std::getline(changelog, line);  // "stridecipher (1.5.0) unstable; ..."
  const std::size_t open = line.find('(');
  const std::string version = line.substr(open + 1, line.find(')') - open - 1);
  while (std::getline(changelog, line) && line.rfind(" -- ", 0) != 0) {
  }
  // " -- who <mail>  Sat, 02 Jan 2027 12:00:00 +0000"
  const std::size_t comma = line.rfind(", ");
  const int day = std::stoi(line.substr(comma + 2, 2));
  const std::string month = line.substr(comma + 5, 3);
  const std::string year = line.substr(comma + 9, 4);
  const char* const months[] = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  std::string name;
  for (const char* m : months) {
    if (month == std::string(m, 3)) name = m;
  }
  return {version, name + " " + std::to_string(day) + ", " + year};
}

// A manual page's date and system, its .Dd and .Os lines.
std::pair<std::string, std::string> dateAndSystemOf(const std::string& path) {
  std::ifstream manual(path);
  std::string line;
  std::pair<std::string, std::string> found;
  while (std::getline(manual, line)) {
    if (line.rfind(".Dd ", 0) == 0) found.first = line.substr(4);
    if (line.rfind(".Os ", 0) == 0) found.second = line.substr(4);
  }
  return found;
}

// Each manual page is of this release, the changelog's newest: its version
// and its date.
TEST(Stridecipher, HasManualsOfItsRelease) {
  const auto [version, date] = newestRelease();
  EXPECT_EQ(STRIDECIPHER_VERSION, version);
  const std::string manuals = STRIDECIPHER_MANUALS;
  for (std::size_t at = 0; at != std::string::npos;) {
    const std::size_t colon = manuals.find(':', at);
    const std::string path = manuals.substr(at, colon - at);
    at = colon == std::string::npos ? colon : colon + 1;
    EXPECT_EQ(std::make_pair(
                  date, std::string("stridecipher ") + STRIDECIPHER_VERSION),
              dateAndSystemOf(path))
        << path;
  }
}

TEST(Stridecipher, RunsEachModeAsItsOptionsSay) {
  const std::string hello = enciphered("HELLOWORLD", "R\0\0EWLL\0OL"s);
  const std::string long_line = letters(10001);
  struct Row {
    const char* name;
    Args args;
    std::string input;
    std::string out;
    std::string rest{};  // what standard input still holds after the run
  };
  const Row rows[] = {
      // One record, the rest left for the next reader.
      {"hex",
       {"-x"},
       "3\nHELLO WORLD\nNEXT\n",
       encipheredHex("HELLOWORLD", "R\0\0EWLL\0OL"s),
       "NEXT\n"},
      {"fixed stride, a line", {"-s3"}, "HELLO WORLD\nNEXT\n", hello, "NEXT\n"},
      {"fixed stride, no discarded byte",
       {"-s1"},
       " A B\n",
       enciphered("AB", "AB")},
      {"fixed stride, hex",
       {"-xs3"},
       "HELLO WORLD\nNEXT\n",
       encipheredHex("HELLOWORLD", "R\0\0EWLL\0OL"s),
       "NEXT\n"},
      {"fixed stride, empty input", {"-s3"}, "", enciphered("")},
      {"fixed stride, 10001 characters",
       {"-s1"},
       long_line + "\n",
       enciphered(long_line.substr(0, 10000), long_line.substr(0, 100)),
       long_line.substr(10000) + "\n"},
      // Records until only white space is left.
      {"records",
       {"-a"},
       "3\nHELLO WORLD\n1 AB C\n",
       hello + enciphered("ABC", "ABC")},
      {"records, hex",
       {"-ax"},
       "3\nHELLO WORLD\n1 AB C\n",
       encipheredHex("HELLOWORLD", "R\0\0EWLL\0OL"s) +
           encipheredHex("ABC", "ABC")},
      {"records, empty input", {"-a"}, "", ""},
      {"records, only white space", {"-a"}, " \t\n\v\f\r\n", ""},
      {"records, trailing blank lines", {"-a"}, "3\nHELLO WORLD\n\n \n", hello},
      {"records, no final newline",
       {"-a"},
       "3\nHELLO WORLD\n1 AB",
       hello + enciphered("AB", "AB")},
      {"records, a number last",
       {"-a"},
       "3\nHELLO WORLD\n5",
       hello + enciphered("")},
      {"records, CRLF",
       {"-a"},
       "3\r\nHELLO WORLD\r\n",
       enciphered("") + enciphered("ELLOWORLD\r")},
      {"records, a zero byte",
       {"-a"},
       "1\nA\0B\n1\nC\n"s,
       enciphered("A", "A") + enciphered("C", "C")},
      // Every line a record with a fixed stride.
      {"lines",
       {"-as3"},
       "HELLO WORLD\n\n   \nAB\n",
       hello + enciphered("") + enciphered("") + enciphered("AB")},
      {"lines, hex",
       {"-axs3"},
       "HELLO WORLD\nAB",
       encipheredHex("HELLOWORLD", "R\0\0EWLL\0OL"s) + encipheredHex("AB")},
      {"lines, a blank line last",
       {"-as1"},
       "A\n\n",
       enciphered("A", "A") + enciphered("")},
      {"lines, the rest of a long line",
       {"-as1"},
       long_line + "\n",
       enciphered(long_line.substr(0, 10000), long_line.substr(0, 100)) +
           enciphered(long_line.substr(10000), long_line.substr(10000))},
      {"lines, exactly 10000 characters",
       {"-as1"},
       long_line.substr(0, 10000) + "\nA\n",
       enciphered(long_line.substr(0, 10000), long_line.substr(0, 100)) +
           enciphered("A", "A")},
  };
  for (const Row& row : rows) {
    Case c{row.name, row.input, row.out, row.rest};
    c.args = row.args;
    expectRuns(c);
  }
  const Case failures[] = {
      {"records, directory on stdin",
       "",
       "",
       "",
       "stridecipher: read error: Is a directory\n",
       1,
       Stdin::kDirectory,
       Stdout::kFile,
       {"-a"}},
      {"records, full disk",
       "3\nHELLO WORLD\n",
       "",
       "",
       "stridecipher: write error: No space left on device\n",
       1,
       Stdin::kFileAndPipe,
       Stdout::kFull,
       {"-a"},
       "3\nHELLO WORLD\n"},
      {"records, closed pipe",
       "3\nHELLO WORLD\n",
       "",
       "",
       "stridecipher: write error: Broken pipe\n",
       1,
       Stdin::kFileAndPipe,
       Stdout::kClosedPipe,
       {"-ax"},
       "3\nHELLO WORLD\n"},
  };
  for (const Case& c : failures) expectRuns(c);
}

// Runs the records of in, from a file and from a pipe, against the model.
void expectRecordsFromAFileAndAPipe(const Args& args, const Options& options,
                                    const std::string& in, const char* what) {
  const std::string expected = recordsModel(in, options);
  const std::string name = joined(args) + ", " + what;
  const int file = fileWith(in);
  EXPECT_TRUE(bytesEqual(expected, runOn(file, args).out)) << name;
  // All of it taken, as a reader after us finds it; and from the offset
  // where a reader before us left it, a record's end in the middle.
  EXPECT_EQ(static_cast<off_t>(in.size()), lseek(file, 0, SEEK_CUR)) << name;
  const std::vector<RunModel> runs = recordRunsModel(in, options);
  const std::size_t middle = runs[runs.size() / 2].end;
  lseek(file, static_cast<off_t>(middle), SEEK_SET);
  EXPECT_TRUE(bytesEqual(recordsModel(in.substr(middle), options),
                         runOn(file, args).out))
      << name << ", from the middle";
  EXPECT_EQ(static_cast<off_t>(in.size()), lseek(file, 0, SEEK_CUR)) << name;
  close(file);
  const Feed pipe(Feeding::kPipe, in);
  EXPECT_TRUE(bytesEqual(expected, runOn(pipe.fd(), args).out)) << name;
}

// Runs in on -a, -a -j2 and one record, each against the model.
void expectEachModeReadsTheNumber(const std::string& in,
                                  const std::string& what) {
  for (const Args& args : {Args{"-a"}, Args{"-a", "-j2"}})
    expectRecordsFromAFileAndAPipe(args, Options{}, in, what.c_str());
  // One record, its line left to the next reader.
  EXPECT_TRUE(bytesEqual(runModel(in, 0).out, runOnAFileOf(in, {}).out))
      << what;
}

// Numbers of all zeros, or padded with leading zeros, as long as what the
// command reads at once, and a byte either side: the look-ahead of a run of
// one record (16 KiB), a chunk of -j (64 KiB), a block of -a (128 KiB);
// first in the input, and after 1,000 bytes of records, so that each is cut
// at a read's end. Each mode writes what the model says, from a file and a
// pipe.
TEST(Stridecipher, ReadsNumbersAsLongAsWhatItReadsAtOnce) {
  std::string records;
  while (records.size() < 1000) records += "3\nAB CD\n";
  for (const std::size_t length :
       {std::size_t{16383}, std::size_t{16384}, std::size_t{16385},
        std::size_t{65535}, std::size_t{65536}, std::size_t{131072},
        std::size_t{131073}}) {
    for (const std::string& before : {std::string(), records}) {
      for (const std::string& number :
           {std::string(length, '0'), std::string(length - 1, '0') + "7"}) {
        expectEachModeReadsTheNumber(
            before + number + "\nHELLO WORLD\n5\nXY\n",
            std::to_string(length) + " digits" +
                (before.empty() ? "" : ", after records") +
                (number.back() == '7' ? ", padded" : ", zeros"));
      }
    }
  }
}

// Records of every length up to past the line limit, numbers and lines
// split across the reads of the input at every kind of place; and short
// records, for which -j starts its threads.
TEST(Stridecipher, EnciphersRecordsAcrossReadBoundaries) {
  struct Input {
    const char* name;
    std::size_t longest;
    std::string records{};
    std::string lines{};  // the same lines, for a fixed stride
  };
  Input inputs[] = {{"long lines", 10300}, {"short lines", 40}};
  for (Input& input : inputs) {
    for (std::size_t i = 0; input.records.size() < 600000; ++i) {
      const std::string line =
          letters(i * 7919 % input.longest) + (i % 3 != 0 ? " x" : "");
      input.records +=
          std::to_string(static_cast<int>(i % 200) - 20) + "\n" + line + "\n";
      input.lines += line + "\n";
    }
  }
  for (const Args& args :
       {Args{"-a"}, Args{"-as7"}, Args{"-ax"}, Args{"-a", "-j2"},
        Args{"-as7", "-j3"}, Args{"-ax", "-j8"}}) {
    Options options;
    options.hex = args[0] == "-ax";
    options.fixed_stride = args[0] == "-as7";
    options.stride = 7;
    for (const Input& input : inputs) {
      expectRecordsFromAFileAndAPipe(
          args, options, options.fixed_stride ? input.lines : input.records,
          input.name);
    }
  }
}

// Runs the program with args on input from a file, its environment
// changed as setup says.
Outcome runWith(const RunSetup& setup, const Args& args,
                const std::string& input) {
  const int in = fileWith(input);
  const int out = fileWith("");
  const int err = fileWith("");
  Outcome run;
  run.status = waitFor(spawn(args, in, out, err, setup));
  lseek(out, 0, SEEK_SET);
  run.out = readFrom(out);
  lseek(err, 0, SEEK_SET);
  run.err = readFrom(err);
  close(in);
  close(out);
  close(err);
  return run;
}

// Records like those of the benchmarks, smaller: short lines at strides 1
// to 9; lines of 10,000 bytes at strides from 3 to the largest; and lines
// of random length at random strides up to past the length, whose pairs
// rarely repeat. The same bytes on every run.
std::vector<std::pair<const char*, std::string>> benchmarkLikeInputs() {
  std::uint32_t seed = 24;
  const auto next = [&seed](std::uint32_t below) {
    seed = seed * 1664525 + 1013904223;
    return (seed >> 8) % below;
  };
  const auto line = [&next](std::size_t length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes += "abcdefgh  "[next(10)];
    return bytes;
  };
  std::string short_records;
  for (int i = 0; i < 6000; ++i)
    short_records +=
        std::to_string(1 + next(9)) + "\n" + line(5 + next(76)) + "\n";
  std::string long_records;
  const char* strides[] = {"3", "7", "100", "4000", "2147483647"};
  for (int i = 0; i < 40; ++i)
    long_records += std::string(strides[next(5)]) + "\n" + line(10000) + "\n";
  std::string varied;
  for (int i = 0; i < 6000; ++i) {
    const std::size_t length = 1 + next(300);
    varied +=
        std::to_string(1 + next(static_cast<std::uint32_t>(length) + 10)) +
        "\n" + line(length) + "\n";
  }
  return {{"short", short_records}, {"long", long_records}, {"varied", varied}};
}

// Single records, run with the kernel set of setup, against the model.
void expectSingleRuns(const RunSetup& setup, const char* set,
                      const std::vector<std::string>& singles) {
  for (const std::string& single : singles) {
    EXPECT_TRUE(
        bytesEqual(runModel(single, 0).out, runWith(setup, {}, single).out))
        << set;
  }
}

// The runs of the program with the kernel set of setup, over inputs and
// single records, against the model: records on one thread and on two, raw
// and in hex, and at a fixed stride.
void expectKernelSetRuns(
    const RunSetup& setup, const char* set,
    const std::vector<std::pair<const char*, std::string>>& inputs,
    const std::vector<std::string>& singles) {
  for (const auto& [name, input] : inputs) {
    for (const Args& args : {Args{"-a", "-j1"}, Args{"-a", "-j2"},
                             Args{"-ax", "-j1"}, Args{"-as", "5"}}) {
      Options options;
      options.hex = args[0] == "-ax";
      options.fixed_stride = args[0] == "-as";
      options.stride = 5;
      const Outcome run = runWith(setup, args, input);
      EXPECT_EQ(0, run.status) << set << " " << joined(args) << " " << name;
      EXPECT_TRUE(bytesEqual(recordsModel(input, options), run.out))
          << set << " " << joined(args) << ", " << name;
    }
  }
  expectSingleRuns(setup, set, singles);
}

// Each kernel set that this processor runs, chosen by STRIDECIPHER_KERNELS,
// writes what the model of a run writes; each set is a case of its own, so
// that only a set the processor does not run is reported skipped, once its
// refusal is checked.
class KernelSetRun : public ::testing::TestWithParam<const char*> {};

TEST_P(KernelSetRun, RunsAsTheModelSays) {
  const char* set = GetParam();
  RunSetup setup;
  setup.environment = {std::string("STRIDECIPHER_KERNELS=") + set};
  const Outcome probe = runWith(setup, {"-a"}, "");
  if (probe.status == 2) {
    EXPECT_EQ(std::string("stridecipher: STRIDECIPHER_KERNELS: this processor "
                          "does not run the kernel set '") +
                  set + "'\n",
              probe.err);
    GTEST_SKIP() << "this processor does not run " << set;
  }
  const std::vector<std::string> singles = {
      "3\nHELLO WORLD\n", "2\nABCDEFGHIJKLMNOPQRSTUVWXYZ\n",
      "15 " + letters(100), "9 " + letters(300)};
  expectKernelSetRuns(setup, set, benchmarkLikeInputs(), singles);
}

INSTANTIATE_TEST_SUITE_P(Stridecipher, KernelSetRun,
                         ::testing::Values("portable", "ssse3", "avx2",
                                           "avx512vbmi2"),
                         [](const ::testing::TestParamInfo<const char*>& set) {
                           return std::string(set.param);
                         });

// A name it looks up is one of its own whole: one that begins like one, or
// stops short of one, or differs in case or by a space, is refused as no
// name, the kernel sets' and the colour modes' alike.
TEST(Stridecipher, RefusesANameThatIsNotOneOfItsOwn) {
  struct Row {
    std::string kernels;  // STRIDECIPHER_KERNELS, where not empty
    Args args;
    std::string err;
  };
  const auto noSet = [](const std::string& name) {
    return "stridecipher: STRIDECIPHER_KERNELS: no kernel set is named '" +
           name + "'\n";
  };
  const auto noMode = [](const std::string& mode) {
    return "stridecipher: invalid color mode: '" + mode +
           "'\nTry 'stridecipher --help'.\n";
  };
  const Row rows[] = {
      {"avx9000", {"-a"}, noSet("avx9000")},
      {"avx2x", {"-a"}, noSet("avx2x")},
      {"portablex", {"-a"}, noSet("portablex")},
      {"avx", {"-a"}, noSet("avx")},
      {"portabl", {"-a"}, noSet("portabl")},
      {"AVX2", {"-a"}, noSet("AVX2")},
      {"avx2 ", {"-a"}, noSet("avx2 ")},
      {"", {"-t", "--color=alwaysx"}, noMode("alwaysx")},
      {"", {"-t", "--color=alway"}, noMode("alway")},
      {"", {"-t", "--color=Never"}, noMode("Never")},
      {"", {"-t", "--color=auto "}, noMode("auto ")},
  };
  for (const Row& row : rows) {
    RunSetup setup;
    if (!row.kernels.empty())
      setup.environment = {"STRIDECIPHER_KERNELS=" + row.kernels};
    const Outcome run = runWith(setup, row.args, "3\nHELLO WORLD\n");
    EXPECT_EQ((Outcome{"", row.err, 2}), run)
        << row.kernels << joined(row.args);
  }
  // Its own, whole, are taken; set but empty, the variable is not set.
  for (const char* kernels :
       {"STRIDECIPHER_KERNELS=portable", "STRIDECIPHER_KERNELS="}) {
    RunSetup setup;
    setup.environment = {kernels};
    EXPECT_EQ(enciphered("HELLOWORLD", "R\0\0EWLL\0OL"s),
              runWith(setup, {}, "3\nHELLO WORLD\n").out)
        << kernels;
  }
}

// Makes the file name hold bytes.
void writeFile(const std::string& name, const std::string& bytes) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  writeAll(fd, bytes);
  close(fd);
}

// A directory of files for operands, the current directory while it lives.
class Operands {
 public:
  Operands() {
    char path[] = "/tmp/stridecipher_files.XXXXXX";
    dir_ = mkdtemp(path);
    old_ = getcwd(nullptr, 0);
    EXPECT_EQ(0, chdir(dir_.c_str()));
  }
  Operands(const Operands&) = delete;
  Operands& operator=(const Operands&) = delete;
  ~Operands() {
    EXPECT_EQ(0, chdir(old_));
    std::free(old_);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
  char* old_;
};

TEST(Stridecipher, ReadsEachFileOperandInTurn) {
  const Operands files;
  const std::string a = "3\nHELLO WORLD\nNEXT\n";
  const std::string b = "1 AB C\n2\nXYZ";
  writeFile("a", a);
  writeFile("b", b);
  writeFile("-a", "1\nDASH\n");
  ASSERT_EQ(0, mkdir("dir", 0755));
  Options lines;
  lines.fixed_stride = true;
  lines.stride = 1;
  Options hex;
  hex.hex = true;
  const std::string stdin_bytes = "1 IN\n2 PUT\nREST\n";
  const std::string in1 = runModel(stdin_bytes, 0).out;
  const std::string in2 = runModel(stdin_bytes, 5).out;
  const std::string missing =
      "stridecipher: missing: No such file or directory\n";
  const Case cases[] = {
      {"one file", stdin_bytes, runModel(a, 0).out, stdin_bytes},
      {"two files, a record from each", stdin_bytes,
       runModel(a, 0).out + runModel(b, 0).out, stdin_bytes},
      {"records of each file", stdin_bytes,
       recordsModel(a, {}) + recordsModel(b, {}), stdin_bytes},
      {"lines of each file", stdin_bytes,
       recordsModel(a, lines) + recordsModel(b, lines), stdin_bytes},
      {"records in hex", stdin_bytes, recordsModel(b, hex), stdin_bytes},
      {"a missing file, then the next", stdin_bytes, runModel(a, 0).out,
       stdin_bytes, missing, 1},
      {"a directory", stdin_bytes, runModel(b, 0).out, stdin_bytes,
       "stridecipher: dir: Is a directory\n", 1},
      // A named input whose first read fails writes no record.
      {"a directory, in hex", stdin_bytes, "", stdin_bytes,
       "stridecipher: dir: Is a directory\n", 1},
      {"a file that cannot be read", stdin_bytes, runModel(b, 0, hex).out,
       stdin_bytes, "stridecipher: /proc/self/mem: Input/output error\n", 1},
      {"standard input a directory", "", runModel(b, 0, hex).out, "",
       "stridecipher: -: Is a directory\n", 1, Stdin::kDirectory},
      {"standard input as -", stdin_bytes, in1, stdin_bytes.substr(5)},
      {"standard input twice", stdin_bytes, in1 + in2, "REST\n"},
      {"standard input between files", stdin_bytes,
       runModel(a, 0).out + in1 + runModel(b, 0).out, stdin_bytes.substr(5)},
      {"records of standard input, then none", stdin_bytes,
       recordsModel(stdin_bytes, {}), ""},
      {"a file named -a after --", stdin_bytes, enciphered("DASH", "DASH"),
       stdin_bytes},
      {"a write error ends the run", stdin_bytes, "", stdin_bytes,
       "stridecipher: write error: No space left on device\n", 1,
       Stdin::kFileAndPipe, Stdout::kFull},
  };
  const Args args[] = {{"a"},
                       {"a", "b"},
                       {"-a", "a", "b"},
                       {"-as1", "a", "b"},
                       {"-ax", "b"},
                       {"missing", "a"},
                       {"dir", "b"},
                       {"-x", "dir"},
                       {"-x", "/proc/self/mem", "b"},
                       {"-x", "-", "b"},
                       {"-"},
                       {"-", "-"},
                       {"a", "-", "b"},
                       {"-a", "-", "-"},
                       {"--", "-a"},
                       {"a", "b"}};
  static_assert(std::size(cases) == std::size(args));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Case c = cases[i];
    c.args = args[i];
    expectRuns(c);
  }
}

// A FIFO operand waits for its writer, as a file reader does.
TEST(Stridecipher, ReadsAFifoOperandOnceItsWriterComes) {
  const Operands files;
  ASSERT_EQ(0, mkfifo("fifo", 0600));
  // Opening a FIFO to write without waiting fails while no one reads it:
  // the writer comes once the run waits for it, and gives up at the
  // deadline.
  std::thread writer([] {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    int fd;
    while ((fd = open("fifo", O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           errno == ENXIO && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (fd < 0) return;
    (void)fcntl(fd, F_SETFL, 0);
    writeAll(fd, "3\nHELLO WORLD\n");
    close(fd);
  });
  const int in = fileWith("");
  const Outcome run = runOn(in, {"-a", "fifo"});
  close(in);
  writer.join();
  EXPECT_TRUE(bytesEqual(enciphered("HELLOWORLD", "R\0\0EWLL\0OL"s), run.out));
  EXPECT_EQ(0, run.status);
}

TEST(Stridecipher, DrawsThePassesWithTrace) {
  const std::string drawing =
      "stride 3: 3 passes over 10 bytes \"HELLOWORLD\"\n"
      "                       0\n"
      "position               0123456789\n"
      "pass 0, step 3         H  E  L  L\n"
      "pass 1, step 4         O   W   O\n"
      "pass 2, step 5         R    L\n"
      "result                 R  EWLL OL\n"
      "won by                 2  0120 10\n"
      "positions 10 to 99: not written, zero bytes\n"
      "never taken: 1 byte \"D\"\n";
  const std::string hello = "HELLOWORLD\n" + drawing;
  const std::string hex =
      "hex 0                  52000045574c4c004f4c00000000000000000000000000"
      "0000\n"
      "hex 25                 0000000000000000000000000000000000000000000000"
      "0000\n"
      "hex 50                 0000000000000000000000000000000000000000000000"
      "0000\n"
      "hex 75                 0000000000000000000000000000000000000000000000"
      "0000\n";
  struct Row {
    Args args;
    std::string input;
    std::string out;
  };
  const Row rows[] = {
      {{"-t"}, "3\nHELLO WORLD\nNEXT\n", hello + "\n"},
      {{"--trace", "--color=auto"}, "3\nHELLO WORLD\n", hello + "\n"},
      {{"-tx"}, "3\nHELLO WORLD\n", hello + hex + "\n"},
      {{"-ats3"}, "HELLO WORLD\nHELLO WORLD\n", hello + "\n" + hello + "\n"},
  };
  for (const Row& row : rows) {
    const int file = fileWith(row.input);
    const Outcome run = runOn(file, row.args);
    close(file);
    EXPECT_TRUE(bytesEqual(row.out, run.out)) << joined(row.args);
    EXPECT_EQ(0, run.status);
  }
  // Colour only when asked for, here where the output is no terminal.
  const int file = fileWith("3\nHELLO WORLD\n");
  const std::string colored = runOn(file, {"-t", "--color=always"}).out;
  EXPECT_NE(std::string::npos,
            colored.find("pass 0, step 3         \x1b[31mH  E  L  L\x1b[0m\n"))
      << colored;
  // The British spelling, as GNU's tools take it.
  lseek(file, 0, SEEK_SET);
  EXPECT_EQ(colored, runOn(file, {"-t", "--colour=always"}).out);
  close(file);
}

// Passes when out keeps the promise of --trace: printable ASCII, newlines
// and colour sequences (ESC [ digits m), at most 80 columns a line.
::testing::AssertionResult isSafeToPrint(const std::string& out) {
  std::size_t column = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto byte = static_cast<unsigned char>(out[i]);
    if (byte == 0x1b) {
      const std::size_t end = out.find_first_not_of("0123456789", i + 2);
      if (out.compare(i, 2, "\x1b[") != 0 || end == i + 2 ||
          end == std::string::npos || out[end] != 'm')
        return ::testing::AssertionFailure()
               << "an escape other than a colour at " << i << ":\n"
               << hexDump(out, i, i + 16);
      i = end;
      continue;
    }
    if (byte != '\n' && (byte < 0x20 || byte >= 0x7f))
      return ::testing::AssertionFailure()
             << "byte " << int{byte} << " at " << i << ":\n"
             << hexDump(out, i, i + 16);
    column = byte == '\n' ? 0 : column + 1;
    if (column > 80)
      return ::testing::AssertionFailure() << "a line past 80 columns at " << i;
  }
  return ::testing::AssertionSuccess();
}

// Whatever the input, all that -t writes is safe to print, in colour or
// not, with -a and with -x.
TEST(Stridecipher, KeepsTheTraceSafeToPrintWhateverTheInput) {
  std::string high;
  for (int byte = 0x80; byte <= 0xff; ++byte) high += static_cast<char>(byte);
  std::string every;
  while (every.size() < 10000) {
    for (int byte = 1; byte < 256 && every.size() < 10000; ++byte)
      every += static_cast<char>(byte == '\n' ? 'n' : byte);
  }
  const std::string inputs[] = {
      "3\nHELLO\x1b[2J\x1b[31m WORLD\n",
      "3\n\x1b]0;title\x07\x1bP+q\x1b\\\x9b" + "31m\x08\x7f\n"s,
      "5 " + high + "\n",
      "3\nAB\0\x1b[31mCD\n"s,
      "2\nA\rB\r\n",
      "7\n" + every + "\n",
      "60\n" + every.substr(0, 200) + "\n",
  };
  for (const Args& args :
       {Args{"-t"}, Args{"-at"}, Args{"-tx"}, Args{"-atx", "-s", "9"}}) {
    for (const char* color : {"--color=always", "--color=never"}) {
      Args with_color = args;
      with_color.emplace_back(color);
      for (const std::string& input : inputs) {
        const int file = fileWith(input);
        const Outcome run = runOn(file, with_color);
        close(file);
        EXPECT_TRUE(run.status == 0 && isSafeToPrint(run.out))
            << joined(with_color) << ", input " << hexDump(input, 0, 32)
            << isSafeToPrint(run.out).message();
      }
    }
  }
}

// What a coprocess is sent, and what it answers before it waits for more.
struct Exchange {
  std::string sent;
  std::string answer;
};

// Sends each record to a coprocess on to_fd, and expects its answer on
// from_fd before the next.
void expectAnswers(int to_fd, int from_fd,
                   std::initializer_list<Exchange> exchanges) {
  for (const Exchange& exchange : exchanges) {
    writeAll(to_fd, exchange.sent);
    EXPECT_TRUE(bytesEqual(exchange.answer,
                           readWithin(from_fd, exchange.answer.size())))
        << "answer to " << exchange.sent;
  }
}

// The answer to a whole record.
Exchange record(const std::string& sent) {
  return {sent, runModel(sent, 0).out};
}

// A program that sends a record and waits for its answer before sending the
// next gets each answer in time.
TEST(Stridecipher, AnswersEachRecordAsACoprocess) {
  int to[2];
  int from[2];
  ASSERT_EQ(0, pipe2(to, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(from, O_CLOEXEC));
  const pid_t pid = spawn({"-a"}, to[0], from[1], STDERR_FILENO);
  close(to[0]);
  close(from[1]);
  expectAnswers(to[1], from[0],
                {record("3\nHELLO WORLD\n"),
                 record("1 AB C\n"),
                 {"\n\n2\nXY", ""},
                 {"Z\n", enciphered("XYZ", "Z\0Y"s)}});
  close(to[1]);
  EXPECT_EQ("", readFrom(from[0]));
  close(from[0]);
  EXPECT_EQ(0, waitFor(pid));
}

// Runs a coprocess with args on the given number of CPUs (0: all), sends it
// bulk and then records one at a time, and expects each answer before it
// waits for more; and between the two, the given number of threads.
void expectBulkStart(const Args& args, int cpus, int threads,
                     const std::string& bulk) {
  const std::string name = joined(args) + ", " + std::to_string(cpus) + " CPUs";
  const std::string bulk_answers = recordsModel(bulk, {});
  int to[2];
  int from[2];
  ASSERT_EQ(0, pipe2(to, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(from, O_CLOEXEC));
  RunSetup setup;
  setup.cpus = cpus;
  const pid_t pid = spawn(args, to[0], from[1], STDERR_FILENO, setup);
  close(to[0]);
  close(from[1]);
  std::thread writer([fd = to[1], &bulk] { writeAll(fd, bulk); });
  EXPECT_TRUE(
      bytesEqual(bulk_answers, readWithin(from[0], bulk_answers.size())))
      << name;
  writer.join();
  EXPECT_TRUE(waitsForInput(pid) && countThreads(pid) == threads)
      << name << ": " << countThreads(pid) << " threads, not " << threads;
  expectAnswers(to[1], from[0],
                {record("1 AB C\n"), record("2\nXYZ\n"), record("4 HELLO\n")});
  close(to[1]);
  EXPECT_EQ("", readFrom(from[0])) << name;
  close(from[0]);
  EXPECT_EQ(0, waitFor(pid)) << name;
}

// A program that first sends records in bulk, enough for threads, and then
// one at a time, still gets each answer before the run waits for more.
// Between the two the run has as many threads as its jobs: -j, or else one
// for each CPU that it may run on.
TEST(Stridecipher, AnswersEachRecordAsACoprocessAfterABulkStart) {
  std::string bulk;
  for (int i = 0; i < 10000; ++i) bulk += "3\nHELLO WORLD\n";
  struct Row {
    Args args;
    int cpus;  // 0: as many as the tests may run on
    int threads;
  };
  const Row rows[] = {
      {{"-a", "-j2"}, 0, 2}, {{"-a", "-j3"}, 0, 3}, {{"-a", "-j1"}, 0, 1},
      {{"-a"}, 1, 1},        {{"-a"}, 2, 2},
  };
  for (const Row& row : rows) {
    if (row.cpus > sysconf(_SC_NPROCESSORS_ONLN)) {
      std::printf("not run here, too few CPUs: %s\n", joined(row.args).c_str());
      continue;
    }
    expectBulkStart(row.args, row.cpus, row.threads, bulk);
  }
}

// A pseudo-terminal for a run: the program's end is its standard input and
// output, ours types and reads what it shows. There is no echo and no
// output processing, so that what the program writes arrives as it is; a
// line typed arrives at the program's read whole, as at a real terminal.
class Terminal {
 public:
  Terminal() {
    EXPECT_EQ(0, openpty(&ours_, &program_, nullptr, nullptr, nullptr));
    (void)fcntl(ours_, F_SETFD, FD_CLOEXEC);
    (void)fcntl(program_, F_SETFD, FD_CLOEXEC);
    termios mode{};
    EXPECT_EQ(0, tcgetattr(program_, &mode));
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    EXPECT_EQ(0, tcsetattr(program_, TCSANOW, &mode));
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    close(ours_);
    if (program_ >= 0) close(program_);
  }

  int programEnd() const { return program_; }
  // Lets go of the program's end once the program has it, so that what it
  // shows ends when it does.
  void handOver() {
    close(program_);
    program_ = -1;
  }
  void type(const std::string& text) const { writeAll(ours_, text); }
  // What the program shows: size bytes, or as many as come before it ends.
  std::string read(std::size_t size = SIZE_MAX) const {
    return readWithin(ours_, size);
  }

 private:
  int ours_ = -1;
  int program_ = -1;
};

// What a run with args writes for input, from a file.
std::string outputOf(const Args& args, const std::string& input) {
  const int file = fileWith(input);
  const Outcome run = runOn(file, args);
  close(file);
  EXPECT_EQ(0, run.status) << joined(args);
  return run.out;
}

// What -t writes for input with the environment changed as given, on a
// terminal or into a pipe; status set to the exit status.
std::string drawnFor(const std::string& input,
                     const std::vector<std::string>& environment, bool terminal,
                     int& status) {
  RunSetup setup;
  setup.environment = environment;
  const int in = fileWith(input);
  std::string out;
  if (terminal) {
    Terminal screen;
    const pid_t pid =
        spawn({"-t"}, in, screen.programEnd(), STDERR_FILENO, setup);
    screen.handOver();
    out = screen.read();
    status = waitFor(pid);
  } else {
    int ends[2] = {-1, -1};
    EXPECT_EQ(0, pipe2(ends, O_CLOEXEC));
    const pid_t pid = spawn({"-t"}, in, ends[1], STDERR_FILENO, setup);
    close(ends[1]);
    out = readWithin(ends[0], SIZE_MAX);
    close(ends[0]);
    status = waitFor(pid);
  }
  close(in);
  return out;
}

// --color=auto, the default: colour on a terminal, unless NO_COLOR is set
// and not empty or TERM is dumb; none through a pipe.
TEST(Stridecipher, ColoursTheDrawingOnATerminalOnly) {
  const std::string input = "3\nHELLO WORLD\n";
  const std::string colored = outputOf({"-t", "--color=always"}, input);
  const std::string plain = outputOf({"-t", "--color=never"}, input);
  ASSERT_NE(colored, plain);
  struct Row {
    const char* name;
    std::vector<std::string> environment;
    bool terminal;
    const std::string& out;
  };
  const Row rows[] = {
      {"a terminal", {"TERM=xterm", "NO_COLOR"}, true, colored},
      {"a terminal, no TERM", {"TERM", "NO_COLOR"}, true, colored},
      {"a terminal, NO_COLOR empty",
       {"TERM=xterm", "NO_COLOR="},
       true,
       colored},
      {"a terminal, NO_COLOR=1", {"TERM=xterm", "NO_COLOR=1"}, true, plain},
      {"a dumb terminal", {"TERM=dumb", "NO_COLOR"}, true, plain},
      {"a pipe", {"TERM=xterm", "NO_COLOR"}, false, plain},
  };
  for (const Row& row : rows) {
    int status = -1;
    const std::string out =
        drawnFor(input, row.environment, row.terminal, status);
    EXPECT_EQ(0, status) << row.name;
    EXPECT_TRUE(bytesEqual(row.out, out)) << row.name;
  }
}

// A person types records at a terminal, a line at a time: each drawing
// comes as soon as its record is whole, and an end of file typed ends the
// run.
TEST(Stridecipher, AnswersEachRecordTypedAtATerminal) {
  const Args args = {"-a", "-t"};
  const std::string first =
      outputOf({"-at", "--color=always"}, "3\nHELLO WORLD\n");
  const std::string second = outputOf({"-at", "--color=always"}, "1 AB C\n");
  Terminal terminal;
  RunSetup setup;
  setup.environment = {"TERM=xterm", "NO_COLOR"};
  const pid_t pid = spawn(args, terminal.programEnd(), terminal.programEnd(),
                          STDERR_FILENO, setup);
  terminal.handOver();
  terminal.type("3\n");
  EXPECT_TRUE(waitsForInput(pid)) << "after the stride's line";
  terminal.type("HELLO WORLD\n");
  EXPECT_TRUE(bytesEqual(first, terminal.read(first.size())));
  EXPECT_TRUE(waitsForInput(pid)) << "after the first record";
  terminal.type("1 AB C\n");
  EXPECT_TRUE(bytesEqual(second, terminal.read(second.size())));
  terminal.type("\x04");  // end of file, at the start of a line
  EXPECT_EQ("", terminal.read());
  EXPECT_EQ(0, waitFor(pid));
}

// `stridecipher -a -j2 < big | head -c 300`: the reader goes away, and the
// run, on threads, ends by SIGPIPE, with nothing on standard error.
TEST(Stridecipher, EndsQuietlyWhenItsReaderGoesAway) {
  std::string input;
  for (int i = 0; i < 20000; ++i) input += "3\nHELLO WORLD\n";
  const int file = fileWith(input);
  const int err = fileWith("");
  int from[2];
  ASSERT_EQ(0, pipe2(from, O_CLOEXEC));
  const pid_t pid = spawn({"-a", "-j2"}, file, from[1], err, {false});
  close(from[1]);
  EXPECT_EQ(300U, readWithin(from[0], 300).size());
  close(from[0]);
  EXPECT_EQ(128 + SIGPIPE, waitFor(pid));
  lseek(err, 0, SEEK_SET);
  EXPECT_EQ("", readFrom(err));
  close(file);
  close(err);
}

// `{ stridecipher -a JOBS >/dev/full; cat; } < file`: nothing of the file
// is taken.
void expectFileWholeAfterAFullOutput(const std::string& input,
                                     const char* jobs) {
  const std::string where =
      std::string(jobs) + ", " + std::to_string(input.size()) + " bytes";
  const int file = fileWith(input);
  const Outcome run = runOn(file, {"-a", jobs}, Stdout::kFull);
  EXPECT_EQ(1, run.status) << where;
  EXPECT_EQ("stridecipher: write error: No space left on device\n", run.err)
      << where;
  EXPECT_TRUE(bytesEqual(input, readFrom(file))) << where;
  close(file);
}

// No record's output was written, so none of the file is taken, on threads
// as on one, the white space before the first record neither.
TEST(Stridecipher, LeavesAFileWholeWhenNoOutputGoesOut) {
  std::string records;
  while (records.size() < (std::size_t{300} << 10))
    records += "3\nHELLO WORLD\n";
  for (const std::string& input : {records, "\n \t\n" + records})
    for (const char* jobs : {"-j1", "-j2", "-j3", "-j15"})
      expectFileWholeAfterAFullOutput(input, jobs);
}

// Runs args with input whole in a pipe that stays open until the run has
// ended, and standard output a pipe whose reader is gone, SIGPIPE ignored.
Outcome runWithQuietInputAndNoReader(const Args& args,
                                     const std::string& input) {
  int in[2];
  int from[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return {};
  EXPECT_LE(static_cast<int>(input.size()),
            fcntl(in[1], F_SETPIPE_SZ, 1 << 20));
  writeAll(in[1], input);
  close(from[0]);
  const int err = fileWith("");
  const pid_t pid = spawn(args, in[0], from[1], err);
  close(from[1]);
  Outcome run;
  run.status = waitFor(pid);
  close(in[0]);
  close(in[1]);
  lseek(err, 0, SEEK_SET);
  run.err = readFrom(err);
  close(err);
  return run;
}

// A write error ends the run at once, on threads too, though the input is
// still open and has nothing more to give: SIGPIPE ignored, as under a
// service manager, and standard output's reader gone. A run that waited
// for more input would never end.
TEST(Stridecipher, EndsAtAWriteErrorThoughItsInputIsQuiet) {
  // Enough for threads to start, and little more: so the first write that
  // fails is the one before the read that would wait.
  std::string bulk;
  while (bulk.size() < (std::size_t{70} << 10)) bulk += "3\nHELLO WORLD\n";
  for (const char* jobs : {"-j1", "-j2", "-j3"}) {
    const Outcome run = runWithQuietInputAndNoReader({"-a", jobs}, bulk);
    EXPECT_EQ(1, run.status) << jobs;
    EXPECT_EQ("stridecipher: write error: Broken pipe\n", run.err) << jobs;
  }
}

}  // namespace
}  // namespace stridecipher
