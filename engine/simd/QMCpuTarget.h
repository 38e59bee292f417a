#pragma once

// The instruction sets the engine has vector kernels for, named in one place.
//
// A kernel for an instruction set carries that set's target attribute (QM_TARGET_AVX2) instead of its
// file being compiled with -m flags: an inline function from a shared header, compiled in such a file,
// could otherwise end up as the one copy the linker keeps for every caller, and run on a processor
// without the instructions. A kernel runs only after simd::getLevel() has found them (QMSimd.cpp).
//
// Where a new instruction set goes: its target macro here, its kernels in simd/QMSimd<Set>.cpp (and, for
// the transforms and the band filters, simd/QMFourier<Set>.cpp and simd/QMFilterKernels<Set>.cpp), its
// level in QMSimd.h and its detection and kernel table in QMSimd.cpp.

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define QM_X86_64 1
#define QM_TARGET_AVX2 __attribute__ ((target ("avx2,fma")))
#define QM_TARGET_AVX512 __attribute__ ((target ("avx512f,avx512vl,avx512dq,avx2,fma")))
#include <immintrin.h>
#else
#define QM_X86_64 0
#endif
