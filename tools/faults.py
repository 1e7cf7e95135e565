"""The faults that tools/plant_faults.py plants, one at a time.

Each is a mistake a developer could plausibly make: an off-by-one, a
dropped check, a swapped order, a missing release, a stale assumption. find
must occur exactly once in file; when a change to the code makes a fault
"not applied", rewrite the fault for the new code in the same change.
"""

from collections import namedtuple

Fault = namedtuple("Fault", "id area file find replace suite what")

CORE = "ctest Api|Records|Input|Output|Kernels|Pipeline|Stridecipher|FuzzCorpus"
PYTHON = "ctest Python"
SHELLS = "ctest Completion"

FAULTS = [
    # The C API and its stream.
    Fault("api1", "C API", "lib/api.cc",
          "(in == nullptr && in_size > 0) || (out == nullptr && out_size > 0))\n"
          "    return STRIDECIPHER_ERROR_ARGUMENT;\n  *in_used = 0;",
          "(in == nullptr && in_size > 0))\n"
          "    return STRIDECIPHER_ERROR_ARGUMENT;\n  *in_used = 0;",
          CORE, "a feed with no output buffer but room is not refused"),
    Fault("api2", "C API", "lib/api.cc",
          "const bool final = call.last && *call.in_used == call.in_size;",
          "const bool final = call.last;",
          CORE, "the carry is taken as final before the last input is in it"),
    Fault("api3", "C API", "lib/api.cc",
          "stream.whole = whole - used;",
          "stream.whole = whole;",
          CORE, "the whole input known is not lessened by what was taken"),
    Fault("api4", "C API", "lib/records.h",
          "constexpr std::size_t kMinChunkInput = kTextCapacity + 16;",
          "constexpr std::size_t kMinChunkInput = kTextCapacity + 11;",
          CORE, "the carry has no room for a sign, eleven digits and a line"),
    Fault("api5", "C API", "lib/api.cc",
          "length = std::min(length, kTextCapacity - 1);",
          "length = std::min(length, kTextCapacity);",
          CORE, "one record takes 10,001 bytes of its line"),
    Fault("api6", "C API", "lib/api.cc",
          "last != 0 ? counter.ended() : counter.complete();",
          "last != 0 ? counter.complete() : counter.ended();",
          CORE, "the stream's size to come counts ended input as going on"),
    Fault("api7", "C API", "lib/api.cc",
          "  if (stream == nullptr || (in == nullptr && in_size > 0))\n"
          "    return STRIDECIPHER_ERROR_ARGUMENT;\n  if (stream->ended",
          "  if (stream == nullptr)\n"
          "    return STRIDECIPHER_ERROR_ARGUMENT;\n  if (stream->ended",
          CORE, "the stream's size to come reads a null input"),
    # The output's size, counted.
    Fault("cnt1", "output size", "lib/output_counter.cc",
          "      if (bytes[at] == '\\n') ++at;\n      endRecord();",
          "      endRecord();",
          CORE, "the newline after a line's 10,000 bytes starts a record"),
    Fault("cnt2", "output size", "lib/output_counter.cc",
          "    spaces -= countSpaces(bytes + end, done - end);\n",
          "",
          CORE, "the bulk count keeps the spaces of a line it hands back"),
    # Records.
    Fault("rec1", "records", "lib/records.cc",
          "!(isDigit(bytes[end - 1]) || isSign(bytes[end - 1])))",
          "!isDigit(bytes[end - 1]))",
          CORE, "a newline after a bare sign is taken for a record's end"),
    Fault("rec2", "records", "lib/records.cc",
          "const std::size_t start = isSign(bytes[0]) ? 1 : 0;",
          "const std::size_t start = 0;",
          CORE, "a long number's sign stops its shortening"),
    Fault("rec3", "records", "lib/records.cc",
          "return limit == kLineLimit + 1 ? at + kLineLimit : 0;",
          "return limit == kLineLimit + 1 ? at + kLineLimit + 1 : 0;",
          CORE, "a long line's record is taken to end a byte later"),
    # The pipeline of -j.
    Fault("par1", "pipeline", "cli/parallel.cc",
          "std::memcpy(next->input, slot->input + end, fill - end);",
          "std::memcpy(next->input, slot->input, fill - end);",
          CORE, "a chunk's unfinished record is copied from its start"),
    Fault("par2", "pipeline", "cli/parallel.cc",
          "    if (!source.ready()) {",
          "    if (false) {",
          CORE, "answers wait for a read that waits"),
    Fault("par3", "pipeline", "cli/parallel.cc",
          "      if (failed()) break;\n",
          "",
          CORE, "a write that failed in the drain waits for quiet input"),
    # The kernels.
    Fault("ker1", "kernels", "lib/kernels/avx2.cc",
          "valid = (std::uint32_t{1} << (size - i)) - 1;",
          "valid = (std::uint32_t{1} << (size - i - 1)) - 1;",
          CORE, "the AVX2 compaction drops the last byte of a short end"),
    Fault("ker2", "kernels", "lib/kernels/ssse3.cc",
          "valid = (1U << (size - i)) - 1;",
          "valid = (1U << (size - i)) - 2;",
          CORE, "the SSSE3 compaction drops the first byte of a short end"),
    Fault("ker3", "kernels", "lib/kernels/portable.cc",
          "head[pos] = index < length ? text[index] : '\\0';",
          "head[pos] = text[index];",
          CORE, "the portable gather takes the byte past the text"),
    Fault("ker4", "kernels", "lib/kernels.cc",
          "return passes < limit ? std::min(passes, limit - passes) : 0;",
          "return passes < limit ? std::min(passes, limit - passes + 1) : 0;",
          CORE, "one pass too many runs as a short one"),
    Fault("ker5", "kernels", "lib/kernels/avx512.cc",
          "map.written[half] & _bzhi_u64(all, length > at ? length - at : 0);",
          "_bzhi_u64(all, length > at ? length - at : 0);",
          CORE, "the AVX-512 gather writes positions no pass writes"),
    Fault("ker6", "kernels", "lib/kernels.cc",
          "taken[stride] = static_cast<std::uint8_t>(length);",
          "taken[stride] = static_cast<std::uint8_t>(length - 1);",
          CORE, "unwritten positions point at the text's last byte"),
    # Exact consumption, and the parsers of numbers.
    Fault("exa1", "exact input", "cli/fd_stream.cc",
          "lseek(fd_, -static_cast<off_t>(count), SEEK_CUR)",
          "lseek(fd_, -static_cast<off_t>(count) + 1, SEEK_CUR)",
          CORE, "a file's offset goes back a byte short"),
    Fault("exa2", "exact input", "cli/fd_stream.cc",
          "const std::size_t used = looked_ > count ? looked_ - count : 0;",
          "const std::size_t used = looked_;",
          CORE, "a pipe's unread bytes are consumed too"),
    Fault("exa3", "exact input", "cli/fd_stream.cc",
          "      return consume(used, buffer_, size_);",
          "      (void)consume(used, buffer_, size_);\n      return true;",
          CORE, "a record left in the pipe after all is not reported"),
    Fault("exa4", "exact input", "lib/input.h",
          "return error_ != 0 && !got_bytes_;",
          "return error_ != 0 && end_ == block_;",
          CORE, "a file operand whose later read fails loses its record"),
    # Failures of system calls.
    Fault("sys1", "system calls", "cli/main.cc",
          "  while (fd < 0 && errno == EINTR);",
          "  while (false);",
          CORE, "an interrupted open fails the file"),
    Fault("sys2", "system calls", "cli/main.cc",
          "errno == EBADF || errno == EINTR)",
          "errno != 0)",
          CORE, "a write error that close reports is taken for none"),
    Fault("num1", "numbers", "lib/input.h",
          "    if (isDigit(*at)) return readIntSlowly();\n",
          "",
          CORE, "a stride of eleven digits or more is read as ten"),
    Fault("num2", "numbers", "cli/options.cc",
          "  if (*text == '\\0') return rule.invalid;\n",
          "",
          CORE, "-s with a sign alone, or nothing, is taken for 0"),
    Fault("num3", "numbers", "cli/options.cc",
          "constexpr NumberRule kJobsRule{1, kMaxJobs,",
          "constexpr NumberRule kJobsRule{1, kMaxJobs + 1,",
          CORE, "-j takes 257 jobs"),
    # The Python module.
    Fault("py1", "Python", "python/stridecipher_module.cc",
          "        return withoutGil([&]() noexcept {\n"
          "          return stridecipher_output_size(in.data(), in.size(), "
          "flags);\n        });",
          "        return stridecipher_output_size(in.data(), in.size(), "
          "flags);",
          PYTHON, "output_size holds the GIL while it counts"),
    Fault("py2", "Python", "python/stridecipher_module.cc",
          "    const int status = withoutGil([&]() noexcept {\n"
          "      return stridecipher_stream_feed(stream_.get(), data, size, "
          "&in_used,\n"
          "                                      room.data(), room.size(), "
          "&out_used,\n"
          "                                      last ? 1 : 0);\n    });",
          "    const int status = stridecipher_stream_feed(\n"
          "        stream_.get(), data, size, &in_used, room.data(), "
          "room.size(),\n        &out_used, last ? 1 : 0);",
          PYTHON, "feed_into holds the GIL while it enciphers"),
    Fault("py3", "Python", "python/stridecipher_module.cc",
          "if (overflow != 0 || value < INT32_MIN || value > INT32_MAX)",
          "if (value < INT32_MIN || value > INT32_MAX)",
          PYTHON, "a stride past 64 bits passes as -1"),
    Fault("py4", "Python", "python/stridecipher_module.cc",
          "    withoutGil([&lock]() noexcept {\n      lock.lock();\n"
          "      return true;\n    });",
          "    lock.lock();",
          PYTHON, "an Encipherer's lock is awaited with the GIL held"),
    Fault("py5", "Python", "python/stridecipher_module.cc",
          "    if (input && input_ended_) throw",
          "    if (false) throw",
          PYTHON, "input after finish_into has begun is taken"),
    Fault("py6", "Python", "python/stridecipher_module.cc",
          "  py::module_::import(\"atexit\").attr(\"register\")(\n"
          "      py::cpp_function(&closeReleasedCalls));\n",
          "",
          PYTHON, "a call comes back into an interpreter that finalizes"),
    Fault("py7", "Python", "python/stridecipher_module.cc",
          "    if (calls.exiting && std::this_thread::get_id() != "
          "calls.exit_thread) {",
          "    if (false) {",
          PYTHON, "a daemon thread's call takes the GIL back at exit"),
    Fault("py8", "Python", "python/stridecipher_module.cc",
          "void forgetReleasedCalls() { released_calls = new ReleasedCalls; }",
          "void forgetReleasedCalls() {}",
          PYTHON, "a fork's child counts its parent's calls"),
    # The completions.
    Fault("sh1", "completions", "completions/stridecipher.bash",
          "    -j | --jobs | -s | --stride)",
          "    -s | --stride)",
          SHELLS, "bash offers files after -j"),
    Fault("sh2", "completions", "completions/stridecipher.bash",
          "      if $split; then",
          "      if true; then",
          SHELLS, "bash offers the modes after --color and a space"),
    Fault("sh3", "completions", "completions/_stridecipher",
          "(auto always never)",
          "(auto always)",
          SHELLS, "zsh leaves never out of --color's modes"),
    Fault("sh4", "completions", "completions/stridecipher.fish",
          "-s s -l stride -x",
          "-s s -l stride -r",
          SHELLS, "fish offers files after -s"),
    # The cluster script's commit protocol.
    Fault("dk1", "cluster", "cluster/dask_encipher.py",
          "            if entry.startswith(PREFIX):",
          "            if entry.startswith(PREFIX + 'none.'):",
          "cluster interrupted|leftovers",
          "an earlier run's leftovers are not cleared"),
    Fault("dk2", "cluster", "cluster/dask_encipher.py",
          "    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | "
          "os.O_CLOEXEC,\n                 0o666)",
          "    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | "
          "os.O_CLOEXEC,\n                 0o644)",
          "cluster modes", "outputs made 0644 less the umask"),
    Fault("dk3", "cluster", "cluster/dask_encipher.py",
          "            client.gather(file_writes)\n"
          "            os.replace(target, os.path.join(out_dir, "
          "os.path.basename(path)))",
          "            os.replace(target, os.path.join(out_dir, "
          "os.path.basename(path)))\n            client.gather(file_writes)",
          "cluster writes|interrupted|fails|order",
          "a file is renamed before its blocks are written"),
    Fault("dk4", "cluster", "cluster/dask_encipher.py",
          "        for target in temporaries:\n"
          "            remove_quietly(target)",
          "        pass",
          "cluster fails|interrupted|stage",
          "a failed run leaves its temporary files"),
    Fault("dk5", "cluster", "cluster/dask_encipher.py",
          "        client, cluster = connect(args.scheduler, threads)\n"
          "        make_out_dir(args.out)",
          "        make_out_dir(args.out)\n"
          "        client, cluster = connect(args.scheduler, threads)",
          "cluster scheduler", "--out is made before the cluster answers"),
    Fault("dk6", "cluster", "cluster/dask_encipher.py",
          "    return max(value, MIN_BLOCKSIZE)",
          "    return value",
          "cluster bounds", "a block of a byte is taken as it is"),
    Fault("dk7", "cluster", "cluster/dask_encipher.py",
          "                return offset + newline + 1",
          "                return offset + newline",
          "cluster writes|twice", "blocks are cut before the newline"),
]
