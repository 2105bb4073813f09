# Sourced by scripts/test-sanitizers.sh and scripts/fuzz.sh: the one build with
# AddressSanitizer + UndefinedBehaviorSanitizer, build-asan/. It is clang with
# libFuzzer's instrumentation (ZUNQ_FUZZ), so that the same objects run the whole test
# suite and are the fuzz targets; LZO's source is compiled in (cmake/Lzo.cmake). The
# Python extension is built too: the package's object tests run against it under ASan.
asan_build=build-asan

configure_asan_build() {
  bash scripts/setup.sh --fuzz
  cmake -S . -B "$asan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DZUNQ_FUZZ=ON \
    -DZUNQ_BUILD_BENCH=OFF -DZUNQ_WERROR=ON -DZUNQ_REQUIRE_ALL=ON \
    -DZUNQ_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
}
