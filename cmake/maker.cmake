# Values that belong to whoever ships the host. The defaults sit under the reserved `example`
# top-level domain and the public key is a throwaway whose secret half was never kept, so a
# build made with them cannot be mistaken for a release.
set(QUENLARK_MAKER_DOMAIN "quenlark.example" CACHE STRING
  "The maker's domain of two labels; the application identifier is its reverse plus .desktop")
set(QUENLARK_UPDATE_HOST "updates.quenlark.example" CACHE STRING
  "Host of the update service (https)")
set(QUENLARK_UPDATE_FALLBACK_HOST "updates-mirror.quenlark.example" CACHE STRING
  "Host of the fallback update service (https)")
set(QUENLARK_UPDATE_PUBLIC_KEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkZDMzY5ODYwNzdDQURBQwpSV1Nzclh3SGhtbkRMNkh2bUFwYWFjQ2kveTRFeTg4alF3M1R4MXVhWW5LbUk5ckNjVGhNL290MQo="
  CACHE STRING "Base64 of the minisign public-key file that verifies update signatures")

set(label_pattern "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
if(NOT QUENLARK_MAKER_DOMAIN MATCHES "^(${label_pattern})\\.(${label_pattern})$")
  message(FATAL_ERROR "QUENLARK_MAKER_DOMAIN must be two lower-case labels, such as quenlark.example")
endif()
set(QUENLARK_APP_IDENTIFIER "${CMAKE_MATCH_3}.${CMAKE_MATCH_1}.desktop")
# The agent registry lives on the maker's web domain; the compiled-in catalog names its agents
# there, and the host checks those addresses against the same base.
set(QUENLARK_AGENT_REGISTRY "https://${QUENLARK_MAKER_DOMAIN}/agents/")
foreach(host IN ITEMS QUENLARK_UPDATE_HOST QUENLARK_UPDATE_FALLBACK_HOST)
  if(NOT ${host} MATCHES "^${label_pattern}(\\.${label_pattern})+$")
    message(FATAL_ERROR "${host} must be a lower-case domain name")
  endif()
endforeach()
string(LENGTH "${QUENLARK_UPDATE_PUBLIC_KEY}" key_length)
if(NOT key_length EQUAL 152 OR NOT QUENLARK_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "QUENLARK_UPDATE_PUBLIC_KEY must be the 152-character base64 text of a minisign public-key file")
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/maker_settings.h.in
  ${PROJECT_BINARY_DIR}/generated/shared/shared/maker_settings.h @ONLY)

set(agent_catalog_source ${PROJECT_SOURCE_DIR}/src/host/agent_catalog.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${agent_catalog_source})
file(READ ${agent_catalog_source} QUENLARK_AGENT_CATALOG)
string(CONFIGURE "${QUENLARK_AGENT_CATALOG}" QUENLARK_AGENT_CATALOG @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/agent_catalog.h.in
  ${PROJECT_BINARY_DIR}/generated/host/host/agent_catalog_text.h @ONLY)
