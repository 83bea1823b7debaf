# Run as cmake -DURL=<url> -P check_repository_url.cmake: prints why the repository's base address
# is refused, or "accepted".
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/RepositoryUrl.cmake")
pavrin_repository_url_problem("${URL}" problem)
if(problem)
  message("refused: ${problem}")
else()
  message("accepted")
endif()
