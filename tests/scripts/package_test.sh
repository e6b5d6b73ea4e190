#!/usr/bin/env bash
# The packages and installs.  cpack in a native build made afresh, tests on,
# builds only the program and its documents and makes a .deb that lintian
# accepts without an error or a warning: the program stripped, its manual
# page compressed and carrying the version, the copyright file and the
# changelog, whose newest entry is this version.  cpack in the Windows build
# makes a .zip of that build's kelvor.exe with the README and the manual as
# plain text with CRLF line ends.  cmake --install puts both programs (and
# the documents) in place.
#
# Usage: package_test.sh SOURCE_DIR NATIVE_BUILD WINDOWS_BUILD WORK_DIR VERSION
# The Windows half is skipped when WINDOWS_BUILD has no kelvor.exe.
set -u
source_dir=$1 native=$2 windows=$3 work=$4 version=$5
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Every line of the file ends with CR LF.
crlf_only() { [ -s "$1" ] && ! tr -d '\r' <"$1" | cmp -s - "$1" && ! grep -qv $'\r$' "$1"; }

rm -rf "$work"
mkdir -p "$work"

# ---- the .deb, from a build directory configured as ./test configures one
cmake -S "$source_dir" -B "$work/fresh" -DCMAKE_BUILD_TYPE=Release -DKELVOR_TESTS=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configure of a fresh build"; }
CMAKE_BUILD_PARALLEL_LEVEL=2 cpack --config "$work/fresh/CPackConfig.cmake" -B "$work/deb" >"$work/cpack-deb.log" 2>&1 ||
    { cat "$work/cpack-deb.log"; fail "cpack in a fresh build"; }
for t in kelvor-seam tests/kelvor_unit tests/kelvor_e2e; do
    [ ! -e "$work/fresh/$t" ] || fail "cpack built $t"
done
debs=("$work"/deb/*.deb)
if [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ]; then
    deb=${debs[0]}
    echo "made $(basename "$deb")"
    [ "$(dpkg-deb -f "$deb" Package)" = kelvor ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version: $(dpkg-deb -f "$deb" Version)"
    dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort >"$work/deb-files"
    printf '%s\n' ./usr/bin/kelvor ./usr/share/doc/kelvor/changelog.gz ./usr/share/doc/kelvor/copyright \
        ./usr/share/man/man1/kelvor.1.gz | cmp -s - "$work/deb-files" ||
        fail "files of the .deb: $(cat "$work/deb-files")"
    dpkg-deb -x "$deb" "$work/deb-root"
    out=$("$work/deb-root/usr/bin/kelvor" --version)
    [ "$out" = "kelvor $version" ] || fail "packaged kelvor --version: $out"
    zcat "$work/deb-root/usr/share/man/man1/kelvor.1.gz" | grep -q "^\.TH KELVOR 1 .*\"KELVOR $version\"" ||
        fail "manual page without the version"
    head -1 <(zcat "$work/deb-root/usr/share/doc/kelvor/changelog.gz") | grep -q "^kelvor ($version) " ||
        fail "the changelog's newest entry is not $version: $(zcat "$work/deb-root/usr/share/doc/kelvor/changelog.gz" | head -1)"
    grep -q '^License: ' "$work/deb-root/usr/share/doc/kelvor/copyright" || fail "the copyright file states no licence"
    # lintian's tags: errors and warnings fail, the informational ones are
    # shown.  (It says on standard error that it runs as root.)
    if command -v lintian >/dev/null; then
        lintian --display-info "$deb" >"$work/lintian.out" 2>"$work/lintian.err"
        status=$?
        echo "lintian (status $status):"
        cat "$work/lintian.out"
        grep -v 'running with root privileges' "$work/lintian.err"
        [ "$status" = 0 ] || fail "lintian ended with status $status"
        ! grep -E '^[EW]: ' "$work/lintian.out" >/dev/null || fail "lintian reports errors or warnings"
    else
        fail "lintian is not installed (Debian: lintian)"
    fi
else
    fail "cpack made no single .deb: ${debs[*]}"
fi

cmake --install "$native" --prefix "$work/native-install" >/dev/null || fail "cmake --install $native"
[ -x "$work/native-install/bin/kelvor" ] || fail "native install has no bin/kelvor"
[ -f "$work/native-install/share/man/man1/kelvor.1.gz" ] || fail "native install has no manual page"
[ -f "$work/native-install/share/doc/kelvor/copyright" ] || fail "native install has no copyright file"

# ---- the .zip
if [ ! -f "$windows/kelvor.exe" ] || [ ! -f "$windows/CPackConfig.cmake" ]; then
    echo "no Windows build in $windows: the .zip is not checked"
else
    cpack --config "$windows/CPackConfig.cmake" -B "$work/zip" >"$work/cpack-zip.log" 2>&1 || {
        cat "$work/cpack-zip.log"; fail "cpack in $windows"; }
    zips=("$work"/zip/*.zip)
    if [ ${#zips[@]} = 1 ] && [ -f "${zips[0]}" ]; then
        zip=${zips[0]}
        echo "made $(basename "$zip")"
        [[ "$(basename "$zip")" == kelvor-"$version"-* ]] || fail "zip name: $(basename "$zip")"
        mkdir -p "$work/zip-root"
        (cd "$work/zip-root" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
        top=("$work"/zip-root/*)
        found=$(cd "${top[0]}" && find . -type f | sort)
        [ "$found" = "$(printf '%s\n' ./MANUAL.txt ./README.txt ./bin/kelvor.exe)" ] || fail "files of the .zip: $found"
        cmp -s "${top[0]}/bin/kelvor.exe" "$windows/kelvor.exe" || fail "the .zip's kelvor.exe is not the build's"
        readme=${top[0]}/README.txt manual=${top[0]}/MANUAL.txt
        crlf_only "$readme" || fail "README.txt has line ends other than CRLF"
        [ "$(head -c 3 "$readme" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "README.txt has no byte-order mark"
        tail -c +4 "$readme" | tr -d '\r' | cmp -s - "$source_dir/README.md" || fail "README.txt is not README.md"
        crlf_only "$manual" || fail "MANUAL.txt has line ends other than CRLF"
        ! LC_ALL=C grep -q '[^[:print:][:space:]]' "$manual" || fail "MANUAL.txt holds bytes that are not plain text"
        for line in '^KELVOR(1) ' '^SYNOPSIS' '^EXIT STATUS' "KELVOR $version"; do
            grep -q "$line" "$manual" || fail "MANUAL.txt has no line like \"$line\""
        done
    else
        fail "cpack made no single .zip: ${zips[*]}"
    fi
    cmake --install "$windows" --prefix "$work/windows-install" >/dev/null || fail "cmake --install $windows"
    cmp -s "$work/windows-install/bin/kelvor.exe" "$windows/kelvor.exe" || fail "install has no bin/kelvor.exe"
    [ -f "$work/windows-install/MANUAL.txt" ] || fail "the Windows install has no MANUAL.txt"
fi

[ "$failures" = 0 ] && rm -rf "$work"
echo "$failures failures"
[ "$failures" = 0 ]
