# The repository that package users update from, and the two packages that subscribe a system to
# it: pavrin-apt-source (.deb) and pavrin-release (.rpm). Where the repository lives is fixed at
# build time, like the host; the publisher's public key is a file given at configure time, and
# without one the subscription packages are not made.

set(PAVRIN_REPOSITORY_URL "https://${PAVRIN_HOST}/pavrin/packages/" CACHE STRING
    "Base address of the signed apt and rpm repository, https://<host>/<path>/")
set(PAVRIN_REPOSITORY_KEY "" CACHE FILEPATH
    "The publisher's public OpenPGP key (armoured or binary) that signs the repository")

include(RepositoryUrl)
pavrin_repository_url_problem("${PAVRIN_REPOSITORY_URL}" problem)
if(problem)
  message(FATAL_ERROR "PAVRIN_REPOSITORY_URL '${PAVRIN_REPOSITORY_URL}' ${problem}. Set "
                      "PAVRIN_REPOSITORY_URL to an address such as https://pavrin.example/pavrin/packages/.")
endif()

if(NOT PAVRIN_REPOSITORY_KEY)
  message(STATUS "No PAVRIN_REPOSITORY_KEY: the subscription packages are not made")
  return()
endif()

# The key file holds public keys alone: a secret key given by mistake stops the configuration
# before it can be copied anywhere. gpg reads it with a home of its own in the build tree, so that
# the user's stays untouched, and without an agent, which a secret key would start.
find_program(PAVRIN_GPG gpg REQUIRED)
set(gnupg_home "${PROJECT_BINARY_DIR}/subscription/gnupg")
file(MAKE_DIRECTORY "${gnupg_home}")
file(CHMOD "${gnupg_home}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND "${PAVRIN_GPG}" --homedir "${gnupg_home}" --batch --no-autostart --show-keys
                        --with-colons "${PAVRIN_REPOSITORY_KEY}"
                OUTPUT_VARIABLE keys RESULT_VARIABLE shown ERROR_QUIET)
if(keys MATCHES "(^|\n)sec:")
  message(FATAL_ERROR "PAVRIN_REPOSITORY_KEY '${PAVRIN_REPOSITORY_KEY}' holds a secret key; give "
                      "the public key alone (gpg --export <key id>)")
endif()
if(NOT shown EQUAL 0 OR NOT keys MATCHES "(^|\n)pub:")
  message(FATAL_ERROR "PAVRIN_REPOSITORY_KEY '${PAVRIN_REPOSITORY_KEY}' holds no OpenPGP public key")
endif()
message(STATUS "The subscription packages point at ${PAVRIN_REPOSITORY_URL}")

set(PAVRIN_SUBSCRIPTION_DIR "${PROJECT_BINARY_DIR}/subscription-packages")
configure_file("${PROJECT_SOURCE_DIR}/data/pavrin.sources.in" subscription/pavrin.sources @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/data/pavrin.repo.in" subscription/pavrin.repo @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/pavrin-release.spec.in" subscription/pavrin-release.spec
               @ONLY)
add_custom_target(subscription_packages
  COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/scripts/subscription_packages.sh"
          "${PROJECT_BINARY_DIR}/subscription" "${PAVRIN_SUBSCRIPTION_DIR}"
          "${PAVRIN_REPOSITORY_KEY}" "${PROJECT_VERSION}" "${PAVRIN_RELEASE_EPOCH}"
          "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_BINARY_DIR}/data/changelog.gz"
  COMMENT "Making pavrin-apt-source and pavrin-release in ${PAVRIN_SUBSCRIPTION_DIR}"
  VERBATIM)
add_dependencies(subscription_packages compressed_docs)
add_dependencies(packages subscription_packages)

# The tree to publish, from the release packages of every architecture and the subscription
# packages; signed with the key that PAVRIN_SIGNING_KEY names in the publisher's GnuPG home.
if(PAVRIN_RELEASE)
  set(PAVRIN_SCREENSHOT_URL "" CACHE STRING
      "The https address of a picture of the application, which the publisher hosts, that the catalogue names as Pavrin's screenshot; empty for none")
  set(release_dirs "${PAVRIN_RELEASE_ARCHITECTURES}")
  list(TRANSFORM release_dirs PREPEND "${PROJECT_BINARY_DIR}/release/")
  list(TRANSFORM release_dirs APPEND "/packages")
  add_custom_target(repository
    COMMAND "${CMAKE_COMMAND}" -E env "PAVRIN_SCREENSHOT_URL=${PAVRIN_SCREENSHOT_URL}"
            bash "${PROJECT_SOURCE_DIR}/cmake/scripts/publish_repository.sh"
            "${PROJECT_BINARY_DIR}/repository" ${release_dirs} "${PAVRIN_SUBSCRIPTION_DIR}"
    COMMENT "Adding the release packages to the repository tree ${PROJECT_BINARY_DIR}/repository"
    USES_TERMINAL VERBATIM)
  add_dependencies(repository subscription_packages)
endif()
