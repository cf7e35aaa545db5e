# Checks that a shared object exports exactly the 22 tavi_ functions (plus EXTRA) of ours.
# Run as: cmake -DNM=<nm> -DLIB=<file> -DEXTRA=<names;...> -P check_exports.cmake
# Symbols that are not ours are ignored: linker markers, sanitizer hooks, and template instances
# of the standard library and of the header-only libraries we use (libstdc++ marks namespace std
# with default visibility; static members of header templates can come out as unique globals),
# demangled with or without a return type in front.
set(expected
  tavi_engine_new tavi_engine_free tavi_engine_distinction_count tavi_engine_relationship_count
  tavi_validator_new tavi_validator_free tavi_validator_expected_nonce
  tavi_agent_new tavi_agent_free tavi_agent_current_epoch tavi_agent_expected_nonce
  tavi_agent_validator_count tavi_agent_restore_nonce tavi_agent_advance_epoch
  tavi_agent_check_commitment tavi_agent_join_peer tavi_agent_get_leader tavi_agent_state_root
  tavi_agent_propose_commitment tavi_agent_finalize_batch tavi_agent_propose_batch tavi_free_string
  ${EXTRA})
list(LENGTH expected n)

execute_process(COMMAND ${NM} -D --defined-only -C ${LIB}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}: ${err}")
endif()

string(REPLACE ";" "\\;" out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(ours)
set(functions)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; the demangled name may contain spaces.
  if(NOT line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) (.*)$")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name "${CMAKE_MATCH_2}")
  if(name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$"
     OR name MATCHES "^_*(asan|ubsan|sanitizer|lsan)_"
     OR (name MATCHES "^((typeinfo|typeinfo name|vtable|guard variable|VTT) for |[A-Za-z_][A-Za-z0-9_:<>*&]* )?(std|__gnu_cxx|__cxxabiv1|asio|nlohmann)::"
         AND NOT name MATCHES "(quorl|vessik)::"))
    continue()
  endif()
  list(APPEND ours "${name}")
  if(type STREQUAL "T")
    list(APPEND functions "${name}")
  endif()
endforeach()

list(SORT ours)
list(SORT expected)
if(NOT ours STREQUAL expected)
  set(extra_syms ${ours})
  list(REMOVE_ITEM extra_syms ${expected})
  set(missing ${expected})
  if(ours)
    list(REMOVE_ITEM missing ${ours})
  endif()
  string(REPLACE ";" "\n  " extra_syms "${extra_syms}")
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "exported symbols of ours differ in ${LIB}\nunexpected:\n  ${extra_syms}\nmissing:\n  ${missing}")
endif()
list(SORT functions)
if(NOT functions STREQUAL expected)
  message(FATAL_ERROR "every expected export must be a defined function in ${LIB}")
endif()
message(STATUS "${n} exports as expected")
