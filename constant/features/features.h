// Processor-level settings the program was built for.
#pragma once

#include <string_view>

namespace tarvok::constant::features {

// The x86-64 micro-architecture level of the build ("v1" for the baseline),
// "" on other processors. The updater puts it into the name of the release
// file it downloads.
inline constexpr std::string_view BuildCpuLevel =
#if defined(__x86_64__) && defined(__AVX512F__) && defined(__AVX512BW__) && \
    defined(__AVX512CD__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
    "v4";
#elif defined(__x86_64__) && defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__)
    "v3";
#elif defined(__x86_64__) && defined(__SSE4_2__) && defined(__POPCNT__)
    "v2";
#elif defined(__x86_64__)
    "v1";
#else
    "";
#endif

}  // namespace tarvok::constant::features
