// Asio's compiled part, built once for the whole program (the build defines
// BOOST_ASIO_SEPARATE_COMPILATION everywhere): every other file includes only declarations and
// templates, which keeps Asio's non-template code out of every translation unit that uses it.
#include <boost/asio/impl/src.hpp>
