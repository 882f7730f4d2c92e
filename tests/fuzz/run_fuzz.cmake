# Runs one fuzzer for SECONDS on a fresh copy of its seed corpus, so that the inputs it finds never land in the
# source tree. Called by ctest: cmake -DFUZZER=... -DCORPUS=... -DWORK_DIR=... -DSECONDS=... -P run_fuzz.cmake
# The targets' own stderr is discarded (libpng prints every broken image there); libFuzzer's output and the
# sanitizers' reports, the failed checks' included, still show. A crash leaves its input as WORK_DIR/crash-<hash>
# (or timeout-, oom-, leak-); rerun the target on that file to see everything, and keep it in the corpus with its
# fix.

file(REMOVE_RECURSE ${WORK_DIR}) # with the inputs an earlier run failed on
file(MAKE_DIRECTORY ${WORK_DIR}/corpus)
file(GLOB seeds ${CORPUS}/*)
if(NOT seeds)
  message(FATAL_ERROR "No seed corpus in ${CORPUS}")
endif()
file(COPY ${seeds} DESTINATION ${WORK_DIR}/corpus)

# OPTIONS: further libFuzzer flags of one target, separated by "|" (e.g. -fork=1|-ignore_ooms=1).
string(REPLACE "|" ";" options "${OPTIONS}")
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 ${options}
                        -close_fd_mask=2 -print_final_stats=1 -artifact_prefix=${WORK_DIR}/ ${WORK_DIR}/corpus
                RESULT_VARIABLE result)
file(REMOVE_RECURSE ${WORK_DIR}/corpus)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); its input is in ${WORK_DIR}")
endif()
# TOLERATED: with -ignore_crashes in OPTIONS, a regular expression that every crash's report must match (a known
# failure of a library, not of ours); any other crash fails the run.
file(GLOB crashes ${WORK_DIR}/crash-*)
foreach(crash IN LISTS crashes)
  execute_process(COMMAND ${FUZZER} ${crash} OUTPUT_VARIABLE report ERROR_VARIABLE report)
  if(NOT TOLERATED OR NOT report MATCHES "${TOLERATED}")
    message(FATAL_ERROR "${FUZZER} crashed on ${crash}:\n${report}")
  endif()
endforeach()
if(crashes)
  list(LENGTH crashes count)
  message(STATUS "${count} inputs stopped the process as tolerated (${TOLERATED})")
endif()
