#!/bin/sh
# dpkg-shlibdeps for CPack's Debian package, leaving the Vulkan loader out of the dependencies: only
# the optional Vulkan back end (libggml-vulkan.so) links it, and the package recommends it instead.
exec dpkg-shlibdeps -xlibvulkan1 "$@"
