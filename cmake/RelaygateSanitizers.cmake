# RELAYGATE_SANITIZE=address,undefined or thread instruments every target.
if(RELAYGATE_SANITIZE)
  set(_flags -fsanitize=${RELAYGATE_SANITIZE} -fno-omit-frame-pointer)
  if(RELAYGATE_SANITIZE MATCHES "undefined")
    list(APPEND _flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_flags})
  add_link_options(${_flags})
endif()
