#!/bin/sh
# The darwin import check fails on what it must refuse: an object importing a C library call
# outside the allowlist, and an object for another architecture; it passes a clean object.
# Exit 77 (skipped) without clang-19 and llvm-nm-19.
set -eu
source_dir=$1
command -v clang++-19 >/dev/null && command -v llvm-nm-19 >/dev/null || {
  echo "check_imports: skipped: clang-19 or llvm-nm-19 is not installed" >&2
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/sysroot"
compile() {  # compile TARGET SOURCE OBJECT
  clang++-19 -target "$1" -isysroot "$work/sysroot" -stdlib=libc++ -std=c++23 -Wall -Wextra \
    -Werror -c "$2" -o "$3"
}
check() {
  cmake -DNM=llvm-nm-19 -DALLOW="$source_dir/shell/macos/imports.allow" -DOBJECTS="$1" \
    -P "$source_dir/shell/macos/check_imports.cmake" >"$work/out" 2>&1
}
cat >"$work/clean.cpp" <<'CPP'
extern "C" void objc_msgSend(void);
using Fn = void* (*)(void*, void*);
void* call(void* o, void* s) { return reinterpret_cast<Fn>(&objc_msgSend)(o, s); }
CPP
cat >"$work/stray.cpp" <<'CPP'
extern "C" char* getenv(const char*);
const char* home() { return getenv("HOME"); }
CPP
compile x86_64-apple-macos11 "$work/clean.cpp" "$work/clean.o"
compile x86_64-apple-macos11 "$work/stray.cpp" "$work/stray.o"
compile arm64-apple-macos11 "$work/clean.cpp" "$work/arm.o"

check "$work/clean.o" || { cat "$work/out"; echo "FAIL: a clean object was refused"; exit 1; }
if check "$work/clean.o|$work/stray.o"; then
  echo "FAIL: an object importing getenv passed"; exit 1
fi
grep -q "stray.o: imports _getenv" "$work/out" || { cat "$work/out"; echo "FAIL: no reason given"; exit 1; }
if check "$work/arm.o"; then
  echo "FAIL: an arm64 object passed"; exit 1
fi
grep -q "not an x86-64 Mach-O object" "$work/out" || { cat "$work/out"; exit 1; }
echo "check_imports: clean object passed; stray import and foreign architecture refused"
