#pragma once

// Whether the target has SSE2, which every x86-64 processor has. Vector code
// includes the intrinsics through here and keeps a scalar form beside it.
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TYVO_SSE2 1
#else
#define TYVO_SSE2 0
#endif
