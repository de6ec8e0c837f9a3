// Built only by the layer test: the record model is below the application
// object, so this include must not be found.
#include "app/app.h"
