# The installed layout (cmake --install) and the packages CPack makes of it: a Debian package and a
# .tar.gz. scripts/package.sh builds them against the portable llama.cpp; the README's "Packages"
# section describes the result.
#
#   <prefix>/bin/quillon, quillon-server
#   <prefix>/lib/quillon/              a shared llama.cpp with its CPU and Vulkan back ends (portable
#                                      build only)
#   <prefix>/share/quillon/            the resource root, marked by quillon-install.marker
#   <prefix>/share/applications/, share/icons/hicolor/   desktop entry and icon (Linux)

set(QUILLON_INSTALL_BINDIR "bin")
# Relative to the executables, for their run path; only the program itself loads these libraries.
set(QUILLON_INSTALL_LIBDIR "lib/quillon")
set(QUILLON_INSTALL_DATADIR "share/quillon")
# On Windows everything lies in one folder: the programs, the libraries they load (Windows looks
# beside the program first) and the resources (scripts/windows.sh adds Qt and the compiler's
# run-time libraries).
if(WIN32)
    set(QUILLON_INSTALL_BINDIR ".")
    set(QUILLON_INSTALL_LIBDIR ".")
    set(QUILLON_INSTALL_DATADIR ".")
endif()

# A llama.cpp built with GGML_BACKEND_DL keeps its back ends in separately loaded libraries (the CPU
# one per instruction-set level, and the Vulkan one); the model engine loads them before the first
# model.
if(GGML_BACKEND_DL)
    target_compile_definitions(quillon_llama_common INTERFACE QUILLON_GGML_BACKEND_DL)
endif()

# ---------------------------------------------------------------------------------------------
# The resource root. The program knows it is installed from this marker beside or above its own
# executable (src/brightwick/utils/paths.cpp).
# ---------------------------------------------------------------------------------------------
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/quillon-install.marker"
    CONTENT "Quillon ${PROJECT_VERSION}\n")
install(FILES "${PROJECT_BINARY_DIR}/quillon-install.marker" DESTINATION "${QUILLON_INSTALL_DATADIR}")

install(FILES "${PROJECT_SOURCE_DIR}/assets/icon.ico" DESTINATION "${QUILLON_INSTALL_DATADIR}/assets")
# Where an administrator may place a model for every user; the package itself ships none (a model in
# the source tree's assets/models/ is a developer's and stays out).
install(DIRECTORY DESTINATION "${QUILLON_INSTALL_DATADIR}/assets/models")

if(EXISTS "${PROJECT_SOURCE_DIR}/.env")
    install(FILES "${PROJECT_SOURCE_DIR}/.env" DESTINATION "${QUILLON_INSTALL_DATADIR}")
endif()

# The API documentation pages' scripts and styles, fetched by scripts/setup.sh; the service serves
# them from here at /docs and /redoc.
set(QUILLON_WEB_ASSETS
    swagger-ui-dist/swagger-ui-bundle.js swagger-ui-dist/swagger-ui.css swagger-ui-dist/LICENSE
    redoc/redoc.standalone.js redoc/LICENSE)
set(missing_web_assets "")
foreach(asset IN LISTS QUILLON_WEB_ASSETS)
    if(EXISTS "${PROJECT_SOURCE_DIR}/vendor/web/${asset}")
        get_filename_component(asset_dir "${asset}" DIRECTORY)
        install(FILES "${PROJECT_SOURCE_DIR}/vendor/web/${asset}" DESTINATION "${QUILLON_INSTALL_DATADIR}/vendor/web/${asset_dir}")
    else()
        list(APPEND missing_web_assets "${asset}")
    endif()
endforeach()
if(missing_web_assets)
    message(WARNING "vendor/web lacks ${missing_web_assets} (scripts/setup.sh fetches them): "
                    "an installation's /docs and /redoc pages would not work")
endif()

# An OCR engine bundled with the build (a Windows build carries one); elsewhere the system's is used.
if(EXISTS "${PROJECT_SOURCE_DIR}/vendor/tesseract")
    install(DIRECTORY "${PROJECT_SOURCE_DIR}/vendor/tesseract" DESTINATION "${QUILLON_INSTALL_DATADIR}/vendor"
        USE_SOURCE_PERMISSIONS)
endif()

# ---------------------------------------------------------------------------------------------
# A shared llama.cpp travels with the program: the runtime and ggml libraries, the CPU and Vulkan
# back ends ggml loads at run time, the shared helper library, and llama.cpp's licence. A static llama.cpp
# (the development build) is part of the executables already.
# ---------------------------------------------------------------------------------------------
if(WIN32)
    file(GLOB llama_runtime LIST_DIRECTORIES false "${QUILLON_LLAMA_ROOT}/bin/*.dll")
else()
    file(GLOB llama_runtime LIST_DIRECTORIES false "${QUILLON_LLAMA_ROOT}/lib/*.so*")
endif()
foreach(file IN LISTS llama_runtime)
    get_filename_component(name "${file}" NAME)
    # Link-time names (libllama.so -> libllama.so.0) are for compilers, not for the program.
    if(IS_SYMLINK "${file}" AND name MATCHES "\\.so$")
        continue()
    endif()
    install(FILES "${file}" DESTINATION "${QUILLON_INSTALL_LIBDIR}")
endforeach()
if(WIN32)
    set(QUILLON_INSTALL_DOCDIR "licenses")
else()
    set(QUILLON_INSTALL_DOCDIR "share/doc/quillon")
endif()
if(llama_runtime AND EXISTS "${QUILLON_LLAMA_ROOT}/LICENSE")
    install(FILES "${QUILLON_LLAMA_ROOT}/LICENSE" DESTINATION "${QUILLON_INSTALL_DOCDIR}" RENAME "llama.cpp.LICENSE")
endif()

# ---------------------------------------------------------------------------------------------
# Desktop entry and icon theme images, so the application appears in the desktop's menu. The PNG
# images are taken from assets/icon.ico at build time.
# ---------------------------------------------------------------------------------------------
if(UNIX AND NOT APPLE)
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/quillon.desktop" DESTINATION "share/applications")

    find_package(Python3 COMPONENTS Interpreter)
    if(Python3_Interpreter_FOUND)
        set(icon_sizes 16 24 32 48 64 128 256)
        set(icon_root "${PROJECT_BINARY_DIR}/icons")
        set(icon_files "")
        foreach(size IN LISTS icon_sizes)
            list(APPEND icon_files "${icon_root}/hicolor/${size}x${size}/apps/quillon.png")
        endforeach()
        add_custom_command(
            OUTPUT ${icon_files}
            COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/packaging/ico_to_png.py"
                    "${PROJECT_SOURCE_DIR}/assets/icon.ico" "${icon_root}" --name quillon --sizes ${icon_sizes}
            DEPENDS "${PROJECT_SOURCE_DIR}/assets/icon.ico" "${PROJECT_SOURCE_DIR}/packaging/ico_to_png.py"
            COMMENT "Writing the icon theme images")
        add_custom_target(quillon_icons ALL DEPENDS ${icon_files})
        install(DIRECTORY "${icon_root}/hicolor" DESTINATION "share/icons")
    else()
        message(WARNING "No Python 3 found: the installation's desktop entry will have no icon")
    endif()
endif()

# ---------------------------------------------------------------------------------------------
# CPack: cpack -G DEB (Debian package) and -G TGZ (an archive that runs where it is unpacked).
# ---------------------------------------------------------------------------------------------
set(QUILLON_PACKAGE_MAINTAINER "Quillon developers <packages@quillon.app>" CACHE STRING
    "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME "quillon")
set(CPACK_PACKAGE_VENDOR "Quillon")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Private AI assistant that runs entirely on this computer")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillon runs one local GGUF language model through llama.cpp and offers it as a desktop chat \
window and as a local HTTP service (a native API and an OpenAI-compatible one), with a knowledge \
base of your documents indexed on disk. Nothing leaves the computer. The package contains no \
model: the first start downloads one, or the user places one in the data directory.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quillon.app")
set(CPACK_PACKAGE_CONTACT "${QUILLON_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_FILE_NAME "quillon-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_GENERATOR "DEB;TGZ")
# Debug information stays in the build tree; the packages carry stripped binaries.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLON_PACKAGE_MAINTAINER}")
# Library dependencies come from dpkg-shlibdeps; the bundled llama.cpp libraries resolve through the
# executables' run path inside the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Vulkan back end links the Vulkan loader, but the program runs without it (ggml then skips that
# back end, and the model runs on the CPU): the loader is recommended below, not a dependency. CPack
# offers no way to pass dpkg-shlibdeps an option, so it runs it through a wrapper that adds one;
# CPack reads this file when it packages.
if(EXISTS "${QUILLON_LLAMA_ROOT}/lib/libggml-vulkan.so")
    set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/QuillonCPackOptions.cmake")
    file(CONFIGURE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}"
        CONTENT "set(SHLIBDEPS_EXECUTABLE \"${PROJECT_SOURCE_DIR}/packaging/shlibdeps_without_vulkan.sh\" CACHE FILEPATH \"\" FORCE)\n")
    set(quillon_gpu_recommends ", libvulkan1, mesa-vulkan-drivers")
endif()
# The first-start model download checks the server's certificate against the system's authorities.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# OCR runs the tesseract program (without it, OCR is reported unavailable); the window prefers these
# fonts and shows emoji in its tabs; the Vulkan loader and Mesa's drivers let the model run on a GPU.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "tesseract-ocr, tesseract-ocr-eng, fonts-noto-color-emoji, fonts-open-sans, fonts-inconsolata${quillon_gpu_recommends}")

include(CPack)
