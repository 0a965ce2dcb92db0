# Build settings of the deployments, kept in one place.
set(TOVRIN_VERSION "0.1.0-286")

set(TOVRIN_PRODUCTION_SERVER_URL "https://agent.tovrin.app")
set(TOVRIN_PRODUCTION_APP_URL "https://tovrin.app")
set(TOVRIN_STAGING_SERVER_URL "https://agent.staging.tovrin.app")
set(TOVRIN_STAGING_APP_URL "https://staging.tovrin.app")

# The one TURN host each deployment's sessions may relay through; the local deployment
# uses a coturn on this machine.
set(TOVRIN_PRODUCTION_TURN_HOST "turn.tovrin.app")
set(TOVRIN_STAGING_TURN_HOST "turn.staging.tovrin.app")
set(TOVRIN_LOCAL_TURN_HOST "localhost")

# Reverse-domain prefix of the desktop notification application id.
set(TOVRIN_APP_ID_PREFIX "app.tovrin")

# Which deployment the main program talks to: production, staging or local.
set(TOVRIN_DEPLOYMENT "production" CACHE STRING "Deployment of the main program")
set_property(CACHE TOVRIN_DEPLOYMENT PROPERTY STRINGS production staging local)
# The local program is built beside the main one for the tests against the local service.
option(TOVRIN_BUILD_LOCAL "Also build tovrin-local" ON)

# The program name of a deployment: tovrin, tovrin-staging or tovrin-local.
function(tovrin_program_name deployment out)
  if(deployment STREQUAL "local")
    set(${out} tovrin-local PARENT_SCOPE)
  elseif(deployment STREQUAL "staging")
    set(${out} tovrin-staging PARENT_SCOPE)
  else()
    set(${out} tovrin PARENT_SCOPE)
  endif()
endfunction()
# The configured deployment's program.
tovrin_program_name(${TOVRIN_DEPLOYMENT} TOVRIN_MAIN_PROGRAM)
