// What the x86-64 processor we run on offers, asked once per feature.

#include "video/yuv.h"

namespace qel {

bool haveAVX2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool haveAVX2VNNI() {
  static const bool yes = haveAVX2() && __builtin_cpu_supports("avxvnni");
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
