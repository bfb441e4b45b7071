# OpenSSL loaded at a program's first call into it rather than at its start.
#
# The connected agent never calls OpenSSL (its WebSockets' TLS is mbed TLS's),
# yet loading libssl and libcrypto costs it over a mebibyte of their symbol
# tables and relocated data.
# tarnwick_openssl_on_demand(TARGET) links TARGET with a stub for every function
# the two libraries export (agent/cmd/tarnwick-agent/openssl_on_demand.S): a
# stub jumps to the real function once it is known, and the first call of any
# loads the libraries (openssl_on_demand.cpp). Unused stubs are dropped with
# the unused sections.
function(tarnwick_openssl_on_demand target)
  set(dir ${PROJECT_SOURCE_DIR}/agent/cmd/tarnwick-agent)
  set(list ${PROJECT_BINARY_DIR}/generated/openssl_functions.inc)
  add_custom_command(OUTPUT ${list}
    COMMAND sh -c "'${CMAKE_NM}' -D --defined-only --format=posix '${OPENSSL_SSL_LIBRARY}' '${OPENSSL_CRYPTO_LIBRARY}' | awk '$2 == \"T\" { sub(/@.*/, \"\", $1); if (!seen[$1]++) print \"tw_stub \" $1 }' > '${list}'"
    DEPENDS ${OPENSSL_SSL_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY}
    COMMENT "Listing the functions of the OpenSSL libraries"
    VERBATIM)
  target_sources(${target} PRIVATE ${dir}/openssl_on_demand.S ${dir}/openssl_on_demand.cpp ${list})
  set_source_files_properties(${dir}/openssl_on_demand.S PROPERTIES
    OBJECT_DEPENDS ${list} INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/generated)
  string(REGEX MATCH "^[0-9]+" major "${OPENSSL_VERSION}")
  set_source_files_properties(${dir}/openssl_on_demand.cpp PROPERTIES
    COMPILE_DEFINITIONS "TARNWICK_LIBSSL=\"libssl.so.${major}\"")
  set_target_properties(${target} PROPERTIES TARNWICK_OPENSSL_ON_DEMAND ON)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
