// The stream fuzz bodies in every build: both corpora replayed (kept inputs name what
// they once broke) and a short run of random inputs, so the differential and the
// parse contract are checked even where libFuzzer is not built.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/stream_fuzz.h"

namespace {

const std::string kFuzzDir = std::string(KX_SOURCE_DIR) + "/fuzz/";

std::vector<std::vector<uint8_t>> Corpus(const std::string& name) {
  std::vector<std::vector<uint8_t>> files;
  DIR* dir = ::opendir((kFuzzDir + name).c_str());
  EXPECT_NE(dir, nullptr) << kFuzzDir + name << ": " << std::strerror(errno);
  if (dir) {
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (!e) {
        EXPECT_EQ(errno, 0) << "reading " << kFuzzDir + name << ": " << std::strerror(errno);
        break;
      }
      if (e->d_name[0] == '.') continue;
      std::ifstream in(kFuzzDir + name + "/" + e->d_name, std::ios::binary);
      files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ::closedir(dir);
  }
  return files;
}

TEST(StreamFuzzCorpus, SyncAndParseCorporaRunClean) {
  auto sync = Corpus("corpus-stream-sync");
  auto parse = Corpus("corpus-stream-parse");
  ASSERT_FALSE(sync.empty());
  ASSERT_FALSE(parse.empty());
  for (const auto& f : sync) EXPECT_EQ(streamfuzz::SyncDifferential(f.data(), f.size()), 0);
  for (const auto& f : parse) EXPECT_EQ(streamfuzz::ParseAnything(f.data(), f.size()), 0);
}

TEST(StreamFuzzCorpus, MutatedSeedsRunClean) {
  // A poor man's fuzz run: seeds with random bytes flipped, inserted and cut.
  auto parse = Corpus("corpus-stream-parse");
  ASSERT_FALSE(parse.empty());
  std::mt19937 rng(1);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> b = parse[rng() % parse.size()];
    for (int m = 0; m < 6 && !b.empty(); ++m) {
      size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = static_cast<uint8_t>(rng()); break;
        case 1: b.insert(b.begin() + at, static_cast<uint8_t>(rng() % 2 ? 0xFF : 0x00)); break;
        default: if (b.size() > 8) b.erase(b.begin() + at); break;
      }
    }
    streamfuzz::ParseAnything(b.data(), b.size());
    streamfuzz::SyncDifferential(b.data(), b.size());
  }
}

}  // namespace
