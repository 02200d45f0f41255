# Where the client finds the Service API. The default is the production HTTPS endpoint; development
# builds point the whole base URL elsewhere (for instance the local development server).
set(VEXO_API_HOST "api.vexo-vpn.example" CACHE STRING "Host of the Service API")
set(VEXO_API_BASE_URL "" CACHE STRING "Full base URL of the Service API; overrides https://<VEXO_API_HOST>/v1 when set")

# How long a request may go without sending or receiving anything before it fails.
set(VEXO_API_TRANSFER_TIMEOUT_MS "30000" CACHE STRING "Transfer time-out of Service API requests, in milliseconds")

if(VEXO_API_BASE_URL)
  set(VEXO_API_EFFECTIVE_BASE_URL "${VEXO_API_BASE_URL}")
else()
  set(VEXO_API_EFFECTIVE_BASE_URL "https://${VEXO_API_HOST}/v1")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/api_settings.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/core/api/api_settings.h @ONLY)
target_include_directories(vexo_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
