// Log sites of the TF-IDF vectorizer's module. The vectorizer and the
// incremental builder live in separate files, but their records belong to one
// module: one target, one source path; each file lists its own lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/log.h"

namespace vornik::pre_processor::tfidf_vectorizer_log {

inline constexpr std::string_view kTarget = "vornik_preprocessing::pre_processor::vectorizer::tfidf_vectorizer";
inline constexpr std::string_view kFile = "src/pre_processor/vectorizer/tfidf_vectorizer.cpp";
constexpr log::Site site(std::uint32_t line) { return log::Site{log::Level::Debug, kTarget, kFile, line}; }

}  // namespace vornik::pre_processor::tfidf_vectorizer_log
