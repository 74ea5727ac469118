// The compiled implementation of Asio and Beast for the whole program (the build defines
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION).
//
// GCC's sanitizer builds report a maybe-uninitialized boost::optional inside Beast's parser, a known
// false positive in the library's code rather than ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#pragma GCC diagnostic pop
