# OpenSSL's MD5 is the oracle of the keyed digest; the stand-in peer answers
# the client over loopback.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
set(XRFS_TEST_EXTRA_DEPS_common/proto OpenSSL::Crypto xrfs_test_peer xrpeer)
