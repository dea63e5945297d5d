#include "classes.h"

#include <array>

// Each class lives in its own source file. Until a class's file is part of the
// build its getter is unresolved (weak) and the class is simply not added.
#define VORNIK_WEAK_GETTER(name) __attribute__((weak)) PyTypeObject* name();
namespace vornik::bindings {
VORNIK_WEAK_GETTER(vectorizer_params_type)
VORNIK_WEAK_GETTER(tfidf_vectorizer_type)
VORNIK_WEAK_GETTER(tfidf_vectorizer_builder_type)
VORNIK_WEAK_GETTER(token_chunker_type)
VORNIK_WEAK_GETTER(cleaning_mode_type)
VORNIK_WEAK_GETTER(text_cleaner_type)
}  // namespace vornik::bindings
#undef VORNIK_WEAK_GETTER

namespace vornik::bindings {

std::span<const ClassEntry> module_classes() {
  static const auto kClasses = [] {
    const ClassEntry all[] = {
        {"NativeVectorizerParams", vectorizer_params_type},
        {"NativeTfidfVectorizer", tfidf_vectorizer_type},
        {"NativeTfidfVectorizerBuilder", tfidf_vectorizer_builder_type},
        {"NativeTokenChunker", token_chunker_type},
        {"NativeCleaningMode", cleaning_mode_type},
        {"NativeTextCleaner", text_cleaner_type},
    };
    std::array<ClassEntry, 6> present{};
    std::size_t n = 0;
    for (const ClassEntry& e : all)
      if (e.get != nullptr) present[n++] = e;
    return std::pair{present, n};
  }();
  return std::span<const ClassEntry>(kClasses.first.data(), kClasses.second);
}

}  // namespace vornik::bindings
