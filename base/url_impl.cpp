// Boost.URL compiled into the programs rather than loaded as a shared
// library: only the parts in use are kept, and the agent maps one library less.
#include <boost/url/src.hpp>
