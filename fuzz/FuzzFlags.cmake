# Every object of a fuzz build is instrumented for libFuzzer's coverage and
# checked by AddressSanitizer and UndefinedBehaviorSanitizer; only the fuzz
# programs link libFuzzer's main.
#
# The standard library is GCC's libstdc++ 12, as in the product: libc++ 16
# has no <stop_token> and no std::jthread, which the video pipeline and the
# Host use. libstdc++ 12 offers <expected> only when __cpp_concepts says
# C++20 concepts are complete, which clang 16 (complete enough for it) does
# not say; the static checks redefine it the same way (scripts/lint.sh).
set(QEL_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -U__cpp_concepts -D__cpp_concepts=202002L)
add_compile_options(${QEL_FUZZ_FLAGS} -g -O1)
add_link_options(-fsanitize=address,undefined)
