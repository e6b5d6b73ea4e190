#!/usr/bin/env bash
# The packages and installs: cpack in the native build makes a .deb whose
# program prints the project's version and whose manual page carries it;
# cpack in the Windows build makes a .zip holding that build's kelvor.exe;
# cmake --install puts both programs (and the manual page) in place.
#
# Usage: package_test.sh NATIVE_BUILD WINDOWS_BUILD WORK_DIR VERSION
# The Windows half is skipped when WINDOWS_BUILD has no kelvor.exe.
set -u
native=$1 windows=$2 work=$3 version=$4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work"

# ---- the .deb
cpack --config "$native/CPackConfig.cmake" -B "$work/deb" >"$work/cpack-deb.log" 2>&1 || {
    cat "$work/cpack-deb.log"; fail "cpack in $native"; }
debs=("$work"/deb/*.deb)
if [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ]; then
    deb=${debs[0]}
    echo "made $(basename "$deb")"
    [ "$(dpkg-deb -f "$deb" Package)" = kelvor ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version: $(dpkg-deb -f "$deb" Version)"
    dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort >"$work/deb-files"
    printf './usr/bin/kelvor\n./usr/share/man/man1/kelvor.1\n' | cmp -s - "$work/deb-files" ||
        fail "files of the .deb: $(cat "$work/deb-files")"
    dpkg-deb -x "$deb" "$work/deb-root"
    out=$("$work/deb-root/usr/bin/kelvor" --version)
    [ "$out" = "kelvor $version" ] || fail "packaged kelvor --version: $out"
    grep -q "^\.TH KELVOR 1 .*\"KELVOR $version\"" "$work/deb-root/usr/share/man/man1/kelvor.1" ||
        fail "manual page without the version: $(head -1 "$work/deb-root/usr/share/man/man1/kelvor.1")"
else
    fail "cpack made no single .deb: ${debs[*]}"
fi

cmake --install "$native" --prefix "$work/native-install" >/dev/null || fail "cmake --install $native"
[ -x "$work/native-install/bin/kelvor" ] || fail "native install has no bin/kelvor"
[ -f "$work/native-install/share/man/man1/kelvor.1" ] || fail "native install has no manual page"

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
        found=$(cd "$work/zip-root" && find . -type f)
        [ "$(wc -l <<<"$found")" = 1 ] && [[ "$found" == */bin/kelvor.exe ]] || fail "files of the .zip: $found"
        cmp -s "$work/zip-root/$found" "$windows/kelvor.exe" || fail "the .zip's kelvor.exe is not the build's"
    else
        fail "cpack made no single .zip: ${zips[*]}"
    fi
    cmake --install "$windows" --prefix "$work/windows-install" >/dev/null || fail "cmake --install $windows"
    cmp -s "$work/windows-install/bin/kelvor.exe" "$windows/kelvor.exe" || fail "install has no bin/kelvor.exe"
fi

[ "$failures" = 0 ] && rm -rf "$work"
echo "$failures failures"
[ "$failures" = 0 ]
