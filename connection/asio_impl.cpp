// The one translation unit that compiles Asio's and Beast's definitions (they
// are built with the separate-compilation macros everywhere else).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
