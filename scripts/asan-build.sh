# Sourced by scripts/test-sanitizers.sh and scripts/fuzz.sh: the one build with
# AddressSanitizer + UndefinedBehaviorSanitizer, build-asan/. It is clang with
# libFuzzer's instrumentation (ZUNQ_FUZZ), so that the same objects run the whole test
# suite and are the fuzz targets; LZO's source is compiled in (cmake/Lzo.cmake). The
# Python extension is built too: the package's object tests run against it under ASan.
asan_build=build-asan  # the binaryDir of the asan preset (CMakePresets.json)

configure_asan_build() {
  bash scripts/setup.sh --fuzz
  cmake --preset asan >/dev/null
}
