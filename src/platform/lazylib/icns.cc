// The libicns functions the back end calls, from libicns opened on first use.
extern "C" {
#include <icns.h>
}

#include "platform/lazylib/lazylib.h"

// The header is included inside extern "C" so that its declarations and the definitions below
// agree on C linkage.
#define ICNS_FORWARD(ret, name, params, args) \
  LUMORA_LAZYLIB_FORWARD("libicns.so.1", ret, name, params, args)

extern "C" {

// The macro's "return fn args" also works for a void function, as C++ allows returning a void call
// from one.
ICNS_FORWARD(void, icns_set_print_errors, (icns_bool_t print), (print))
ICNS_FORWARD(int, icns_import_family_data,
             (icns_size_t size, icns_byte_t* data, icns_family_t** family), (size, data, family))
ICNS_FORWARD(int, icns_get_element_from_family,
             (icns_family_t * family, icns_type_t type, icns_element_t** element),
             (family, type, element))
ICNS_FORWARD(int, icns_get_image32_with_mask_from_family,
             (icns_family_t * family, icns_type_t type, icns_image_t* image), (family, type, image))
ICNS_FORWARD(int, icns_free_image, (icns_image_t * image), (image))

}  // extern "C"
