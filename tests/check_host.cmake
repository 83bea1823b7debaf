# cmake -DPAVRIN_HOST=<host> -P check_host.cmake: prints the address for host, or stops as the
# configure step would.
list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}/../cmake")
include(AppUrl)
pavrin_app_url("${PAVRIN_HOST}" url)
message("${url}")
