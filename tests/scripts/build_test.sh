#!/usr/bin/env bash
# ./run and a plain configure on a machine as a newcomer has it: a copy of
# the source tree, GoogleTest hidden (a private mount namespace lays empty
# directories over its headers and CMake package), so that nothing but the
# program may be needed; and ./run's answer when cmake, make or g++ are
# missing, with apt-get and id replaced by stubs that write down their calls.
#
# Usage: build_test.sh SOURCE_DIR WORK_DIR
# Exit status 77 (skipped) when GoogleTest cannot be hidden (not root, or no
# mount namespaces); the stub checks have passed by then.
set -u
source_dir=$1 work=$2
version=$(sed -n 's/^project(kelvor VERSION \([^ ]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work/tree" "$work/stubs" "$work/empty"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/tree" -xf -

# ---- cmake, make and g++ missing: PATH holds only the stubs and dirname.
cat >"$work/stubs/apt-get" <<EOF
#!/bin/sh
echo "\$*" >>"$work/apt.log"
EOF
cat >"$work/stubs/id" <<'EOF'
#!/bin/sh
echo "$FAKE_UID"
EOF
chmod +x "$work/stubs/apt-get" "$work/stubs/id"
ln -s "$(command -v dirname)" "$work/stubs/dirname"

rm -f "$work/apt.log"
env -i PATH="$work/stubs" FAKE_UID=1000 /bin/bash "$work/tree/run" /t >"$work/out" 2>&1
status=$?
[ "$status" = 1 ] || fail "not root: status $status, expected 1"
grep -q 'Missing: cmake make g++; .*apt-get install cmake make g++' "$work/out" || fail "not root: $(cat "$work/out")"
[ ! -e "$work/apt.log" ] || fail "not root: apt-get was called: $(cat "$work/apt.log")"

env -i PATH="$work/stubs" FAKE_UID=0 /bin/bash "$work/tree/run" /t >"$work/out" 2>&1
grep -q '^Installing: cmake make g++$' "$work/out" || fail "root: $(cat "$work/out")"
printf 'update -qq\ninstall -y -qq cmake make g++\n' | cmp -s - "$work/apt.log" ||
    fail "root: apt-get calls: $(cat "$work/apt.log" 2>/dev/null)"

# ---- GoogleTest hidden.
gtest_dirs=(/usr/include/gtest /usr/include/gmock)
for d in /usr/lib/*/cmake/GTest /usr/lib/cmake/GTest /usr/share/cmake/GTest; do [ -d "$d" ] && gtest_dirs+=("$d"); done
hidden() {
    unshare -m --propagation private /bin/bash -c '
        empty=$1; shift; cmd=$1; shift
        for d in "$@"; do [ -d "$d" ] && { mount --bind "$empty" "$d" || exit 90; }; done
        eval "$cmd"' hide "$work/empty" "$1" "${gtest_dirs[@]}"
}
if ! hidden 'test ! -e /usr/include/gtest/gtest.h' 2>/dev/null; then
    echo "SKIP: GoogleTest cannot be hidden here (needs root and mount namespaces)"
    [ "$failures" = 0 ] && exit 77
    exit 1
fi

out=$(hidden "cmake -S '$work/tree' -B '$work/plain' 2>&1")
status=$?
[ "$status" = 0 ] || fail "plain configure: status $status: $out"
grep -q -- '-- Tests are off: GoogleTest was not found' <<<"$out" || fail "plain configure says nothing of the tests: $out"

out=$(hidden "cmake -S '$work/tree' -B '$work/required' -DKELVOR_TESTS=ON 2>&1")
[ $? != 0 ] || fail "KELVOR_TESTS=ON configured without GoogleTest"

# ./run: configures build/ itself, builds only the program and runs it.
out=$(hidden "'$work/tree/run' --version 2>&1")
status=$?
[ "$status" = 0 ] || fail "./run --version: status $status: $out"
[ "$out" = "kelvor $version" ] || fail "./run --version printed: $out"
[ -x "$work/tree/build/kelvor" ] || fail "./run made no build/kelvor"
for t in kelvor-seam kelvor_unit kelvor_e2e; do
    [ ! -e "$work/tree/build/$t" ] || fail "./run built $t"
done

# ./test's configure line gives the same build/ its tests once GoogleTest
# is there.
cmake -S "$work/tree" -B "$work/tree/build" -DKELVOR_TESTS=ON >/dev/null 2>&1 || fail "reconfigure with tests"
cmake --build "$work/tree/build" --target help 2>/dev/null | grep -q kelvor_unit 2>/dev/null || fail "build/ has no unit test target"

[ "$failures" = 0 ] && rm -rf "$work"
echo "$failures failures"
[ "$failures" = 0 ]
