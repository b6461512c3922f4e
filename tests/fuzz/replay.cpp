// SPDX-License-Identifier: Apache-2.0
// Runs a fuzz target's entry point, without libFuzzer, on every file in the
// directories named: the fuzzers' corpora as ordinary tests.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// The inputs of a corpus directory, in name order; false when it cannot be
// read whole.
bool listInputs(const std::string &dir, std::vector<std::string> *files) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return false;
  errno = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.')
      files->push_back(dir + "/" + e->d_name);
    errno = 0;
  }
  bool ok = errno == 0;
  closedir(d);
  std::sort(files->begin(), files->end());
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS-DIR...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> files;
    if (!listInputs(argv[i], &files) || files.empty()) {
      // An empty corpus would make the test pass on nothing.
      std::fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[i]);
      return 1;
    }
    for (const std::string &file : files) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
        return 1;
      }
      std::vector<char> read((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      // Exactly the file's bytes, so that a read past them shows under ASan.
      std::vector<uint8_t> data(read.begin(), read.end());
      std::printf("%s\n", file.c_str());
      std::fflush(stdout);
      LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::printf("%zu inputs from %s\n", files.size(), argv[i]);
  }
  return 0;
}
