# Values the programs are built with rather than configured with at run time.
set(ORV_SENTRY_DSN "" CACHE STRING "Error-reporting DSN of the scanner; empty turns reporting off")
set(ORV_SCANNER_CLOUD_DOMAIN "orvane.example.com" CACHE STRING "Scanner's primary cloud domain")
set(ORV_SCANNER_GOV_DOMAIN "orvane-gov.example.com" CACHE STRING "Scanner's government cloud domain")
set(ORV_AGENT_HEARTBEAT_HOST "api" CACHE STRING "Host label of the agent's heartbeat endpoint")
set(ORV_AGENT_HEARTBEAT_DOMAIN "orvane.example.com" CACHE STRING "Base domain of the heartbeat endpoint")
set(ORV_AGENT_EVENTS_HOST "events" CACHE STRING "Host label of the agent's event upload endpoint")
set(ORV_AGENT_EVENTS_DOMAIN "orvane.example.net" CACHE STRING "Base domain of the event upload endpoint")
set(ORV_AGENT_GOV_DOMAIN "orvane-gov.example.com" CACHE STRING "Agent's government base domain")
set(ORV_PUBLIC_PROBE_ADDRESS "192.0.2.1:80" CACHE STRING
  "Address a UDP socket connects to (nothing is sent) to find the outbound interface")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/orv/build_settings.h @ONLY)
