/*
 * Checks how path_extension reads a file extension from the last path component only, ignoring "."
 * components and trailing slashes. save_vectorizer accepts only .zarc and .json, load_vectorizer
 * also .bin, and both refuse other extensions with InvalidArgument; a refused save creates no
 * file. Both writable formats are also round-tripped through a real file and compared with the
 * original.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "vectorizer/persistence.h"

namespace vornik::pre_processor {
namespace {

// The extension is what follows the last dot of the last real component; a single leading dot
// marks a hidden name, not an extension, so ".zarc" has none but "..zarc" has "zarc", and ".."
// yields none.
TEST(PathExtension, LastComponentRules) {
  const struct {
    const char* path;
    std::optional<std::string_view> extension;
  } cases[] = {
      {"model.zarc", "zarc"},
      {"model.tar.zarc", "zarc"},
      {"..zarc", "zarc"},
      {"model.", ""},
      {".zarc", std::nullopt},
      {"model", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"..", std::nullopt},
      {"dir/..", std::nullopt},
      {"dir.json/..", std::nullopt},
      {"dir/.", std::nullopt},            // the "." is skipped: the last component is "dir"
      {"dir.json/.", "json"},              // likewise, "dir.json"
      {"dir.json/./", "json"},
      {"dir.json//", "json"},              // a trailing "/" makes no empty component
      {"./model.json", "json"},
      {"/a.b/model", std::nullopt},        // only the last component counts
      {"/a/.hidden.json", "json"},
      {"model.ZARC", "ZARC"},
      {"a/b/c.d.e", "e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_extension(c.path), c.extension) << '"' << c.path << '"';
  }
}

TEST(Persistence, RefusedExtensionsTouchNoFile) {
  // Even an empty vectorizer is refused on extension alone, before anything is written.
  const TfidfVectorizer empty{CountVectorizer{VectorizerParams{{2, 3, 4}, 1.0f, 1.0f, false}, Vocabulary()}, {}};
  const std::string dir = std::filesystem::temp_directory_path() / "vornik-persistence-refused";
  std::filesystem::create_directories(dir);
  // Matching is case-sensitive, so "m.ZARC" is refused, and ".zarc" fails because the name has no
  // extension at all.
  for (const char* name : {"m.bin", "m.ZARC", "m.zarc.tmp", ".zarc", "m"}) {
    const std::string path = dir + "/" + name;
    auto saved = save_vectorizer(empty, path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(saved.error().message, "File extension must be .zarc or .json");
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  // Loading also accepts .bin, but "m.JSON" is still refused because case matters here too.
  for (const char* name : {"m.txt", "m.JSON", "m"}) {
    auto loaded = load_vectorizer(dir + "/" + name);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(loaded.error().message, "File extension must be .zarc, .bin, or .json");
  }
  std::filesystem::remove_all(dir);
}

TEST(Persistence, EveryWritableFormRoundTripsThroughAFile) {
  TfidfVectorizer v{CountVectorizer{VectorizerParams{{2, 3, 4}, 2.0f, 0.5f, true}, Vocabulary()}, {}};
  for (std::size_t c = 0; c < 1000; ++c) {
    // The low half c + 3 differs for every c, so all 1000 keys are distinct and each maps to its
    // own index c.
    v.count_vectorizer.vocab.emplace((NgramKey{c * 7919 + 1} << 32) | (c + 3), c);
    v.idf.push_back(1.0f + static_cast<float>(c) / 7.0f);
  }
  const std::string dir = std::filesystem::temp_directory_path() / "vornik-persistence-roundtrip";
  std::filesystem::create_directories(dir);
  for (const char* name : {"m.zarc", "m.json"}) {
    const std::string path = dir + "/" + name;
    ASSERT_TRUE(save_vectorizer(v, path).has_value());
    auto loaded = load_vectorizer(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->count_vectorizer.vocab, v.count_vectorizer.vocab);
    EXPECT_EQ(loaded->idf, v.idf);
    EXPECT_EQ(loaded->count_vectorizer.params.ngram_range, v.count_vectorizer.params.ngram_range);
    EXPECT_EQ(loaded->count_vectorizer.params.sublinear_tf, true);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornik::pre_processor
