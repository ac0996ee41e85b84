# Every third-party library comes from a Debian package; scripts/install-deps.sh
# installs them. pkg-config targets are named PkgConfig::<NAME>.
find_package(PkgConfig REQUIRED)

# gstreamer-1.0.pc lists libunwind as a private requirement, and pkg-config
# refuses the whole package when that file is missing, as it is where LLVM's
# unwinder is installed in place of Debian's libunwind-dev.
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --exists libunwind RESULT_VARIABLE qel_unwind_pc)
if(NOT qel_unwind_pc EQUAL 0)
  set(ENV{PKG_CONFIG_PATH} "$ENV{PKG_CONFIG_PATH}:${CMAKE_CURRENT_LIST_DIR}/pkgconfig-fallback")
endif()
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0
                  gstreamer-sdp-1.0 gstreamer-webrtc-1.0 gstreamer-rtp-1.0)
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The update archive is unpacked in-process.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xrandr xdamage xfixes xtst xscrnsaver xi)
# Screen frames from the Wayland compositor's screencast streams.
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)

if(QEL_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QEL_BENCH)
  find_package(benchmark REQUIRED)
  find_library(YUV_LIBRARY yuv)  # libyuv-dev ships no pkg-config file
endif()
# Redis client for several signaling server processes (its GLib adapter).
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
