// Boost.JSON and Boost.URL are compiled once here, header-only style.
#include <boost/json/src.hpp>
