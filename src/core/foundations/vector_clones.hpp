// WEXA_VECTOR_CLONES before a function definition compiles it also for AVX2,
// the version picked at load time where the processor has it. Only for
// kernels whose arithmetic is element by element: with contraction into
// fused multiply-adds disabled (-ffp-contract=off, set for the whole core)
// every version then gives the same bits. Empty on other compilers and
// systems, and in the sanitized build, which checks the plain version.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_ADDRESS__)
#define WEXA_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define WEXA_VECTOR_CLONES
#endif
