# The desktop backend (GTK 3, WebKitGTK 4.1, StatusNotifierItem tray, libsecret) and the program.
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsecret-1 dbusmenu-glib-0.4 gio-unix-2.0
  gtk-layer-shell-0)

file(GLOB linux_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/*.cpp")
if(linux_sources)
  add_library(velk_platform_linux STATIC ${linux_sources})
  target_include_directories(velk_platform_linux PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(velk_platform_linux PUBLIC velk_platform PkgConfig::DESKTOP PkgConfig::BROTLI)
endif()

if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/src/main/entry.cpp" AND TARGET velk_platform_linux)
  add_executable(velk-orrin "${CMAKE_CURRENT_SOURCE_DIR}/src/main/entry.cpp")
  target_link_libraries(velk-orrin PRIVATE velk_app velk_config velk_platform_linux)
endif()

# Programs the end-to-end rig drives: a host of the backend with a probe page, the test tray host.
foreach(tool host-support probe-host tray-host account-tray stage-host bare-webview draw-counter)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tools/${tool}/CMakeLists.txt")
    add_subdirectory(tools/${tool})
  endif()
endforeach()
