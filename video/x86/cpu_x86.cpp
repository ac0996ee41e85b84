// What the x86-64 processor we run on offers, asked once per feature.

#include "video/yuv.h"

#include <cpuid.h>

namespace qel {

bool haveAVX2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool haveAVX2VNNI() {
  // CPUID leaf 7, sub-leaf 1, EAX bit 4; asked directly because not every
  // compiler knows the feature's name.
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return haveAVX2() && __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0;
  }();
  return yes;
}

bool haveAVX512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
}

bool haveAVX512VNNI() {
  static const bool yes = haveAVX512() && __builtin_cpu_supports("avx512vnni");
  return yes;
}

}  // namespace qel
