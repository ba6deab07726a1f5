# The configuration library tests read the fuzz corpora as round-trip seeds.
add_library(cfglib_test_corpus INTERFACE)
target_compile_definitions(cfglib_test_corpus INTERFACE
  CFG_CORPUS_DIRS="${PROJECT_SOURCE_DIR}/fuzz/corpus/fuzz_cfg_parse:${PROJECT_SOURCE_DIR}/fuzz/corpus/fuzz_cfg_roundtrip")
set(XRFS_TEST_EXTRA_DEPS_cfglib cfglib_test_corpus)
