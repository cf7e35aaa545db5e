/* Nothing of its own: the library exists to carry the C interface for the export check. */
#include "tavi.h"
