// The TOML library's compiled part, built once here instead of in every unit that includes
// its header (it is used as a header with TOML_HEADER_ONLY=0; see CMakeLists.txt).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
