// The C++ conveniences over the backend ABI compile as strict C++ (-pedantic
// -Werror, no GNU extensions), and TAMSEL_STRUCT_HAS is a constant
// expression there.
#include "tamsel/app.hpp"

#include <cstddef>

namespace {

constexpr tamsel_request request_of_size(size_t size) {
  tamsel_request request{};
  request.struct_size = static_cast<uint32_t>(size);
  return request;
}

constexpr tamsel_request kRequestOf1_0 = request_of_size(offsetof(tamsel_request, raw_path));
static_assert(TAMSEL_STRUCT_HAS(tamsel_request, &kRequestOf1_0, peer));
static_assert(!TAMSEL_STRUCT_HAS(tamsel_request, &kRequestOf1_0, raw_path));

constexpr tamsel_request kRequest = request_of_size(sizeof(tamsel_request));
static_assert(TAMSEL_STRUCT_HAS(tamsel_request, &kRequest, raw_path));

}  // namespace

// Something to compile: the helpers of app.hpp, used.
std::string tamsel_abi_cxx_check(tamsel_str query) {
  return tamsel::query_value(tamsel::view(query), "q") + std::string(tamsel::view(tamsel::str("")));
}
