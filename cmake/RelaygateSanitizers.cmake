# RELAYGATE_SANITIZE=address,undefined or thread instruments every target.
if(RELAYGATE_SANITIZE)
  set(_flags -fsanitize=${RELAYGATE_SANITIZE} -fno-omit-frame-pointer)
  if(RELAYGATE_SANITIZE MATCHES "undefined")
    list(APPEND _flags -fno-sanitize-recover=undefined)
  endif()
  if(RELAYGATE_SANITIZE MATCHES "thread")
    # Boost.Asio's completion handlers use std::atomic_thread_fence, which
    # ThreadSanitizer does not model; GCC warns about every use.
    list(APPEND _flags -Wno-tsan)
  endif()
  add_compile_options(${_flags})
  add_link_options(${_flags})
endif()
