// Log sites of the count vectorizer. Fitting the vocabulary, assembling the
// matrix and the public calls live in separate files, but their records all
// belong to one module: one target, one source path, each at its fixed line.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/log.h"

namespace vornik::pre_processor::count_vectorizer_log {

inline constexpr std::string_view kTarget = "vornik_preprocessing::pre_processor::vectorizer::count_vectorizer";
inline constexpr std::string_view kFile = "src/pre_processor/vectorizer/count_vectorizer.cpp";
constexpr log::Site site(std::uint32_t line, log::Level level = log::Level::Debug) {
  return log::Site{level, kTarget, kFile, line};
}

// Fitting.
inline constexpr log::Site kFitTransformSpan = site(493);
inline constexpr log::Site kComputingOnce = site(498);
inline constexpr log::Site kComputingNgrams = site(509);
inline constexpr log::Site kFittingFromCache = site(526);
inline constexpr log::Site kFitFromTokenizedSpan = site(88);
inline constexpr log::Site kBuildingVocabulary = site(94);
inline constexpr log::Site kNgramSizeWarning = site(96, log::Level::Warn);
inline constexpr log::Site kUsingPrecomputed = site(122);
inline constexpr log::Site kApplyingFilter = site(175);
inline constexpr log::Site kFiltered = site(207);
inline constexpr log::Site kFittingComplete = site(221);
inline constexpr log::Site kTransformingCached = site(530);
inline constexpr log::Site kFitTransformComplete = site(543);
// Transform and vocabulary text.
inline constexpr log::Site kTransformSpan = site(242);
inline constexpr log::Site kTransformingTexts = site(244);
inline constexpr log::Site kFromTokenizedSpan = site(259);
inline constexpr log::Site kParallelComplete = site(414);
inline constexpr log::Site kDecoding = site(559);

}  // namespace vornik::pre_processor::count_vectorizer_log
