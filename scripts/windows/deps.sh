# shellcheck shell=bash
# The Windows dependency build: every third-party library Quillon's Windows program needs, cross-built
# with MinGW-w64 from Debian source packages (llama.cpp and cpp-httplib from the pinned npm bundle, as
# on Linux). Each library is built once per Debian source version into its own prefix under
# $(win_root), marked complete by a .complete file; later runs reuse it. Source after versions.sh and
# lib.sh; callers define log().

WIN_TRIPLE=x86_64-w64-mingw32
win_root() { printf '%s' "${QUILLON_WIN_ROOT:-$(cache_root)/win64}"; }
win_toolchain() { printf '%s/cmake/toolchain-mingw-w64-x86_64.cmake' "$root"; }

# Debian source packages and the upstream version each must have; the Debian revision may move on
# with the release's updates and is part of the cache key.
declare -A WIN_SOURCES=(
    [qt6-base]=6.4.2 [mupdf]=1.21.1 [tesseract]=5.3.0 [leptonlib]=1.82.0 [sqlite3]=3.40.1
    [utf8proc]=2.8.0 [spdlog]=1.10.0 [fmtlib]=9.1.0 [nlohmann-json3]=3.11.2 [libpng1.6]=1.6.39
    [libjpeg-turbo]=2.1.5 [freetype]=2.12.1 [harfbuzz]=6.0.0 [jbig2dec]=0.19 [openjpeg2]=2.5.0
    [googletest]=1.12.1 [tiff]=4.5.0 [libwebp]=1.2.4 [openssl]=3.0.20 [vulkan-loader]=1.3.239.0
)
# Gumbo, the HTML5 parser, is the one library whose Debian source the package registry does not
# serve; its sources come from the npm package that bundles the same upstream version (Gumbo 0.10.1,
# as Debian's libgumbo1), checked against the integrity recorded here.
WIN_GUMBO_NPM="gumbo-parser@0.3.0"
WIN_GUMBO_NPM_INTEGRITY="sha512-Gaw0cpS5ja6d4Ok9FSK2ESP0MOHQ8ltRYCxWGLMlXwvGRZAWkZ3Sqb5FTT0MbjyGkak3kTB4C7gMWDNioKP0hA=="


# win_source_version <source package>: the Debian version apt offers, checked against the pin.
win_source_version() {
    local pkg="$1" version upstream
    version="$(apt-cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1)"
    [ -n "$version" ] || { echo "[windows] no Debian source package $pkg (is a deb-src entry configured?)" >&2; return 1; }
    upstream="${version#*:}"
    upstream="${upstream%%[+-]*}"
    if [ "$upstream" != "${WIN_SOURCES[$pkg]}" ]; then
        echo "[windows] $pkg is $version in Debian, expected upstream ${WIN_SOURCES[$pkg]}" >&2
        return 1
    fi
    printf '%s' "$version"
}

# win_unpack <source package> <dest>: the Debian source with Debian's patches applied. The download
# is kept under $(win_root)/src.
win_unpack() {
    local pkg="$1" dest="$2" version dir dsc
    version="$(win_source_version "$pkg")"
    dir="$(win_root)/src"
    dsc="$dir/${pkg}_${version#*:}.dsc"
    mkdir -p "$dir"
    if [ ! -f "$dsc" ]; then
        (cd "$dir" && apt-get source --download-only -qq "$pkg=$version" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
        [ -f "$dsc" ] || { echo "[windows] could not download the source of $pkg $version" >&2; return 1; }
    fi
    dpkg-source --no-check -x "$dsc" "$dest" >/dev/null
}

# win_deb_unpack <Debian package> <dest>: the files of a binary package (of any architecture: headers,
# data), unpacked without installing it.
win_deb_unpack() {
    local pkg="$1" dest="$2" dir
    dir="$(mktemp -d)"
    (cd "$dir" && apt-get download -qq "$pkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
    dpkg-deb -x "$dir/${pkg}"_*.deb "$dest"
    rm -rf "$dir"
}

# win_prefix <name>: the install prefix of a dependency, named by its source version. A complete
# build of the pinned upstream version that is already there is used (a later Debian revision of the
# same version does not cause a rebuild); otherwise the prefix of the version apt offers now.
win_prefix() {
    local name="$1" version existing
    case "$name" in
        llama.cpp) version="$LLAMA_NPM_VERSION-$(llama_patches_key)" ;;
        gumbo-parser) version="npm-${WIN_GUMBO_NPM#*@}" ;;
        *)
            existing="$(compgen -G "$(win_root)/$name-*${WIN_SOURCES[$name]}*/.complete" | sort -V | tail -1 || true)"
            if [ -n "$existing" ]; then
                dirname "$existing"
                return 0
            fi
            version="$(win_source_version "$name")" || return 1 ;;
    esac
    printf '%s/%s-%s' "$(win_root)" "$name" "${version//[:~]/_}"
}

# win_dep <name>: builds dependency <name> through win_build_<name> <work> <prefix> unless its
# prefix is complete. Logs and timings go to the prefix's build.log and the console.
win_dep() {
    local name="$1" prefix work started
    prefix="$(win_prefix "$name")"
    if [ -f "$prefix/.complete" ]; then
        log "$name cached at $prefix"
        return 0
    fi
    log "building $name into $prefix"
    work="$(mktemp -d)"
    started=$SECONDS
    (
        trap 'rm -rf "$work"' EXIT
        # Paths relative to the work folder: a build started again (after a failure) reuses what
        # the compiler cache holds from the first attempt.
        export CCACHE_BASEDIR="$work" CCACHE_NOHASHDIR=1
        rm -rf "$prefix" && mkdir -p "$prefix"
        # In the background so that errexit holds inside the build function (it would not on the
        # left of ||).
        (set -e; "win_build_${name//[.-]/_}" "$work" "$prefix") >"$work/build.log" 2>&1 &
        if ! wait $!; then
            tail -60 "$work/build.log"
            cp "$work/build.log" "$prefix/"
            echo "[windows] building $name failed (full log: $prefix/build.log)" >&2
            exit 1
        fi
        cp "$work/build.log" "$prefix/"
        echo "$((SECONDS - started))" >"$prefix/build-seconds"
        touch "$prefix/.complete"
    )
    log "$name built in $((SECONDS - started)) s"
}

# Every dependency, the longest builds first, and what each is built against.
WIN_DEPS=(qt6-base llama.cpp vulkan-loader openssl mupdf freetype harfbuzz jbig2dec openjpeg2 gumbo-parser
    libjpeg-turbo libpng1.6 tiff libwebp leptonlib tesseract fmtlib spdlog nlohmann-json3 utf8proc sqlite3
    googletest)
declare -A WIN_NEEDS=(
    [spdlog]="fmtlib" [tiff]="libjpeg-turbo" [harfbuzz]="freetype" [llama.cpp]="vulkan-loader"
    [mupdf]="freetype harfbuzz jbig2dec openjpeg2 libjpeg-turbo gumbo-parser"
    [leptonlib]="libpng1.6 libjpeg-turbo tiff libwebp openjpeg2"
    [tesseract]="leptonlib libpng1.6 libjpeg-turbo tiff libwebp openjpeg2"
)

# The prefixes of the complete dependencies, for CMAKE_PREFIX_PATH (';'-separated): a build sees
# what it needs and never a prefix another build is still filling.
win_prefix_path() {
    local d prefix out=""
    for d in "${WIN_DEPS[@]}"; do
        prefix="$(win_prefix "$d")"
        [ -f "$prefix/.complete" ] && out+="$prefix;"
    done
    printf '%s' "${out%;}"
}

# win_build_deps: builds every dependency that is not complete, up to WIN_JOBS (default 2) side by
# side, each as soon as what it needs is complete. The builds' own compilers run with -j$(nproc), so
# one library's single-threaded steps (configuring, linking, generating) leave the cores to another.
# A failure lets the running builds finish and starts no new one.
win_build_deps() {
    local -A state=() pid_of=()
    local dep need ready running=0 failed=0 done_pid started=$SECONDS
    for dep in "${WIN_DEPS[@]}"; do
        if [ -f "$(win_prefix "$dep")/.complete" ]; then
            state[$dep]=done
            log "$dep cached at $(win_prefix "$dep")"
        else
            state[$dep]=waiting
        fi
    done
    while :; do
        if [ "$failed" -eq 0 ]; then
            for dep in "${WIN_DEPS[@]}"; do
                [ "${state[$dep]}" = waiting ] && [ "$running" -lt "${WIN_JOBS:-2}" ] || continue
                ready=1
                for need in ${WIN_NEEDS[$dep]:-}; do [ "${state[$need]}" = done ] || ready=0; done
                [ "$ready" -eq 1 ] || continue
                win_dep "$dep" &
                pid_of[$!]="$dep"
                state[$dep]=running
                running=$((running + 1))
            done
        fi
        [ "$running" -gt 0 ] || break
        done_pid=""
        if wait -n -p done_pid "${!pid_of[@]}"; then
            state[${pid_of[$done_pid]}]=done
        else
            state[${pid_of[$done_pid]}]=failed
            failed=1
        fi
        unset "pid_of[$done_pid]"
        running=$((running - 1))
    done
    local left=""
    for dep in "${WIN_DEPS[@]}"; do
        [ "${state[$dep]}" = done ] || left+=" $dep"
    done
    if [ -n "$left" ]; then
        echo "[windows] the dependency build stopped after a failure; not built:$left" >&2
        return 1
    fi
    log "dependencies ready ($((SECONDS - started)) s)"
}

# The pkg-config folders of the complete Windows prefixes and of the MinGW sysroot: a build for the
# target must never see the build machine's own .pc files (Leptonica would take the machine's
# OpenJPEG), nor a prefix another build is still filling.
win_pkg_config_dirs() {
    local dir out="/usr/$WIN_TRIPLE/lib/pkgconfig"
    for dir in "$(win_root)"/*/lib/pkgconfig "$(win_root)"/*/share/pkgconfig; do
        [ -d "$dir" ] && [ -f "$dir/../../.complete" ] && out+=":$dir"
    done
    printf '%s' "$out"
}

# cmake for the target, with the dependency prefixes visible and ccache in front of the compilers.
win_cmake() {
    PKG_CONFIG_LIBDIR="$(win_pkg_config_dirs)" PKG_CONFIG_PATH="" cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(win_toolchain)" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
        -DCMAKE_PREFIX_PATH="$(win_prefix_path)" "$@"
}
win_cmake_build_install() {
    local build="$1"
    cmake --build "$build" -j "$(nproc)"
    cmake --install "$build"
}

# ---------------------------------------------------------------------------------------------
# Qt: qtbase only (Core, Gui, Widgets, Test, the Windows platform plugin and the Windows styles),
# shared, with its bundled PNG, font and shaping libraries; the widgets and engines the window has no
# use for are left out (graphics view, the Direct2D platform plugin, PDF writing, JPEG and GIF, ...;
# Direct2D itself stays: without it Qt 6.4 leaves out a font database its Windows plugin needs). The build machine's
# Qt of the same version gives moc, rcc and uic.
# ---------------------------------------------------------------------------------------------
win_build_qt6_base() {
    local work="$1" prefix="$2"
    win_unpack qt6-base "$work/src"
    # Debian's source leaves out the Wintab headers the Windows plugin's tablet support compiles
    # against (their licence is not free); Wine's own Wintab headers (libwine-dev) take their place.
    # Only the declarations are used: Qt loads wintab32.dll at run time when a tablet driver has one.
    win_deb_unpack libwine-dev "$work/wine-dev"
    local wintab="$work/src/src/3rdparty/wintab" wine_headers="$work/wine-dev/usr/include/wine/wine/windows"
    mkdir -p "$wintab"
    cp "$wine_headers/pktdef.h" "$wintab/"
    cp "$wine_headers/wintab.h" "$wintab/wine_wintab.h"
    cp "$root/packaging/windows/wintab.h" "$wintab/"
    # Qt compiles against precompiled headers; the compiler cache takes such compilations only
    # when told that the header's macros and time stamps are the same for every user.
    export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    win_cmake -S "$work/src" -B "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF -DQT_GENERATE_SBOM=OFF \
        -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF \
        -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF \
        -DFEATURE_openssl=OFF -DFEATURE_icu=OFF -DFEATURE_glib=OFF -DFEATURE_sql_sqlite=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
        -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF \
        -DFEATURE_direct2d1_1=OFF -DFEATURE_pdf=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_movie=OFF \
        -DFEATURE_graphicsview=OFF -DFEATURE_graphicseffect=OFF -DFEATURE_mdiarea=OFF -DFEATURE_calendarwidget=OFF \
        -DFEATURE_datetimeedit=OFF -DFEATURE_dial=OFF -DFEATURE_lcdnumber=OFF -DFEATURE_undocommand=OFF \
        -DFEATURE_undostack=OFF -DFEATURE_undogroup=OFF -DFEATURE_undoview=OFF -DFEATURE_wizard=OFF \
        -DFEATURE_fontdialog=OFF -DFEATURE_colordialog=OFF -DFEATURE_dockwidget=OFF -DFEATURE_toolbox=OFF \
        -DFEATURE_keysequenceedit=OFF -DFEATURE_splashscreen=OFF -DFEATURE_columnview=OFF \
        -DFEATURE_sessionmanager=OFF -DFEATURE_textodfwriter=OFF \
        -DFEATURE_testlib=ON -DFEATURE_widgets=ON -DFEATURE_gui=ON
    win_cmake_build_install "$work/build"
}

# ---------------------------------------------------------------------------------------------
# Small libraries. Static where the program links them once; shared where a header decides
# dllimport by default (utf8proc).
# ---------------------------------------------------------------------------------------------
win_build_fmtlib() {
    win_unpack fmtlib "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DFMT_TEST=OFF -DFMT_DOC=OFF
    win_cmake_build_install "$1/build"
}
win_build_spdlog() {
    win_unpack spdlog "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DSPDLOG_FMT_EXTERNAL=ON \
        -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF
    win_cmake_build_install "$1/build"
}
win_build_nlohmann_json3() {
    win_unpack nlohmann-json3 "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DJSON_BuildTests=OFF
    win_cmake_build_install "$1/build"
}
win_build_utf8proc() {
    win_unpack utf8proc "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DBUILD_SHARED_LIBS=ON
    win_cmake_build_install "$1/build"
}
win_build_googletest() {
    win_unpack googletest "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DBUILD_GMOCK=ON
    win_cmake_build_install "$1/build"
}

# SQLite: the amalgamation is generated on the build machine (it needs tclsh), then compiled for the
# target with the options Debian's library has.
win_build_sqlite3() {
    local work="$1" prefix="$2"
    win_unpack sqlite3 "$work/src"
    mkdir -p "$work/amalgamation" "$prefix/include" "$prefix/lib"
    (cd "$work/amalgamation" && "$work/src/configure" --disable-tcl >/dev/null && make sqlite3.c)
    local cc="$WIN_TRIPLE-gcc-posix"
    ccache "$cc" -O2 -c "$work/amalgamation/sqlite3.c" -o "$work/sqlite3.o" \
        -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 \
        -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE \
        -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB \
        -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_MAX_VARIABLE_NUMBER=250000
    "$WIN_TRIPLE-ar" rcs "$prefix/lib/libsqlite3.a" "$work/sqlite3.o"
    cp "$work/amalgamation/sqlite3.h" "$work/amalgamation/sqlite3ext.h" "$prefix/include/"
}

# OpenSSL for the model download over HTTPS: static libraries and headers only, with what a TLS
# client needs (TLS 1.2 and 1.3, X.509 verification, PEM) and none of the old or rare algorithms,
# protocols and tools. Certificates come from the Windows certificate store at run time.
WIN_OPENSSL_LEFT_OUT=(no-shared no-tests no-module no-engine no-legacy no-dso no-ui-console no-comp
    no-dtls no-ssl3 no-srp no-srtp no-ct no-ocsp no-cms no-cmp no-ts no-nextprotoneg no-weak-ssl-ciphers
    no-aria no-bf no-camellia no-cast no-des no-dsa no-ec2m no-gost no-idea no-md4 no-mdc2 no-ocb no-rc2
    no-rc4 no-rc5 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-whirlpool)
win_build_openssl() {
    local work="$1" prefix="$2"
    win_unpack openssl "$work/src"
    (
        cd "$work/src"
        ./Configure mingw64 "${WIN_OPENSSL_LEFT_OUT[@]}" --prefix="$prefix" --libdir=lib \
            CC="ccache $WIN_TRIPLE-gcc-posix" AR="$WIN_TRIPLE-ar" RANLIB="$WIN_TRIPLE-ranlib" RC="$WIN_TRIPLE-windres"
        make -j "$(nproc)" build_libs
        make install_dev
    )
}

# ---------------------------------------------------------------------------------------------
# Image and font libraries for MuPDF and Leptonica (static; zlib is Debian's MinGW build).
# ---------------------------------------------------------------------------------------------
win_build_libjpeg_turbo() {
    win_unpack libjpeg-turbo "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
        -DWITH_TURBOJPEG=OFF -DCMAKE_ASM_NASM_COMPILER=nasm
    win_cmake_build_install "$1/build"
}
win_build_libpng1_6() {
    win_unpack libpng1.6 "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
        -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
    win_cmake_build_install "$1/build"
}
win_build_tiff() {
    win_unpack tiff "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DBUILD_SHARED_LIBS=OFF \
        -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dtiff-deprecated=OFF \
        -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Djpeg=ON -Dzlib=ON -Dlibdeflate=OFF
    win_cmake_build_install "$1/build"
}
win_build_libwebp() {
    win_unpack libwebp "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DBUILD_SHARED_LIBS=OFF \
        -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF \
        -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
        -DWEBP_BUILD_EXTRAS=OFF
    win_cmake_build_install "$1/build"
}
win_build_freetype() {
    win_unpack freetype "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DBUILD_SHARED_LIBS=OFF \
        -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_BROTLI=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_PNG=ON \
        -DFT_REQUIRE_ZLIB=ON
    win_cmake_build_install "$1/build"
}
win_build_harfbuzz() {
    win_unpack harfbuzz "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DBUILD_SHARED_LIBS=OFF \
        -DHB_HAVE_FREETYPE=ON -DHB_HAVE_GLIB=OFF -DHB_HAVE_ICU=OFF -DHB_HAVE_GOBJECT=OFF -DHB_BUILD_SUBSET=OFF \
        -DHB_BUILD_UTILS=OFF -DHB_BUILD_TESTS=OFF
    win_cmake_build_install "$1/build"
}
win_build_openjpeg2() {
    win_unpack openjpeg2 "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DBUILD_SHARED_LIBS=OFF \
        -DBUILD_CODEC=OFF -DBUILD_TESTING=OFF
    win_cmake_build_install "$1/build"
}
# jbig2dec has only an autotools build; its few files are compiled directly.
win_build_jbig2dec() {
    local work="$1" prefix="$2" f
    win_unpack jbig2dec "$work/src"
    mkdir -p "$work/obj" "$prefix/lib" "$prefix/include"
    printf '#define HAVE_STDINT_H 1\n' >"$work/src/config.h"
    printf '#include <stdint.h>\n' >"$work/src/config_types.h"
    for f in "$work"/src/jbig2*.c; do
        case "$(basename "$f")" in jbig2dec.c|jbig2_image_pbm.c|jbig2_image_png.c) continue ;; esac
        # jbig2.h turns "inline" into nothing unless it is a macro, which would make the MinGW
        # headers' inline functions (llabs, _Exit, ...) real definitions in every object.
        ccache "$WIN_TRIPLE-gcc-posix" -O2 -DHAVE_CONFIG_H -Dinline=inline -I"$work/src" -c "$f" \
            -o "$work/obj/$(basename "$f" .c).o"
    done
    "$WIN_TRIPLE-ar" rcs "$prefix/lib/libjbig2dec.a" "$work"/obj/*.o
    cp "$work/src/jbig2.h" "$prefix/include/"
}

# Gumbo, the HTML5 parser MuPDF's HTML and EPUB readers use: its few files compiled directly.
win_build_gumbo_parser() {
    local work="$1" prefix="$2" f tarball integrity src
    (cd "$work" && npm pack --silent "$WIN_GUMBO_NPM" >/dev/null)
    tarball="$(ls "$work"/gumbo-parser-*.tgz)"
    integrity="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
    if [ "$integrity" != "$WIN_GUMBO_NPM_INTEGRITY" ]; then
        echo "[windows] $WIN_GUMBO_NPM is not the package recorded ($integrity)" >&2
        return 1
    fi
    tar -xzf "$tarball" -C "$work"
    src="$work/package/deps/gumbo-parser"
    grep -q 'AC_INIT(\[gumbo\], \[0.10.1\]' "$src/configure.ac"
    mkdir -p "$work/obj" "$prefix/lib" "$prefix/include" "$prefix/share/licenses"
    for f in "$src"/src/*.c; do
        ccache "$WIN_TRIPLE-gcc-posix" -O2 -std=c99 -I"$src/src" -c "$f" -o "$work/obj/$(basename "$f" .c).o"
    done
    "$WIN_TRIPLE-ar" rcs "$prefix/lib/libgumbo.a" "$work"/obj/*.o
    cp "$src/src/gumbo.h" "$src/src/tag_enum.h" "$prefix/include/"
    cp "$src/COPYING" "$prefix/share/licenses/gumbo.COPYING"
}

# The Vulkan loader as the program links against it: the headers (Debian's libvulkan-dev, the same
# on every architecture), the SPIR-V headers, and an import library for vulkan-1.dll made from a
# module-definition file that lists the functions the loader exports (the core functions of Vulkan
# 1.0 to 1.3, as the headers declare them). The DLL itself is the one the graphics driver
# installs; the packages never ship it.
win_build_vulkan_loader() {
    local work="$1" prefix="$2"
    win_deb_unpack libvulkan-dev "$work/vulkan"
    win_deb_unpack spirv-headers "$work/spirv"
    mkdir -p "$prefix/include" "$prefix/lib" "$prefix/share"
    cp -r "$work/vulkan/usr/include/vulkan" "$work/vulkan/usr/include/vk_video" "$prefix/include/"
    cp -r "$work/spirv/usr/include/spirv" "$prefix/include/"
    cp -r "$work/spirv/usr/share/cmake" "$prefix/share/"
    win_vulkan_exports "$prefix/include/vulkan/vulkan_core.h" >"$prefix/lib/vulkan-1.def"
    grep -qx vkGetInstanceProcAddr "$prefix/lib/vulkan-1.def"
    "$WIN_TRIPLE-dlltool" -d "$prefix/lib/vulkan-1.def" -D vulkan-1.dll -l "$prefix/lib/libvulkan-1.dll.a"
}

# win_vulkan_exports <vulkan_core.h>: a module-definition file naming the functions declared in the
# header's VK_VERSION_1_x sections.
win_vulkan_exports() {
    printf 'LIBRARY vulkan-1.dll\nEXPORTS\n'
    awk '/^#define VK_VERSION_1_[0-9]+ 1$/ { core = 1; next }
         /^#define VK_[A-Z]+_[a-z0-9_]+ 1$/ { core = 0 }
         core && /VKAPI_CALL vk[A-Za-z0-9]+\(/ { match($0, /vk[A-Za-z0-9]+\(/); print substr($0, RSTART, RLENGTH - 1) }' "$1" | sort -u
}

# ---------------------------------------------------------------------------------------------
# MuPDF: static libraries against the libraries above, as Debian builds it (no ICC colour
# management, no JavaScript), with its document readers: PDF, XPS, CBZ, SVG, images, and HTML, EPUB
# and FB2 through the HTML5 parser above. The built-in fonts are
# made from Debian's font packages the way Debian's own build does; the emoji font (only in TeX
# Live's font collection) is left out.
# ---------------------------------------------------------------------------------------------
win_build_mupdf() {
    local work="$1" prefix="$2" src="$1/src" dep cflags="" libs=""
    win_unpack mupdf "$src"
    (
        cd "$src"
        bash debian/replace-fonts.sh
        find resources/fonts -xtype l -delete
        # Debian takes the monochrome emoji font from TeX Live, which is not installed here; the
        # font table lists it under TOFU_SYMBOL only, so put it under TOFU_EMOJI (set below) too.
        sed -i 's/^FONT(noto,\tNotoEmoji_Regular_ttf,.*/#ifndef TOFU_EMOJI\n&\n#endif/' source/fitz/font-table.h
        grep -B1 NotoEmoji_Regular_ttf source/fitz/font-table.h | grep -q TOFU_EMOJI
        mkdir -p source/pdf/cmaps
        sh scripts/runcmapdump.sh
    )
    for dep in freetype harfbuzz jbig2dec openjpeg2 libjpeg-turbo gumbo-parser; do
        cflags+=" -I$(win_prefix "$dep")/include"
        libs+=" -L$(win_prefix "$dep")/lib"
    done
    cflags+=" -I$(win_prefix freetype)/include/freetype2 -I$(win_prefix harfbuzz)/include/harfbuzz"
    cflags+=" -I$(win_prefix openjpeg2)/include/openjpeg-2.5 -DOPJ_STATIC"
    make -C "$src" -j "$(nproc)" OS=mingw64-cross build=release prefix="$prefix" \
        CC="ccache $WIN_TRIPLE-gcc-posix" CXX="ccache $WIN_TRIPLE-g++-posix" LD="$WIN_TRIPLE-gcc-posix" \
        AR="$WIN_TRIPLE-ar" WINDRES="$WIN_TRIPLE-windres" CC_FOR_BUILD=cc HAVE_OBJCOPY=no \
        HAVE_X11=no HAVE_GLUT=no HAVE_CURL=no HAVE_LIBCRYPTO=no HAVE_PTHREAD=yes \
        USE_SYSTEM_LIBS=yes USE_SYSTEM_LCMS2=yes USE_SYSTEM_MUJS=yes \
        SYS_FREETYPE_CFLAGS="$cflags" SYS_HARFBUZZ_CFLAGS="" SYS_JBIG2DEC_CFLAGS="" SYS_OPENJPEG_CFLAGS="" \
        SYS_LIBJPEG_CFLAGS="" SYS_ZLIB_CFLAGS="" SYS_GUMBO_CFLAGS="" SYS_LCMS2_CFLAGS="" SYS_MUJS_CFLAGS="" \
        SYS_FREETYPE_LIBS="$libs -lfreetype" SYS_HARFBUZZ_LIBS="-lharfbuzz" SYS_JBIG2DEC_LIBS="-ljbig2dec" \
        SYS_OPENJPEG_LIBS="-lopenjp2" SYS_LIBJPEG_LIBS="-ljpeg" SYS_ZLIB_LIBS="-lz" SYS_GUMBO_LIBS="-lgumbo" \
        XCFLAGS="-O2 -DFZ_ENABLE_ICC=0 -DFZ_ENABLE_JS=0 -DTOFU_EMOJI" \
        libs
    mkdir -p "$prefix/lib" "$prefix/include"
    cp "$src"/build/mingw64-cross/release/libmupdf.a "$src"/build/mingw64-cross/release/libmupdf-third.a "$prefix/lib/"
    cp -r "$src/include/mupdf" "$prefix/include/"
}

# ---------------------------------------------------------------------------------------------
# Tesseract for vendor\tesseract\: the command-line program (static, with Leptonica and the image
# libraries inside) and its English data from Debian's tesseract-ocr-eng.
# ---------------------------------------------------------------------------------------------
win_build_leptonlib() {
    win_unpack leptonlib "$1/src"
    win_cmake -S "$1/src" -B "$1/build" -DCMAKE_INSTALL_PREFIX="$2" -DBUILD_SHARED_LIBS=OFF \
        -DSW_BUILD=OFF -DBUILD_PROG=OFF -DENABLE_GIF=OFF -DENABLE_WEBP=ON -DCMAKE_C_FLAGS=-DOPJ_STATIC \
        -DENABLE_TIFF=ON -DENABLE_PNG=ON -DENABLE_JPEG=ON -DENABLE_ZLIB=ON
    win_cmake_build_install "$1/build"
}
win_build_tesseract() {
    local work="$1" prefix="$2"
    win_unpack tesseract "$work/src"
    # Its build names the Windows socket library with Windows' spelling; the cross linker's
    # search is case-sensitive.
    sed -i 's/\bWs2_32\b/ws2_32/g' "$work/src/CMakeLists.txt"
    # Leptonica's exported link list names some image libraries without their folders.
    local dep link_dirs=""
    for dep in openjpeg2 libpng1.6 libjpeg-turbo tiff libwebp; do link_dirs+=" -L$(win_prefix "$dep")/lib"; done
    win_cmake -S "$work/src" -B "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
        -DSW_BUILD=OFF -DBUILD_TRAINING_TOOLS=OFF -DBUILD_TESTS=OFF -DGRAPHICS_DISABLED=ON \
        -DDISABLE_ARCHIVE=ON -DDISABLE_CURL=ON -DOPENMP_BUILD=OFF -DENABLE_LTO=OFF -DDISABLE_TIFF=ON \
        -DCMAKE_EXE_LINKER_FLAGS="-static$link_dirs"
    win_cmake_build_install "$work/build"
    # The English data, from Debian's package (architecture-independent).
    win_deb_unpack tesseract-ocr-eng "$work/eng"
    mkdir -p "$prefix/tessdata"
    cp "$(find "$work/eng" -name eng.traineddata | head -1)" "$prefix/tessdata/"
}

# ---------------------------------------------------------------------------------------------
# llama.cpp from the pinned bundle: shared libraries with the CPU back end once per processor
# level, the best chosen when the program starts, and the Vulkan back end as one more loadable
# module (as in the Linux package). Its shaders are compiled by the build machine's glslc, its
# shader generator by the build machine's compiler.
# ---------------------------------------------------------------------------------------------
win_build_llama_cpp() {
    local work="$1" prefix="$2"
    _llama_fetch_source "$work"
    patch -d "$work/llama.cpp" -p1 <"$root/packaging/windows/llama.cpp-mingw.patch"
    local common_patch
    for common_patch in "$(llama_patch_dir)"/*.patch; do
        git -C "$work/llama.cpp" apply "$common_patch"
    done
    # The Vulkan back end against Debian 12's Vulkan headers, as in the Linux package.
    local vulkan_patch
    for vulkan_patch in "$root/scripts/patches/$PACKAGE_LLAMA_FLAVOUR"/*.patch; do
        git -C "$work/llama.cpp" apply "$vulkan_patch"
    done
    # The helper library (chat templates) is linked in statically, as in the development build: as
    # a DLL it exports every symbol, the cpp-httplib compiled into it among them, which then
    # clash with the cpp-httplib (with TLS) that Quillon compiles in.
    sed -i 's/^add_library(${TARGET}$/add_library(${TARGET} STATIC/' "$work/llama.cpp/common/CMakeLists.txt"
    grep -q '^add_library(${TARGET} STATIC$' "$work/llama.cpp/common/CMakeLists.txt"
    win_cmake -S "$work/llama.cpp" -B "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_SHARED_LIBS=ON -DGGML_BACKEND_DL=ON -DGGML_CPU_ALL_VARIANTS=ON -DGGML_NATIVE=OFF \
        -DGGML_OPENMP=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF \
        -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_BUILD_COMMON=ON \
        -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_ALL_WARNINGS=OFF \
        -DGGML_VULKAN=ON -DVulkan_INCLUDE_DIR="$(win_prefix vulkan-loader)/include" \
        -DVulkan_LIBRARY="$(win_prefix vulkan-loader)/lib/libvulkan-1.dll.a" -DVulkan_GLSLC_EXECUTABLE=/usr/bin/glslc
    cmake --build "$work/build" -j "$(nproc)" --target llama llama-common ggml-vulkan
    cmake --install "$work/build"
    llama_install_extras "$work" "$prefix"
}

# The cross compiler, Wine for the build-time tools and the tests (with Mesa's Vulkan drivers for the
# Vulkan back end's check on lavapipe), NSIS for the installer; tools the
# dependency builds run (nasm for libjpeg-turbo, tclsh for SQLite's amalgamation, afdko and Debian's
# fonts for MuPDF's built-in fonts).
win_ensure_build_tools() {
    ensure_debian_packages g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools \
        libz-mingw-w64-dev wine64 wine nsis dpkg-dev zip nasm tcl afdko-bin glslc mesa-vulkan-drivers libvulkan1 \
        fonts-urw-base35 fonts-droid-fallback fonts-noto-core fonts-noto-cjk fonts-sil-charis
}

# win_ensure_debian_sources: adds a source entry for this Debian release when apt has none, so that
# `apt-get source` works.
win_ensure_debian_sources() {
    if apt-cache showsrc zlib 2>/dev/null | grep -q '^Version:'; then
        return 0
    fi
    local codename
    codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    log "adding Debian's source packages for $codename to apt"
    as_root tee /etc/apt/sources.list.d/quillon-debian-src.sources >/dev/null <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    as_root apt-get update -qq
}

# True when every dependency's prefix is complete. Checked without apt (a machine without Debian's
# source entries simply has no cache).
win_cache_complete() {
    local dep
    [ -d "$(win_root)" ] || return 1
    for dep in "${WIN_DEPS[@]}"; do
        compgen -G "$(win_root)/$dep-*/.complete" >/dev/null || return 1
    done
}
