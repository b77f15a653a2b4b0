# Every dependency comes from Debian's packages (tools/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(Poco 1.11 REQUIRED COMPONENTS Foundation Net)
find_package(fmt 9 REQUIRED)
find_package(spdlog 1.10 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NANOMSG REQUIRED IMPORTED_TARGET nanomsg>=1.1.5)

# spdlog and fmt are compiled into the module header-only, so the module carries its own
# registry and default logger and shares no spdlog state with a host that uses spdlog too.
# Debian's spdlog headers select the external fmt themselves (tweakme.h).
add_library(torvin_spdlog INTERFACE)
target_link_libraries(torvin_spdlog INTERFACE fmt::fmt-header-only Threads::Threads)
