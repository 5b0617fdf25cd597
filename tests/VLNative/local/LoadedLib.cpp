// A small library that a running program loads, in two versions: the first
// answers 1; the second answers 2 and has another function placed before
// `foo`, so that its bytes at the first version's `foo` are other code.
#include "platform/Export.h"

#ifdef VL_LOADED_LIB_V2
VL_EXPORT unsigned BeforeFoo(unsigned seed);

unsigned BeforeFoo(unsigned seed) {
  unsigned table[64];
  for (unsigned i = 0; i < 64; ++i) table[i] = seed * 2654435761u + i;
  for (unsigned round = 0; round < 64; ++round) {
    for (unsigned i = 0; i < 64; ++i) table[i] ^= (table[(i + round) % 64] << (round % 13)) + round;
  }
  unsigned sum = 0;
  for (unsigned v : table) sum += v;
  return sum;
}
#define VL_LOADED_LIB_ANSWER 2
#else
#define VL_LOADED_LIB_ANSWER 1
#endif

VL_EXPORT int foo(void);

int foo(void) { return VL_LOADED_LIB_ANSWER; }
