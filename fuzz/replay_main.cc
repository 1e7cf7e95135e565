// Runs the fuzz target on files and on the files in directories, without
// libFuzzer, so that any compiler's build can replay a corpus.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size);

namespace {

// Replays path, or every file below it; false if one could not be read.
bool replay(const std::string& path, int& count) {
  if (DIR* dir = opendir(path.c_str())) {
    std::vector<std::string> children;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.')
        children.emplace_back(path).append("/").append(entry->d_name);
    }
    closedir(dir);
    bool ok = true;
    for (const std::string& child : children) ok = replay(child, count) && ok;
    return ok;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    (void)std::fprintf(stderr, "stridecipher_fuzz_replay: cannot read %s\n",
                       path.c_str());
    return false;
  }
  const std::string bytes{std::istreambuf_iterator<char>(file),
                          std::istreambuf_iterator<char>()};
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                         bytes.size());
  ++count;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = replay(argv[i], count) && ok;
  std::printf("replayed %d inputs\n", count);
  return ok && count > 0 ? 0 : 1;
}
