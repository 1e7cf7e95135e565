#include "parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "bytes.h"
#include "console.h"
#include "memory_stream.h"
#include "model.h"
#include "output_counter.h"

namespace stridecipher {
namespace {

using namespace std::string_literals;

// Where a reader of records that starts at bytes[0] finds the record
// starts, each of which may end a chunk; the last is the end of the bytes.
std::vector<std::size_t> recordStarts(const std::string& bytes,
                                      bool fixed_stride) {
  std::vector<std::size_t> starts;
  Options options;
  options.fixed_stride = fixed_stride;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (!fixed_stride) {
      while (pos < bytes.size() && isSpaceModel(bytes[pos])) ++pos;
      if (pos == bytes.size()) break;
    }
    starts.push_back(pos);
    pos = runModel(bytes, pos, options).end;
  }
  starts.push_back(bytes.size());
  return starts;
}

TEST(FindRecordsEnd, EndsChunksOnlyWhereARecordEnds) {
  const std::string line(10000, 'a');
  struct Row {
    const char* name;
    std::string bytes;
    bool fixed_stride;
    std::size_t end;
  };
  const Row rows[] = {
      {"a record", "3\nAB\n", false, 5},
      {"the number's newline is no end", "3\nAB\n12\n", false, 5},
      {"nor a sign's", "3\nAB\n-\n", false, 5},
      {"a line that ends in a digit", "1 A5\n", false, 5},
      {"a line that ends in a digit, and a number", "1 A5\n7\n", false, 5},
      {"a record and part of one", "3\nAB\n3\nA", false, 5},
      {"white space after a record", "3\nAB\n \n\t", false, 7},
      {"only white space", " \n\n ", false, 3},
      {"a number alone", "12345", false, 0},
      {"a number and its newline", "12345\n", false, 0},
      {"a line of 10000 bytes and its newline", "1\n" + line + "\nX", false,
       10003},
      {"a line of 10000 bytes, what follows unknown", "1\n" + line, false, 0},
      {"a line of 10001 bytes", "1\n" + line + "b", false, 10002},
      {"with a stride: any newline", "12\n34\n5", true, 6},
      {"with a stride: a long line", line + line + "c", true, 20000},
      {"with a stride: 10000 bytes, what follows unknown", line, true, 0},
      {"with a stride: an empty line", "\n", true, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.end, findRecordsEnd(row.bytes.data(), row.bytes.size(),
                                      row.fixed_stride))
        << row.name;
  }
}

// On random records, every end found is the start of a record, or the
// start of the white space before one, as a reader from bytes[0] sees it.
TEST(FindRecordsEnd, FindsARecordStartOnRandomRecords) {
  std::mt19937 random(11);  // NOLINT(cert-msc32-c,cert-msc51-cpp): repeatable
  const char alphabet[] = "0123456789+-  \n\n\r\tab";
  for (int round = 0; round < 2000; ++round) {
    const bool fixed_stride = round % 2 == 0;
    std::string bytes;
    const std::size_t size = random() % 200;
    for (std::size_t i = 0; i < size; ++i)
      bytes += alphabet[random() % (sizeof alphabet - 1)];
    const std::size_t end =
        findRecordsEnd(bytes.data(), bytes.size(), fixed_stride);
    if (end == 0) continue;
    const std::vector<std::size_t> starts = recordStarts(bytes, fixed_stride);
    // The end is a record start, or white space runs from it to one.
    std::size_t next = end;
    while (!fixed_stride && next < bytes.size() && isSpaceModel(bytes[next]))
      ++next;
    bool found = false;
    for (std::size_t start : starts) found = found || start == next;
    EXPECT_TRUE(found) << hexDump(bytes) << "end " << end;
  }
}

// Where a reader of records that starts at bytes[0] may be cut: at each
// record's start and, where no stride is fixed, anywhere in the white space
// before one; and at the end.
std::vector<bool> cutPlaces(const std::string& bytes, bool fixed_stride) {
  std::vector<bool> places(bytes.size() + 1, false);
  Options options;
  options.fixed_stride = fixed_stride;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    places[pos] = true;
    if (!fixed_stride && isSpaceModel(bytes[pos])) {
      ++pos;
      continue;
    }
    pos = runModel(bytes, pos, options).end;
  }
  places[bytes.size()] = true;
  return places;
}

// Where a walk of bytes' records fed to it in pieces of 1 to 40 bytes, as
// random draws them, finds the first place from `from` where a chunk may
// begin; the end of the bytes where it meets them within a record.
std::size_t walkInPieces(const std::string& bytes, std::size_t from,
                         bool fixed_stride, std::mt19937& random) {
  RecordWalker walker(fixed_stride);
  for (std::size_t walked = 0; walked < bytes.size();) {
    const std::size_t piece =
        std::min<std::size_t>(1 + random() % 40, bytes.size() - walked);
    const std::size_t ahead = from > walked ? from - walked : 0;
    const std::size_t found = walker.walk(bytes.data() + walked, piece,
                                          ahead > piece ? piece + 1 : ahead);
    if (found != RecordWalker::kNone) return walked + found;
    walked += piece;
  }
  return bytes.size();
}

// Random bytes of records, of up to 200 bytes, and now and then lines of the
// limit's length and past it.
std::string randomCutCases(std::mt19937& random, int round) {
  const char alphabet[] = "0123456789+-  \n\n\r\tab";
  std::string bytes;
  const std::size_t size = random() % 200;
  for (std::size_t i = 0; i < size; ++i)
    bytes += alphabet[random() % (sizeof alphabet - 1)];
  if (round % 50 == 0) {
    const std::string line(10000, 'x');
    bytes.append("1\n").append(line).append("\n7\n").append(line).append(
        "yz\n");
  }
  return bytes;
}

// Holds what a chunk that begins at `at` finds of where records may be cut
// in bytes: by its own bytes, a newline's place, if any; by a walk of the
// records fed in pieces, the first from it.
void expectCutsFoundFrom(const std::string& bytes, std::size_t at,
                         bool fixed_stride, std::mt19937& random) {
  const std::vector<bool> places = cutPlaces(bytes, fixed_stride);
  const std::size_t found =
      at == 0 ? 0
              : findChunkStart(bytes.data() + at - 1, bytes.size() - at + 1,
                               fixed_stride);
  if (found != 0) {
    EXPECT_TRUE(places[at - 1 + found]) << hexDump(bytes) << "at " << at;
    EXPECT_EQ('\n', bytes[at - 2 + found]);
  }
  std::size_t first = at;
  while (!places[first]) ++first;
  EXPECT_EQ(first, walkInPieces(bytes, at, fixed_stride, random))
      << hexDump(bytes) << "from " << at;
}

// A chunk that begins anywhere finds a place where records may be cut by
// the bytes around it alone; a walk of the records, fed in any pieces,
// finds the first from any offset.
TEST(FindChunkStart, FindsWhereRecordsMayBeCut) {
  std::mt19937 random(12);  // NOLINT(cert-msc32-c,cert-msc51-cpp): repeatable
  for (int round = 0; round < 3000; ++round) {
    const std::string bytes = randomCutCases(random, round);
    const std::size_t at = bytes.empty() ? 0 : random() % bytes.size();
    expectCutsFoundFrom(bytes, at, round % 2 == 0, random);
  }
}

// line, repeated to 60,000 bytes or a little more.
std::string repeated(const std::string& line) {
  std::string bytes;
  while (bytes.size() < 60000) bytes += line;
  return bytes;
}

// A chunk takes as much input as the output block holds the output of, as
// the records given expand, up to the sizes' input; none where that is too
// little.
TEST(ChunkInputFor, FitsTheOutputOfAChunkInItsBlock) {
  const PipelineSizes sizes;  // 64 KiB of input, 256 KiB of output
  const RecordFormat lines{true, 3, false};
  const RecordFormat hex{true, 3, true};
  // What three quarters of the block hold the output of.
  const auto fitting = [](const RecordFormat& format, const std::string& in) {
    return (std::size_t{192} << 10) * in.size() /
           countOutput(format, in.data(), in.size());
  };
  const std::string short_lines = repeated("HELLO WORLD\n");
  struct Row {
    const char* name;
    RecordFormat format;
    std::string input;
    std::size_t chunk;
  };
  const Row rows[] = {
      {"short lines", lines, short_lines, fitting(lines, short_lines)},
      // 12 bytes give 213: still enough input to be worth threads.
      {"short lines, -x", hex, short_lines, fitting(hex, short_lines)},
      {"long lines", lines, repeated(std::string(1000, 'a') + "\n"),
       sizes.input},
      {"blank lines", lines, repeated("\n"), 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.chunk, chunkInputFor(row.format, row.input.data(),
                                       row.input.size(), sizes))
        << row.name;
  }
  PipelineSizes unfitted;
  unfitted.fit_output = false;
  const std::string blank = repeated("\n");
  EXPECT_EQ(unfitted.input,
            chunkInputFor(lines, blank.data(), blank.size(), unfitted));
}

// Where threads read a file, its records must show often where they may be
// cut: every line ending in a digit shows none, but at a fixed stride.
TEST(AreCutsNear, WantsAPlaceToCutInEachSpacing) {
  const PipelineSizes sizes;
  const std::string digits = repeated("3\nline 42\n");
  const std::string words = repeated("3\nHELLO WORLD\n");
  EXPECT_FALSE(areCutsNear(digits.data(), digits.size(), false, sizes));
  EXPECT_TRUE(areCutsNear(digits.data(), digits.size(), true, sizes));
  EXPECT_TRUE(areCutsNear(words.data(), words.size(), false, sizes));
}

// How far apart the places to cut that bytes show lie, from their start:
// after a newline that follows neither a digit nor a sign, any with -s.
TEST(LongestCutGap, MeasuresTheRunsBetweenPlacesToCut) {
  struct Row {
    const char* name;
    std::string bytes;
    bool fixed_stride;
    std::size_t gap;
  };
  const Row rows[] = {
      {"records", "3\nAB\n3\nCDEF\n", false, 7},
      {"the longest last", "3\nAB\n3\nCD\n3\nEFGHIJ\nxy", false, 9},
      {"lines ending in digits", "3\nA1\n3\nB2\n", false, 0},
      {"a sign", "3\nAB\n3\nC-\n3\nD\n", false, 9},
      {"-s", "ab\ncdef\n\n", true, 5},
      {"nothing", "", false, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.gap, longestCutGap(row.bytes.data(), row.bytes.size(),
                                     row.fixed_stride))
        << row.name;
  }
}

TEST(AreLinesShort, WantsALineEachLongLineOfBytes) {
  PipelineSizes sizes;
  sizes.long_line = 4;
  EXPECT_TRUE(areLinesShort("ab\ncd\nef", 8, sizes));
  EXPECT_FALSE(areLinesShort("abc\ndefg", 8, sizes));
  EXPECT_FALSE(areLinesShort("abcdefgh", 8, sizes));
  EXPECT_TRUE(areLinesShort("abc", 3, sizes));
}

CipherBuffers buffers;

Options records() {
  Options options;
  options.all = true;
  return options;
}

// The smallest sizes, threads from the first read.
PipelineSizes smallSizes(std::size_t input) {
  PipelineSizes sizes;
  sizes.input = input;
  sizes.output = 0;
  sizes.bulk_read = 1;
  sizes.long_line = SIZE_MAX;
  sizes.fit_output = false;
  sizes.cut_spacing = SIZE_MAX;
  return sizes;
}

// Runs -a with jobs threads over input served in pieces of chunk bytes.
std::string runRecords(const Options& options, const std::string& input,
                       std::size_t chunk, const PipelineSizes& sizes) {
  MemorySource source(input, chunk);
  MemorySink sink;
  const RunReport errors = runFilter(options, source, sink, buffers, sizes);
  EXPECT_EQ(0, errors.read);
  EXPECT_EQ(0, errors.write);
  return sink.bytes();
}

// Every case that a chunk's edge may fall in, many times over, so that
// chunk edges of any size meet each of them.
std::string edgeCases(bool fixed_stride) {
  const std::string line(10000, 'q');
  std::string input;
  for (std::size_t i = 0; i < 40; ++i) {
    input += "3\nHELLO WORLD\n";              // number and line apart
    input += "  \n\n\t 7 ON ONE LINE\n\n\n";  // white space and blank lines
    input.append("1\n").append(line).append("\n");  // the newline after 10000
    input.append("2\n").append(line).append(line).append("x\n");  // the rest
    input += "4\r\nCRLF\r\n";                                     // CR LF
    input += "5\nA\0B\n"s;                                        // a zero byte
    input += "6\nends in 12\n-\n+7\n";        // digits and signs at ends
    input += std::string(i * 37 % 300, ' ');  // white space of any length
    input += "000000000000000000000000000000000042\nLEADING ZEROS\n";
  }
  // A line of 1 MB, and numbers longer than a chunk.
  input += "9\n" + std::string(1 << 20, 'm') + "\n";
  input += std::string(70000, '0') + "5\nZEROS\n";
  input += "-" + std::string(70000, '7') + "\nSATURATED\n";
  if (!fixed_stride) input += "8\nEND";
  return input;
}

// Threads start where a read brings records in bulk and their lines are
// short, and then as many as -j asks for; the output is the same either way.
TEST(Pipeline, StartsWhereRecordsComeInBulkWithShortLines) {
  std::string short_lines;
  for (int i = 0; i < 20000; ++i) short_lines += "3\nHELLO WORLD\n";
  std::string long_lines;
  for (int i = 0; i < 300; ++i)
    long_lines += "3\n" + std::string(1000, 'a') + "\n";
  struct Row {
    const char* name;
    const std::string& input;
    std::size_t piece;  // the bytes a read of the input gives at most
    int jobs;
    int jobs_run;
  };
  const Row rows[] = {
      {"short lines in bulk", short_lines, 1 << 20, 2, 2},
      {"short lines in bulk, -j 3", short_lines, 1 << 20, 3, 3},
      {"-j 1", short_lines, 1 << 20, 1, 1},
      {"long lines", long_lines, 1 << 20, 2, 1},
      {"a few records a read", short_lines, 4096, 2, 1},
  };
  for (const Row& row : rows) {
    Options options = records();
    options.jobs = row.jobs;
    MemorySource source(row.input, row.piece);
    MemorySink sink;
    const RunReport report = runFilter(options, source, sink, buffers);
    EXPECT_EQ(row.jobs_run, report.jobs) << row.name;
    EXPECT_TRUE(bytesEqual(recordsModel(row.input, options), sink.bytes()))
        << row.name;
  }
}

TEST(Pipeline, WritesWhatOneThreadWrites) {
  struct Row {
    std::size_t chunk;
    std::size_t piece;  // the bytes a read of the input gives at most
    int jobs;
    bool fixed_stride;
    bool hex;
  };
  const Row rows[] = {
      {kMinChunkInput, 1 << 20, 2, false, false},
      {kMinChunkInput + 4099, 7, 3, false, false},
      {kMinChunkInput + 29000, 65536, 8, false, false},
      {kMinChunkInput + 1, 65536, 2, false, true},
      {kMinChunkInput + 12345, 999, 3, false, true},
      {kMinChunkInput, 100000, 8, false, true},
      {kMinChunkInput + 17, 4096, 2, true, false},
      {kMinChunkInput + 20000, 1 << 20, 3, true, false},
      {kMinChunkInput + 3, 13, 8, true, false},
      {kMinChunkInput + 9999, 70000, 2, true, true},
      {kMinChunkInput, 30000, 3, true, true},
      {kMinChunkInput + 500, 1 << 20, 8, true, true},
  };
  const std::string inputs[] = {edgeCases(false), edgeCases(true)};
  for (const Row& row : rows) {
    Options options;
    options.all = true;
    options.hex = row.hex;
    options.fixed_stride = row.fixed_stride;
    options.stride = 3;
    options.jobs = row.jobs;
    const std::string& input = inputs[row.fixed_stride ? 1 : 0];
    EXPECT_TRUE(bytesEqual(
        recordsModel(input, options),
        runRecords(options, input, row.piece, smallSizes(row.chunk))))
        << "jobs " << row.jobs << ", chunk " << row.chunk << ", pieces of "
        << row.piece << (row.fixed_stride ? ", -s" : "")
        << (row.hex ? ", -x" : "");
  }
}

TEST(Pipeline, EndsInputInANumberInWhiteSpaceOrAfterANumber) {
  const std::string body = edgeCases(false);
  Options options;
  options.all = true;
  options.jobs = 2;
  for (const std::string end : {"12", "12\n", "\n \n ", "-", "7 x"}) {
    const std::string input = body + end;
    EXPECT_TRUE(bytesEqual(recordsModel(input, options),
                           runRecords(options, input, 4096, smallSizes(0))))
        << "ending in " << end;
  }
}

TEST(Pipeline, CompletesTheRecordsBeforeAReadError) {
  std::string input;
  for (int i = 0; i < 20000; ++i) input += "3\nHELLO WORLD\n";
  const std::size_t fail_at = input.size() - 1000 - 5;  // inside a line
  Options options;
  options.all = true;
  options.jobs = 3;
  MemorySource source(input, 7000, fail_at, EIO);
  MemorySink sink;
  const RunReport errors =
      runFilter(options, source, sink, buffers, smallSizes(0));
  EXPECT_EQ(EIO, errors.read);
  EXPECT_EQ(0, errors.write);
  EXPECT_TRUE(bytesEqual(recordsModel(input.substr(0, fail_at), options),
                         sink.bytes()));
}

TEST(Pipeline, StopsReadingAfterAWriteError) {
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "1 AB\n";
  Options options;
  options.all = true;
  options.jobs = 2;
  MemorySource source(input, 4096);
  MemorySink sink(1000);
  const RunReport errors =
      runFilter(options, source, sink, buffers, smallSizes(0));
  EXPECT_EQ(0, errors.read);
  EXPECT_EQ(ENOSPC, errors.write);
  EXPECT_EQ(1000U, sink.bytes().size());
  // Reading stops within a few chunks of the failure.
  EXPECT_GT(source.rest().size(), input.size() - 200000);
}

// Records whose every newline follows a digit, so that no chunk finds
// where it begins from its own bytes, and one must walk the records of the
// chunk before.
std::string digitsAtEveryEnd(std::size_t count) {
  std::string input;
  for (std::size_t i = 0; i < count; ++i)
    input += std::to_string(i % 7) + "\nline " + std::to_string(i) + "\n";
  return input;
}

// Runs the records of file, whose bytes are input, on options.jobs threads
// that read it at offsets, and holds the output to one thread's: all of
// it, the file taken to its end.
void expectAsOneThread(const Options& options, const std::string& input,
                       MemoryFile& file, const PipelineSizes& sizes,
                       const std::string& name) {
  MemorySink sink;
  const RunReport report =
      runFilter(options, file, sink, buffers, sizes, &file);
  EXPECT_EQ(0, report.read) << name;
  EXPECT_EQ(options.jobs, report.jobs) << name;
  EXPECT_TRUE(bytesEqual(recordsModel(input, options), sink.bytes())) << name;
  EXPECT_EQ(input.size(), file.offset()) << name;
}

// From a regular file, each thread reads its own chunks at their offsets,
// and the output is what one thread writes; the file is taken to its end.
TEST(PipelineOfAFile, WritesWhatOneThreadWrites) {
  struct Row {
    const char* name;
    std::string input;
    std::size_t chunk;
    int jobs;
    bool fixed_stride;
    bool hex;
  };
  const Row rows[] = {
      {"edge cases", edgeCases(false), kMinChunkInput, 2, false, false},
      {"edge cases, -j 3, hex", edgeCases(false), kMinChunkInput + 4099, 3,
       false, true},
      {"edge cases, -j 8", edgeCases(false), kMinChunkInput + 29000, 8, false,
       false},
      {"edge cases, -s", edgeCases(true), kMinChunkInput + 17, 2, true, false},
      {"edge cases, -s, -j 8, hex", edgeCases(true), kMinChunkInput + 500, 8,
       true, true},
      {"digits at every end", digitsAtEveryEnd(20000), kMinChunkInput, 4, false,
       false},
      {"digits at every end, -s", digitsAtEveryEnd(20000), kMinChunkInput, 3,
       true, false},
      {"one chunk", "3\nHELLO WORLD\n", kMinChunkInput, 4, false, false},
  };
  for (const Row& row : rows) {
    Options options = records();
    options.hex = row.hex;
    options.fixed_stride = row.fixed_stride;
    options.stride = 3;
    options.jobs = row.jobs;
    // As it is, and with every small read, those that look for where a
    // chunk begins, coming one byte short of all but one.
    for (const std::size_t one_byte_below :
         {std::size_t{0}, std::size_t{1024}}) {
      MemoryFile file(row.input, 0, std::string::npos, std::string::npos, 0,
                      one_byte_below);
      expectAsOneThread(
          options, row.input, file, smallSizes(row.chunk),
          std::string(row.name) + (one_byte_below != 0 ? ", short reads" : ""));
    }
  }
}

// A file read from where its reader stands, and one that grew or shrank
// since its size was taken, is read as one thread reads it, to its end.
TEST(PipelineOfAFile, ReadsFromItsOffsetToWhereItEnds) {
  const std::string input = edgeCases(false);
  const std::vector<bool> places = cutPlaces(input, false);
  std::size_t middle = input.size() / 2;
  while (!places[middle]) ++middle;
  struct Row {
    const char* name;
    std::size_t start;
    std::size_t size;  // as the file says it
  };
  const Row rows[] = {
      {"from the middle", middle, input.size()},
      {"grown", 0, input.size() / 3},
      {"shrunk", 0, input.size() * 2},
  };
  for (const Row& row : rows) {
    Options options = records();
    options.jobs = 3;
    MemoryFile file(input, row.start, row.size);
    MemorySink sink;
    const RunReport report = runFilter(options, file, sink, buffers,
                                       smallSizes(kMinChunkInput), &file);
    EXPECT_EQ(0, report.read) << row.name;
    EXPECT_TRUE(bytesEqual(recordsModel(input.substr(row.start), options),
                           sink.bytes()))
        << row.name;
    EXPECT_EQ(input.size(), file.offset()) << row.name;
  }
}

// Runs the records of file, whose bytes are input and whose byte at bad_at
// cannot be read, and holds the run to a cut at the last place before the
// failure, within `within` bytes of it, places being where records may be
// cut: the output one thread's up to it, the file left there.
void expectCutBefore(const Options& options, const std::string& input,
                     MemoryFile& file, std::size_t bad_at,
                     const std::vector<bool>& places, std::size_t within) {
  MemorySink sink;
  const RunReport report = runFilter(options, file, sink, buffers,
                                     smallSizes(kMinChunkInput), &file);
  const std::size_t cut = file.offset();
  EXPECT_EQ(EIO, report.read) << bad_at;
  EXPECT_TRUE(places[cut]) << "cut at " << cut << ", failed at " << bad_at;
  EXPECT_LE(cut, bad_at);
  std::size_t last = bad_at;
  while (!places[last]) --last;
  EXPECT_GE(cut + within, last) << "failed at " << bad_at;
  EXPECT_TRUE(
      bytesEqual(recordsModel(input.substr(0, cut), options), sink.bytes()))
      << "failed at " << bad_at;
}

// A failed read at an offset ends the input after the whole records before
// it, though the chunks after it read well: the output is one thread's for
// the input up to a place where records may be cut, and the file is left
// there, at the last such place before the failure (but where the cut is
// sought from the back, within a line of it).
TEST(PipelineOfAFile, EndsAfterTheRecordsBeforeAFailedRead) {
  // Lines of 2,000 bytes, whose chunks' output fits their output blocks;
  // the failed read held until the chunks after it are read, so that they
  // end with their output unwritten, to be thrown away.
  std::string long_lines;
  for (int i = 0; i < 600; ++i)
    long_lines += std::to_string(i % 9) + "\n" + std::string(2000, 'a') + "\n";
  struct Row {
    bool fixed_stride;
    std::string input;
    bool held;
    std::size_t within;  // of the last place, where the cut may fall short
  };
  const Row rows[] = {{false, digitsAtEveryEnd(30000), false, 0},
                      {true, edgeCases(true), false, kLineMax + 1},
                      {false, long_lines, true, 0}};
  for (const Row& row : rows) {
    const std::vector<bool> places = cutPlaces(row.input, row.fixed_stride);
    Options options = records();
    options.fixed_stride = row.fixed_stride;
    options.stride = 3;
    options.jobs = 4;
    for (const std::size_t bad_at :
         {std::size_t{0}, std::size_t{5}, row.input.size() / 7,
          row.input.size() / 2 + 3, row.input.size() - 2}) {
      // Held where threads read it, and chunks follow it.
      const bool held = row.held && bad_at >= sizeof buffers.input_block &&
                        bad_at + 4 * kMinChunkInput < row.input.size();
      MemoryFile file(row.input, 0, std::string::npos, bad_at,
                      held ? bad_at + 3 * kMinChunkInput : 0);
      expectCutBefore(options, row.input, file, bad_at, places, row.within);
    }
  }
}

// A regular file in memory whose reads at offsets a test steers, each
// steer acting once, on the first read that matches it: a read at `offset`
// of `size` bytes (any size where 0), once `skip` such reads have gone by.
// It fails the read with EIO, gives `bytes` of it at most, or cuts the file
// to `bytes` before it serves it, the read first held until a read at
// `wait_for` or beyond has given bytes (where it is not -1), so that the
// chunks after it are read before the file shrinks. Read in turn, as a
// ByteSource, it serves the file as it is.
class SteeredFile final : public ByteSource, public OffsetSource {
 public:
  enum class Act { kFail, kShorten, kCut };
  struct Steer {
    std::int64_t offset;
    std::size_t size;
    Act act;
    std::size_t bytes = 0;
    std::int64_t wait_for = -1;
    int skip = 0;
  };

  SteeredFile(std::string data, std::vector<Steer> steers)
      : data_(std::move(data)), steers_(std::move(steers)) {}

  ssize_t read(char* buffer, std::size_t size) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t count =
        std::min(size, data_.size() - std::min(pos_, data_.size()));
    std::memcpy(buffer, data_.data() + pos_, count);
    pos_ += count;
    return static_cast<ssize_t>(count);
  }

  bool unread(std::size_t count) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    pos_ -= count;
    return true;
  }

  ssize_t readAt(char* buffer, std::size_t size, std::int64_t offset) override {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t most = size;
    for (Steer& steer : steers_) {
      if (steer.offset != offset || (steer.size != 0 && steer.size != size))
        continue;
      if (steer.skip-- != 0) continue;
      steer.offset = -1;  // acted on
      if (steer.act == Act::kFail) {
        errno = EIO;
        return -1;
      }
      if (steer.act == Act::kShorten) most = steer.bytes;
      if (steer.act == Act::kCut) {
        changed_.wait(lock, [&] { return furthest_ >= steer.wait_for; });
        data_.resize(std::min(data_.size(), steer.bytes));
      }
    }
    const auto at = static_cast<std::size_t>(offset);
    const std::size_t count =
        at >= data_.size() ? 0 : std::min(most, data_.size() - at);
    std::memcpy(buffer, data_.data() + at, count);
    if (count > 0 && offset > furthest_) {
      furthest_ = offset;
      changed_.notify_all();
    }
    return static_cast<ssize_t>(count);
  }

  bool locate(std::int64_t& offset, std::int64_t& size) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    offset = static_cast<std::int64_t>(pos_);
    size = static_cast<std::int64_t>(data_.size());
    return true;
  }

  bool seekTo(std::int64_t offset) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    pos_ = static_cast<std::size_t>(offset);
    return true;
  }

  std::size_t offset() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pos_;
  }

  // Whether every steer has acted.
  bool steered() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::all_of(steers_.begin(), steers_.end(),
                       [](const Steer& steer) { return steer.offset == -1; });
  }

 private:
  std::string data_;
  std::vector<Steer> steers_;
  std::size_t pos_ = 0;
  std::int64_t furthest_ = -1;  // the furthest offset a read gave bytes at
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Records whose text lines end in a letter, so that each chunk finds where
// it begins from its own bytes, of the size of about count chunks.
std::string wordsOfChunks(std::size_t chunk, double count) {
  std::string input;
  for (std::size_t i = 0;
       input.size() <
       static_cast<std::size_t>(static_cast<double>(chunk) * count);
       ++i)
    input +=
        std::to_string(i % 9) + "\nWORDS " + std::string(i % 13, 'x') + "y\n";
  return input;
}

// The chunks of a pipeline of smallSizes(kMinChunkInput) over a file's
// bytes: each a buffer less a sixteenth, its first read the buffer less a
// cache line, from the byte before its nominal start.
struct ChunkPlan {
  ChunkPlan(const std::string& file_bytes, bool walked)
      : bytes(file_bytes), walks(walked), places(cutPlaces(bytes, false)) {}

  static std::int64_t nominal(std::size_t c) {
    return static_cast<std::int64_t>(c * kChunk);
  }
  static std::int64_t firstRead(std::size_t c) {
    return nominal(c) - (c == 0 ? 0 : 1);
  }
  std::size_t count() const { return (bytes.size() + kChunk - 1) / kChunk; }
  // Where chunk c begins: past its nominal start where its bytes find it,
  // at it or past it where the chunk before walks to it.
  std::size_t start(std::size_t c) const {
    if (c == 0) return 0;
    std::size_t at = static_cast<std::size_t>(nominal(c)) + (walks ? 0 : 1);
    while (!places[at]) ++at;
    return at;
  }
  // The last place to cut at or before offset.
  std::size_t before(std::size_t offset) const {
    while (!places[offset]) --offset;
    return offset;
  }

  static constexpr std::size_t kBuffer = kMinChunkInput;
  static constexpr std::size_t kChunk = kBuffer - kBuffer / 16;
  static constexpr std::size_t kFirstRead = kBuffer - 64;
  static constexpr std::size_t kSearch = 512;  // a search's first read past

  const std::string& bytes;
  const bool walks;
  const std::vector<bool> places;
};

// A run over a steered file: what its output's input ends at, the file
// left there, and the errno of its failed read.
struct SteeredRow {
  std::string name;
  const ChunkPlan* plan;
  std::vector<SteeredFile::Steer> steers;
  std::size_t end;
  int error;
};

// The rows of chunk c of records whose chunks find their starts themselves:
// the file cut short, its first read, its search for its start, its search
// for its end failed.
void addWordsRows(const ChunkPlan& plan, std::size_t c,
                  std::vector<SteeredRow>& rows) {
  using Act = SteeredFile::Act;
  const std::string in = "words, chunk " + std::to_string(c);
  const std::int64_t first = ChunkPlan::firstRead(c);
  const bool more = c + 1 < plan.count();
  const std::int64_t next_first = ChunkPlan::firstRead(c + 1);
  const auto cut =
      static_cast<std::size_t>(ChunkPlan::nominal(c)) + ChunkPlan::kChunk / 2;
  rows.push_back(
      {in + ": cut short while the next is read",
       &plan,
       {{first, ChunkPlan::kFirstRead, Act::kCut, cut, more ? next_first : -1}},
       std::min(cut, plan.bytes.size()),
       0});
  rows.push_back({in + ": its first read fails",
                  &plan,
                  {{first, ChunkPlan::kFirstRead, Act::kFail}},
                  plan.start(c),
                  EIO});
  // Its first read gives a byte, and the searches read on.
  if (c > 0) {
    rows.push_back({in + ": its search for its start fails",
                    &plan,
                    {{first, ChunkPlan::kFirstRead, Act::kShorten, 1},
                     {first, ChunkPlan::kSearch, Act::kFail}},
                    plan.start(c),
                    EIO});
  }
  if (more) {
    rows.push_back({in + ": its search for its end fails",
                    &plan,
                    {{first, ChunkPlan::kFirstRead, Act::kShorten, 1},
                     {next_first, ChunkPlan::kSearch, Act::kFail}},
                    plan.before(static_cast<std::size_t>(next_first)),
                    EIO});
  }
}

// The rows of chunk c, not the last, of records whose chunks are found by a
// walk of the chunk before: the walk failed; the read of its records again,
// which the walk's reads took the buffer of, failed or cut short.
void addDigitsRows(const ChunkPlan& plan, std::size_t c,
                   std::vector<SteeredRow>& rows) {
  using Act = SteeredFile::Act;
  const std::string in = "digits, chunk " + std::to_string(c);
  const auto from = static_cast<std::int64_t>(plan.start(c));
  // The read of its records again takes them whole: a size that neither the
  // walk's reads, of a buffer, nor a first read, which for chunk 0 is at
  // the same offset, has.
  const std::size_t length = plan.start(c + 1) - plan.start(c);
  const std::size_t half = length / 2 + 1;
  rows.push_back({in + ": the walk to its end fails",
                  &plan,
                  {{from, ChunkPlan::kBuffer, Act::kFail}},
                  plan.start(c),
                  EIO});
  rows.push_back({in + ": the read of its records fails",
                  &plan,
                  {{from, length, Act::kShorten, half},
                   {from + static_cast<std::int64_t>(half), 0, Act::kFail}},
                  plan.before(plan.start(c) + half),
                  EIO});
  rows.push_back({in + ": cut short as its records are read again",
                  &plan,
                  {{from, length, Act::kCut, plan.start(c) + half,
                    ChunkPlan::firstRead(c + 1)}},
                  plan.start(c) + half,
                  0});
}

// Records whose text lines end in a digit, but for one in 40 that ends in
// a letter, of the size of about count chunks: a chunk finds where it
// begins from its own bytes, past the ends of records that a walk would
// stop at.
std::string digitsBetweenWords(std::size_t chunk, double count) {
  std::string input;
  for (std::size_t i = 0;
       input.size() <
       static_cast<std::size_t>(static_cast<double>(chunk) * count);
       ++i)
    input += std::to_string(i % 9) + "\nline " + std::to_string(i) +
             (i % 40 == 39 ? "y\n" : "\n");
  return input;
}

// The row of chunk c, not the last, of digitsBetweenWords: the file cut
// short, once the next chunk has found where it begins, just before the
// newline that its start follows, so that the chunk's own bytes no longer
// show that start.
void addSparseRow(const ChunkPlan& plan, std::size_t c,
                  std::vector<SteeredRow>& rows) {
  using Act = SteeredFile::Act;
  const std::int64_t next_first = ChunkPlan::firstRead(c + 1);
  const std::size_t cut =
      plan.bytes.find("y\n", static_cast<std::size_t>(next_first)) + 1;
  rows.push_back({"digits between words, chunk " + std::to_string(c) +
                      ": cut short before where the next begins",
                  &plan,
                  {{ChunkPlan::firstRead(c), ChunkPlan::kFirstRead, Act::kCut,
                    cut, next_first}},
                  cut,
                  0});
}

// Runs a row on jobs threads and holds it to one reader: every steer acted,
// the output that of the records to its end, the file left there.
void expectAsOneReader(const SteeredRow& row, int jobs) {
  Options options = records();
  options.jobs = jobs;
  SteeredFile file(row.plan->bytes, row.steers);
  MemorySink sink;
  const RunReport report = runFilter(options, file, sink, buffers,
                                     smallSizes(ChunkPlan::kBuffer), &file);
  const std::string name = row.name + ", -j " + std::to_string(jobs);
  EXPECT_TRUE(file.steered()) << name;
  EXPECT_EQ(row.error, report.read) << name;
  EXPECT_EQ(row.end, file.offset()) << name;
  EXPECT_TRUE(bytesEqual(
      recordsModel(row.plan->bytes.substr(0, row.end), options), sink.bytes()))
      << name;
}

// A file that shrinks while it is read, or whose reads fail once, each of
// its chunk's reads in turn, gives what one reader in turn gives: the
// records of the file to where the first chunk that met its end found it,
// or to the place to cut before the failed read (where the read was a
// chunk's first or its search for where it begins, the place where that
// chunk begins); and the file is left there.
TEST(PipelineOfAFile, EndsWhereTheFileEndsOrAReadFailsAsOneReader) {
  const std::string words = wordsOfChunks(ChunkPlan::kChunk, 5.5);
  const std::string digits = digitsAtEveryEnd(3000);
  const ChunkPlan by_bytes(words, false);
  const ChunkPlan by_walks(digits, true);
  const std::string sparse = digitsBetweenWords(ChunkPlan::kChunk, 5.5);
  const ChunkPlan by_sparse_places(sparse, false);
  std::vector<SteeredRow> rows;
  for (std::size_t c = 0; c < by_bytes.count(); ++c)
    addWordsRows(by_bytes, c, rows);
  for (std::size_t c = 0; c + 1 < by_walks.count(); ++c)
    addDigitsRows(by_walks, c, rows);
  for (std::size_t c = 0; c + 1 < by_sparse_places.count(); ++c)
    addSparseRow(by_sparse_places, c, rows);
  for (const SteeredRow& row : rows) {
    for (const int jobs : {2, 3, 15}) expectAsOneReader(row, jobs);
  }
}

// After a failed write, the file is left at the end of the records whose
// output was written whole, on any number of jobs: here the third chunk's
// output, written whole from its block, fails.
TEST(PipelineOfAFile, IsLeftAfterTheRecordsWrittenWhenAWriteFails) {
  PipelineSizes sizes = smallSizes(kMinChunkInput);
  sizes.output = std::size_t{1} << 18;
  const std::size_t chunk = sizes.input - sizes.input / 16;
  const std::string input = wordsOfChunks(chunk, 5.5);
  const std::vector<bool> places = cutPlaces(input, false);
  std::size_t second = 2 * chunk + 1;  // where the third chunk begins
  while (!places[second]) ++second;
  Options options = records();
  const std::string written = recordsModel(input.substr(0, second), options);
  for (const int jobs : {2, 3, 15}) {
    options.jobs = jobs;
    SteeredFile file(input, {});
    MemorySink sink(written.size() + 50);
    const RunReport report =
        runFilter(options, file, sink, buffers, sizes, &file);
    EXPECT_EQ(ENOSPC, report.write) << jobs;
    EXPECT_EQ(second, file.offset()) << jobs;
    EXPECT_EQ(written, sink.bytes().substr(0, written.size())) << jobs;
  }
}

// length bytes of the letters a to h in turn.
std::string letters(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i)
    text += static_cast<char>('a' + i % 8);
  return text;
}

// Records of lines from 1 to 300 bytes, some with spaces, count of them;
// the first line `first` bytes long.
std::string variedRecords(std::size_t count, std::size_t first) {
  std::string input = "7\n" + letters(first) + "\n";
  std::mt19937 random(49);  // NOLINT(cert-msc32-c,cert-msc51-cpp): repeatable
  for (std::size_t i = 1; i < count; ++i) {
    std::string line = letters(1 + random() % 300);
    if (i % 3 == 0) line[line.size() / 2] = ' ';
    input += std::to_string(random() % 200) + "\n" + line + "\n";
  }
  return input;
}

// The records of input, and how much output they give up to each one's end.
struct WrittenRecords {
  std::string model;                // the output of them all
  std::vector<std::size_t> ends;    // where each ends, from 0 for none
  std::vector<std::size_t> output;  // the output's size up to each end
};

WrittenRecords writtenRecords(const std::string& input,
                              const Options& options) {
  WrittenRecords records{
      recordsModel(input, options), recordStarts(input, false), {0}};
  for (std::size_t i = 0; i + 1 < records.ends.size(); ++i) {
    const std::size_t size = records.ends[i + 1] - records.ends[i];
    records.output.push_back(
        records.output.back() +
        recordsModel(input.substr(records.ends[i], size), options).size());
  }
  return records;
}

// Runs input's records on jobs threads into a sink that takes capacity
// bytes, at most piece a write, and holds the run to one that stops at the
// write that failed: the output one thread's, the file left at the end of
// the last record whose output is whole within what was written.
void expectLeftAfterWrittenWhole(const std::string& input,
                                 const WrittenRecords& written, int jobs,
                                 std::size_t capacity, std::size_t piece,
                                 const std::string& where) {
  Options options = records();
  options.jobs = jobs;
  MemoryFile file(input);
  MemorySink sink(capacity, piece);
  const RunReport report = runFilter(options, file, sink, buffers, {}, &file);
  EXPECT_EQ(ENOSPC, report.write) << where;
  EXPECT_TRUE(bytesEqual(written.model.substr(0, capacity), sink.bytes()))
      << where;
  const auto end =
      std::find(written.ends.begin(), written.ends.end(), file.offset());
  if (end == written.ends.end()) {
    ADD_FAILURE() << where << ": left at " << file.offset();
    return;
  }
  const auto record = static_cast<std::size_t>(end - written.ends.begin());
  EXPECT_LE(written.output[record], capacity) << where;
  EXPECT_LT(capacity, written.output[record + 1]) << where;
}

// After a failed write, the input is left at the end of the last record
// whose output was written whole, whatever the jobs and however the
// records are read (one thread, one reader for the threads, each thread at
// offsets, a chunk's output written in pieces), the write failing at once,
// in a block or part-way through one: the output is one thread's, and the
// bytes of it past that record are less than the next record's output.
TEST(PipelineOfAFile, LeavesTheInputAfterTheRecordsWrittenWhole) {
  struct Shape {
    const char* name;
    std::string input;
  };
  // Records that swell later, whose chunks' output outgrows its block and
  // is written before the chunk is done.
  std::string swelling = variedRecords(1500, 40);
  while (swelling.size() < (std::size_t{1} << 20)) swelling += "1\na\n";
  // A line of 20 KB first: the first read shows no place to cut in it, and
  // one thread reads for all.
  const Shape shapes[] = {{"at offsets", variedRecords(14000, 40)},
                          {"one reader", variedRecords(14000, 20000)},
                          {"swelling", swelling}};
  for (const Shape& shape : shapes) {
    const WrittenRecords written = writtenRecords(shape.input, records());
    ASSERT_EQ(written.model.size(), written.output.back());
    const std::size_t all = written.model.size();
    const std::size_t at_300 = written.output[300];
    struct Row {
      std::size_t capacity;  // the bytes the sink takes
      std::size_t piece;     // at most, a write
    };
    const Row rows[] = {
        {0, SIZE_MAX},      {1, SIZE_MAX},      {5000, SIZE_MAX},
        {at_300, SIZE_MAX}, {at_300 + 1, 1000}, {700001, SIZE_MAX},
        {700001, 4096},     {all / 2, 100000},  {all - 7, SIZE_MAX}};
    for (const int jobs : {1, 2, 3, 15}) {
      for (const Row& row : rows)
        expectLeftAfterWrittenWhole(
            shape.input, written, jobs, row.capacity, row.piece,
            std::string(shape.name) + ", -j " + std::to_string(jobs) + ", " +
                std::to_string(row.capacity) + " bytes");
    }
  }
}

// Runs input's records on options.jobs threads: the output one thread's,
// the file read to its end.
void expectAsOneThreadOnJobs(const Options& options, const std::string& input,
                             const std::string& where) {
  MemoryFile file(input);
  MemorySink sink;
  const RunReport report = runFilter(options, file, sink, buffers, {}, &file);
  EXPECT_EQ(options.jobs, report.jobs) << where;
  EXPECT_TRUE(bytesEqual(recordsModel(input, options), sink.bytes())) << where;
  EXPECT_EQ(input.size(), file.offset()) << where;
}

// Runs input's records failing the first read of each chunk that begins
// in the 20 KB from offset `from` on, a read of first_read bytes: the first
// of them ends the input where it begins, at the line after its nominal
// start, the output one thread's up to there.
void expectEndAtAChunkAfter(const Options& options, const std::string& input,
                            std::size_t from, std::size_t first_read,
                            const std::string& where) {
  constexpr std::size_t kWindow = 20000;
  std::vector<SteeredFile::Steer> steers;
  for (std::size_t at = from; at < from + kWindow; ++at)
    steers.push_back(
        {static_cast<std::int64_t>(at), first_read, SteeredFile::Act::kFail});
  SteeredFile file(input, steers);
  MemorySink sink;
  const RunReport report = runFilter(options, file, sink, buffers, {}, &file);
  const std::size_t left = file.offset();
  EXPECT_EQ(EIO, report.read) << where;
  EXPECT_LT(from, left) << where;
  EXPECT_GE(from + kWindow + 9, left) << where;
  EXPECT_EQ('\n', input[left - 1]) << where;
  EXPECT_TRUE(
      bytesEqual(recordsModel(input.substr(0, left), options), sink.bytes()))
      << where;
}

// At the default sizes, lines of 8 bytes make chunks of some 16 KB, as much
// input as fills three quarters of an output block, so that a chunk's first
// read of 64 KB holds the whole of the next chunk's span and more. A line of
// 30 KB or more after them, with a fixed stride, shows no newline across
// several chunks' spans and is cut only after each kLineMax bytes: each
// chunk finds where its records begin, in its own bytes or in the bytes of
// the one before, as one reader would have read them, wherever the line
// starts among the chunks' starts. And the chunks after the line are read
// by their own jobs: where the first read of one of them fails, the input
// ends where that chunk begins.
TEST(PipelineOfAFile, ReadsALongLineAfterShortOnesAtTheDefaultSizes) {
  std::string short_lines;
  while (short_lines.size() < (std::size_t{160} << 10))
    short_lines += "abcdefgh\n";
  Options options = records();
  options.fixed_stride = true;
  options.stride = 5;
  options.jobs = 4;
  // A chunk's first read: an input buffer less a cache line.
  const std::size_t first_read = PipelineSizes{}.input - 64;
  for (const std::size_t line : {30000U, 47000U, 70001U}) {
    for (std::size_t shift = 0; shift < 18; ++shift) {
      // The line begins 2,000 bytes further on at each shift, across the
      // span of some two chunks.
      const std::string head = short_lines +
                               short_lines.substr(0, shift * 2000 / 9 * 9) +
                               letters(line) + "\n";
      const std::string input = head + short_lines;
      const std::string where = "a line of " + std::to_string(line) + " at " +
                                std::to_string(shift * 2000);
      expectAsOneThreadOnJobs(options, input, where);
      expectEndAtAChunkAfter(options, input, head.size(), first_read, where);
    }
  }
}

// At the default sizes, lines of 3,999 bytes make chunks of the whole
// 64 KB, with little room past each, so that where a long line follows
// them, a chunk's search for where the next begins reads on past its first
// read, in reads that grow to the most its room holds: each chunk finds
// where its records begin as one reader would have read them, wherever
// the line starts among the chunks' starts.
TEST(PipelineOfAFile, SearchesFarPastItsFirstReadAfterLongLines) {
  std::string lines;
  while (lines.size() < (std::size_t{160} << 10)) lines += letters(3999) + "\n";
  Options options = records();
  options.fixed_stride = true;
  options.stride = 5;
  options.jobs = 4;
  for (const std::size_t line : {30000U, 400000U}) {
    for (std::size_t shift = 0; shift < 16; ++shift) {
      // The line begins 4,000 bytes further on at each shift, across the
      // span of a chunk.
      std::string input = lines;
      input += lines.substr(0, shift * 4000);
      input += letters(line) + "\n";
      input += lines;
      expectAsOneThreadOnJobs(options, input,
                              "a line of " + std::to_string(line) + " at " +
                                  std::to_string(shift * 4000));
    }
  }
}

}  // namespace
}  // namespace stridecipher
