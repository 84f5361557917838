# shellcheck shell=bash
# Building Quillon itself for Windows and making its packages. Source after windows/deps.sh.

# The MinGW run-time libraries every program and library of the build loads.
win_runtime_dlls() {
    local gcc_dir
    gcc_dir="$(dirname "$("$WIN_TRIPLE-g++-posix" -print-libgcc-file-name)")"
    printf '%s\n' "$gcc_dir/libstdc++-6.dll" "$gcc_dir/libgcc_s_seh-1.dll" \
        "/usr/$WIN_TRIPLE/lib/libwinpthread-1.dll" "/usr/$WIN_TRIPLE/lib/zlib1.dll"
}

win_build_quillon() {
    local build_dir="$1"
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
    # Every program of the build, the tests among them, lands in bin/ beside the libraries it loads
    # (Windows looks beside the program; ggml looks there for its CPU back ends). The build runs
    # some of them (the tiny test models are made by one), so the libraries come first.
    mkdir -p "$build_dir/bin/platforms" "$build_dir/vendor/tesseract/tessdata"
    cp "$(win_prefix llama.cpp)"/bin/*.dll "$(win_prefix utf8proc)"/bin/*.dll "$build_dir/bin/"
    local qt
    qt="$(win_prefix qt6-base)"
    cp "$qt"/bin/Qt6Core.dll "$qt"/bin/Qt6Gui.dll "$qt"/bin/Qt6Widgets.dll "$build_dir/bin/"
    cp "$qt/plugins/platforms/qwindows.dll" "$build_dir/bin/platforms/"
    win_runtime_dlls | xargs -I{} cp {} "$build_dir/bin/"
    # The OCR engine where a development run finds it: vendor/tesseract above the programs.
    cp "$(win_prefix tesseract)/bin/tesseract.exe" "$build_dir/vendor/tesseract/"
    cp "$(win_prefix tesseract)/tessdata/eng.traineddata" "$build_dir/vendor/tesseract/tessdata/"
    win_cmake -S "$root" -B "$build_dir" -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$build_dir/bin" \
        -DQUILLON_LLAMA_PREFIX="$(win_prefix llama.cpp)" -DQUILLON_HTTPLIB_DIR="$(httplib_prefix)" \
        -DQUILLON_BUILD_BENCH=OFF -DQUILLON_BUILD_TESTS="${QUILLON_WINDOWS_TESTS:-ON}" \
        -DGGML_BACKEND_DL=ON >/dev/null
    # The build runs a program under Wine (the model generator), which now and then ends before it
    # starts; the build goes on once more from where it stopped, and a step that fails again fails.
    WINEDEBUG=-all cmake --build "$build_dir" -j "$(nproc)" ||
        { echo "[windows] a build step failed; building once more"; WINEDEBUG=-all cmake --build "$build_dir" -j "$(nproc)"; }
}

# win_package <build dir>: the portable folder (stage/quillon), its zip and the installer.
win_package() {
    local build_dir="$1" stage version
    stage="$build_dir/stage/quillon"
    version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
    rm -rf "$build_dir/stage" && mkdir -p "$stage"
    cmake --install "$build_dir" --prefix "$stage" --strip >/dev/null

    # Qt: its libraries, the Windows platform plugin and the native widget style.
    local qt
    qt="$(win_prefix qt6-base)"
    cp "$qt"/bin/Qt6Core.dll "$qt"/bin/Qt6Gui.dll "$qt"/bin/Qt6Widgets.dll "$stage/"
    mkdir -p "$stage/platforms" "$stage/styles"
    cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
    cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
    cp "$(win_prefix utf8proc)"/bin/*.dll "$stage/"
    win_runtime_dlls | xargs -I{} cp {} "$stage/"
    # The OCR engine with its English data.
    mkdir -p "$stage/vendor/tesseract/tessdata"
    cp "$(win_prefix tesseract)/bin/tesseract.exe" "$stage/vendor/tesseract/"
    cp "$(win_prefix tesseract)/tessdata/eng.traineddata" "$stage/vendor/tesseract/tessdata/"
    "$WIN_TRIPLE-strip" "$stage"/*.dll "$stage"/*/*.dll "$stage/vendor/tesseract/tesseract.exe"
    win_check_imports "$stage"

    local zip="$build_dir/quillon-$version-windows-x64.zip"
    rm -f "$zip"
    (cd "$build_dir/stage" && zip -qr9 "$zip" quillon)
    log "$(basename "$zip"): $(stat -c %s "$zip") bytes"

    # The uninstaller removes the installed files by name, deepest folders last.
    local list="$build_dir/stage/uninstall_files.nsh" f
    {
        (cd "$stage" && find . -type f | sort) | while IFS= read -r f; do
            f="${f#./}"
            printf 'Delete "$INSTDIR\\%s"\n' "${f//\//\\}"
        done
        (cd "$stage" && find . -mindepth 1 -type d | sort -r) | while IFS= read -r f; do
            f="${f#./}"
            printf 'RMDir "$INSTDIR\\%s"\n' "${f//\//\\}"
        done
    } >"$list"
    local setup="$build_dir/quillon-$version-setup-x64.exe" size_kb
    size_kb="$(du -sk "$stage" | cut -f1)"
    makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup" -DICON="$root/assets/icon.ico" \
        -DSIZE_KB="$size_kb" -DUNINSTALL_LIST="$list" "$root/packaging/windows/installer.nsi"
    log "$(basename "$setup"): $(stat -c %s "$setup") bytes"
}

# win_check_imports <folder>: every DLL that a program or library in the folder imports is either
# in the folder or part of Windows itself. The one exception is the Vulkan loader (vulkan-1.dll),
# which the graphics driver installs: only the Vulkan back end imports it, and the program goes on
# with the CPU when that module cannot be loaded.
win_check_imports() {
    local folder="$1" file dll missing=0
    local -A present=()
    while IFS= read -r file; do
        present["$(basename "${file,,}")"]=1
    done < <(find "$folder" -iname '*.dll' -o -iname '*.exe')
    while IFS= read -r file; do
        while IFS= read -r dll; do
            dll="${dll,,}"
            [ -n "${present[$dll]:-}" ] && continue
            case "$dll" in
                api-ms-win-*|kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|shell32.dll|ole32.dll|oleaut32.dll|\
                ws2_32.dll|msvcrt.dll|comdlg32.dll|winmm.dll|imm32.dll|uxtheme.dll|dwmapi.dll|version.dll|\
                shlwapi.dll|netapi32.dll|userenv.dll|mpr.dll|setupapi.dll|authz.dll|d3d9.dll|d3d11.dll|dxgi.dll|\
                dwrite.dll|crypt32.dll|bcrypt.dll|wtsapi32.dll|secur32.dll|comctl32.dll|rpcrt4.dll|iphlpapi.dll|\
                ntdll.dll|shcore.dll|winspool.drv|psapi.dll|dbghelp.dll) continue ;;
                vulkan-1.dll) [ "$(basename "${file,,}")" = ggml-vulkan.dll ] && continue ;;
            esac
            echo "[windows] $(basename "$file") needs $dll, which the package lacks" >&2
            missing=1
        done < <("$WIN_TRIPLE-objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')
    done < <(find "$folder" -iname '*.dll' -o -iname '*.exe')
    [ "$missing" -eq 0 ] || return 1
}
