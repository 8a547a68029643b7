#!/usr/bin/env bash
# Cross-builds, for 64-bit Windows with cmake/zig-windows-x86_64.cmake, the
# libraries the module links, from Debian's own source packages: oneTBB,
# libcurl (Schannel TLS, so Windows' certificate store applies), GoogleTest
# (all static) and the nlohmann-json headers, each with its CMake package.
#
# Everything goes into one prefix in a cache outside the clone, named after a
# hash of what decides its content: this script, the toolchain file, the zig
# version and the Debian source versions. A complete prefix is reused as is.
# Progress goes to stderr; standard output is the prefix alone:
#
#   prefix=$(scripts/windows/build_dependencies.sh | tail -1)
#   cmake ... -DCMAKE_TOOLCHAIN_FILE=cmake/zig-windows-x86_64.cmake -DCMAKE_PREFIX_PATH="$prefix"
#
# TYVO_WINDOWS_CACHE overrides the cache folder
# (default ${XDG_CACHE_HOME:-$HOME/.cache}/tyvo-windows).
set -euo pipefail

zig_version=0.15.2
debian_mirror=http://deb.debian.org/debian
source_packages=(onetbb curl nlohmann-json3 googletest)
# The Debian suites each package's sources are taken from: bookworm's, except
# curl, which is taken from the newest release that carries it. Bookworm's 7.88
# matches a certificate to the host's DNS names only when Schannel checks it
# against a private authority (CURLOPT_CAINFO), so an HTTPS server named by its
# IP address fails; curl 8 also matches the certificate's IP address names.
declare -A package_suites=(
  [onetbb]="bookworm"
  [curl]="bookworm bookworm-backports trixie"
  [nlohmann-json3]="bookworm"
  [googletest]="bookworm"
)

script=$(realpath "${BASH_SOURCE[0]}")
repo=$(cd "$(dirname "$script")/../.." && pwd)
toolchain=$repo/cmake/zig-windows-x86_64.cmake
cache_root=${TYVO_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tyvo-windows}

# Standard output carries only the prefix; everything else goes to stderr.
exec 3>&1 1>&2

say() { echo "build_dependencies: $*" >&2; }

install_missing_tools() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v dpkg-source >/dev/null || missing+=(dpkg-dev)
  command -v flock >/dev/null || missing+=(util-linux)
  if ((${#missing[@]})); then
    say "installing ${missing[*]}"
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
  fi
  if [[ "$(python3 -m ziglang version 2>/dev/null)" != "$zig_version" ]]; then
    say "installing ziglang $zig_version"
    python3 -m pip install --quiet "ziglang==$zig_version"
  fi
}

# apt with, per suite, a sources list, lists and caches of its own: the
# system's apt configuration and package lists are left alone.
apt_options() {  # SUITE
  local dir=$cache_root/apt/$1
  echo "-o Dir::Etc::SourceList=$dir/sources.list -o Dir::Etc::SourceParts=/dev/null"
  echo "-o Dir::State::Lists=$dir/lists -o Dir::Cache=$dir/cache"
  # Its files are root's, out of reach of apt's unprivileged download user.
  echo "-o APT::Sandbox::User=root"
}

update_source_lists() {
  local suites suite dir
  suites=$(printf '%s\n' "${package_suites[@]}" | tr ' ' '\n' | sort -u)
  for suite in $suites; do
    dir=$cache_root/apt/$suite
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
    echo "deb-src $debian_mirror $suite main" >"$dir/sources.list"
    # shellcheck disable=SC2046
    if ! apt-get $(apt_options "$suite") -qq update; then
      # Lists from an earlier run still name versions that can be fetched.
      compgen -G "$dir/lists/*Sources*" >/dev/null || { say "apt-get update failed for $suite"; exit 1; }
      say "apt-get update failed for $suite; using the source lists of an earlier run"
    fi
  done
}

# Fetches the newest version of a source package that its suites list and
# the archive still serves (a mirror may list a version before it serves its
# files), and prints that version. apt-get skips files it already holds with
# the right checksum, so a version fetched once needs no network again.
fetch_newest_source() {  # PACKAGE
  local package=$1 suite version candidates=""
  local downloads=$cache_root/sources
  mkdir -p "$downloads"
  for suite in ${package_suites[$package]}; do
    # shellcheck disable=SC2046
    while read -r version; do
      [[ -n $version ]] && candidates+="$suite $version"$'\n'
    done < <(apt-cache $(apt_options "$suite") showsrc --only-source "$package" | sed -n 's/^Version: //p')
  done
  [[ -n $candidates ]] || { say "no source package $package"; exit 1; }
  while read -r suite version; do
    [[ -n $version ]] || continue
    # shellcheck disable=SC2046
    if (cd "$downloads" && apt-get $(apt_options "$suite") -qq source --download-only "$package=$version" >/dev/null 2>&1); then
      echo "$version"
      return
    fi
    say "$package $version ($suite) cannot be fetched; trying an older version"
  done < <(sort_versions_descending <<<"$candidates")
  say "no version of $package can be fetched"
  exit 1
}

sort_versions_descending() {  # lines "SUITE VERSION" on stdin
  python3 -c '
import functools, subprocess, sys
lines = [line.split() for line in sys.stdin if line.strip()]
def compare(a, b):
    if a[1] == b[1]:
        return 0
    return -1 if subprocess.run(["dpkg", "--compare-versions", a[1], "gt", b[1]]).returncode == 0 else 1
for suite, version in sorted(lines, key=functools.cmp_to_key(compare)):
    print(suite, version)
'
}

# Unpacks a Debian source package fetched by fetch_newest_source, its patches
# applied, into $work/<package>.
unpack_source() {
  local package=$1 version=$2 upstream_version
  local downloads=$cache_root/sources
  upstream_version=${version#*:}
  dpkg-source --no-copy -x "$downloads/${package}_${upstream_version}.dsc" "$work/$package" >"$work/logs/$package-unpack.log" 2>&1 ||
    { tail -20 "$work/logs/$package-unpack.log"; exit 1; }
}

# Configures, builds and installs one package with the toolchain.
cmake_install() {
  local package=$1 source_dir=$2
  shift 2
  local log=$work/logs/$package.log started=$SECONDS
  say "building $package"
  if ! {
    cmake -S "$source_dir" -B "$work/build-$package" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DTYVO_ZIG="$zig" \
      -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_PREFIX_PATH="$prefix" \
      -DBUILD_SHARED_LIBS=OFF \
      -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
      "$@" &&
      cmake --build "$work/build-$package" &&
      cmake --install "$work/build-$package"
  } >"$log" 2>&1; then
    tail -40 "$log"
    say "building $package failed; its log is $log"
    exit 1
  fi
  say "built $package in $((SECONDS - started)) s"
}

build_onetbb() {
  # On MinGW, TBB marks its entry points dllexport for its own DLL; linked
  # statically they would become exports of every program and of the module.
  local export_header=$work/onetbb/include/oneapi/tbb/detail/_export.h
  sed -i 's/#define _EXPORT __declspec(dllexport)/#define _EXPORT/' "$export_header"
  grep -q 'dllexport' "$export_header" && { say "cannot drop dllexport from $export_header"; exit 1; }
  # TBB_STRICT off: clang's warnings on windows-gnu must not fail the build.
  # Only TBB::tbb is needed: no tbbmalloc, no proxy, no tests.
  cmake_install onetbb "$work/onetbb" \
    -DTBB_TEST=OFF \
    -DTBB_EXAMPLES=OFF \
    -DTBB_STRICT=OFF \
    -DTBBMALLOC_BUILD=OFF \
    -DTBBMALLOC_PROXY_BUILD=OFF \
    -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON
}

build_curl() {
  # HTTP(S) only, TLS through Schannel. No default CA bundle: without
  # CURLOPT_CAINFO Schannel verifies against Windows' certificate store, and
  # the build machine's /etc/ssl paths must not be baked in. Unicode: file
  # names such as CURLOPT_CAINFO are taken as UTF-8 and opened as UTF-16.
  # Static, its CMake package adds CURL_STATICLIB to CURL::libcurl's users.
  cmake_install curl "$work/curl" \
    -DBUILD_CURL_EXE=OFF \
    -DBUILD_STATIC_LIBS=ON \
    -DBUILD_TESTING=OFF \
    -DBUILD_EXAMPLES=OFF \
    -DBUILD_LIBCURL_DOCS=OFF \
    -DBUILD_MISC_DOCS=OFF \
    -DENABLE_CURL_MANUAL=OFF \
    -DCURL_USE_PKGCONFIG=OFF \
    -DPICKY_COMPILER=OFF \
    -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON \
    -DENABLE_UNICODE=ON \
    -DCURL_ENABLE_SSL=ON \
    -DCURL_USE_SCHANNEL=ON \
    -DCURL_USE_OPENSSL=OFF \
    -DCURL_CA_BUNDLE=none \
    -DCURL_CA_PATH=none \
    -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF \
    -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF
}

build_nlohmann_json() {
  cmake_install nlohmann-json3 "$work/nlohmann-json3" \
    -DJSON_BuildTests=OFF \
    -DJSON_Install=ON
}

build_googletest() {
  # Win32 threads rather than winpthreads; the Debian patches export
  # GTEST_HAS_PTHREAD=0 to gtest's users so both sides agree.
  cmake_install googletest "$work/googletest" \
    -DBUILD_GMOCK=OFF \
    -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=ON \
    -Dgtest_build_tests=OFF \
    -Dgtest_build_samples=OFF
}

install_missing_tools
zig=$(python3 -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')

update_source_lists
declare -A versions
for package in "${source_packages[@]}"; do
  versions[$package]=$(fetch_newest_source "$package")
done

key=$(
  {
    sha256sum <"$script"
    sha256sum <"$toolchain"
    echo "zig $("$zig" version)"
    for package in "${source_packages[@]}"; do echo "$package ${versions[$package]}"; done
  } | sha256sum | cut -c1-16
)
prefix=$cache_root/deps-$key
stamp=$prefix/.complete

# One build per prefix at a time; a second caller waits and then reuses it.
mkdir -p "$cache_root"
exec 9>"$prefix.lock"
flock 9

if [[ ! -f "$stamp" ]]; then
  started=$SECONDS
  work=$cache_root/work-$key
  rm -rf "$work" "$prefix"
  mkdir -p "$work/logs"
  for package in "${source_packages[@]}"; do
    say "fetching $package ${versions[$package]}"
    unpack_source "$package" "${versions[$package]}"
  done
  build_onetbb
  build_curl
  build_nlohmann_json
  build_googletest
  for package in "${source_packages[@]}"; do echo "$package ${versions[$package]}"; done >"$prefix/debian-sources.txt"
  rm -rf "$work"
  touch "$stamp"
  say "built in $((SECONDS - started)) s"
fi

echo "$prefix" >&3
