// The compiled parts of Asio's TLS layer and of Beast, built once (the build defines
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION everywhere). They live
// here rather than in platform/ because they need OpenSSL, which only this library links.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
